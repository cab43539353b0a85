/* One running instance of a program per user.
 *
 * The first start of a program takes a lock on the file "<name>.lock" in
 * the user's private runtime folder (winmsg__privateFolder,
 * platform/winmsg.h: $XDG_RUNTIME_DIR/Quillbox, else
 * $XDG_CACHE_HOME/Quillbox/run; 0700, checked to be the user's) and holds it until it releases it or ends, however it ends: the
 * kernel drops the lock with the process. A later start finds the lock
 * taken and learns the process id of the one holding it, so it can hand its
 * intent to the first through window messages and end.
 *
 * The lock is a POSIX record lock (fcntl F_SETLK) rather than flock(): the
 * kernel names the holder's process (F_GETLK), so no pid file can lag
 * behind or outlive its writer, and a child the program starts never
 * inherits the lock. Within the process only this module opens the file (a
 * second descriptor closed elsewhere would drop the lock).
 *
 * Any thread. Calls answer 0 or
 * a negative brerr_e code (core/voobj.h); nothing here logs. */
#ifndef PLATFORM_INSTANCE_H
#define PLATFORM_INSTANCE_H

#include <sys/types.h>

#define INSTANCE_NAME_MAX 63 /* bytes of a program's name */

struct instance_s;

/* Becomes the first instance of `name` (letters, digits, '-' and '_').
 * 0 and the held lock in `*out`; BRERR_EXISTS when another process holds
 * it, with that process's id in `*firstPid` (0 when the system does not
 * tell, as inside another pid namespace; this process's own id when it
 * holds the name already); BRERR_INVAL for a bad name;
 * BRERR_IO when the private folder or the file cannot be made or is not
 * the user's; BRERR_BUSY when holders kept ending under our hands. Of any number of processes starting at once exactly one
 * gets 0. */
int instance__acquire(instance_s **out, const char *name, pid_t *firstPid);
/* Gives the lock up (the next start becomes first). NULL allowed. */
int instance__release(instance_s *inst);

#endif
