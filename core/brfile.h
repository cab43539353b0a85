/* The portable file layer: every other module names files by UTF-8 paths
 * and calls these functions instead of the system. Over POSIX: descriptors
 * are opened close-on-exec, only '/' separates path parts, and a path that
 * does not fit a buffer answers BRERR_NOSPACE instead of being cut.
 *
 * brfile_* are the everyday operations (directory trees, delete, rename,
 * truncate, stat, times, disk space, full and temporary paths, ownership,
 * the user's folders); brmime_* and brpath_* small name utilities. The
 * walk, file times and error mapping are in core/brfs.h.
 *
 * What Linux lacks answers as a missing feature would: shortcut files never
 * resolve (BRERR_UNSPECIFIED); the hidden attribute and the creation time cannot be set
 * (accepted, nothing done). Creation times come from statx where the file
 * system keeps them, else they are the modification time.
 *
 * Prefixes: brmime__, brpath__, brstr__. */
#ifndef CORE_BRFILE_H
#define CORE_BRFILE_H

#include <stdint.h>

#include "core/brfs.h"
#include "core/vostream.h" /* VOSTREAM_HIDDEN */

#define BRFILE_PATH_MAX BRFS_PATH_MAX /* bytes of a path with its terminator */

struct brfile_stat_s {
    int isDir;
    int64_t size;
    int64_t blocks;      /* 4096-byte blocks, rounded up */
    int blockSize;       /* always 4096 */
    int64_t creationTime;
    int64_t lastWriteTime;
};

struct brfile_statfs_s {
    int unit;           /* always 1024 */
    int64_t total;      /* KiB */
    int64_t free;       /* KiB */
    int64_t available;  /* KiB available to the caller */
    int64_t reserved[4];
};

/* Create every directory along the path, the last included (an existing
 * directory is fine); 0, or BRERR_UNSPECIFIED after logging the failing
 * prefix. mkdirs
 * uses mode 0777 less the umask; mkdirsMode the given mode (0700 for the
 * user's private folders). BRERR_NOSPACE for a path that does not fit. */
int brfile_mkdirs(const char *path);
int brfile_mkdirsMode(const char *path, unsigned mode);
/* Deletes the one file named (a '*' in the name is a plain character);
 * 0, or after logging the system's error as brfs_errorFromErrno maps it
 * (BRERR_NOENT when nothing is there, BRERR_NOTAUTH when not allowed,
 * BRERR_READONLY; a folder, which has no code of its own, BRERR_UNSPECIFIED). */
int brfile_unlink(const char *path);
/* Deletes every file (not directory) in the folder of `prefix` whose name
 * begins with the last part of `prefix`; 0 when all went (or none
 * matched), else BRERR_UNSPECIFIED. */
int brfile_unlinkPrefix(const char *prefix);
/* Moves a file or directory without replacing an existing `to`; across
 * file systems a file is copied, then its source deleted. 0 or the mapped
 * error (BRERR_EXISTS when `to` exists, BRERR_NOENT when `from` is missing). */
int brfile_rename(const char *from, const char *to);
/* Sets the length of an existing file; 0 or BRERR_UNSPECIFIED. */
int brfile_truncate(const char *path, int64_t size);
/* No hidden attribute here: 0 when the file exists, else the mapped error. */
int brfile_setHidden(const char *path, unsigned flags);
/* VOSTREAM_HIDDEN for a name beginning with '.', 0 for another existing
 * file, else the mapped error (the usual existence test). */
int brfile_getAttributes(const char *path);
/* Follows symbolic links. Times in seconds (statMs: milliseconds, whole
 * seconds). 0, or BRERR_UNSPECIFIED for a path that cannot be stat'ed. */
int brfile_stat(const char *path, brfile_stat_s *out);
int brfile_statMs(const char *path, brfile_stat_s *out);
/* Last-write, then creation time in seconds; nothing stored on failure. */
void brfile_getFileTimes(brfs_stat_s *out, const char *path);
/* 0, or BRERR_IO when the file system cannot be asked. */
int brfile_diskSpace(const char *path, brfile_statfs_s *out);
/* The absolute, lexically normalised form ("." and ".." resolved, no link
 * followed) into buf: 0, BRERR_INVAL on failure, BRERR_NOSPACE when it does not fit. */
int brfile_fullPath(const char *path, char *buf, int len);
/* $TMPDIR (absolute) or "/tmp", ending with '/'; 0 or BRERR_NOSPACE. */
int brfile_getTempDir(char *buf, int len);
/* Flag 1: delete the directory and everything in it without following any
 * symbolic link (a link is deleted, never its target); 0 or
 * BRERR_UNSPECIFIED. Without
 * flag 1: remove the empty directory; 0 or the mapped error. */
int brfile_rmdir(const char *path, int flags);
/* Form 4 (owner given as a structure): BRERR_INVAL after a log line. Otherwise the
 * file's owner becomes the named account; 0, or BRERR_INVAL. */
int brfile_setOwner(const char *path, const char *account, int form);
/* Shortcut files are a Windows facility: always BRERR_UNSPECIFIED. */
int brfile_resolveShortcut(const char *path, char *buf, int len);

/* The user's folders (the Windows shell folders they stand for):
 * local application data (XDG data home), roaming application data (XDG
 * config home), the user-dirs of xdg-user-dir, and the home folder. A
 * user-dir the user has not set up is the home folder itself, as
 * xdg-user-dir answers (the desktop: its "Desktop" folder). */
enum brfolder_e {
    BRFOLDER_DOCUMENTS = 5,
    BRFOLDER_MUSIC = 13,
    BRFOLDER_VIDEOS = 14,
    BRFOLDER_DESKTOP = 16,
    BRFOLDER_APPDATA = 26,
    BRFOLDER_LOCAL_APPDATA = 28,
    BRFOLDER_PICTURES = 39,
    BRFOLDER_PROFILE = 40, /* the home folder */
};
/* The folder's absolute path (no trailing '/'): 0; BRERR_NOENT for an unknown kind
 * or no home folder; BRERR_NOSPACE when it does not fit. Nothing is created. */
int brfile_getFolder(int kind, char *buf, int len);

/* The private folders of this user's running programs, which no other
 * user may enter or make first. */
enum brfile_private_e {
    BRFILE_PRIVATE_RUN = 1,   /* the programs' locks and windows (platform/winmsg.h) */
    BRFILE_PRIVATE_PIPES = 2, /* the local pipes' names (core/brsocket.h) */
};
/* The one place that decides where they are and whether they may be used.
 * With XDG_RUNTIME_DIR (absolute): $XDG_RUNTIME_DIR/Quillbox and
 * $XDG_RUNTIME_DIR/quillbox-pipes. Without it, under the user's own cache
 * folder ($XDG_CACHE_HOME, else ~/.cache): Quillbox/run and Quillbox/pipes;
 * never in the shared temporary folder, where another user could make the
 * name first. The folder is made 0700 when missing (the folders above it
 * in the cache folder too), then checked on the opened folder, never
 * through a link: a folder (not a link to one), owned by this user, its
 * permissions exactly 0700. A folder failing the check is refused, never
 * repaired: someone else may have been in it.
 * 0 and the path in `buf`; on a refusal the path is in `buf` all the same,
 * so the caller can name it: BRERR_NOTAUTH when it is not a private folder
 * of this user, BRERR_IO when it cannot be made or opened, BRERR_NOENT
 * without a home folder, BRERR_NOSPACE when the path does not fit (`buf`
 * then empty), BRERR_INVAL for an unknown kind. Nothing is logged but
 * brfile_mkdirsMode's line for a folder above that cannot be made. */
int brfile_privateFolder(int kind, char *buf, int len);

/* MIME type of the text after the path's last '.' (case-insensitive);
 * "application/octet-stream" when none matches. */
const char *brmime__typeForPath(const char *path);
/* Extension of the first type that equals mime (case-insensitive), or NULL. */
const char *brmime__extForType(const char *mime);

/* Splits a path in place at '/'; empty parts are not reported. */
int brpath__split(char *text, char **parts, int max);
/* Appends '/' unless present; BRERR_NOSPACE for an empty text or no room. */
int brpath__addTrailingSlash(char *text, int size);
/* "name_12": the name into buf (when given) and 12 into *number (when
 * given); BRERR_INVAL without '_', BRERR_NOSPACE when the name does not fit. */
int brstr__splitNameNumber(const char *text, char *buf, int size, int *number);
/* Copies a file name with '"', '*', '/', ':', '<', '>', '?', '\' and '|'
 * made '_' and UTF-8 sequences kept whole; always terminated; 0, or BRERR_NOSPACE
 * when the name was cut (never inside a UTF-8 sequence). */
int brpath__sanitizeName(const char *src, char *dst, int len);

#endif
