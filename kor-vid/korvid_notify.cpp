/*
 * Sends READY=1, then once a second re-sends korvid_view's status line as STATUS= only when it
 * differs from the last one sent. RELOADING=1 carries the current monotonic time in microseconds.
 */
#include "korvid_notify.h"

#include <string>
#include <ctime>
#include <event.h>
#include <systemd/sd-daemon.h>

#include "korvid_view.h"

namespace
{

struct event status_timer;
std::string last_status;

void status_tick(int, short, void *)
{
    std::string status = korvid_view_status_line();
    if (status != last_status) {
        sd_notifyf(0, "STATUS=%s", status.c_str());
        last_status = status;
    }
    struct timeval second = {1, 0};
    event_add(&status_timer, &second);
}

} // namespace

void korvid_notify_ready(void)
{
    if (sd_notify(0, "READY=1") <= 0)
        return; // no service manager listens: no status to keep
    event_set(&status_timer, -1, 0, status_tick, nullptr);
    // Cleared so the first tick sends the current status unless that status is empty.
    last_status.clear();
    status_tick(-1, 0, nullptr);
}

void korvid_notify_reloading(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 2 s and 500000000 ns give 2500000 microseconds.
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu",
               static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                   static_cast<unsigned long long>(now.tv_nsec) / 1000ULL);
}
