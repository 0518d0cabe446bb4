/* The wall clock of a station under test, set by the test: preloaded into the
 * station (LD_PRELOAD), it adds the whole seconds written in the file named by
 * QMV_TEST_CLOCK_FILE to what time() returns, read anew at every call, so a
 * test can set the clock back, or let an hour pass, while the station runs.
 * Only time() is moved: the station's waits and the simulated line keep the
 * real clocks. Raw system calls only, so that nothing here runs into the
 * functions a sanitizer runtime wraps. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static const char* g_path;

__attribute__((constructor)) static void FindClockFile(void) {
    g_path = getenv("QMV_TEST_CLOCK_FILE");
}

static long long OffsetSeconds(void) {
    if (g_path == NULL) {
        return 0;
    }
    const long fd = syscall(SYS_openat, AT_FDCWD, g_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[32];
    const long n = syscall(SYS_read, fd, text, sizeof(text) - 1);
    syscall(SYS_close, fd);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    return strtoll(text, NULL, 10);
}

time_t time(time_t* out) {
    struct timespec now;
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0) {
        return (time_t)-1;
    }
    const time_t t = now.tv_sec + (time_t)OffsetSeconds();
    if (out != NULL) {
        *out = t;
    }
    return t;
}
