#include "korvid_event.h"

struct event korvid_signal_intr;
struct event korvid_signal_term;
struct event korvid_signal_pipe;

int korvid_event_signal(struct event *, int, korvid_event_handler_t) { return 0; }
int korvid_event_init(korvid_event_handler_t) { return 0; }
int korvid_event_close(void) { return 0; }
