// IPC to IOS through the hardware registers, polled (no interrupts): one request at a
// time, each a 64-byte record in main memory whose physical address goes to IOS.
#pragma once
#include "loader/platform.h"

extern "C" {
// Clears what the IOS reload left in the registers; before the first request.
void ipc_init(void);
// Power-off through "/dev/stm/immediate"; returns only when IOS refuses.
void ipc_power_off(void);
}
