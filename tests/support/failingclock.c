// Preloaded into a program under test: its wall clock cannot be read, as on
// a 32-bit time_t from 2038-01-19 on. time(), gettimeofday() and
// clock_gettime() of the wall clocks fail with EOVERFLOW and leave their
// result untouched; the monotonic clocks read as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/time.h>
#include <time.h>

static int IsWallClock(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_REALTIME_ALARM || id == CLOCK_TAI;
}

time_t time(time_t* result) {
    (void)result;
    errno = EOVERFLOW;
    return (time_t)-1;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tv;
    (void)tz;
    errno = EOVERFLOW;
    return -1;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (IsWallClock(id)) {
        errno = EOVERFLOW;
        return -1;
    }
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, ts);
}
