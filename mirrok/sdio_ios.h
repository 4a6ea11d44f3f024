// The IOS SDIO host device as the driver and the console double's slot both see it:
// request numbers, the card status bits, record sizes and the SD Host Controller
// standard's register offsets.
#pragma once
#include "loader/platform.h"

#define SDIO_SLOT_PATH "/dev/sdio/slot0"

enum : s32 {
    SDIO_REQ_WRITE_REGISTER = 1,
    SDIO_REQ_READ_REGISTER = 2,
    SDIO_REQ_RESET_CARD = 4,
    SDIO_REQ_SET_CLOCK = 6,
    SDIO_REQ_COMMAND = 7,
    SDIO_REQ_STATUS = 11,
};

enum : u32 {
    SDIO_STATUS_INSERTED = 0x1,
    SDIO_STATUS_IOS_INITIALISED = 0x10000,
    SDIO_STATUS_HIGH_CAPACITY = 0x100000,

    SDIO_REGISTER_RECORD = 24,
    SDIO_COMMAND_RECORD = 36,
    SDIO_RESPONSE_RECORD = 16,
};

enum : u32 {
    SDHC_HOST_CONTROL = 0x28,
    SDHC_POWER = 0x29,
    SDHC_CLOCK = 0x2C,
    SDHC_TIMEOUT = 0x2E,
    SDHC_RESET = 0x2F,
    SDHC_STATUS_ENABLE = 0x34,
    SDHC_SIGNAL_ENABLE = 0x38,
    SDHC_CAPABILITIES = 0x40,
};
