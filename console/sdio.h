// The SD slot of the console double: the IOS device "/dev/sdio/slot0" in front of the
// host controller (console/sdhost.h) and the card (console/sdcard.h). It answers IOS
// requests 1 (write register), 2 (read register), 4 (reset card), 6 (set clock),
// 7 (SD command, plain and vector form) and 11 (card status), and counts every request
// and every SD command so that tests can check the traffic a driver produces.
//
// The slot is strict: a request that breaks one of the rules below is refused the way
// IOS or the card refuses it (an IOS error, no response or an error status from the
// card, no data moved) and counted, so that tests can assert that a driver broke none.
#pragma once
#include "console/ios.h"
#include "console/sdcard.h"
#include "contracts/sdio_ios.h"

enum : s32 {
    SD_IOS_ETIMEDOUT = -7, // the card did not answer the command
    SD_IOS_EIO = -8,       // the card refused the command or the data transfer failed
};

// The rules the slot enforces, one refusal counter each.
enum SdRule : u8 {
    SD_RULE_NONE,
    // IOS: the request itself.
    SD_RULE_REQUEST,     // an unknown request number, or a buffer of the wrong size or missing
    SD_RULE_ALIGNMENT,   // a buffer handed to IOS that is not 32-byte aligned
    SD_RULE_HEAP,        // a request record, response, word or vector array outside the IOS heap
    SD_RULE_OVERLAP,     // two buffers of one request that share a 32-byte line: the lines IOS
                         // writes are invalidated in the processor's cache, and IOS may write
                         // an answer before it has read all of the request
    SD_RULE_REGISTER,    // a register record with no such register or width, reserved words
                         // that are not 0, or a read that carries a value
    SD_RULE_CLOCK_VALUE, // set clock with a value other than 1
    // IOS: the SD command request.
    SD_RULE_COMMAND_TYPE,  // the command-type word is not the one of the command
    SD_RULE_RESPONSE_TYPE, // the response-type word is not the one of the command
    SD_RULE_DATA_FIELDS,   // block count, block size, data flag or reserved word do not fit
                           // the command: data for 18 and 25 only, 0 in every field without
    SD_RULE_DATA_ADDRESS,  // the data-address word is not the data buffer's address (0
                           // without data)
    SD_RULE_VECTOR_FORM,   // data, or any command to a high-capacity card, in the plain form
    // IOS: the order of the requests.
    SD_RULE_BUS_OFF,     // an SD command while the bus has no power or no SD clock
    SD_RULE_CLOCK_UNSET, // a data transfer before the clock was set on this handle
    SD_RULE_REOPEN,      // the driver's own host-controller set-up (reset, power, clock,
                         // timeout, interrupt enables) on a handle on which IOS already
                         // reset the card: the device must be closed and opened again first
    SD_RULE_LEFT_RAW,    // a handle closed in the middle of the driver's own identification
                         // with the host controller not reset
    SD_RULE_STALE,       // a request on the first handle after such a failed identification:
                         // IOS cleans up on it, and it must be closed and opened again
    // The card.
    SD_RULE_CARD_ORDER,   // a command illegal in the card's state: data before selection,
                          // an application command without 55, a command out of order
    SD_RULE_BLOCK_LENGTH, // a transfer before command 16, or in blocks of another length
    SD_RULE_BYTE_ADDRESS, // a byte address that is not a whole block (standard capacity)
    SD_RULE_COUNT,
};

// The rule's name for messages, e.g. "data-address word".
const char* sd_model_rule_name(SdRule rule);

enum : u32 {
    SD_REQUEST_LIMIT = 12,
    SD_COMMAND_LIMIT = 64,
    SD_LOG_SIZE = 256,
};

struct SdCounters {
    u32 opens;
    u32 closes;
    u32 requests[SD_REQUEST_LIMIT]; // by request number, plain and vector form
    u32 otherRequests;              // request numbers from SD_REQUEST_LIMIT on
    u32 badRequests;                // requests IOS refused (EINVAL) for breaking a rule
    u32 refusals;                   // requests refused for breaking any rule
    u32 refused[SD_RULE_COUNT];     // by rule
    u32 plainCommands;              // request 7 through IOS_Ioctl
    u32 vectorCommands;             // request 7 through IOS_Ioctlv
    u32 commands[SD_COMMAND_LIMIT]; // by SD command index (application commands too)
    u32 blocksRead;
    u32 blocksWritten;
};

// One SD command as the card saw it.
struct SdLoggedCommand {
    u32 index;
    bool app; // sent after command 55
    bool vector;
    u32 argument;
    u32 blocks;
    s32 result;     // the IOS result
    SdRule refused; // SD_RULE_NONE, or the rule the command broke
};

// The switches for a card of `bytes` bytes that IOS initialised: high capacity above
// 2 GiB (a 2 GiB card is a standard-capacity one, as real cards of that size are and as
// Dolphin makes it), or at every size while high capacity is forced (below), no faults.
SdCardSwitches sd_model_default_switches(u64 bytes);
// Whether the default switches make every card high-capacity, whatever its size, so
// that small images take the driver's block-addressing path: set by the environment
// variable SD_MODEL_HIGH_CAPACITY=1 (the test runner's high-capacity passes) or by
// sd_model_force_high_capacity.
bool sd_model_high_capacity_forced(void);
void sd_model_force_high_capacity(bool on);
// The default switches for the card an image file stands for; false when the image
// cannot be read.
bool sd_model_switches_for_image(const char* image, SdCardSwitches* sw);
// Puts a card backed by `image` (null: a card without an image) into the slot; the host
// controller starts as IOS leaves it. False when the image cannot be opened.
bool sd_model_insert(const char* image, const SdCardSwitches* sw);
// Takes the card out: the status reports no card and commands go unanswered.
void sd_model_eject(void);
// Changes the fault switches of the card in the slot without resetting it.
void sd_model_set_faults(u32 readFailSector, u32 writeFailSector, bool readOnly);

SdCounters sd_model_counters(void);
// Refusals since the process started or the last sd_model_reset_refusals; unlike the
// counters, not cleared by sd_model_reset_counters, so a test's last check sees every
// refusal of the test.
u32 sd_model_refusal_total(void);
void sd_model_reset_refusals(void);
u32 sd_model_request_total(void); // opens, closes and every request
void sd_model_reset_counters(void);
u32 sd_model_log_count(void); // commands logged since the last reset (up to SD_LOG_SIZE)
SdLoggedCommand sd_model_log(u32 i);
bool sd_model_is_open(void);
SdCardState sd_model_card_state(void);
// Runs before every device operation, outside the model's lock, on the calling thread.
void sd_model_set_hook(void (*hook)(void* context), void* context);

// The device's operations, for the IOS registry.
extern const IosDeviceOps sd_model_ops;
// Registers the slot with the IOS registry under SDIO_SLOT_PATH; handles opened before
// become invalid, so the slot counts as closed again. False when the registry is full.
bool sd_model_register(void);
