// korvid_event: SIGINT, SIGTERM and SIGPIPE as persistent signal events of the event loop.
#pragma once

#include <event.h>

using korvid_event_handler_t = void (*)(int, short, void *);

extern struct event korvid_signal_intr;
extern struct event korvid_signal_term;
extern struct event korvid_signal_pipe;

int korvid_event_signal(struct event *ev, int signal, korvid_event_handler_t handler);
int korvid_event_init(korvid_event_handler_t handler);
int korvid_event_close(void);
