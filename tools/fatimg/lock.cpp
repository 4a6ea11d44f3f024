// The lock that keeps two fatimg runs (or fatimg and another program that locks the same
// way) from changing one image at once: two writers would each cache the allocation table
// and write it back over the other's. The only place that knows how a lock is taken, so a
// port to another system replaces this file.
#include "tools/fatimg/fatimg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

u32 lockWaitSeconds = 10;

int lockImage(const char* path, bool exclusive) {
    // A descriptor of its own, held until the process ends: a flock lock belongs to the
    // open file, so the device opening and closing the image later does not drop it.
    static int fd = -1;
    if (fd >= 0)
        return 0;
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(path, strerror(errno));
    // Tried again every 50 ms rather than blocking, so that the wait has its bound.
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (u32 waitedMs = 0;; waitedMs += 50) {
        if (flock(fd, operation) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(path, strerror(errno));
        if (waitedMs >= lockWaitSeconds * 1000)
            return fail(path, "the image is in use by another program");
        usleep(50 * 1000);
    }
}
