// LD_PRELOAD shim for tests. Two clocks of the daemon are bent:
// - CLOCK_BOOTTIME (the image's age) and gettimeofday run fast: real elapsed time times
//   KORVID_FASTCLOCK_FACTOR (default 60) since the shim was loaded, so that the daemon's "an
//   image must run a minute before it re-executes" rule can be crossed in a second;
// - the wall clock (gettimeofday, time, CLOCK_REALTIME) is moved by the number of seconds
//   written in the file KORVID_FASTCLOCK_STEP_FILE names, read at every call: a test steps the
//   clock as NTP or an operator's date would.
// CLOCK_MONOTONIC, which libevent's timers read, stays true.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/time.h>

namespace
{

using gettimeofday_fn = int (*)(struct timeval *, void *);
using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

gettimeofday_fn real_gettimeofday()
{
    static auto fn = reinterpret_cast<gettimeofday_fn>(dlsym(RTLD_NEXT, "gettimeofday"));
    return fn;
}

clock_gettime_fn real_clock_gettime()
{
    static auto fn = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    return fn;
}

long long factor()
{
    static long long f = [] {
        const char *s = getenv("KORVID_FASTCLOCK_FACTOR");
        long long v = s != nullptr ? atoll(s) : 60;
        return v > 0 ? v : 60;
    }();
    return f;
}

long long step_us()
{
    static const char *path = getenv("KORVID_FASTCLOCK_STEP_FILE");
    if (path == nullptr)
        return 0;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    long long seconds = 0;
    if (fscanf(f, "%lld", &seconds) != 1)
        seconds = 0;
    fclose(f);
    return seconds * 1000000LL;
}

long long read_us(clockid_t clock)
{
    struct timespec ts;
    real_clock_gettime()(clock, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

long long fast(clockid_t clock)
{
    static const long long loaded_real = read_us(CLOCK_REALTIME);
    static const long long loaded_boot = read_us(CLOCK_BOOTTIME);
    long long loaded = clock == CLOCK_BOOTTIME ? loaded_boot : loaded_real;
    return loaded + (read_us(clock) - loaded) * factor();
}

const long long loaded_at = fast(CLOCK_REALTIME) + fast(CLOCK_BOOTTIME);

} // namespace

extern "C" int gettimeofday(struct timeval *tv, void *tz)
{
    (void)loaded_at;
    const long long shifted = fast(CLOCK_REALTIME) + step_us();
    // glibc declares tv non-null; a caller may still pass null for the zone alone.
    struct timeval *volatile out = tv;
    if (out != nullptr) {
        out->tv_sec = shifted / 1000000;
        out->tv_usec = shifted % 1000000;
    }
    if (tz != nullptr)
        return real_gettimeofday()(nullptr, tz);
    return 0;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts)
{
    long long us;
    if (clock == CLOCK_BOOTTIME)
        us = fast(CLOCK_BOOTTIME);
    else if (clock == CLOCK_REALTIME)
        us = read_us(CLOCK_REALTIME) + step_us();
    else
        return real_clock_gettime()(clock, ts);
    ts->tv_sec = us / 1000000;
    ts->tv_nsec = (us % 1000000) * 1000;
    return 0;
}

extern "C" time_t time(time_t *out)
{
    time_t now = static_cast<time_t>((read_us(CLOCK_REALTIME) + step_us()) / 1000000);
    if (out != nullptr)
        *out = now;
    return now;
}
