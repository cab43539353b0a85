/* The real task kinds the task queue makes: the factory the application
 * plugs into its queue (ZeClientTaskQueue::setFactory), and the one a queue
 * takes when none is set: import, export and auto-import tasks. (A factory
 * whose entry is NULL makes the queue's create operation for that kind
 * answer BRERR_NOTIMPL.) */
#ifndef CLIENT_ZEIMPORT_ZECLIENTTASKS_H
#define CLIENT_ZEIMPORT_ZECLIENTTASKS_H

#include "client/zeimport/zeclienttaskqueue.h"

/* The factory of the built-in kinds. Safe from any thread. */
ZeClientTaskFactory zeclienttasks__factory(void);

#endif
