// The smallest bare-metal program: proves the boot, an output line, the zeroed data in
// the second memory, the floating-point unit, the time base and the power-off. Its
// arguments exercise the host runner: "status N" exits with N, "silent" powers off
// without an exit line, "hang" never ends, "crash" traps, "escape"
// prints bytes outside ASCII.
#include "loader/platform.h"
#include "metal/hw.h"
#include "metal/ipc.h"

static u32 zeroed[1024];

int main(int argc, char** argv) {
    zeroed[5] = 7;
    volatile double x = 1.5;
    x = x * 3.0;
    u64 t0 = hw_timebase();
    while (hw_timebase() - t0 < HW_TIMEBASE_PER_SECOND / 100) {
    }
    printf("metal: hello %.2f %u %u %s\n", (double)x, zeroed[5], zeroed[6],
           hw_timebase() - t0 >= HW_TIMEBASE_PER_SECOND / 100 ? "ticks" : "no ticks");
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "status") == 0 && i + 1 < argc)
            return atoi(argv[i + 1]);
        if (strcmp(argv[i], "silent") == 0) {
            ipc_power_off();
            for (;;) {
            }
        }
        if (strcmp(argv[i], "hang") == 0)
            for (;;) {
            }
        if (strcmp(argv[i], "crash") == 0)
            __asm__ volatile("trap"); // a program exception
        if (strcmp(argv[i], "escape") == 0) {
            printf("caf\xC3\xA9 \\ ~ tab\there \x01\n");
            fprintf(stderr, "to standard error\n");
        }
    }
    return 0;
}
