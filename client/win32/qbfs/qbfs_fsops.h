/* The Drive program's file-system callbacks (log tag "QBFS"): the 24-slot
 * operations table handed to the drive binding (platform/dokanze.h), each
 * callback mapping one file request onto the file-system core (IZeFSApp,
 * IZeFSNode, IZeFSOpenFile, IZeFSOpenDirectory), and the binding's
 * debug-text sink.
 *
 * Callbacks answer 0 (ZeFindFiles: the count taken) or a negative Windows
 * error code (DOKAN_ERR_*); a failure the core reports with a meaning
 * (no space, name too long, read-only album ...) keeps it. Paths arrive as
 * UTF-8 texts beginning with a separator; '\' and '/' both separate, and a
 * '\' inside a name arrives, and is listed, as DOKAN_BACKSLASH_IN_NAME.
 * Names are looked up and made in composed form (brutf8__toNFC), the form
 * the service's names are shown in.
 *
 * Threads: the binding's worker threads call every callback, several at
 * once and for the same file. The shared values set here (core, volume
 * name, file-system name, debug flag, state) are set on the main thread
 * before a mount and left alone while it exists; the core is swapped
 * atomically all the same so that a stray late call sees either the old
 * core (still referenced) or none. Everything else is the core's: its
 * tables and locks (zefs/zefsapp.h). A listing's position travels in the
 * request record's Context: the open directory's handle in the low 32
 * bits, the next index in the high 32 bits. */
#ifndef CLIENT_WIN32_QBFS_QBFS_FSOPS_H
#define CLIENT_WIN32_QBFS_QBFS_FSOPS_H

#include <stdint.h>

#include "platform/dokanze.h"
#include "zefs/zefsapp.h"

#define QBFS_VOLUME_SERIAL 0x19831116u
#define QBFS_PATH_MAX 4096        /* bytes of a UTF-8 path */
#define QBFS_NAME_BUF 256         /* a last component: 255 bytes and a terminator */
#define QBFS_SLOW_CALL_MS 60000   /* a read or write this slow is reported */
#define QBFS_SHORT_LIST_MS 45000  /* a listing this slow is cut short */
#define QBFS_WRITE_STALLS 3       /* stalls a write may take in all */
#define QBFS_READ_RETRIES 64      /* immediate retries of a read that asks for them */

/* The shared values. setCore references the core (NULL releases it); a
 * core set also routes abandoned waits of the binding's workers to the
 * binding (brthread__setInterruptCheck with DokanZEIsInterrupted), so that
 * a service call of a request whose caller was interrupted gives up. */
void qbfsfsops__setCore(IZeFSApp *app);
/* The volume name ("Quillbox" or the "--volname" value), whether it was
 * given, and the program state (3-6: child states name an ungiven volume
 * after the root node). */
void qbfsfsops__setVolume(const char *name, int given, int state);
/* The file-system name reported ("FAT32" when NULL or empty). */
void qbfsfsops__setFsType(const char *name);
void qbfsfsops__setDebug(int on);
/* A new reference on the current core, or NULL. */
IZeFSApp *qbfsfsops__getCore(void);

/* The operations table in slot order (slot 17 empty). */
const DOKAN_OPERATIONS *qbfsfsops__table(void);

/* The binding's debug-text sink: only with the debug flag; kind 0 UTF-8
 * text, kind 1 UTF-16 text (host order, terminated); logged at BRLOG_INFO
 * under "DOKAN". */
void QBFSDokanDebugSink(int kind, const void *text);

/* Looks a path up. Without `parent` the whole path (BRERR_AGAIN when missing).
 * With it: the parent folder (BRERR_NOENT when missing) and the last component
 * (copied into name, at most size-1 bytes; a longer component answers
 * DOKAN_ERR_FILENAME_EXCED_RANGE and finds nothing), then the child
 * (BRERR_AGAIN when missing, the parent still handed out). A lookup the service could not answer (no reply in
 * time, an interrupted request, a refusal) is a failure, never "missing":
 * DOKAN_ERR_GEN_FAILURE (EIO on the drive) with nothing handed out, so that
 * no caller creates or reports a name it could not see. Paths over
 * QBFS_PATH_MAX bytes answer DOKAN_ERR_FILENAME_EXCED_RANGE. Every node handed out carries one
 * reference. */
int QBFSLookupPath(const char *path, IZeFSNode **node, IZeFSNode **parent, char *name, int size);

/* Windows file time (100 ns since 1601) of a time in ms since 1970; 0 for
 * times at or before the epoch's first second. */
uint64_t qbfsfsops__fileTime(int64_t ms);

int QBFSCreateFile(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t flags, DOKAN_FILE_INFO *info);
int QBFSOpenDirectory(const char *path, DOKAN_FILE_INFO *info);
int QBFSCreateDirectory(const char *path, DOKAN_FILE_INFO *info);
int QBFSCleanup(const char *path, DOKAN_FILE_INFO *info);
int QBFSCloseFile(const char *path, DOKAN_FILE_INFO *info);
int QBFSReadFile(const char *path, void *buffer, uint32_t length, uint32_t *read, int64_t offset,
                 DOKAN_FILE_INFO *info);
int QBFSWriteFile(const char *path, const void *buffer, uint32_t length, uint32_t *written,
                  int64_t offset, DOKAN_FILE_INFO *info);
/* Returns once the service holds every byte written to the open file of
 * the context (through any handle), or DOKAN_ERR_GEN_FAILURE when some
 * were not stored; 0 without a data handle. */
int QBFSFlushFileBuffers(const char *path, DOKAN_FILE_INFO *info);
int QBFSGetFileInformation(const char *path, BY_HANDLE_FILE_INFORMATION *out,
                           DOKAN_FILE_INFO *info);
int QBFSFindFiles(const char *path, PFillFindData fill, DOKAN_FILE_INFO *info);
int QBFSFindFilesWithPattern(const char *path, const char *pattern, PFillFindData fill,
                             DOKAN_FILE_INFO *info);
int QBFSSetFileAttributes(const char *path, uint32_t attributes, DOKAN_FILE_INFO *info);
int QBFSSetFileTime(const char *path, const uint64_t *creation, const uint64_t *access,
                    const uint64_t *write, DOKAN_FILE_INFO *info);
int QBFSDeleteFileCheck(const char *path, DOKAN_FILE_INFO *info);
int QBFSDeleteDirectoryCheck(const char *path, DOKAN_FILE_INFO *info);
int QBFSMoveFile(const char *oldpath, const char *newpath, int replace, DOKAN_FILE_INFO *info);
int QBFSSetEndOfFile(const char *path, int64_t length, DOKAN_FILE_INFO *info);
int QBFSLockFile(const char *path, int64_t offset, int64_t length, DOKAN_FILE_INFO *info);
int QBFSUnlockFile(const char *path, int64_t offset, int64_t length, DOKAN_FILE_INFO *info);
int QBFSGetDiskFreeSpace(uint64_t *freeAvailable, uint64_t *total, uint64_t *totalFree,
                         DOKAN_FILE_INFO *info);
int QBFSGetVolumeInformation(char *volumeName, uint32_t volumeNameSize, uint32_t *serial,
                             uint32_t *maxComponentLength, uint32_t *fsFlags, char *fsName,
                             uint32_t fsNameSize, DOKAN_FILE_INFO *info);
int QBFSUnmount(DOKAN_FILE_INFO *info);
int QBFSZeFindFiles(const char *path, const char *pattern, uint32_t fileIndex,
                    PZeFillFindData fill, DOKAN_FILE_INFO *info, void *cbctx);

#endif
