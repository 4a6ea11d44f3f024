// The IOS functions over polled IPC. Every buffer IOS reads is written back from the
// data cache before the request (dcbf); every buffer IOS writes is flushed before and
// invalidated after it, so the processor reads what IOS wrote. Pointers in a request are
// physical addresses, so paths and vector lists are copied into records of our own.
#include "metal/ipc.h"
#include "metal/hw.h"

namespace {

// Each call fills the one shared request record through start, adds its arguments, and lets send
// pass the record to IOS and spin until the reply is there. The record and both copy buffers are
// static, so a call must have returned before the next begins. Input that IOS_Open or IOS_Ioctlv
// refuses gives -4 with nothing sent; otherwise the caller gets the result IOS left in the record.
enum : u32 {
    IPC_PPCMSG = 0xCD000000,
    IPC_PPCCTRL = 0xCD000004,
    IPC_ARMMSG = 0xCD000008,
    CTRL_EXECUTE = 1,
    CTRL_ACK = 2,
    CTRL_REPLY = 4,
    CTRL_REPLY_READ = 8,
    IOS_OPEN = 1,
    IOS_CLOSE = 2,
    IOS_IOCTL = 6,
    IOS_IOCTLV = 7,
    PATH_MAX_BYTES = 64,
    VECTOR_MAX = 32,
    STM_POWER_OFF = 0x2003,
};

// Exactly two whole cache lines, so flushing and invalidating the record cannot touch neighbouring
// data.
struct alignas(32) Request {
    u32 command;
    s32 result;
    s32 fd;
    u32 args[5];
    u8 spare[32];
};
static_assert(sizeof(Request) == 64);

struct Vector {
    u32 physical;
    u32 size;
};

Request request;
alignas(32) char path_copy[PATH_MAX_BYTES];
alignas(32) Vector vectors_copy[VECTOR_MAX];

s32 send(void) {
    hw_dc_flush(&request, sizeof request);
    // A flag still up from an earlier exchange would be taken for the answer to this one.
    while (hw_read32(IPC_PPCCTRL) & (CTRL_EXECUTE | CTRL_ACK | CTRL_REPLY)) {
    }
    hw_write32(IPC_PPCMSG, hw_physical(&request));
    hw_write32(IPC_PPCCTRL, CTRL_EXECUTE);
    while (!(hw_read32(IPC_PPCCTRL) & CTRL_ACK)) {
    }
    // Writing a flag back as 1 clears it; left up, it would hold the next send in its first wait.
    hw_write32(IPC_PPCCTRL, CTRL_ACK);
    while (!(hw_read32(IPC_PPCCTRL) & CTRL_REPLY)) {
    }
    (void)hw_read32(IPC_ARMMSG);
    hw_write32(IPC_PPCCTRL, CTRL_REPLY);
    hw_write32(IPC_PPCCTRL, CTRL_REPLY_READ);
    hw_dc_invalidate(&request, sizeof request);
    return request.result;
}

void start(u32 command, s32 fd) {
    // Arguments a command does not set go out as 0 instead of values from the call before.
    memset(&request, 0, sizeof request);
    request.command = command;
    request.fd = fd;
}

} // namespace

extern "C" void ipc_init(void) {
    u32 ctrl = hw_read32(IPC_PPCCTRL);
    if (ctrl & CTRL_ACK)
        hw_write32(IPC_PPCCTRL, CTRL_ACK);
    if (ctrl & CTRL_REPLY) {
        hw_write32(IPC_PPCCTRL, CTRL_REPLY);
        hw_write32(IPC_PPCCTRL, CTRL_REPLY_READ);
    }
}

extern "C" s32 IOS_Open(const char* path, u32 mode) {
    // A null path counts as 64 bytes and is refused like one too long. The longest accepted path
    // has 63 characters, which with its NUL just fills path_copy.
    u32 length = path ? strnlen(path, PATH_MAX_BYTES) : PATH_MAX_BYTES;
    if (length >= PATH_MAX_BYTES)
        return -4;
    memcpy(path_copy, path, length + 1);
    hw_dc_flush(path_copy, length + 1);
    start(IOS_OPEN, 0);
    request.args[0] = hw_physical(path_copy);
    request.args[1] = mode;
    return send();
}

extern "C" s32 IOS_Close(s32 fd) {
    start(IOS_CLOSE, fd);
    return send();
}

extern "C" s32 IOS_Ioctl(s32 fd, s32 number, void* in, u32 inSize, void* out, u32 outSize) {
    hw_dc_flush(in, in ? inSize : 0);
    // A dirty line left here could be written out during the request, over the answer IOS had put
    // in memory.
    hw_dc_flush(out, out ? outSize : 0);
    start(IOS_IOCTL, fd);
    request.args[0] = (u32)number;
    request.args[1] = in ? hw_physical(in) : 0;
    request.args[2] = inSize;
    request.args[3] = out ? hw_physical(out) : 0;
    request.args[4] = outSize;
    s32 result = send();
    hw_dc_invalidate(out, out ? outSize : 0);
    return result;
}

extern "C" s32 IOS_Ioctlv(s32 fd, s32 number, s32 inCount, s32 outCount, IOVector* vectors) {
    if (inCount < 0 || outCount < 0 || inCount + outCount > (s32)VECTOR_MAX ||
        (inCount + outCount > 0 && !vectors))
        return -4;
    u32 count = (u32)(inCount + outCount);
    for (u32 i = 0; i < count; i++) {
        hw_dc_flush(vectors[i].data, vectors[i].data ? vectors[i].size : 0);
        vectors_copy[i].physical = vectors[i].data ? hw_physical(vectors[i].data) : 0;
        vectors_copy[i].size = vectors[i].size;
    }
    hw_dc_flush(vectors_copy, count * sizeof(Vector));
    start(IOS_IOCTLV, fd);
    request.args[0] = (u32)number;
    request.args[1] = (u32)inCount;
    request.args[2] = (u32)outCount;
    request.args[3] = hw_physical(vectors_copy);
    s32 result = send();
    // Outputs follow inputs in the list: with 2 in and 1 out, count is 3 and only entry 2 is
    // invalidated.
    for (u32 i = (u32)inCount; i < count; i++)
        hw_dc_invalidate(vectors[i].data, vectors[i].data ? vectors[i].size : 0);
    return result;
}

extern "C" void ipc_power_off(void) {
    // Each buffer fills one cache line of its own, so invalidating out drops nothing else.
    alignas(32) static u8 in[32], out[32];
    s32 fd = IOS_Open("/dev/stm/immediate", 0);
    if (fd >= 0)
        IOS_Ioctl(fd, STM_POWER_OFF, in, sizeof in, out, sizeof out);
}
