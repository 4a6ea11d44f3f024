// The SD host controller of the console double at register level, with the registers
// and bits of the SD Host Controller standard that the driver touches: host control
// (0x28), power (0x29), clock (0x2C, with its internal-clock-stable bit), timeout
// (0x2E), software reset (0x2F, self-clearing) and the interrupt enables (0x34, 0x38).
#pragma once
#include "contracts/sdio_ios.h"

enum : u32 {
    SDHC_REGISTERS = 0x100,

    SDHC_HOST_4BIT = 0x02,
    SDHC_POWER_ON = 0x01,
    SDHC_POWER_3V3 = 0x0E,
    SDHC_CLOCK_INTERNAL = 0x0001,
    SDHC_CLOCK_STABLE = 0x0002,
    SDHC_CLOCK_SD = 0x0004,
    SDHC_RESET_ALL = 0x01,
};

struct SdHost {
    u8 regs[SDHC_REGISTERS]; // little-endian, as the standard lays them out
    u32 delay;               // reads until a reset completes or the clock is stable
    u32 resetReadsLeft;
    u32 stableReadsLeft;
    u32 clockSetting; // the value of the last IOS set-clock request
};

// Power-on state; `running` leaves the controller as IOS does after it brought a card
// up: 3.3 V bus power and a stable, running SD clock.
void sd_host_init(SdHost* host, u32 delay, bool running);
// False for an offset or width the controller has no register for.
bool sd_host_read(SdHost* host, u32 reg, u32 width, u32* value);
bool sd_host_write(SdHost* host, u32 reg, u32 width, u32 value);
bool sd_host_powered(const SdHost* host);
// Bus power on and the SD clock enabled on a stable internal clock: commands can pass.
bool sd_host_bus_running(const SdHost* host);
bool sd_host_wide(const SdHost* host);
