// SD host driver over IOS "/dev/sdio/slot0". When IOS has already brought the card up,
// only bus width, clock and block length are set; otherwise the host controller is
// reset and the card identified with the commands of the SD physical-layer standard.
// Every buffer handed to IOS is 32-byte aligned and comes from the driver's IOS heap,
// which lives in its own storage.
#include "mirrok/sdio.h"

#include "contracts/sdio_ios.h"
#include "loader/bytes.h"

namespace {

enum : u32 {
    SECTOR = 512,
    BOUNCE_SECTORS = 8,
    HEAP_SIZE = 5120,
    BOUNCE_SIZE = BOUNCE_SECTORS * SECTOR,
    LINE = 32, // one cache line: every IPC record starts on a line of its own
    RECORDS_SIZE = 8 * LINE,
    WAIT_TRIES = 10,
    READY_TRIES = 10,
};

const char SLOT_PATH[] = SDIO_SLOT_PATH;

s32 deviceHandle = -1;
s32 heapId = -1;
alignas(32) u8 heapMemory[HEAP_SIZE];
u8* bounce = nullptr;
bool ready = false;
bool blockAddressing = false;
u16 cardAddress = 0;

// IPC records, carved from one heap block on first startup. Calls never overlap (the
// callers' locks see to it), so one of each will do.
u8* commandRequest = nullptr;  // SDIO_COMMAND_RECORD bytes, two lines
u8* commandResponse = nullptr; // SDIO_RESPONSE_RECORD bytes
u8* registerRecord = nullptr;  // SDIO_REGISTER_RECORD bytes
u8* wordOut = nullptr;         // 4 bytes
u8* wordIn = nullptr;          // 4 bytes
IOVector* vectors = nullptr;   // three vectors, two lines (16 bytes each on a 64-bit host)

static_assert(3 * sizeof(IOVector) <= 2 * LINE, "the vector array takes two lines");

bool allocateRecords() {
    u8* block = (u8*)iosAllocAligned(heapId, RECORDS_SIZE, LINE);
    if (block == nullptr) {
        return false;
    }
    commandRequest = block;
    commandResponse = block + 2 * LINE;
    registerRecord = block + 3 * LINE;
    wordOut = block + 4 * LINE;
    wordIn = block + 5 * LINE;
    vectors = (IOVector*)(block + 6 * LINE);
    return true;
}

s32 sendCommand(u32 command, u32 type, u32 responseType, u32 argument, u32 blocks, u32 blockSize,
                void* buffer, void* reply, u32 replyLength) {
    putBe32(commandRequest + 0, command);
    putBe32(commandRequest + 4, type);
    putBe32(commandRequest + 8, responseType);
    putBe32(commandRequest + 12, argument);
    putBe32(commandRequest + 16, blocks);
    putBe32(commandRequest + 20, blockSize);
    putBe32(commandRequest + 24, (u32)(uintptr_t)buffer);
    putBe32(commandRequest + 28, buffer != nullptr ? 1 : 0);
    putBe32(commandRequest + 32, 0);
    s32 result;
    // High-capacity cards take every command in the vector form, with or without data.
    if (buffer != nullptr || blockAddressing) {
        vectors[0].data = commandRequest;
        vectors[0].size = SDIO_COMMAND_RECORD;
        vectors[1].data = buffer;
        vectors[1].size = buffer != nullptr ? blocks * blockSize : 0;
        vectors[2].data = commandResponse;
        vectors[2].size = SDIO_RESPONSE_RECORD;
        result = IOS_Ioctlv(deviceHandle, SDIO_REQ_COMMAND, 2, 1, vectors);
    } else {
        result = IOS_Ioctl(deviceHandle, SDIO_REQ_COMMAND, commandRequest, SDIO_COMMAND_RECORD,
                           commandResponse, SDIO_RESPONSE_RECORD);
    }
    if (reply != nullptr) {
        memcpy(reply, commandResponse,
               replyLength > SDIO_RESPONSE_RECORD ? SDIO_RESPONSE_RECORD : replyLength);
    }
    return result;
}

void fillRegisterRecord(u32 reg, u32 width, u32 value) {
    putBe32(registerRecord + 0, reg);
    putBe32(registerRecord + 4, 0);
    putBe32(registerRecord + 8, 0);
    putBe32(registerRecord + 12, width);
    putBe32(registerRecord + 16, value);
    putBe32(registerRecord + 20, 0);
}

s32 writeRegister(u32 reg, u32 width, u32 value) {
    fillRegisterRecord(reg, width, value);
    return IOS_Ioctl(deviceHandle, SDIO_REQ_WRITE_REGISTER, registerRecord, SDIO_REGISTER_RECORD,
                     nullptr, 0);
}

s32 readRegister(u32 reg, u32 width, u32* value) {
    fillRegisterRecord(reg, width, 0);
    s32 result = IOS_Ioctl(deviceHandle, SDIO_REQ_READ_REGISTER, registerRecord,
                           SDIO_REGISTER_RECORD, wordOut, 4);
    if (result >= 0) {
        *value = be32(wordOut);
    }
    return result;
}

// Polls a register until the masked bits are clear (or set), one retrace between checks.
s32 sdio_WaitRegister(u32 reg, u32 width, bool waitForClear, u32 mask) {
    for (u32 i = 0; i < WAIT_TRIES; i++) {
        u32 value = 0;
        s32 result = readRegister(reg, width, &value);
        if (result < 0) {
            return result;
        }
        if (waitForClear ? (value & mask) == 0 : (value & mask) != 0) {
            return 0;
        }
        VIWaitForRetrace();
    }
    return -1;
}

s32 sdio_Deselect() {
    return sendCommand(SD_CMD_SELECT_CARD, SDIO_TYPE_AC, SDIO_RESP_R1B, 0, 0, 0, nullptr, nullptr,
                       0);
}

s32 selectCard() {
    return sendCommand(SD_CMD_SELECT_CARD, SDIO_TYPE_AC, SDIO_RESP_R1B, (u32)cardAddress << 16, 0,
                       0, nullptr, nullptr, 0);
}

void closeDevice() {
    if (deviceHandle >= 0) {
        IOS_Close(deviceHandle);
    }
    deviceHandle = -1;
}

// Host-controller reset and card identification for a card IOS has not brought up.
bool identifyCard() {
    alignas(4) u8 reply[16];
    closeDevice();
    deviceHandle = IOS_Open(SLOT_PATH, 1);
    if (deviceHandle < 0) {
        return false;
    }
    if (writeRegister(SDHC_RESET, 1, 7) < 0 || sdio_WaitRegister(SDHC_RESET, 1, true, 7) < 0) {
        return false;
    }
    writeRegister(SDHC_STATUS_ENABLE, 4, 0x013F00C3);
    writeRegister(SDHC_SIGNAL_ENABLE, 4, 0x013F00C3);
    blockAddressing = true;
    if (writeRegister(SDHC_POWER, 1, 0x0E) < 0 || writeRegister(SDHC_POWER, 1, 0x0F) < 0) {
        return false;
    }
    if (writeRegister(SDHC_CLOCK, 2, 0x0000) < 0 || writeRegister(SDHC_CLOCK, 2, 0x0101) < 0 ||
        sdio_WaitRegister(SDHC_CLOCK, 2, false, 2) < 0 ||
        writeRegister(SDHC_CLOCK, 2, 0x0107) < 0) {
        return false;
    }
    if (writeRegister(SDHC_TIMEOUT, 1, 0x0E) < 0) {
        return false;
    }
    if (sendCommand(SD_CMD_GO_IDLE_STATE, SDIO_TYPE_BC, SDIO_RESP_NONE, 0, 0, 0, nullptr, nullptr,
                    0) < 0) {
        return false;
    }
    if (sendCommand(SD_CMD_SEND_IF_COND, SDIO_TYPE_BC, SDIO_RESP_R7, 0x1AA, 0, 0, nullptr, reply,
                    16) < 0 ||
        (be32(reply) & 0xFF) != 0xAA) {
        return false;
    }
    u32 ocr = 0;
    bool cardReady = false;
    for (u32 attempt = 0; attempt < READY_TRIES; attempt++) {
        if (sendCommand(SD_CMD_APP_CMD, SDIO_TYPE_AC, SDIO_RESP_R1, 0, 0, 0, nullptr, nullptr, 0) <
                0 ||
            sendCommand(SD_ACMD_SEND_OP_COND, SDIO_TYPE_BC, SDIO_RESP_R3, 0x40300000, 0, 0, nullptr,
                        reply, 16) < 0) {
            return false;
        }
        ocr = be32(reply);
        if (ocr & 0x80000000) {
            cardReady = true;
            break;
        }
        VIWaitForRetrace();
    }
    if (!cardReady) {
        return false;
    }
    blockAddressing = (ocr & 0x40000000) != 0;
    if (sendCommand(SD_CMD_ALL_SEND_CID, SDIO_TYPE_BC, SDIO_RESP_R2, 0, 0, 0, nullptr, reply, 16) <
        0) {
        return false;
    }
    if (sendCommand(SD_CMD_SEND_RELATIVE_ADDR, SDIO_TYPE_BC, SDIO_RESP_R6, 0, 0, 0, nullptr, reply,
                    4) < 0) {
        return false;
    }
    cardAddress = (u16)(be32(reply) >> 16);
    return true;
}

// Leaves IOS a clean host controller after a failed identification.
void recoverHost() {
    writeRegister(SDHC_RESET, 1, 7);
    sdio_WaitRegister(SDHC_RESET, 1, true, 7);
    closeDevice();
    deviceHandle = IOS_Open(SLOT_PATH, 1);
}

enum ShortPathResult { SHORT_OK, SHORT_FAILED, SHORT_FAILED_SELECTED };

// Bus width, clock and block length of an identified card.
ShortPathResult configureCard() {
    u32 hostControl = 0;
    if (readRegister(SDHC_HOST_CONTROL, 1, &hostControl) < 0 ||
        writeRegister(SDHC_HOST_CONTROL, 1, (hostControl | 0x02) & 0xFF) < 0) {
        return SHORT_FAILED;
    }
    putBe32(wordIn, 1);
    if (IOS_Ioctl(deviceHandle, SDIO_REQ_SET_CLOCK, wordIn, 4, nullptr, 0) < 0) {
        return SHORT_FAILED;
    }
    if (selectCard() < 0) {
        return SHORT_FAILED;
    }
    if (sendCommand(SD_CMD_SET_BLOCKLEN, SDIO_TYPE_AC, SDIO_RESP_R1, SECTOR, 0, 0, nullptr, nullptr,
                    0) < 0 ||
        sendCommand(SD_CMD_APP_CMD, SDIO_TYPE_AC, SDIO_RESP_R1, (u32)cardAddress << 16, 0, 0,
                    nullptr, nullptr, 0) < 0 ||
        sendCommand(SD_ACMD_SET_BUS_WIDTH, SDIO_TYPE_AC, SDIO_RESP_R1, 2, 0, 0, nullptr, nullptr,
                    0) < 0) {
        return SHORT_FAILED_SELECTED;
    }
    return SHORT_OK;
}

BOOL startupFailed() {
    closeDevice();
    ready = false;
    return false;
}

// Start address of a transfer; false when a byte address would not fit in 32 bits (it
// would wrap around to the start of the card).
bool transferAddress(u32 sector, u32 count, u32* address) {
    if (blockAddressing) {
        *address = sector;
        return true;
    }
    if ((u64)sector + count > 0xFFFFFFFFull / SECTOR + 1) {
        return false;
    }
    *address = sector * SECTOR;
    return true;
}

// Multi-block read or write of `count` sectors. Aligned buffers go to IOS in place;
// others through the bounce buffer, at most 8 sectors per command.
BOOL transfer(u32 command, u32 sector, u32 count, u8* buffer, bool write) {
    if (buffer == nullptr) {
        return false;
    }
    // The byte length of one command must fit the 32-bit vector length.
    if ((u64)count * SECTOR > 0xFFFFFFFFull) {
        return false;
    }
    if (selectCard() < 0) {
        return false;
    }
    bool ok = true;
    if (((uintptr_t)buffer & 31) == 0) {
        u32 address = 0;
        // Nothing to move for 0 sectors; a multi-block command needs at least one.
        if (count > 0) {
            ok = transferAddress(sector, count, &address) &&
                 sendCommand(command, SDIO_TYPE_AC, SDIO_RESP_R1, address, count, SECTOR, buffer,
                             nullptr, 0) >= 0;
        }
    } else {
        while (count > 0) {
            u32 n = count < BOUNCE_SECTORS ? count : BOUNCE_SECTORS;
            u32 address = 0;
            if (!transferAddress(sector, n, &address)) {
                ok = false;
                break;
            }
            if (write) {
                memcpy(bounce, buffer, n * SECTOR);
            }
            if (sendCommand(command, SDIO_TYPE_AC, SDIO_RESP_R1, address, n, SECTOR, bounce,
                            nullptr, 0) < 0) {
                ok = false;
                break;
            }
            if (!write) {
                memcpy(buffer, bounce, n * SECTOR);
            }
            sector += n;
            buffer += n * SECTOR;
            count -= n;
        }
    }
    sdio_Deselect();
    return ok;
}

} // namespace

extern "C" {

BOOL sdio_Startup(void) {
    if (ready) {
        return true;
    }
    if (heapId < 0) {
        heapId = iosCreateHeap(heapMemory, HEAP_SIZE);
        if (heapId < 0) {
            return false;
        }
    }
    if (bounce == nullptr) {
        bounce = (u8*)iosAllocAligned(heapId, BOUNCE_SIZE, 32);
        if (bounce == nullptr) {
            return false;
        }
    }
    if (commandRequest == nullptr && !allocateRecords()) {
        return false;
    }
    deviceHandle = IOS_Open(SLOT_PATH, 1);
    if (deviceHandle < 0) {
        return startupFailed();
    }
    cardAddress = 0;
    if (IOS_Ioctl(deviceHandle, SDIO_REQ_RESET_CARD, nullptr, 0, wordOut, 4) >= 0) {
        cardAddress = (u16)(be32(wordOut) >> 16);
    }
    u32 status = 0;
    if (IOS_Ioctl(deviceHandle, SDIO_REQ_STATUS, nullptr, 0, wordOut, 4) >= 0) {
        status = be32(wordOut);
    }
    if ((status & SDIO_STATUS_INSERTED) == 0) {
        return startupFailed();
    }
    if (status & SDIO_STATUS_IOS_INITIALISED) {
        blockAddressing = (status & SDIO_STATUS_HIGH_CAPACITY) != 0;
    } else if (!identifyCard()) {
        recoverHost();
        return startupFailed();
    }
    ShortPathResult configured = configureCard();
    if (configured != SHORT_OK) {
        if (configured == SHORT_FAILED_SELECTED) {
            sdio_Deselect();
        }
        return startupFailed();
    }
    sdio_Deselect();
    ready = true;
    return true;
}

BOOL sdio_IsInserted(void) {
    // Before the first startup there are no records, and no device open either.
    if (wordOut == nullptr ||
        IOS_Ioctl(deviceHandle, SDIO_REQ_STATUS, nullptr, 0, wordOut, 4) < 0) {
        return false;
    }
    return (be32(wordOut) & SDIO_STATUS_INSERTED) != 0;
}

BOOL sdio_ReadSectors(u32 sector, u32 count, void* buffer) {
    return transfer(SD_CMD_READ_MULTIPLE_BLOCK, sector, count, (u8*)buffer, false);
}

BOOL sdio_WriteSectors(u32 sector, u32 count, const void* buffer) {
    // IOS only reads the data of a write; the buffer is not changed.
    return transfer(SD_CMD_WRITE_MULTIPLE_BLOCK, sector, count, (u8*)buffer, true);
}

BOOL sdio_ClearStatus(void) {
    return true;
}

BOOL sdio_Shutdown(void) {
    if (!ready) {
        return false;
    }
    closeDevice();
    ready = false;
    return true;
}

const BlockDevice __io_wiisd = {
    0x57495344, // "WISD"
    BLOCKDEV_CAN_READ | BLOCKDEV_CAN_WRITE | BLOCKDEV_SLOT_SD,
    sdio_Startup,
    sdio_IsInserted,
    sdio_ReadSectors,
    sdio_WriteSectors,
    sdio_ClearStatus,
    sdio_Shutdown,
};

} // extern "C"
