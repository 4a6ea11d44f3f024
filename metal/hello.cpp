// The smallest bare-metal program: proves the boot, an output line, the zeroed data in
// the second memory, the floating-point unit, the time base and the power-off.
#include "loader/platform.h"
#include "metal/hw.h"

static u32 zeroed[1024];

int main(int, char**) {
    zeroed[5] = 7;
    volatile double x = 1.5;
    x = x * 3.0;
    u64 t0 = hw_timebase();
    while (hw_timebase() - t0 < HW_TIMEBASE_PER_SECOND / 100) {
    }
    printf("metal: hello %.2f %u %u %s\n", (double)x, zeroed[5], zeroed[6],
           hw_timebase() - t0 >= HW_TIMEBASE_PER_SECOND / 100 ? "ticks" : "no ticks");
    return 0;
}
