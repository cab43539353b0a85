/* The brfs unit of the file layer: the stat form handed to the directory
 * walk, the setting of file times, the mapping of system errors to library
 * codes, and a recursive walk in the manner of nftw that never follows a
 * symbolic link below its root. */
#ifndef CORE_BRFS_H
#define CORE_BRFS_H

#include <stdint.h>

#define BRFS_PATH_MAX 4096 /* bytes of a walked path with its terminator */

struct brfs_stat_s {
    int mode; /* 0x4000 directory, 0x8000 regular file, 0xA000 symbolic link */
    int64_t lastWriteTime;
    int64_t creationTime;
    int64_t size;
    int reserved;
};

struct brfs_timeval {
    int64_t sec;
    int64_t usec;
};

/* Stat for the walk (follows links): mode, size and times in seconds or
 * milliseconds; 0 or BRERR_UNSPECIFIED. */
int brfs_stat(const char *path, brfs_stat_s *out);
int brfs_statMs(const char *path, brfs_stat_s *out);
/* Last-access (tv[0]) and last-write (tv[1]) times, NULL = now; sub-
 * millisecond parts dropped; failures ignored: 0. */
int brfs_utimes(const char *path, const brfs_timeval *tv);
/* No creation time can be set here: 0. */
int brfs_setCreationTime(const char *path, const brfs_timeval *tv);
/* Windows error numbers to library codes (ERROR_FILE_NOT_FOUND 2,
 * ERROR_PATH_NOT_FOUND 3, ERROR_INVALID_DRIVE 15 -> BRERR_NOENT;
 * ERROR_ACCESS_DENIED 5 -> BRERR_NOTAUTH; ERROR_BROKEN_PIPE 109 -> BRERR_NOCONN;
 * ERROR_NO_DATA 232 -> BRERR_CONNRESET; ERROR_IO_INCOMPLETE 996 -> BRERR_AGAIN;
 * else BRERR_UNSPECIFIED) and errno values likewise. */
int brfs_errorFromWin32(unsigned long error);
int brfs_errorFromErrno(int error);

/* The directory walk. */
struct brfs_walker;
/* kind: 0 file (or symbolic link, never followed; also a FIFO, socket or
 * device: the stat's mode tells), 1 directory, 2 directory whose listing
 * cannot be opened, 3 entry that cannot be stat'ed, 4 entry whose path
 * does not fit BRFS_PATH_MAX: `path` is then its folder's and
 * walker->longName its name (it is neither stat'ed nor entered). Answers:
 * 0 go on, 1 end the walk, 2 skip (a directory's contents in pre-order),
 * 3 skip the remaining entries of this directory, others end the walk and
 * are returned. */
typedef int (*brfs_walk_fn)(const char *path, brfs_stat_s *stat, int kind, brfs_walker *walker,
                            void *user);
#define BRFS_DEPTH  0x8    /* report a directory after its contents */
#define BRFS_PRE    0x1000 /* with BRFS_DEPTH: also report it before them */
struct brfs_walker {
    int nameOffset; /* of the entry's name within path */
    int depth;      /* the root is 0 */
    int marker;     /* 0x1000 while a directory is reported before its contents */
    int limit;      /* -1: none */
    unsigned flags;
    char path[BRFS_PATH_MAX];
    int size;
    brfs_walk_fn callback;
    void *user;
    const char *longName; /* kind 4 only: the name that did not fit */
};
/* Walks path (made absolute; a symbolic link given as the root is
 * followed, none below it). Only "." and ".." are passed over; a directory
 * met again on its own ancestry is reported with kind 2. An entry whose
 * path does not fit is reported with kind 4 and the walk goes on with its
 * siblings. Answers the root's visit result; BRERR_NOSPACE when the walk
 * ended by itself (no callback's answer ended it) and an entry's path did
 * not fit. */
int brfs_nftw(const char *path, brfs_walk_fn callback, int limit, unsigned flags, void *user);

/* brfile_fullPath under this unit's name. */
int brfs_fullPath(const char *path, char *buf, int len);

#endif
