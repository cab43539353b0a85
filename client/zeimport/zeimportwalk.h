/* The import task's walk over a service folder (log tag "VFSFTW"): the
 * root object's file-system registry gives the file system of the source's
 * device, and the folder tree is walked like the local directory walk of
 * core/brfs.h - folders reported before their contents when asked and
 * after them, a callback answer of 1 ending the walk and 2 skipping a
 * folder's contents, folders deeper than the limit not entered.
 *
 * Runs on the caller's thread (the task queue's); holds no lock. */
#ifndef CLIENT_ZEIMPORT_ZEIMPORTWALK_H
#define CLIENT_ZEIMPORT_ZEIMPORTWALK_H

#include "client/zeimport/zeimporttask.h"

#endif
