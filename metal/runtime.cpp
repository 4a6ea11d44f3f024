// metal_main and the process-level pieces: the command line from the payload, static
// constructors, the exit line, power-off, and the thread-library calls of the shared
// sources (a bare-metal program has one thread, so a lock is always free).
#include "metal/runtime.h"

#include <pthread.h>

#include "metal/files.h"
#include "metal/ipc.h"
#include "metal/uart.h"

extern "C" int main(int argc, char** argv);
extern "C" void metal_streams_init(void);
extern "C" void metal_streams_flush(void);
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

extern "C" void metal_main(void) {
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
