/*
 * Registers SIGINT, SIGTERM and SIGPIPE as persistent signal events that all call one handler.
 * Each event passes its own address as the handler's argument, so the handler can tell them apart.
 * korvid_event_close deletes all three.
 */
#include "korvid_event.h"

#include <csignal>

#include "korvid_log.h"

struct event korvid_signal_intr;
struct event korvid_signal_term;
struct event korvid_signal_pipe;

int korvid_event_signal(struct event *ev, int signal, korvid_event_handler_t handler)
{
    event_set(ev, signal, EV_SIGNAL | EV_PERSIST, handler, ev);
    // With a null timeout the event waits for its signal without expiring.
    event_add(ev, nullptr);
    return 0;
}

int korvid_event_init(korvid_event_handler_t handler)
{
    korvid_event_signal(&korvid_signal_intr, SIGINT, handler);
    korvid_event_signal(&korvid_signal_term, SIGTERM, handler);
    korvid_event_signal(&korvid_signal_pipe, SIGPIPE, handler);
    korvid_log(LOG_DEBUG,
               "%s: event_init: SIGINT, SIGTERM and SIGPIPE signal handlers registered\n\n",
               __func__);
    return 0;
}

int korvid_event_close(void)
{
    event_del(&korvid_signal_intr);
    event_del(&korvid_signal_term);
    event_del(&korvid_signal_pipe);
    korvid_log(LOG_DEBUG, "%s: all signal handlers unregistered\n\n", __func__);
    return 0;
}
