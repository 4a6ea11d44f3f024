// IOS device "/dev/sdio/slot0": decodes the request records (big-endian, as in the
// console's memory), checks them as IOS would (32-byte aligned buffers, exact sizes,
// the response type that belongs to each command), drives the host controller and the
// card, and counts the traffic.
#include "console/sdio.h"

#include "console/sdhost.h"
#include "loader/bytes.h"

#include <pthread.h>

namespace {

pthread_mutex_t model_lock = PTHREAD_MUTEX_INITIALIZER;
bool inserted = false;
bool open_now = false;
SdCard card = {{}, -1, 0, SD_STATE_OFF, false, false, false, false, 0, 0, 0, 0};
SdHost host = {};
SdCounters counters = {};
SdLoggedCommand command_log[SD_LOG_SIZE] = {};
u32 log_count = 0;
void (*hook)(void*) = nullptr;
void* hook_context = nullptr;

void run_hook() {
    pthread_mutex_lock(&model_lock);
    void (*h)(void*) = hook;
    void* context = hook_context;
    pthread_mutex_unlock(&model_lock);
    if (h != nullptr) {
        h(context);
    }
}

bool aligned(const void* p) {
    return ((uintptr_t)p & 31) == 0;
}

void count_request(s32 request) {
    if (request >= 0 && request < (s32)SD_REQUEST_LIMIT) {
        counters.requests[request]++;
    } else {
        counters.otherRequests++;
    }
}

s32 bad_request() {
    counters.badRequests++;
    return IOS_EINVAL;
}

// The IOS response type of each command the model knows; -1 for any other index.
s32 response_type(u32 index, bool app) {
    if (app) {
        return index == 41 ? 4 : 1;
    }
    switch (index) {
    case 0:
        return 0;
    case 2:
        return 3;
    case 3:
        return 6;
    case 7:
        return 2;
    case 8:
        return 7;
    case 16:
    case 18:
    case 25:
    case 55:
        return 1;
    default:
        return -1;
    }
}

// Bus power reaches the card only through the power register.
void follow_power(bool before) {
    bool after = sd_host_powered(&host);
    if (inserted && before != after) {
        sd_card_power(&card, after);
    }
}

s32 command(const u8* request, u8* data, u32 dataSize, bool vector, u8* response) {
    u32 index = be32(request);
    u32 commandType = be32(request + 4);
    u32 responseType = be32(request + 8);
    u32 argument = be32(request + 12);
    u32 blocks = be32(request + 16);
    u32 blockSize = be32(request + 20);
    u32 dataFlag = be32(request + 28);
    bool app = card.appNext && sd_card_is_app_command(index);
    s32 expected = response_type(index, app);
    if (commandType > 3 || dataFlag > 1 || (expected >= 0 && (u32)expected != responseType)) {
        return bad_request();
    }
    if (dataFlag == 1 ? data == nullptr || !aligned(data) || dataSize == 0 ||
                            (u64)blocks * blockSize != dataSize
                      : dataSize != 0) {
        return bad_request();
    }
    if (index < SD_COMMAND_LIMIT) {
        counters.commands[index]++;
    }
    u32 words[4] = {0, 0, 0, 0};
    SdResult result = SD_NO_RESPONSE;
    if (inserted && sd_host_bus_running(&host)) {
        SdCommand c = {index,  argument,  dataFlag ? data : nullptr,
                       blocks, blockSize, sd_host_wide(&host)};
        result = sd_card_command(&card, &c, words);
    }
    for (u32 i = 0; i < 4; i++) {
        putBe32(response + 4 * i, words[i]);
    }
    s32 ios = result == SD_OK ? 0 : result == SD_NO_RESPONSE ? SD_IOS_ETIMEDOUT : SD_IOS_EIO;
    if (ios == 0 && index == 18) {
        counters.blocksRead += blocks;
    }
    if (ios == 0 && index == 25) {
        counters.blocksWritten += blocks;
    }
    if (log_count < SD_LOG_SIZE) {
        command_log[log_count] = {index, app, vector, argument, blocks, ios};
    }
    log_count++;
    return ios;
}

u32 status_word() {
    if (!inserted) {
        return 0;
    }
    u32 status = SDIO_STATUS_INSERTED;
    if (card.sw.iosInitialised) {
        status |= SDIO_STATUS_IOS_INITIALISED;
        if (card.sw.highCapacity) {
            status |= SDIO_STATUS_HIGH_CAPACITY;
        }
    }
    return status;
}

s32 slot_open(void*, u32 mode) {
    run_hook();
    pthread_mutex_lock(&model_lock);
    counters.opens++;
    s32 result = 0;
    if (open_now) {
        result = IOS_EMAX; // one client at a time
    } else {
        open_now = true;
    }
    pthread_mutex_unlock(&model_lock);
    return result;
}

s32 slot_close(void*) {
    run_hook();
    pthread_mutex_lock(&model_lock);
    counters.closes++;
    open_now = false;
    pthread_mutex_unlock(&model_lock);
    return 0;
}

s32 slot_ioctl_locked(s32 request, u8* in, u32 inSize, u8* out, u32 outSize) {
    if ((in != nullptr && !aligned(in)) || (out != nullptr && !aligned(out))) {
        return bad_request();
    }
    switch (request) {
    case SDIO_REQ_WRITE_REGISTER: {
        if (in == nullptr || inSize != SDIO_REGISTER_RECORD || outSize != 0) {
            return bad_request();
        }
        bool before = sd_host_powered(&host);
        if (!sd_host_write(&host, be32(in), be32(in + 12), be32(in + 16))) {
            return bad_request();
        }
        follow_power(before);
        return 0;
    }
    case SDIO_REQ_READ_REGISTER: {
        u32 value = 0;
        if (in == nullptr || inSize != SDIO_REGISTER_RECORD || out == nullptr || outSize != 4 ||
            !sd_host_read(&host, be32(in), be32(in + 12), &value)) {
            return bad_request();
        }
        putBe32(out, value);
        return 0;
    }
    case SDIO_REQ_RESET_CARD:
        if (out == nullptr || outSize != 4 || inSize != 0) {
            return bad_request();
        }
        putBe32(out, 0);
        // IOS brings up only the cards it knows; it powers and clocks the bus for them.
        if (!inserted || !card.sw.iosInitialised) {
            return SD_IOS_ETIMEDOUT;
        }
        sd_host_init(&host, card.sw.registerDelay, true);
        sd_card_power(&card, true);
        sd_card_identify_by_ios(&card);
        putBe32(out, (u32)card.rca << 16);
        return 0;
    case SDIO_REQ_SET_CLOCK:
        if (in == nullptr || inSize != 4 || outSize != 0) {
            return bad_request();
        }
        host.clockSetting = be32(in);
        return 0;
    case SDIO_REQ_COMMAND:
        if (in == nullptr || inSize != SDIO_COMMAND_RECORD || out == nullptr ||
            outSize != SDIO_RESPONSE_RECORD) {
            return bad_request();
        }
        counters.plainCommands++;
        return command(in, nullptr, 0, false, out);
    case SDIO_REQ_STATUS:
        if (out == nullptr || outSize != 4 || inSize != 0) {
            return bad_request();
        }
        putBe32(out, status_word());
        return 0;
    default:
        return bad_request();
    }
}

s32 slot_ioctl(void*, s32 request, void* in, u32 inSize, void* out, u32 outSize) {
    run_hook();
    pthread_mutex_lock(&model_lock);
    count_request(request);
    s32 result = slot_ioctl_locked(request, (u8*)in, inSize, (u8*)out, outSize);
    pthread_mutex_unlock(&model_lock);
    return result;
}

s32 slot_ioctlv_locked(s32 request, s32 inCount, s32 outCount, IOVector* v) {
    if (request != SDIO_REQ_COMMAND || inCount != 2 || outCount != 1 || v == nullptr ||
        !aligned(v)) {
        return bad_request();
    }
    if (v[0].data == nullptr || !aligned(v[0].data) || v[0].size != SDIO_COMMAND_RECORD ||
        v[2].data == nullptr || !aligned(v[2].data) || v[2].size != SDIO_RESPONSE_RECORD ||
        (v[1].data == nullptr) != (v[1].size == 0)) {
        return bad_request();
    }
    counters.vectorCommands++;
    return command((const u8*)v[0].data, (u8*)v[1].data, v[1].size, true, (u8*)v[2].data);
}

s32 slot_ioctlv(void*, s32 request, s32 inCount, s32 outCount, IOVector* vectors) {
    run_hook();
    pthread_mutex_lock(&model_lock);
    count_request(request);
    s32 result = slot_ioctlv_locked(request, inCount, outCount, vectors);
    pthread_mutex_unlock(&model_lock);
    return result;
}

} // namespace

const IosDeviceOps sd_model_ops = {slot_open, slot_close, slot_ioctl, slot_ioctlv};

SdCardSwitches sd_model_default_switches(u64 bytes) {
    SdCardSwitches sw = {};
    sw.inserted = true;
    sw.iosInitialised = true;
    sw.highCapacity = bytes >= (2ull << 30);
    sw.readFailSector = SD_NO_SECTOR;
    sw.writeFailSector = SD_NO_SECTOR;
    sw.busyPolls = 2;
    sw.registerDelay = 0;
    sw.rca = 0xB368;
    return sw;
}

bool sd_model_switches_for_image(const char* image, SdCardSwitches* sw) {
    u64 bytes = 0;
    if (!sd_card_image_bytes(image, &bytes)) {
        return false;
    }
    *sw = sd_model_default_switches(bytes);
    return true;
}

bool sd_model_insert(const char* image, const SdCardSwitches* sw) {
    pthread_mutex_lock(&model_lock);
    if (inserted) {
        sd_card_close(&card);
    }
    inserted = false;
    bool ok = sd_card_open(&card, image, sw);
    if (ok && sw->inserted) {
        inserted = true;
        sd_host_init(&host, sw->registerDelay, sw->iosInitialised);
        if (sw->iosInitialised) {
            sd_card_power(&card, true);
            sd_card_identify_by_ios(&card);
        }
    } else if (ok) {
        sd_card_close(&card);
        sd_host_init(&host, sw->registerDelay, false);
    }
    pthread_mutex_unlock(&model_lock);
    return ok;
}

void sd_model_eject(void) {
    pthread_mutex_lock(&model_lock);
    if (inserted) {
        sd_card_close(&card);
    }
    inserted = false;
    pthread_mutex_unlock(&model_lock);
}

void sd_model_set_faults(u32 readFailSector, u32 writeFailSector, bool readOnly) {
    pthread_mutex_lock(&model_lock);
    card.sw.readFailSector = readFailSector;
    card.sw.writeFailSector = writeFailSector;
    card.sw.readOnly = readOnly;
    pthread_mutex_unlock(&model_lock);
}

SdCounters sd_model_counters(void) {
    pthread_mutex_lock(&model_lock);
    SdCounters c = counters;
    pthread_mutex_unlock(&model_lock);
    return c;
}

u32 sd_model_request_total(void) {
    SdCounters c = sd_model_counters();
    u32 total = c.opens + c.closes + c.otherRequests;
    for (u32 i = 0; i < SD_REQUEST_LIMIT; i++) {
        total += c.requests[i];
    }
    return total;
}

void sd_model_reset_counters(void) {
    pthread_mutex_lock(&model_lock);
    counters = {};
    log_count = 0;
    pthread_mutex_unlock(&model_lock);
}

u32 sd_model_log_count(void) {
    pthread_mutex_lock(&model_lock);
    u32 n = log_count < SD_LOG_SIZE ? log_count : SD_LOG_SIZE;
    pthread_mutex_unlock(&model_lock);
    return n;
}

SdLoggedCommand sd_model_log(u32 i) {
    pthread_mutex_lock(&model_lock);
    SdLoggedCommand entry = i < SD_LOG_SIZE && i < log_count ? command_log[i] : SdLoggedCommand{};
    pthread_mutex_unlock(&model_lock);
    return entry;
}

bool sd_model_is_open(void) {
    pthread_mutex_lock(&model_lock);
    bool o = open_now;
    pthread_mutex_unlock(&model_lock);
    return o;
}

SdCardState sd_model_card_state(void) {
    pthread_mutex_lock(&model_lock);
    SdCardState s = inserted ? card.state : SD_STATE_OFF;
    pthread_mutex_unlock(&model_lock);
    return s;
}

void sd_model_set_hook(void (*h)(void* context), void* context) {
    pthread_mutex_lock(&model_lock);
    hook = h;
    hook_context = context;
    pthread_mutex_unlock(&model_lock);
}

bool sd_model_register(void) {
    pthread_mutex_lock(&model_lock);
    open_now = false;
    pthread_mutex_unlock(&model_lock);
    return console_ios_register(SDIO_SLOT_PATH, &sd_model_ops, nullptr);
}
