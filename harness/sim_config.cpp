/*
 * Looks up the record's address in the loaded module and reads it in place, so the printed values
 * are the module's own, with the key table fixing both their order and their formatting.
 */
#include "harness/sim_config.h"

#include "harness/loader.h"
#include "korvane/config/config.h"

bool sim_print_config(void) {
    u32 address = loader_symbol("Korvane", "config");
    if (!address) {
        fprintf(stderr, "console-sim: --print-config: no loaded Korvane has a config record\n");
        return false;
    }
    // Module memory is the console's main memory, mapped in this process.
    const ConfigRecord* record = (const ConfigRecord*)(uintptr_t)address;
    for (u32 i = 0; i < kConfigKeyCount; i++) {
        char value[300];
        FormatConfigValue(&kConfigKeys[i], record, value, sizeof value);
        printf("sim: config.%s = %s\n", kConfigKeys[i].name, value);
    }
    return true;
}
