// The IOS device registry: opening by path, routing requests, closing, handle checks.
#include "console/ios.h"

#include <gtest/gtest.h>

namespace {

// A device that records what reaches it.
struct FakeDevice {
    // Handed back by fakeOpen as it stands. A FakeDevice made with = {} has 0 here and accepts
    // opens; the tests set -1 to make the device refuse.
    s32 open_result;
    // Calls that reached this device. A call the registry turns away leaves them unchanged, which
    // is how the tests tell the two apart.
    u32 opens, closes, ioctls, ioctlvs;
    u32 last_mode;
    s32 last_request;
    // The buffer and vector pointers are kept for comparison and never followed, so tests may pass
    // uninitialised buffers.
    void* last_in;
    u32 last_in_size;
    void* last_out;
    u32 last_out_size;
    s32 last_in_count, last_out_count;
    IOVector* last_vectors;
    s32 answer; // returned by ioctl and ioctlv
};

// Counts the call and notes the mode before answering, so an open the device itself refuses still
// shows in opens.
s32 fakeOpen(void* context, u32 mode) {
    FakeDevice* d = (FakeDevice*)context;
    d->opens++;
    d->last_mode = mode;
    return d->open_result;
}
s32 fakeClose(void* context) {
    ((FakeDevice*)context)->closes++;
    return 0;
}
s32 fakeIoctl(void* context, s32 request, void* in, u32 inSize, void* out, u32 outSize) {
    FakeDevice* d = (FakeDevice*)context;
    d->ioctls++;
    d->last_request = request;
    d->last_in = in;
    d->last_in_size = inSize;
    d->last_out = out;
    d->last_out_size = outSize;
    return d->answer;
}
s32 fakeIoctlv(void* context, s32 request, s32 inCount, s32 outCount, IOVector* vectors) {
    FakeDevice* d = (FakeDevice*)context;
    d->ioctlvs++;
    d->last_request = request;
    d->last_in_count = inCount;
    d->last_out_count = outCount;
    d->last_vectors = vectors;
    return d->answer;
}
// One table serves every fake device. The state comes in through context, so two paths registered
// with this table still record separately.
const IosDeviceOps fake_ops = {fakeOpen, fakeClose, fakeIoctl, fakeIoctlv};

TEST(Ios, OpenRouteClose) {
    FakeDevice a = {}, b = {};
    // Different answers let the return value alone show which device a request reached.
    a.answer = 11;
    b.answer = 22;
    console_ios_register("/dev/test/a", &fake_ops, &a);
    console_ios_register("/dev/test/b", &fake_ops, &b);
    // The counters are shared by the whole process. Clearing them here limits the totals checked
    // at the end to this test's calls.
    console_ios_reset_counters();

    s32 fa = IOS_Open("/dev/test/a", 1);
    s32 fb = IOS_Open("/dev/test/b", 2);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_NE(fa, fb);
    EXPECT_EQ(a.last_mode, 1u);
    EXPECT_EQ(b.last_mode, 2u);

    u8 in[8], out[16];
    EXPECT_EQ(IOS_Ioctl(fa, 7, in, sizeof in, out, sizeof out), 11);
    EXPECT_EQ(a.last_request, 7);
    EXPECT_EQ(a.last_in, in);
    EXPECT_EQ(a.last_in_size, 8u);
    EXPECT_EQ(a.last_out, out);
    EXPECT_EQ(a.last_out_size, 16u);
    EXPECT_EQ(b.ioctls, 0u);

    // One input vector followed by two output vectors, matching the counts 1 and 2 passed below.
    IOVector vectors[3] = {{in, 8}, {out, 16}, {out, 4}};
    EXPECT_EQ(IOS_Ioctlv(fb, 9, 1, 2, vectors), 22);
    EXPECT_EQ(b.last_request, 9);
    EXPECT_EQ(b.last_in_count, 1);
    EXPECT_EQ(b.last_out_count, 2);
    EXPECT_EQ(b.last_vectors, vectors);
    EXPECT_EQ(a.ioctlvs, 0u);

    EXPECT_EQ(IOS_Close(fa), 0);
    EXPECT_EQ(a.closes, 1u);
    EXPECT_EQ(b.closes, 0u);
    // A closed handle is refused and reaches no device.
    EXPECT_LT(IOS_Ioctl(fa, 7, in, 8, out, 16), 0);
    EXPECT_LT(IOS_Ioctlv(fa, 9, 0, 0, nullptr), 0);
    EXPECT_LT(IOS_Close(fa), 0);
    EXPECT_EQ(a.ioctls, 1u);
    EXPECT_EQ(a.closes, 1u);
    EXPECT_EQ(IOS_Close(fb), 0);

    // Refused calls count as well. The two ioctls are one routed to a and one on the closed fa,
    // the two ioctlvs are one on fb and one on the closed fa, and the three closes are fa, fa
    // again and fb.
    IosCounters counters = console_ios_counters();
    EXPECT_EQ(counters.opens, 2u);
    EXPECT_EQ(counters.ioctls, 2u);
    EXPECT_EQ(counters.ioctlvs, 2u);
    EXPECT_EQ(counters.closes, 3u);
    console_ios_unregister("/dev/test/a");
    console_ios_unregister("/dev/test/b");
}

TEST(Ios, RefusedOpensAndBadHandles) {
    FakeDevice d = {};
    d.open_result = -1;
    console_ios_register("/dev/test/refuses", &fake_ops, &d);
    // The device's own error must come back to the caller unchanged.
    EXPECT_EQ(IOS_Open("/dev/test/refuses", 0), -1);
    EXPECT_EQ(IOS_Open("/dev/test/missing", 0), IOS_ENOENT);
    EXPECT_EQ(IOS_Open("/dev/test", 0), IOS_ENOENT); // a prefix is no device
    EXPECT_EQ(IOS_Open("/dev/test/refuses/", 0), IOS_ENOENT);
    EXPECT_EQ(IOS_Open(nullptr, 0), IOS_ENOENT);
    // Two handles below the range, the first one past the end of the handle table, and the largest
    // s32.
    for (s32 fd : {-1, -100, (s32)CONSOLE_IOS_HANDLES, 0x7FFFFFFF}) {
        EXPECT_LT(IOS_Close(fd), 0) << fd;
        EXPECT_LT(IOS_Ioctl(fd, 0, nullptr, 0, nullptr, 0), 0) << fd;
        EXPECT_LT(IOS_Ioctlv(fd, 0, 0, 0, nullptr), 0) << fd;
    }
    console_ios_unregister("/dev/test/refuses");
    // An open that failed gives the device nothing to close.
    EXPECT_EQ(d.closes, 0u);
}

TEST(Ios, RefusedOpenLeavesNoHandleBehind) {
    FakeDevice d = {};
    d.open_result = -1;
    console_ios_register("/dev/test/refuses", &fake_ops, &d);
    // Twice the table size: if each refused open kept its handle, the table would be full halfway
    // through and the accepted open below would find no room.
    for (u32 i = 0; i < 2 * CONSOLE_IOS_HANDLES; i++) {
        EXPECT_EQ(IOS_Open("/dev/test/refuses", 0), -1);
    }
    // The registry passes &d to the operations, so changing the field alters the next open without
    // registering again.
    d.open_result = 0;
    s32 fd = IOS_Open("/dev/test/refuses", 0);
    EXPECT_GE(fd, 0);
    IOS_Close(fd);
    console_ios_unregister("/dev/test/refuses");
}

TEST(Ios, HandlesRunOutAndComeBack) {
    FakeDevice d = {};
    console_ios_register("/dev/test/many", &fake_ops, &d);
    s32 fds[CONSOLE_IOS_HANDLES];
    for (u32 i = 0; i < CONSOLE_IOS_HANDLES; i++) {
        fds[i] = IOS_Open("/dev/test/many", 0);
        ASSERT_GE(fds[i], 0) << i;
    }
    EXPECT_EQ(IOS_Open("/dev/test/many", 0), IOS_EMAX);
    EXPECT_EQ(d.opens, (u32)CONSOLE_IOS_HANDLES); // the device never saw the refused open
    // With the table full, this frees exactly one handle, so the next open has no other number to
    // give.
    EXPECT_EQ(IOS_Close(fds[5]), 0);
    s32 again = IOS_Open("/dev/test/many", 0);
    EXPECT_EQ(again, fds[5]);
    // again equals fds[5], so this loop closes the reopened handle too, and each handle once.
    for (s32 fd : fds) {
        EXPECT_EQ(IOS_Close(fd), 0);
    }
    console_ios_unregister("/dev/test/many");
}

TEST(Ios, ReplacedOrRemovedDeviceInvalidatesHandles) {
    FakeDevice first = {}, second = {};
    console_ios_register("/dev/test/swap", &fake_ops, &first);
    s32 fd = IOS_Open("/dev/test/swap", 0);
    ASSERT_GE(fd, 0);
    // Registering a path that is already taken replaces its device. fd was opened on first, and a
    // request through it must reach neither the old device nor the new one.
    console_ios_register("/dev/test/swap", &fake_ops, &second);
    EXPECT_LT(IOS_Ioctl(fd, 1, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(first.ioctls + second.ioctls, 0u);
    s32 fd2 = IOS_Open("/dev/test/swap", 0);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(IOS_Ioctl(fd2, 1, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(second.ioctls, 1u);
    console_ios_unregister("/dev/test/swap");
    EXPECT_LT(IOS_Ioctl(fd2, 1, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(IOS_Open("/dev/test/swap", 0), IOS_ENOENT);
    // Closing a stale handle reports an error, yet its slot must become usable again. The loop
    // further down proves that by opening a full table of handles.
    EXPECT_LT(IOS_Close(fd), 0);
    EXPECT_LT(IOS_Close(fd2), 0);
    // The stale handles are free again.
    FakeDevice third = {};
    console_ios_register("/dev/test/swap", &fake_ops, &third);
    s32 fds[CONSOLE_IOS_HANDLES];
    u32 opened = 0;
    // The bound is tested before the assignment, so fds is never written past its end. A failed
    // open also ends the loop, without being counted in opened.
    while (opened < CONSOLE_IOS_HANDLES && (fds[opened] = IOS_Open("/dev/test/swap", 0)) >= 0) {
        opened++;
    }
    EXPECT_EQ(opened, (u32)CONSOLE_IOS_HANDLES);
    for (u32 i = 0; i < opened; i++) {
        IOS_Close(fds[i]);
    }
    console_ios_unregister("/dev/test/swap");
}

TEST(Ios, DolphinOnlyInEmulatorMode) {
    EXPECT_EQ(IOS_Open("/dev/dolphin", 0), IOS_ENOENT); // a real console by default
    // Emulator mode outlives the test, so it is switched off again below. Otherwise the last check
    // here would fail and later tests would run with it on.
    console_ios_set_emulator(true);
    s32 fd = IOS_Open("/dev/dolphin", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(IOS_Close(fd), 0);
    console_ios_set_emulator(false);
    EXPECT_EQ(IOS_Open("/dev/dolphin", 0), IOS_ENOENT);
}

TEST(Ios, DeviceWithoutVectorOperation) {
    // Null entries stand for operations the device lacks. Requests for them must give IOS_EINVAL
    // instead of a call through a null pointer, while open and close go on working.
    const IosDeviceOps open_only = {fakeOpen, fakeClose, nullptr, nullptr};
    FakeDevice d = {};
    console_ios_register("/dev/test/plain", &open_only, &d);
    s32 fd = IOS_Open("/dev/test/plain", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(IOS_Ioctl(fd, 1, nullptr, 0, nullptr, 0), IOS_EINVAL);
    EXPECT_EQ(IOS_Ioctlv(fd, 1, 0, 0, nullptr), IOS_EINVAL);
    EXPECT_EQ(IOS_Close(fd), 0);
    console_ios_unregister("/dev/test/plain");
}

TEST(Ios, RegistryRefusesWhatItCannotHold) {
    FakeDevice d = {};
    // The path is CONSOLE_IOS_PATH_MAX characters long without its NUL, and that is already
    // refused: a path has to be shorter than the constant.
    char long_path[CONSOLE_IOS_PATH_MAX + 1];
    memset(long_path, 'p', CONSOLE_IOS_PATH_MAX);
    long_path[CONSOLE_IOS_PATH_MAX] = '\0';
    EXPECT_FALSE(console_ios_register(long_path, &fake_ops, &d));
    EXPECT_EQ(IOS_Open(long_path, 0), IOS_ENOENT);
    EXPECT_FALSE(console_ios_register(nullptr, &fake_ops, &d));
    EXPECT_FALSE(console_ios_register("/dev/test/noops", nullptr, &d));
    EXPECT_EQ(IOS_Open("/dev/test/noops", 0), IOS_ENOENT);

    // One path more than the registry has slots. The longest name, 14 characters and up to 10
    // digits, fits in 32 bytes with its NUL.
    char paths[CONSOLE_IOS_DEVICES + 1][32];
    u32 registered = 0;
    for (u32 i = 0; i <= CONSOLE_IOS_DEVICES; i++) {
        snprintf(paths[i], sizeof paths[i], "/dev/test/fill%u", i);
        if (console_ios_register(paths[i], &fake_ops, &d)) {
            registered++;
        }
    }
    // This holds only if earlier tests unregistered their devices. One left behind takes a slot
    // and lowers the count, so new tests must clean up too.
    EXPECT_EQ(registered, (u32)CONSOLE_IOS_DEVICES); // no other device is registered here
    EXPECT_EQ(IOS_Open(paths[CONSOLE_IOS_DEVICES], 0), IOS_ENOENT);
    // Replacing a registered device needs no free slot.
    EXPECT_TRUE(console_ios_register(paths[0], &fake_ops, &d));
    // Runs over the path that was refused as well, so unregistering an unknown path has to be
    // harmless.
    for (u32 i = 0; i <= CONSOLE_IOS_DEVICES; i++) {
        console_ios_unregister(paths[i]);
    }
    // Emptied slots must be usable again, not just marked as gone.
    EXPECT_TRUE(console_ios_register("/dev/test/after", &fake_ops, &d));
    console_ios_unregister("/dev/test/after");
}

} // namespace
