// LD_PRELOAD shim for tests: the wall clock read through gettimeofday runs fast, real elapsed
// time times KORVID_FASTCLOCK_FACTOR (default 60) since the shim was loaded, so that the
// daemon's "an image must run a minute before it re-executes" rule can be crossed in a
// second. Only gettimeofday is shifted: libevent's timers read CLOCK_MONOTONIC through
// clock_gettime, and time() stays true for log stamps.
#include <cstdlib>
#include <dlfcn.h>
#include <sys/time.h>

namespace
{

using gettimeofday_fn = int (*)(struct timeval *, void *);

gettimeofday_fn real_gettimeofday()
{
    static auto fn = reinterpret_cast<gettimeofday_fn>(dlsym(RTLD_NEXT, "gettimeofday"));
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

long long now_us()
{
    struct timeval tv;
    real_gettimeofday()(&tv, nullptr);
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

const long long loaded_us = now_us();

} // namespace

extern "C" int gettimeofday(struct timeval *tv, void *tz)
{
    const long long real = now_us();
    const long long shifted = loaded_us + (real - loaded_us) * factor();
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
