// SD card state machine: identification (0, 8, 55+41, 2, 3), selection (7), block
// length (16), bus width (55+6) and multi-block transfers (18, 25) against the image.
// A command that is illegal in the card's state gets no response, as on a real card,
// and sets ILLEGAL_COMMAND for the next R1 response.
// Stricter than the standard, which starts a card with a block length of 512: here a
// transfer needs the block length set by command 16 after every reset, as the driver
// sets it.
// Images above 2 GiB on the 32-bit console build.
#define _FILE_OFFSET_BITS 64
#include "console/sdcard.h"

#include "contracts/sdio_ios.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Bits 15 to 23, one for each 0.1 V step of the range.
constexpr u32 OCR_VOLTAGES = 0x00FF8000; // 2.7-3.6 V
constexpr u32 OCR_BUSY_DONE = 0x80000000;
// The same bit 30 has two directions: OCR_CCS is the card's answer, ARG_HCS the host's
// announcement in the argument of command 41.
constexpr u32 OCR_CCS = 0x40000000;
constexpr u32 ARG_HCS = 0x40000000;

void clear(u32 response[4]) {
    for (int i = 0; i < 4; i++) {
        response[i] = 0;
    }
}

// Brings back the protocol state but leaves the image, its size, the switches and the power
// question to the callers. The busy count is refilled, so command 41 has to be polled again after
// each reset.
void resetToIdle(SdCard* card) {
    card->state = SD_STATE_IDLE;
    card->appNext = false;
    card->ifCond = false;
    card->ccs = false;
    card->wideBus = false;
    card->busyLeft = card->sw.busyPolls;
    card->rca = 0;
    card->blockLength = SD_SECTOR_SIZE;
    card->blockLengthSet = false;
    card->pendingErrors = 0;
}

// R1 card status: the state the command was received in and the pending errors, which
// are cleared once reported.
u32 status(SdCard* card, SdCardState received, bool app) {
    u32 code = 0;
    switch (received) {
    case SD_STATE_IDLE:
        code = 0;
        break;
    case SD_STATE_READY:
        code = 1;
        break;
    case SD_STATE_IDENT:
        code = 2;
        break;
    case SD_STATE_STBY:
        code = 3;
        break;
    case SD_STATE_TRAN:
        code = 4;
        break;
    default:
        code = 0;
        break;
    }
    // The state code sits from bit 9 up. In the transfer state that gives 4 << 9 = 0x800, and with
    // READY_FOR_DATA 0x900; an answer to command 55 adds 0x20, making 0x920.
    u32 value = (code << 9) | card->pendingErrors | (app ? (u32)SD_R1_APP_CMD : 0u);
    if (received == SD_STATE_TRAN) {
        value |= SD_R1_READY_FOR_DATA;
    }
    card->pendingErrors = 0;
    return value;
}

// The error bit has to wait for a later R1 because this command gets no answer. Setting refused
// lets the caller tell this silence from that of a card that was not addressed.
SdResult illegal(SdCard* card) {
    card->pendingErrors |= SD_R1_ILLEGAL_COMMAND;
    card->refused = SD_CARD_ILLEGAL;
    return SD_NO_RESPONSE;
}

// R1 with an error bit: the card answers but does nothing.
SdResult refuse(SdCard* card, SdCardState received, u32 error, u32 response[4]) {
    // The error is added before status() runs, so it appears in this very response and is then
    // cleared.
    card->pendingErrors |= error;
    response[0] = status(card, received, false);
    return SD_FAILED;
}

// Moves one whole sector; a short read or write counts as failure. A card without an image fails
// here too.
bool sectorIo(SdCard* card, u32 sector, u8* data, bool write) {
    if (card->image < 0) {
        return false;
    }
    // The widening comes before the multiplication: sector 8388608 starts at 4 GiB, which would
    // wrap to 0 in 32 bits.
    off_t at = (off_t)sector * SD_SECTOR_SIZE;
    ssize_t done = write ? pwrite(card->image, data, SD_SECTOR_SIZE, at)
                         : pread(card->image, data, SD_SECTOR_SIZE, at);
    return done == (ssize_t)SD_SECTOR_SIZE;
}

// Shared by commands 18 and 25. The checks up to the write-protect test refuse the command before
// data moves; later failures happen after the response has been made.
SdResult transfer(SdCard* card, const SdCommand* c, bool write, u32 response[4]) {
    SdCardState received = card->state;
    if (received != SD_STATE_TRAN) {
        return illegal(card);
    }
    // The block size must match both the card's setting and 512. A standard card accepts 256 from
    // command 16, but no transfer can follow until 512 is set.
    if (c->data == nullptr || c->blocks == 0 || !card->blockLengthSet ||
        c->blockSize != card->blockLength || c->blockSize != SD_SECTOR_SIZE) {
        card->refused = SD_CARD_BLOCK_LENGTH;
        return refuse(card, received, SD_R1_BLOCK_LEN_ERROR, response);
    }
    // A high-capacity card is addressed in sectors, a standard one in bytes. For the latter, 1024
    // means sector 2, while 1000 is refused because it leaves a remainder of 488.
    u32 first = c->argument;
    if (!card->ccs) {
        if (c->argument % SD_SECTOR_SIZE != 0) {
            card->refused = SD_CARD_ADDRESS;
            return refuse(card, received, SD_R1_ADDRESS_ERROR, response);
        }
        first = c->argument / SD_SECTOR_SIZE;
    }
    if (first >= card->sectors) {
        return refuse(card, received, SD_R1_OUT_OF_RANGE, response);
    }
    if (write && card->sw.readOnly) {
        return refuse(card, received, SD_R1_WP_VIOLATION, response);
    }
    // The response is fixed before the data phase. An error found in the loop below therefore goes
    // into pendingErrors and shows in the next R1, while the caller learns of it now through
    // SD_FAILED.
    response[0] = status(card, received, false);
    // Data on a bus whose two ends disagree on its width arrives garbled (CRC error).
    if (c->hostWide != card->wideBus) {
        return SD_FAILED;
    }
    // SD_NO_SECTOR cannot match: the sector count is capped at 0xFFFFFFFF, so the highest sector
    // number is one below it.
    u32 failAt = write ? card->sw.writeFailSector : card->sw.readFailSector;
    for (u32 i = 0; i < c->blocks; i++) {
        u32 sector = first + i;
        // The end is checked block by block, so earlier blocks have already been moved. On a card
        // of 100 sectors, four blocks from 98 transfer 98 and 99, then fail at 100.
        if (sector >= card->sectors) {
            card->pendingErrors |= SD_R1_OUT_OF_RANGE;
            return SD_FAILED;
        }
        // The failing sector is tested first, so the image is not touched for it.
        if (sector == failAt || !sectorIo(card, sector, c->data + i * SD_SECTOR_SIZE, write)) {
            card->pendingErrors |= SD_R1_ERROR;
            return SD_FAILED;
        }
    }
    return SD_OK;
}

} // namespace

bool sd_card_image_bytes(const char* image, u64* bytes) {
    int fd = open(image, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    if (size < 0) {
        return false;
    }
    *bytes = (u64)size;
    return true;
}

bool sd_card_open(SdCard* card, const char* image, const SdCardSwitches* sw) {
    card->sw = *sw;
    card->refused = SD_CARD_FINE;
    card->image = -1;
    card->sectors = 0;
    card->state = SD_STATE_OFF;
    resetToIdle(card);
    card->state = SD_STATE_OFF;
    if (image == nullptr) {
        return true;
    }
    // A write-protected card is opened read-only: no write can reach it.
    int fd = sw->readOnly ? -1 : open(image, O_RDWR);
    if (fd < 0) {
        fd = open(image, O_RDONLY);
        card->sw.readOnly = true;
    }
    if (fd < 0) {
        return false;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        close(fd);
        return false;
    }
    u64 sectors = (u64)size / SD_SECTOR_SIZE;
    card->sectors = sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)sectors;
    card->image = fd;
    return true;
}

// The card must have gone through sd_card_open, since image has to be -1 or an open descriptor.
// Calling this twice is harmless because image is -1 after the first call.
void sd_card_close(SdCard* card) {
    if (card->image >= 0) {
        close(card->image);
    }
    card->image = -1;
    card->sectors = 0;
    card->state = SD_STATE_OFF;
}

// Switching on a card that already has power changes nothing; a reset this way needs off and then
// on.
void sd_card_power(SdCard* card, bool on) {
    if (!on) {
        card->state = SD_STATE_OFF;
    } else if (card->state == SD_STATE_OFF) {
        resetToIdle(card);
    }
}

// Skips commands 8, 41, 2 and 3 by setting what they would have left. The host still has to select
// the card and send command 16 before a transfer.
void sd_card_identify_by_ios(SdCard* card) {
    resetToIdle(card);
    card->ifCond = true;
    card->ccs = card->sw.highCapacity;
    card->rca = card->sw.rca;
    card->state = SD_STATE_STBY;
}

// These two are illegal without a preceding 55. Other commands after a 55 run as ordinary ones and
// use it up.
bool sd_card_is_app_command(u32 index) {
    return index == SD_ACMD_SET_BUS_WIDTH || index == SD_ACMD_SEND_OP_COND;
}

SdResult sd_card_command(SdCard* card, const SdCommand* c, u32 response[4]) {
    clear(response);
    card->refused = SD_CARD_FINE;
    if (card->state == SD_STATE_OFF) {
        return SD_NO_RESPONSE;
    }
    // The flag is read and then cleared at once, so a 55 covers just the next command.
    bool app = card->appNext && sd_card_is_app_command(c->index);
    card->appNext = false;
    // Kept because the cases below change the state, while R1 reports the one the command arrived
    // in.
    SdCardState received = card->state;
    // Until command 3 the address is 0, and without the first test an argument of 0 would count as
    // a match.
    bool addressed = card->rca != 0 && (c->argument >> 16) == card->rca;

    switch (c->index) {
    case SD_CMD_GO_IDLE_STATE: // no response
        resetToIdle(card);
        return SD_OK;
    case SD_CMD_SEND_IF_COND:
        if (received != SD_STATE_IDLE) {
            return illegal(card);
        }
        // Bits 8 to 11 carry the voltage and the low byte the check pattern. For 0x1AA the card
        // answers 0x1AA, or 0x1FF with wrongEcho, since 0xAA ^ 0x55 is 0xFF.
        if (((c->argument >> 8) & 0xF) != 0x1) {
            return SD_NO_RESPONSE; // voltage not supported: the card stays silent
        }
        card->ifCond = true;
        response[0] =
            (c->argument & 0xF00) | ((c->argument & 0xFF) ^ (card->sw.wrongEcho ? 0x55 : 0));
        return SD_OK;
    case SD_CMD_APP_CMD:
        // An idle card has no address yet, so it answers only to address 0.
        if (received == SD_STATE_IDLE) {
            if (c->argument >> 16 != 0) {
                return SD_NO_RESPONSE;
            }
        } else if (received == SD_STATE_STBY || received == SD_STATE_TRAN) {
            if (!addressed) {
                return SD_NO_RESPONSE;
            }
        } else {
            return illegal(card);
        }
        card->appNext = true;
        response[0] = status(card, received, true);
        return SD_OK;
    case SD_ACMD_SEND_OP_COND: {
        if (!app || received != SD_STATE_IDLE) {
            return illegal(card);
        }
        // The card works over the whole 2.7-3.6 V range, so any window suits it.
        u32 window = c->argument & OCR_VOLTAGES;
        response[0] = OCR_VOLTAGES;
        if (window == 0) {
            return SD_OK; // inquiry only
        }
        // A high-capacity card stays busy for a host that did not announce support.
        bool canFinish = !card->sw.neverReady &&
                         (!card->sw.highCapacity || (card->ifCond && (c->argument & ARG_HCS)));
        if (!canFinish) {
            return SD_OK;
        }
        // With busyPolls at 2, two polls are answered busy and the third reports ready. Inquiries
        // and polls that cannot finish return earlier and do not use up the count.
        if (card->busyLeft > 0) {
            card->busyLeft--;
            return SD_OK;
        }
        card->ccs = card->sw.highCapacity;
        card->state = SD_STATE_READY;
        response[0] |= OCR_BUSY_DONE | (card->ccs ? OCR_CCS : 0);
        return SD_OK;
    }
    case SD_CMD_ALL_SEND_CID:
        if (received != SD_STATE_READY) {
            return illegal(card);
        }
        card->state = SD_STATE_IDENT;
        response[0] = 0x034B5256; // manufacturer 0x03, "KR", "V..."
        response[1] = 0x4E53442D;
        response[2] = 0x10000001;
        response[3] = 0x00C10000;
        return SD_OK;
    case SD_CMD_SEND_RELATIVE_ADDR:
        if (received != SD_STATE_IDENT && received != SD_STATE_STBY) {
            return illegal(card);
        }
        // Allowed in standby as well, where it publishes the same address again.
        card->rca = card->sw.rca;
        card->state = SD_STATE_STBY;
        // The address fills the upper half, and the mask keeps the state code. Address 0x1234
        // received in the identification state gives 0x12340400.
        response[0] = ((u32)card->rca << 16) | (status(card, received, false) & 0x1FFF);
        return SD_OK;
    case SD_CMD_SELECT_CARD:
        if (received == SD_STATE_STBY && addressed) {
            card->state = SD_STATE_TRAN;
            response[0] = status(card, received, false);
            return SD_OK;
        }
        // Address 0 always lands here for a selected card, because addressed is then false.
        if (received == SD_STATE_TRAN && !addressed) {
            card->state = SD_STATE_STBY; // deselected: only a selected card answers
            return SD_NO_RESPONSE;
        }
        if (received == SD_STATE_STBY) {
            return SD_NO_RESPONSE; // another card's address
        }
        // Reached when a selected card is selected again by its own address, or before the card is
        // in standby.
        return illegal(card);
    case SD_CMD_SET_BLOCKLEN:
        if (received != SD_STATE_TRAN) {
            return illegal(card);
        }
        // Standard cards take 1 to 512 bytes, high-capacity cards only 512.
        if (c->argument == 0 || c->argument > SD_SECTOR_SIZE ||
            (card->ccs && c->argument != SD_SECTOR_SIZE)) {
            return refuse(card, received, SD_R1_BLOCK_LEN_ERROR, response);
        }
        card->blockLength = c->argument;
        card->blockLengthSet = true;
        response[0] = status(card, received, false);
        return SD_OK;
    case SD_ACMD_SET_BUS_WIDTH: // an application command only in this model
        if (!app || received != SD_STATE_TRAN) {
            return illegal(card);
        }
        // The low two bits choose the width: 0 for one line, 2 for four. A refusal leaves the
        // width as it was.
        if ((c->argument & 3) != 0 && (c->argument & 3) != 2) {
            return refuse(card, received, SD_R1_ERROR, response);
        }
        // The host has to switch its own width as well, or transfer() fails on the mismatch.
        card->wideBus = (c->argument & 3) == 2;
        response[0] = status(card, received, true);
        return SD_OK;
    case SD_CMD_READ_MULTIPLE_BLOCK:
        return transfer(card, c, false, response);
    case SD_CMD_WRITE_MULTIPLE_BLOCK:
        return transfer(card, c, true, response);
    // Commands the model does not know are treated like ones out of order: no response, and the
    // error shows in the next R1.
    default:
        return illegal(card);
    }
}
