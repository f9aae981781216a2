// korvid_notify: the service manager's view of the daemon (sd_notify): READY=1 once started,
// RELOADING=1 before a re-execution, and a STATUS= line kept current (korvid_view's status
// line, checked each second). Without NOTIFY_SOCKET in the environment every call is a no-op.
#pragma once

// READY=1 with the first STATUS=; then STATUS= again whenever it changes.
void korvid_notify_ready(void);
// RELOADING=1: the image is about to re-execute; the new one sends READY=1.
void korvid_notify_reloading(void);
