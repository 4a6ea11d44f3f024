// metal_main and the process-level pieces: the command line from the payload, static
// constructors, the exit line, power-off, and the thread-library calls of the shared
// sources (a bare-metal program has one thread, so a lock is always free).
#include "metal/runtime.h"

#include <pthread.h>

#include "metal/files.h"
#include "metal/hw.h"
#include "metal/ipc.h"
#include "metal/uart.h"

extern "C" int main(int argc, char** argv);
extern "C" void (*__init_array_start[])(void);
extern "C" void (*__init_array_end[])(void);

extern "C" void metal_exit(int status) {
    metal_streams_flush();
    char line[32];
    int n = snprintf(line, sizeof line, "exit|%d\r", status);
    uart_write(line, (u32)n);
    ipc_power_off();
    for (;;) {
    }
}

extern "C" void metal_fail(const char* what) {
    fprintf(stderr, "metal: %s\n", what);
    metal_exit(134);
}

namespace {

enum : u32 {
    VECTOR_FIRST = 0x100,
    VECTOR_LAST = 0x1700,
    VECTOR_BASE = 0x80000000,
    EXCEPTION_STACK = 0x4000,
};

alignas(16) u8 exception_stack[EXCEPTION_STACK];

} // namespace

extern "C" u8* const metal_exception_stack_top = exception_stack + EXCEPTION_STACK;

// Every vector: keep r3 in SPRG0, r3 = the vector, branch to metal_exception_entry. The
// vectors run untranslated, where the entry lies at its physical address, within reach.
extern "C" void metal_install_vectors(void) {
    u32 entry = (u32)(uintptr_t)&metal_exception_entry & 0x3FFFFFFF;
    for (u32 v = VECTOR_FIRST; v <= VECTOR_LAST; v += 0x100) {
        u32* at = (u32*)(uintptr_t)(VECTOR_BASE + v);
        at[0] = 0x7C7043A6;                                    // mtsprg 0, r3
        at[1] = 0x38600000 | v;                                // li r3, v
        at[2] = 0x48000000 | ((entry - (v + 8)) & 0x03FFFFFC); // b entry
        hw_dc_store(at, 12);
        hw_ic_invalidate(at, 12);
    }
}

extern "C" void metal_exception(u32 vector, u32 address, u32 srr1, u32 dataAddress) {
    fprintf(stderr, "metal: exception 0x%X at 0x%08X (SRR1 0x%08X, DAR 0x%08X)\n", vector, address,
            srr1, dataAddress);
    metal_exit(134);
}

extern "C" void metal_main(void) {
    metal_install_vectors();
    ipc_init();
    metal_streams_init();
    metal_add_builtin_files();
    for (void (**f)(void) = __init_array_start; f < __init_array_end; f++)
        (*f)();
    int argc = 0;
    char** argv = nullptr;
    static char name[] = "metal";
    static char* noArgs[] = {name, nullptr};
    if (!metal_payload_read(&argc, &argv)) {
        argc = 1;
        argv = noArgs;
    }
    metal_exit(main(argc, argv));
}

extern "C" int pthread_mutex_lock(pthread_mutex_t*) {
    return 0;
}
extern "C" int pthread_mutex_unlock(pthread_mutex_t*) {
    return 0;
}
extern "C" int pthread_cond_broadcast(pthread_cond_t*) {
    return 0;
}
extern "C" int pthread_cond_signal(pthread_cond_t*) {
    return 0;
}
// With one thread nobody can release what the caller waits for.
extern "C" int pthread_cond_wait(pthread_cond_t*, pthread_mutex_t*) {
    metal_fail("wait on a condition with a single thread");
}

extern "C" {
void* __dso_handle = nullptr;
}
extern "C" int __cxa_atexit(void (*)(void*), void*, void*) {
    return 0;
}
extern "C" void __cxa_pure_virtual(void) {
    metal_fail("pure virtual call");
}
