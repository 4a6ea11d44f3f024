// The SD card of the console double: the card state machine of the SD physical-layer
// standard for the commands the driver sends, backed by an image file of 512-byte
// sectors. The host controller (console/sdhost.h) decides whether a command reaches it.
#pragma once
#include "loader/platform.h"

enum : u32 {
    SD_NO_SECTOR = 0xFFFFFFFF, // no failing sector
    SD_NEVER = 0xFFFFFFFF,     // a delay that never ends
    SD_SECTOR_SIZE = 512,
};

// What kind of card sits in the slot, and the faults it shows.
struct SdCardSwitches {
    bool inserted;
    bool iosInitialised; // IOS brought the card up before the game started
    bool highCapacity;   // SDHC: block addressing, needs command 8 and the HCS bit
    bool wrongEcho;      // command 8 answers with a damaged check pattern
    bool neverReady;     // command 41 never reports power-up done
    bool readOnly;       // the write-protect switch is set
    u32 readFailSector;  // reading this sector fails (SD_NO_SECTOR: none)
    u32 writeFailSector; // writing this sector fails (SD_NO_SECTOR: none)
    u32 busyPolls;       // command 41 polls answered busy before the card is ready
    u32 registerDelay;   // register reads until a reset or the clock settles (SD_NEVER)
    u16 rca;             // relative card address the card publishes
};

enum SdCardState : u8 {
    SD_STATE_OFF, // no bus power
    SD_STATE_IDLE,
    SD_STATE_READY,
    SD_STATE_IDENT,
    SD_STATE_STBY,
    SD_STATE_TRAN,
};

// Card status bits of an R1 response.
enum : u32 {
    SD_R1_OUT_OF_RANGE = 1u << 31,
    SD_R1_ADDRESS_ERROR = 1u << 30,
    SD_R1_BLOCK_LEN_ERROR = 1u << 29,
    SD_R1_WP_VIOLATION = 1u << 26,
    SD_R1_ILLEGAL_COMMAND = 1u << 22,
    SD_R1_ERROR = 1u << 19,
    SD_R1_READY_FOR_DATA = 1u << 8,
    SD_R1_APP_CMD = 1u << 5,
};

// Why the card refused a command that a correct host never sends (SD_CARD_FINE: it did
// not, or it failed for a reason of its own: a fault, a read-only card, an address past
// the end).
enum SdCardRefusal : u8 {
    SD_CARD_FINE,
    SD_CARD_ILLEGAL,      // illegal in the card's state: out of order, no 55 before an ACMD
    SD_CARD_BLOCK_LENGTH, // a transfer before command 16, or in blocks of another size
    SD_CARD_ADDRESS,      // a byte address that is not a whole block
};

enum SdResult : u8 {
    SD_OK,
    SD_NO_RESPONSE, // the card did not answer (illegal in its state, or not addressed)
    SD_FAILED,      // the card answered with an error, or the data transfer failed
};

struct SdCard {
    SdCardSwitches sw;
    int image;   // file descriptor, -1 without an image
    u32 sectors; // size of the image in sectors
    SdCardState state;
    bool appNext; // the previous command was 55: this one is an application command
    bool ifCond;  // command 8 was answered since the last reset
    bool ccs;     // card capacity status reported by command 41
    bool wideBus; // 4-bit bus selected by application command 6
    u32 busyLeft; // command 41 polls still to answer busy
    u16 rca;      // 0 until command 3
    u32 blockLength;
    bool blockLengthSet;   // command 16 was answered since the last reset
    u32 pendingErrors;     // error bits reported with the next R1 response
    SdCardRefusal refused; // of the last command
};

// One command as the host controller hands it to the card.
struct SdCommand {
    u32 index;
    u32 argument;
    u8* data; // null without data
    u32 blocks;
    u32 blockSize;
    bool hostWide; // the host's data width is 4 bits
};

// Size of an image file in bytes (64-bit on both builds); false when it cannot be read.
bool sd_card_image_bytes(const char* image, u64* bytes);
// Opens the image (read-write, or read-only with the write-protect switch forced on).
bool sd_card_open(SdCard* card, const char* image, const SdCardSwitches* sw);
void sd_card_close(SdCard* card);
// Bus power switched on (the card starts in idle) or off.
void sd_card_power(SdCard* card, bool on);
// The card as IOS leaves it after bringing it up itself: standby, address published.
void sd_card_identify_by_ios(SdCard* card);
// Runs one command; `response` receives the four response words.
SdResult sd_card_command(SdCard* card, const SdCommand* command, u32 response[4]);
// Whether `index` is an application command when it follows command 55.
bool sd_card_is_app_command(u32 index);
