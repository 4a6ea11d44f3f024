// The SD slot of the console double: the IOS device "/dev/sdio/slot0" in front of the
// host controller (console/sdhost.h) and the card (console/sdcard.h). It answers IOS
// requests 1 (write register), 2 (read register), 4 (reset card), 6 (set clock),
// 7 (SD command, plain and vector form) and 11 (card status), and counts every request
// and every SD command so that tests can check the traffic a driver produces.
#pragma once
#include "console/ios.h"
#include "console/sdcard.h"
#include "mirrok/sdio_ios.h"

enum : s32 {
    SD_IOS_ETIMEDOUT = -7, // the card did not answer the command
    SD_IOS_EIO = -8,       // the card refused the command or the data transfer failed
};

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
    u32 badRequests;                // requests refused for a malformed record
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
    s32 result; // the IOS result
};

// The switches for a card of `bytes` bytes that IOS initialised: high capacity from
// 2 GiB on, no faults.
SdCardSwitches sd_model_default_switches(u64 bytes);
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
