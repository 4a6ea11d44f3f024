// IOS device "/dev/sdio/slot0": decodes the request records (big-endian, as in the
// console's memory), checks them as IOS would (32-byte aligned buffers from the IOS
// heap, exact sizes, the command and response types that belong to each command, the
// data fields and the data-address word, the vector form), keeps the little state IOS
// keeps per handle (clock set, card reset by IOS, the driver's own identification),
// drives the host controller and the card, and counts the traffic and every refusal.
#include "console/sdio.h"

#include "console/heap.h"
#include "console/sdhost.h"
#include "loader/bytes.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

// What IOS keeps for the open handle; a new open starts afresh.
struct SlotSession {
    bool clockSet;   // request 6 was answered
    bool iosReset;   // request 4 ran: IOS has set the card up, or tried to
    bool driverHost; // the driver reset the host controller: its own identification
    bool hostReset;  // the last register write was a software reset of everything
    bool cleanup;    // IOS cleans up after a failed identification on this handle
};

pthread_mutex_t model_lock = PTHREAD_MUTEX_INITIALIZER;
bool inserted = false;
bool open_now = false;
SdCard card = {};
SdHost host = {};
SlotSession session = {};
bool stale = false; // the last handle was left in the middle of the driver's identification
SdCounters counters = {};
u32 refusal_total = 0;
SdLoggedCommand command_log[SD_LOG_SIZE] = {};
u32 log_count = 0;
void (*hook)(void*) = nullptr;
void* hook_context = nullptr;
bool high_capacity_forced = false;

void runHook() {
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

void countRequest(s32 request) {
    if (request >= 0 && request < (s32)SD_REQUEST_LIMIT) {
        counters.requests[request]++;
    } else {
        counters.otherRequests++;
    }
}

void countRefusal(SdRule rule) {
    counters.refusals++;
    counters.refused[rule]++;
    refusal_total++;
}

// A request IOS refuses outright: nothing reaches the host controller or the card.
s32 refuse(SdRule rule) {
    countRefusal(rule);
    counters.badRequests++;
    return IOS_EINVAL;
}

// An IPC buffer IOS reads or writes: 32-byte aligned and from the IOS heap.
SdRule checkRecord(const void* p, u32 size) {
    if (!aligned(p)) {
        return SD_RULE_ALIGNMENT;
    }
    if (!console_ios_heap_holds(p, size)) {
        return SD_RULE_HEAP;
    }
    return SD_RULE_NONE;
}

// Whether buffers a and b share a 32-byte line (an empty or missing one shares none).
bool shareLine(const void* a, u32 aSize, const void* b, u32 bSize) {
    if (a == nullptr || b == nullptr || aSize == 0 || bSize == 0) {
        return false;
    }
    const uintptr_t aFirst = (uintptr_t)a / 32, aLast = ((uintptr_t)a + aSize - 1) / 32;
    const uintptr_t bFirst = (uintptr_t)b / 32, bLast = ((uintptr_t)b + bSize - 1) / 32;
    return aFirst <= bLast && bFirst <= aLast;
}

// The IOS command type and response type of each command the driver sends.
struct CommandTypes {
    u32 index;
    bool app; // an application command (after command 55)
    u32 commandType;
    u32 responseType;
};

const CommandTypes command_types[] = {
    {SD_CMD_GO_IDLE_STATE, false, SDIO_TYPE_BC, SDIO_RESP_NONE},
    {SD_CMD_ALL_SEND_CID, false, SDIO_TYPE_BC, SDIO_RESP_R2},
    {SD_CMD_SEND_RELATIVE_ADDR, false, SDIO_TYPE_BC, SDIO_RESP_R6},
    {SD_CMD_SELECT_CARD, false, SDIO_TYPE_AC, SDIO_RESP_R1B},
    {SD_CMD_SEND_IF_COND, false, SDIO_TYPE_BC, SDIO_RESP_R7},
    {SD_CMD_SET_BLOCKLEN, false, SDIO_TYPE_AC, SDIO_RESP_R1},
    {SD_CMD_READ_MULTIPLE_BLOCK, false, SDIO_TYPE_AC, SDIO_RESP_R1},
    {SD_CMD_WRITE_MULTIPLE_BLOCK, false, SDIO_TYPE_AC, SDIO_RESP_R1},
    {SD_CMD_APP_CMD, false, SDIO_TYPE_AC, SDIO_RESP_R1},
    {SD_ACMD_SET_BUS_WIDTH, true, SDIO_TYPE_AC, SDIO_RESP_R1},
    {SD_ACMD_SEND_OP_COND, true, SDIO_TYPE_BC, SDIO_RESP_R3},
};

// The entry of a command, or null for one the model does not know (the card decides).
const CommandTypes* typesOf(u32 index, bool app) {
    for (const CommandTypes& t : command_types) {
        if (t.index == index && t.app == app) {
            return &t;
        }
    }
    return nullptr;
}

bool isDataCommand(u32 index) {
    return index == SD_CMD_READ_MULTIPLE_BLOCK || index == SD_CMD_WRITE_MULTIPLE_BLOCK;
}

// The rule a command request breaks before it reaches the bus, or SD_RULE_NONE.
SdRule checkCommand(const u8* request, const u8* data, u32 dataSize, bool vector, bool app) {
    u32 index = be32(request);
    const CommandTypes* types = typesOf(index, app);
    if (types != nullptr && be32(request + 4) != types->commandType) {
        return SD_RULE_COMMAND_TYPE;
    }
    if (types != nullptr && be32(request + 8) != types->responseType) {
        return SD_RULE_RESPONSE_TYPE;
    }
    u32 blocks = be32(request + 16);
    u32 blockSize = be32(request + 20);
    u32 address = be32(request + 24);
    u32 dataFlag = be32(request + 28);
    if (dataFlag == 1 && !vector) {
        return SD_RULE_VECTOR_FORM; // the plain form has no room for data
    }
    if (be32(request + 32) != 0 || dataFlag > 1 || (dataFlag == 1) != isDataCommand(index) ||
        (dataFlag == 1) != (data != nullptr)) {
        return SD_RULE_DATA_FIELDS;
    }
    if (dataFlag == 1 ? blocks == 0 || (u64)blocks * blockSize != dataSize
                      : blocks != 0 || blockSize != 0) {
        return SD_RULE_DATA_FIELDS;
    }
    if (dataFlag == 1 && !aligned(data)) {
        return SD_RULE_ALIGNMENT;
    }
    // The address word holds the low 32 bits of the buffer's address (all of it on the
    // console).
    if (address != (dataFlag == 1 ? (u32)(uintptr_t)data : 0u)) {
        return SD_RULE_DATA_ADDRESS;
    }
    if (!vector && inserted && card.sw.highCapacity) {
        return SD_RULE_VECTOR_FORM;
    }
    return SD_RULE_NONE;
}

// Bus power reaches the card only through the power register.
void followPower(bool before) {
    bool after = sd_host_powered(&host);
    if (inserted && before != after) {
        sd_card_power(&card, after);
    }
}

SdRule cardRule(SdCardRefusal refused) {
    switch (refused) {
    case SD_CARD_ILLEGAL:
        return SD_RULE_CARD_ORDER;
    case SD_CARD_BLOCK_LENGTH:
        return SD_RULE_BLOCK_LENGTH;
    case SD_CARD_ADDRESS:
        return SD_RULE_BYTE_ADDRESS;
    default:
        return SD_RULE_NONE;
    }
}

void logCommand(const u8* request, bool app, bool vector, s32 ios, SdRule rule) {
    if (log_count < SD_LOG_SIZE) {
        command_log[log_count] = {be32(request),      app, vector, be32(request + 12),
                                  be32(request + 16), ios, rule};
    }
    log_count++;
}

s32 command(const u8* request, u8* data, u32 dataSize, bool vector, u8* response) {
    u32 index = be32(request);
    bool app = card.appNext && sd_card_is_app_command(index);
    SdRule broken = checkCommand(request, data, dataSize, vector, app);
    if (broken != SD_RULE_NONE) {
        return refuse(broken);
    }
    if (index < SD_COMMAND_LIMIT) {
        counters.commands[index]++;
    }
    u32 blocks = be32(request + 16);
    u32 words[4] = {0, 0, 0, 0};
    SdResult result = SD_NO_RESPONSE;
    SdRule rule = SD_RULE_NONE;
    if (!inserted) {
        // Nobody answers an empty slot; not the driver's fault.
    } else if (!sd_host_bus_running(&host)) {
        rule = SD_RULE_BUS_OFF;
    } else if (isDataCommand(index) && !session.clockSet) {
        rule = SD_RULE_CLOCK_UNSET;
        result = SD_FAILED;
    } else {
        SdCommand c = {index,  be32(request + 12), data,
                       blocks, be32(request + 20), sd_host_wide(&host)};
        result = sd_card_command(&card, &c, words);
        rule = cardRule(card.refused);
    }
    if (rule != SD_RULE_NONE) {
        countRefusal(rule);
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
    logCommand(request, app, vector, ios, rule);
    return ios;
}

u32 statusWord() {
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

s32 slotOpen(void*, u32) {
    runHook();
    pthread_mutex_lock(&model_lock);
    counters.opens++;
    s32 result = 0;
    if (open_now) {
        result = IOS_EMAX; // one client at a time
    } else {
        open_now = true;
        // Reopening drops what IOS knew of the card; after a handle left in the middle
        // of the driver's identification IOS first cleans up on this one.
        session = {};
        session.cleanup = stale;
        stale = false;
    }
    pthread_mutex_unlock(&model_lock);
    return result;
}

s32 slotClose(void*) {
    runHook();
    pthread_mutex_lock(&model_lock);
    counters.closes++;
    bool identified = card.state == SD_STATE_STBY || card.state == SD_STATE_TRAN;
    if (open_now && session.driverHost && inserted && !identified) {
        // Given back in the middle of the driver's own identification: IOS can clean up
        // only after a host controller the driver reset.
        if (!session.hostReset) {
            countRefusal(SD_RULE_LEFT_RAW);
        }
        stale = true;
    }
    open_now = false;
    session = {};
    pthread_mutex_unlock(&model_lock);
    return 0;
}

// Whether a register record's reserved words are 0, and a read's value word too.
bool registerRecordOk(const u8* in, bool read) {
    return be32(in + 4) == 0 && be32(in + 8) == 0 && be32(in + 20) == 0 &&
           (!read || be32(in + 16) == 0);
}

// The driver's own host-controller set-up, which IOS does itself when it resets the card.
bool isSetupRegister(u32 reg) {
    return reg == SDHC_POWER || reg == SDHC_CLOCK || reg == SDHC_TIMEOUT || reg == SDHC_RESET ||
           reg == SDHC_STATUS_ENABLE || reg == SDHC_SIGNAL_ENABLE;
}

s32 writeRegister(const u8* in) {
    u32 reg = be32(in);
    u32 width = be32(in + 12);
    u32 value = be32(in + 16);
    if (!registerRecordOk(in, false)) {
        return refuse(SD_RULE_REGISTER);
    }
    if (session.iosReset && isSetupRegister(reg)) {
        return refuse(SD_RULE_REOPEN);
    }
    bool before = sd_host_powered(&host);
    if (!sd_host_write(&host, reg, width, value)) {
        return refuse(SD_RULE_REGISTER);
    }
    followPower(before);
    bool resetAll = reg == SDHC_RESET && (value & SDHC_RESET_ALL) != 0;
    session.driverHost = session.driverHost || resetAll;
    session.hostReset = resetAll;
    return 0;
}

s32 slotIoctlLocked(s32 request, u8* in, u32 inSize, u8* out, u32 outSize) {
    if (session.cleanup) {
        return refuse(SD_RULE_STALE);
    }
    SdRule record = in != nullptr ? checkRecord(in, inSize) : SD_RULE_NONE;
    if (record == SD_RULE_NONE && out != nullptr) {
        record = checkRecord(out, outSize);
    }
    if (record != SD_RULE_NONE) {
        return refuse(record);
    }
    if (shareLine(in, inSize, out, outSize)) {
        return refuse(SD_RULE_OVERLAP);
    }
    switch (request) {
    case SDIO_REQ_WRITE_REGISTER:
        if (in == nullptr || inSize != SDIO_REGISTER_RECORD || outSize != 0) {
            return refuse(SD_RULE_REQUEST);
        }
        return writeRegister(in);
    case SDIO_REQ_READ_REGISTER: {
        if (in == nullptr || inSize != SDIO_REGISTER_RECORD || out == nullptr || outSize != 4) {
            return refuse(SD_RULE_REQUEST);
        }
        u32 value = 0;
        if (!registerRecordOk(in, true) || !sd_host_read(&host, be32(in), be32(in + 12), &value)) {
            return refuse(SD_RULE_REGISTER);
        }
        putBe32(out, value);
        return 0;
    }
    case SDIO_REQ_RESET_CARD:
        if (out == nullptr || outSize != 4 || inSize != 0) {
            return refuse(SD_RULE_REQUEST);
        }
        putBe32(out, 0);
        session.iosReset = true;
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
            return refuse(SD_RULE_REQUEST);
        }
        if (be32(in) != 1) {
            return refuse(SD_RULE_CLOCK_VALUE);
        }
        host.clockSetting = be32(in);
        session.clockSet = true;
        return 0;
    case SDIO_REQ_COMMAND:
        if (in == nullptr || inSize != SDIO_COMMAND_RECORD || out == nullptr ||
            outSize != SDIO_RESPONSE_RECORD) {
            return refuse(SD_RULE_REQUEST);
        }
        counters.plainCommands++;
        return command(in, nullptr, 0, false, out);
    case SDIO_REQ_STATUS:
        if (out == nullptr || outSize != 4 || inSize != 0) {
            return refuse(SD_RULE_REQUEST);
        }
        putBe32(out, statusWord());
        return 0;
    default:
        return refuse(SD_RULE_REQUEST);
    }
}

s32 slotIoctl(void*, s32 request, void* in, u32 inSize, void* out, u32 outSize) {
    runHook();
    pthread_mutex_lock(&model_lock);
    countRequest(request);
    s32 result = slotIoctlLocked(request, (u8*)in, inSize, (u8*)out, outSize);
    pthread_mutex_unlock(&model_lock);
    return result;
}

s32 slotIoctlvLocked(s32 request, s32 inCount, s32 outCount, IOVector* v) {
    if (session.cleanup) {
        return refuse(SD_RULE_STALE);
    }
    if (request != SDIO_REQ_COMMAND || inCount != 2 || outCount != 1 || v == nullptr) {
        return refuse(SD_RULE_REQUEST);
    }
    SdRule record = checkRecord(v, 3 * sizeof(IOVector));
    if (record != SD_RULE_NONE) {
        return refuse(record);
    }
    if (v[0].data == nullptr || v[0].size != SDIO_COMMAND_RECORD || v[2].data == nullptr ||
        v[2].size != SDIO_RESPONSE_RECORD || (v[1].data == nullptr) != (v[1].size == 0)) {
        return refuse(SD_RULE_REQUEST);
    }
    record = checkRecord(v[0].data, v[0].size);
    if (record == SD_RULE_NONE) {
        record = checkRecord(v[2].data, v[2].size);
    }
    if (record != SD_RULE_NONE) {
        return refuse(record);
    }
    // The vector array, the request, the data and the response: no two share a line.
    const void* buffers[4] = {v, v[0].data, v[1].data, v[2].data};
    const u32 sizes[4] = {3 * (u32)sizeof(IOVector), v[0].size, v[1].size, v[2].size};
    for (u32 i = 0; i < 4; i++) {
        for (u32 j = i + 1; j < 4; j++) {
            if (shareLine(buffers[i], sizes[i], buffers[j], sizes[j])) {
                return refuse(SD_RULE_OVERLAP);
            }
        }
    }
    counters.vectorCommands++;
    return command((const u8*)v[0].data, (u8*)v[1].data, v[1].size, true, (u8*)v[2].data);
}

s32 slotIoctlv(void*, s32 request, s32 inCount, s32 outCount, IOVector* vectors) {
    runHook();
    pthread_mutex_lock(&model_lock);
    countRequest(request);
    s32 result = slotIoctlvLocked(request, inCount, outCount, vectors);
    pthread_mutex_unlock(&model_lock);
    return result;
}

const char* const rule_names[SD_RULE_COUNT] = {
    "none",
    "request number or buffer sizes",
    "32-byte alignment",
    "buffer from the IOS heap",
    "buffers of one request in lines of their own",
    "register record",
    "clock value",
    "command type",
    "response type",
    "data fields",
    "data-address word",
    "vector form",
    "bus power and clock",
    "clock set before transfers",
    "reopen before the driver's own identification",
    "host controller reset before giving a failed identification back",
    "reopen after a failed identification",
    "card state order",
    "block length set before transfers",
    "byte address of a whole block",
};

} // namespace

const IosDeviceOps sd_model_ops = {slotOpen, slotClose, slotIoctl, slotIoctlv};

const char* sd_model_rule_name(SdRule rule) {
    return rule < SD_RULE_COUNT ? rule_names[rule] : "unknown rule";
}

bool sd_model_high_capacity_forced(void) {
    pthread_mutex_lock(&model_lock);
    bool forced = high_capacity_forced;
    pthread_mutex_unlock(&model_lock);
    const char* env = getenv("SD_MODEL_HIGH_CAPACITY");
    return forced || (env != nullptr && strcmp(env, "1") == 0);
}

void sd_model_force_high_capacity(bool on) {
    pthread_mutex_lock(&model_lock);
    high_capacity_forced = on;
    pthread_mutex_unlock(&model_lock);
}

SdCardSwitches sd_model_default_switches(u64 bytes) {
    SdCardSwitches sw = {};
    sw.inserted = true;
    sw.iosInitialised = true;
    sw.highCapacity = bytes > (2ull << 30) || sd_model_high_capacity_forced();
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
    stale = false; // IOS starts afresh with a new card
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

u32 sd_model_refusal_total(void) {
    pthread_mutex_lock(&model_lock);
    u32 total = refusal_total;
    pthread_mutex_unlock(&model_lock);
    return total;
}

void sd_model_reset_refusals(void) {
    pthread_mutex_lock(&model_lock);
    refusal_total = 0;
    pthread_mutex_unlock(&model_lock);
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
    session = {};
    stale = false;
    pthread_mutex_unlock(&model_lock);
    return console_ios_register(SDIO_SLOT_PATH, &sd_model_ops, nullptr);
}
