// SD host controller registers. Reads are where time passes: a software reset clears
// its bits, and an enabled internal clock becomes stable, after `delay` reads.
#include "console/sdhost.h"

namespace {

// The low byte comes first: bytes 0x05 and 0x01 give 0x0105.
u16 clockBits(const SdHost* host) {
    return (u16)(host->regs[SDHC_CLOCK] | (host->regs[SDHC_CLOCK + 1] << 8));
}

// Stability is worked out on demand from the enable bit and the countdown, not kept in the
// register array, so reads have to merge the bit in.
bool stable(const SdHost* host) {
    return (clockBits(host) & SDHC_CLOCK_INTERNAL) != 0 && host->stableReadsLeft == 0;
}

// The width test comes first so that the modulo never divides by zero.
bool valid(u32 reg, u32 width) {
    return (width == 1 || width == 2 || width == 4) && reg % width == 0 &&
           reg + width <= SDHC_REGISTERS;
}

// A count of 0xFFFFFFFF is not lowered, so a delay of that value models a reset or clock that does
// not finish however often it is polled.
void tick(u32* left) {
    if (*left != 0 && *left != 0xFFFFFFFF) {
        (*left)--;
    }
}

// Register content after a write of `byte` at `offset`: read-only bits are kept.
void store(SdHost* host, u32 offset, u8 byte) {
    if (offset >= SDHC_CAPABILITIES && offset < SDHC_CAPABILITIES + 8) {
        return;
    }
    if (offset == SDHC_CLOCK) {
        bool wasOn = (host->regs[SDHC_CLOCK] & SDHC_CLOCK_INTERNAL) != 0;
        byte &= (u8)~SDHC_CLOCK_STABLE;
        // Only switching the internal clock from off to on starts the wait; a later write that
        // adds the SD clock bit leaves the countdown alone.
        if (!wasOn && (byte & SDHC_CLOCK_INTERNAL) != 0) {
            host->stableReadsLeft = host->delay;
        }
    }
    host->regs[offset] = byte;
}

void powerOnDefaults(SdHost* host) {
    for (u32 i = 0; i < SDHC_REGISTERS; i++) {
        host->regs[i] = 0;
    }
    // Capabilities: 3.3 V only, 4-bit bus; a base clock of 48 MHz.
    host->regs[SDHC_CAPABILITIES + 1] = 0x30;
    host->regs[SDHC_CAPABILITIES + 3] = 0x01;
}

} // namespace

void sd_host_init(SdHost* host, u32 delay, bool running) {
    powerOnDefaults(host);
    host->delay = delay;
    host->resetReadsLeft = 0;
    host->stableReadsLeft = 0;
    host->clockSetting = 0;
    if (running) {
        host->regs[SDHC_POWER] = SDHC_POWER_3V3 | SDHC_POWER_ON;
        // Written past store(), so no countdown starts and the clock is stable at once, whatever
        // the delay.
        host->regs[SDHC_CLOCK] = SDHC_CLOCK_INTERNAL | SDHC_CLOCK_SD;
        host->regs[SDHC_CLOCK + 1] = 0x01;
        host->regs[SDHC_TIMEOUT] = 0x0E;
    }
}

bool sd_host_read(SdHost* host, u32 reg, u32 width, u32* value) {
    if (!valid(reg, width)) {
        return false;
    }
    // Reading any register can complete the reset. With a delay of 2, two reads still see the bits
    // and the third finds them cleared.
    if (host->regs[SDHC_RESET] != 0 && host->resetReadsLeft == 0) {
        host->regs[SDHC_RESET] = 0;
    }
    u32 v = 0;
    for (u32 i = 0; i < width; i++) {
        u8 byte = host->regs[reg + i];
        if (reg + i == SDHC_CLOCK && stable(host)) {
            byte |= SDHC_CLOCK_STABLE;
        }
        v |= (u32)byte << (8 * i);
    }
    *value = v;
    // One tick per successful call, whatever the width, and after the value is built, so this read
    // reports the state before it.
    tick(&host->resetReadsLeft);
    tick(&host->stableReadsLeft);
    return true;
}

bool sd_host_write(SdHost* host, u32 reg, u32 width, u32 value) {
    if (!valid(reg, width)) {
        return false;
    }
    // Bytes go in ascending order: a 4-byte write at 0x2C reaches reset (0x2F) last, and a full
    // reset there wipes the clock and timeout bytes just stored.
    for (u32 i = 0; i < width; i++) {
        u32 offset = reg + i;
        u8 byte = (u8)(value >> (8 * i));
        if (offset == SDHC_RESET) {
            if (byte & SDHC_RESET_ALL) {
                u32 delay = host->delay;
                u32 setting = host->clockSetting;
                powerOnDefaults(host);
                host->stableReadsLeft = 0;
                host->clockSetting = setting;
                host->delay = delay;
            }
            host->regs[SDHC_RESET] = byte & 0x07;
            host->resetReadsLeft = host->delay;
            continue;
        }
        if (offset == SDHC_POWER) {
            // Bus power stays off unless a supported voltage (3.3 V) is selected.
            if ((byte & 0x0E) != SDHC_POWER_3V3) {
                // Only the power bit is dropped: 0x0D is stored as 0x0C.
                byte &= (u8)~SDHC_POWER_ON;
            }
        }
        store(host, offset, byte);
    }
    return true;
}

bool sd_host_powered(const SdHost* host) {
    return (host->regs[SDHC_POWER] & SDHC_POWER_ON) != 0;
}

// With a nonzero delay, writing the clock register is not enough; the bus runs only after that
// many reads.
bool sd_host_bus_running(const SdHost* host) {
    return sd_host_powered(host) && stable(host) && (clockBits(host) & SDHC_CLOCK_SD) != 0;
}

bool sd_host_wide(const SdHost* host) {
    return (host->regs[SDHC_HOST_CONTROL] & SDHC_HOST_4BIT) != 0;
}
