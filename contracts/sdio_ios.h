// The IOS SDIO host device as the driver and the console double's slot both see it:
// request numbers, the card status bits, record sizes, the command and response types
// of a command request, the SD physical-layer standard's command numbers and the SD Host
// Controller standard's register offsets.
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

// Command types and response types of the IOS command request.
enum : u32 {
    SDIO_TYPE_BC = 0, // broadcast, the card answers on the command line
    SDIO_TYPE_AC = 3, // addressed
    SDIO_RESP_NONE = 0,
    SDIO_RESP_R1 = 1,
    SDIO_RESP_R1B = 2,
    SDIO_RESP_R2 = 3,
    SDIO_RESP_R3 = 4,
    SDIO_RESP_R6 = 6,
    SDIO_RESP_R7 = 7,
};

// The commands the driver sends; SD_ACMD_ ones are application commands, each sent
// right after SD_CMD_APP_CMD.
enum : u32 {
    SD_CMD_GO_IDLE_STATE = 0,
    SD_CMD_ALL_SEND_CID = 2,
    SD_CMD_SEND_RELATIVE_ADDR = 3,
    SD_ACMD_SET_BUS_WIDTH = 6,
    SD_CMD_SELECT_CARD = 7, // also deselects, with address 0
    SD_CMD_SEND_IF_COND = 8,
    SD_CMD_SET_BLOCKLEN = 16,
    SD_CMD_READ_MULTIPLE_BLOCK = 18,
    SD_CMD_WRITE_MULTIPLE_BLOCK = 25,
    SD_ACMD_SEND_OP_COND = 41,
    SD_CMD_APP_CMD = 55,
};
