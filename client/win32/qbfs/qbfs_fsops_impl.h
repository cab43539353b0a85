/* Inside of the drive program's file-system callbacks: what the callbacks'
 * files share (the trace, the current core, a node's attributes and the
 * errors the callbacks answer). Not for users of the callbacks
 * (client/win32/qbfs/qbfs_fsops.h is their interface, and says which
 * threads call what).
 *
 * The callbacks' files, one job each: qbfs_fsops.cc the shared values,
 * the helpers, path look-up, the volume's callbacks and the operations
 * table; qbfs_fsops_file.cc opening, creating, reading, writing, flushing
 * and closing files, and a file's information; qbfs_fsops_list.cc folder
 * listings; qbfs_fsops_change.cc changes of attributes and times, the
 * delete checks, moves, sizes and locks. */
#ifndef CLIENT_WIN32_QBFS_QBFS_FSOPS_IMPL_H
#define CLIENT_WIN32_QBFS_QBFS_FSOPS_IMPL_H

#include "client/win32/qbfs/qbfs_fsops.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brutf8.h"

#define TAG "QBFS"

namespace qbfsfsops {

/* The debug flag: the trace is formatted only with it. */
extern std::atomic<int> g_debug;
__attribute__((format(printf, 1, 2))) void trace(const char *fmt, ...);

#define TRACE(...)                  \
    do {                            \
        if (g_debug.load())         \
            trace(__VA_ARGS__);     \
    } while (0)

/* A reference on the current core, held for one callback. */
VoRef<IZeFSApp> currentCore();
uint32_t low32(uint64_t v);
/* Whether the node's "perms" let it be changed (absent: yes). */
bool writable(IZeFSNode *node);
/* The file attributes of a node named `name` (a folder when `dir`). */
uint32_t attributesOf(IZeFSNode *node, const char *name, bool dir);
/* The node's name and what it shows (ZeFSNode::readShown), from one
 * look-up of its record; an empty name when it has none. */
int readShown(IZeFSNode *node, char *name, int size, ZeFSNodeShown *out);
/* Fills a listing entry from the node; `as` names it instead of the node's
 * own name ("." and ".."). */
void fillFind(WIN32_FIND_DATAW *d, IZeFSNode *node, const char *as);
int64_t secondsOf(const uint64_t *ft);
/* The "perms" rule of the delete checks: 0 when deleting is allowed. */
int permsAllow(IZeFSNode *node);
/* The Windows error of a failed core call, by its meaning (see the
 * definition); nameError as it for a call that names something. */
int winError(int rc);
int nameError(int rc);
/* The end of a listing: a failed one is reported, never read as the end
 * of the folder. */
int listStatus(int next);
/* Why a folder could not be opened for listing. */
int unlistable(IZeFSNode *folder);
/* A refused move, with its meaning. */
int moveStatus(int rc);

} // namespace qbfsfsops

#endif
