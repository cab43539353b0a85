/* The poll set: the event manager's low handler "generic".
 *
 * It keeps the sockets of the active socket events in an array of
 * brsocket_pollfd entries (one per event record), waits on them with
 * brsocket_pollWithWake, turns the results into event bits and fires the
 * events through the manager. The owner is woken through an eventfd.
 * Everything but wake runs on the manager's owner thread. Log tags "EVGEN"
 * (wait and set-up) and "EVPOLL" (entry bookkeeping). */
#ifndef CORE_BRPOLLSET_H
#define CORE_BRPOLLSET_H

#include "core/brevent.h"

extern const brem_low_handler_t brem_pollset_handler;

/* interest -> poll events and poll revents -> reported bits. */
short brpollset__pollEvents(unsigned interest);
unsigned brpollset__reported(short revents);

/* Entries in use (for tests and the log). */
int brpollset__count(brem_t *em);

#endif
