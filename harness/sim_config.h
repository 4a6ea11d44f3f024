// console-sim --print-config: Korvane's configuration record as the loaded module holds
// it, one line per field in record order.
#pragma once

// Prints "sim: config.KEY = VALUE" for every field; false (with a message on stderr)
// when no loaded Korvane defines the record.
bool sim_print_config(void);
