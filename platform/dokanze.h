/* The user-mode file-system binding of the Drive program: a drive is mounted
 * with an options record and a table of 24 Windows-style callbacks, and the
 * kernel's file requests (FUSE, through libfuse3) are turned into calls of
 * those callbacks on the binding's worker threads.
 *
 * A drive letter names a mount folder: <root>/<letter>, where <root> is the
 * folder set with DokanZESetMountRoot, else $XDG_RUNTIME_DIR/Quillbox/drives
 * (else $HOME/.local/state/Quillbox/drives). Folders the binding makes are
 * 0700; the mount itself is reachable by the mounting user only.
 *
 * Paths handed to the callbacks are UTF-8, '/' separated and begin with '/'
 * ("/" is the root). The callbacks treat '\' as a separator, as Windows
 * does, so a '\' inside a name travels between the binding and the
 * callbacks as DOKAN_BACKSLASH_IN_NAME, both in paths and in listed names;
 * requests naming that character itself fail with EINVAL before any
 * callback runs (it could not be told from a '\'), and so do names that are
 * not valid UTF-8 (EILSEQ).
 *
 * Callbacks answer 0 or a negative Windows error code (DOKAN_ERR_*); the
 * binding maps them onto errno values for the kernel.
 *
 * Threads: DokanZEStart runs on the caller's thread and returns once the
 * mount answers requests; the callbacks then run on up to ThreadCount worker
 * threads at once (DOKAN_DEFAULT_THREADS when 0), several at a time for the
 * same file. DokanZECleanup may run on any thread except a worker. */
#ifndef PLATFORM_DOKANZE_H
#define PLATFORM_DOKANZE_H

#include <stdint.h>

/* Statuses of DokanZEStart. */
#define DOKAN_SUCCESS 0
#define DOKAN_ERROR (-1)               /* bad arguments, out of memory */
#define DOKAN_DRIVE_LETTER_ERROR (-2)  /* the letter is not 'A' to 'Z' */
#define DOKAN_DRIVER_INSTALL_ERROR (-3) /* the kernel interface (/dev/fuse) is unusable */
#define DOKAN_START_ERROR (-4)         /* the mount did not come up */
#define DOKAN_MOUNT_ERROR (-5)         /* the mount folder or the mount itself was refused */

/* Option bits. */
#define DOKAN_OPTION_DEBUG 0x1      /* request trace to the debug-text sink */
#define DOKAN_OPTION_KEEP_ALIVE 0x8 /* the mount goes when the process dies */

#define DOKAN_DEFAULT_THREADS 5
#define DOKAN_MAX_THREADS 64

/* Results of the callbacks (negative Windows error codes). */
#define DOKAN_ERR_GEN_FAILURE (-1)
#define DOKAN_ERR_FILE_NOT_FOUND (-2)
#define DOKAN_ERR_PATH_NOT_FOUND (-3)
#define DOKAN_ERR_ACCESS_DENIED (-5)
#define DOKAN_ERR_INVALID_HANDLE (-6)
#define DOKAN_ERR_NOT_ENOUGH_MEMORY (-8)
#define DOKAN_ERR_NO_MORE_FILES (-18)
#define DOKAN_ERR_WRITE_PROTECT (-19)
#define DOKAN_ERR_NOT_SAME_DEVICE (-17) /* the move can only be a copy and a delete */
#define DOKAN_ERR_SHARING_VIOLATION (-32)
#define DOKAN_ERR_HANDLE_DISK_FULL (-39)
#define DOKAN_ERR_NOT_SUPPORTED (-50)
#define DOKAN_ERR_FILE_EXISTS (-80)
#define DOKAN_ERR_INVALID_PARAMETER (-87)
#define DOKAN_ERR_DISK_FULL (-112)
#define DOKAN_ERR_CALL_NOT_IMPLEMENTED (-120)
#define DOKAN_ERR_INVALID_NAME (-123)
#define DOKAN_ERR_DIR_NOT_EMPTY (-145)
#define DOKAN_ERR_ALREADY_EXISTS (-183)
#define DOKAN_ERR_FILENAME_EXCED_RANGE (-206)
#define DOKAN_ERR_DIRECTORY (-267)
#define DOKAN_ERR_PRIVILEGE_NOT_HELD (-1314) /* a change the file system cannot hold */

/* Creation dispositions of CreateFile. */
#define DOKAN_CREATE_NEW 1
#define DOKAN_CREATE_ALWAYS 2
#define DOKAN_OPEN_EXISTING 3
#define DOKAN_OPEN_ALWAYS 4
#define DOKAN_TRUNCATE_EXISTING 5

/* Access bits of CreateFile. */
#define DOKAN_FILE_READ_DATA 0x1
#define DOKAN_FILE_WRITE_DATA 0x2
#define DOKAN_FILE_APPEND_DATA 0x4
#define DOKAN_FILE_READ_ATTRIBUTES 0x80
#define DOKAN_FILE_WRITE_ATTRIBUTES 0x100
#define DOKAN_DELETE 0x10000

/* Share bits of CreateFile (the binding always shares everything). */
#define DOKAN_FILE_SHARE_READ 0x1
#define DOKAN_FILE_SHARE_WRITE 0x2
#define DOKAN_FILE_SHARE_DELETE 0x4

/* File attributes. */
#define DOKAN_FILE_ATTRIBUTE_READONLY 0x1
#define DOKAN_FILE_ATTRIBUTE_HIDDEN 0x2
#define DOKAN_FILE_ATTRIBUTE_DIRECTORY 0x10
#define DOKAN_FILE_ATTRIBUTE_NORMAL 0x80

/* Answers of the paged listing's fill callback. */
#define DOKAN_FILL_TAKEN 1
#define DOKAN_FILL_TAKEN_FULL 2
#define DOKAN_FILL_FULL (-1)

/* 100-ns units from 1601-01-01 to 1970-01-01 (file times count from 1601). */
#define DOKAN_FILETIME_UNIX_EPOCH 116444736000000000ULL

#define DOKAN_MAX_NAME 1024 /* bytes of a UTF-8 name with its terminator */

/* U+F05C (private use), the form of a '\' inside a name between the binding
 * and the callbacks: the place other Windows file systems give to
 * characters their names cannot hold. */
#define DOKAN_BACKSLASH_IN_NAME "\xef\x81\x9c"

/* Options of a mount (16 bytes). */
struct DOKAN_OPTIONS {
    uint16_t DriveLetter;   /* 'A' to 'Z' (UTF-16 unit) */
    uint16_t ThreadCount;   /* worker threads; 0 for the default */
    uint32_t Options;       /* DOKAN_OPTION_* */
    uint64_t GlobalContext; /* the caller's; the binding does not read it */
};

/* Per-request record. A record made by an open lives until the close and
 * keeps Context between the calls on that open; other requests get a fresh
 * record with Context 0. */
struct DOKAN_FILE_INFO {
    uint64_t Context;                    /* the callbacks' own word */
    uint64_t DokanContext;               /* the binding's own word */
    uint32_t ProcessId;                  /* the requesting process */
    uint8_t IsDirectory;                 /* the request is for a folder */
    uint8_t DeleteOnClose;               /* CloseFile deletes the name (and
                                          * answers the delete's failure) */
    uint8_t PagingIo;
    uint8_t SynchronousIo;
    uint8_t Nocache;
    uint8_t WriteToEndOfFile;            /* opened for appending */
    uint8_t Reserved[2];
    const struct DOKAN_OPTIONS *DokanOptions;
};

/* Information about one file (GetFileInformation). Times are 100-ns units
 * since 1601-01-01, 0 for unknown. */
struct BY_HANDLE_FILE_INFORMATION {
    uint32_t dwFileAttributes;
    uint64_t ftCreationTime;
    uint64_t ftLastAccessTime;
    uint64_t ftLastWriteTime;
    uint32_t dwVolumeSerialNumber;
    uint32_t nFileSizeHigh;
    uint32_t nFileSizeLow;
    uint32_t nNumberOfLinks;
    uint32_t nFileIndexHigh;
    uint32_t nFileIndexLow;
};

/* One listing entry; cFileName is UTF-8 on this platform. */
struct WIN32_FIND_DATAW {
    uint32_t dwFileAttributes;
    uint64_t ftCreationTime;
    uint64_t ftLastAccessTime;
    uint64_t ftLastWriteTime;
    uint32_t nFileSizeHigh;
    uint32_t nFileSizeLow;
    char cFileName[DOKAN_MAX_NAME];
};

typedef int (*PFillFindData)(struct WIN32_FIND_DATAW *data, struct DOKAN_FILE_INFO *info);
/* Paged fill: answers DOKAN_FILL_TAKEN, DOKAN_FILL_TAKEN_FULL or
 * DOKAN_FILL_FULL (not taken; offer it again on the next call). */
typedef int (*PZeFillFindData)(struct WIN32_FIND_DATAW *data, uint32_t index, void *cbctx);

/* The 24 callbacks in slot order. An empty slot answers "not implemented"
 * (or success for the trace-only ones: Cleanup, FlushFileBuffers,
 * SetFileAttributes, SetAllocationSize, LockFile, UnlockFile, Unmount). */
struct DOKAN_OPERATIONS {
    int (*CreateFile)(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flags, struct DOKAN_FILE_INFO *info);
    int (*OpenDirectory)(const char *path, struct DOKAN_FILE_INFO *info);
    int (*CreateDirectory)(const char *path, struct DOKAN_FILE_INFO *info);
    int (*Cleanup)(const char *path, struct DOKAN_FILE_INFO *info);
    int (*CloseFile)(const char *path, struct DOKAN_FILE_INFO *info);
    int (*ReadFile)(const char *path, void *buffer, uint32_t length, uint32_t *read,
                    int64_t offset, struct DOKAN_FILE_INFO *info);
    int (*WriteFile)(const char *path, const void *buffer, uint32_t length, uint32_t *written,
                     int64_t offset, struct DOKAN_FILE_INFO *info);
    int (*FlushFileBuffers)(const char *path, struct DOKAN_FILE_INFO *info);
    int (*GetFileInformation)(const char *path, struct BY_HANDLE_FILE_INFORMATION *out,
                              struct DOKAN_FILE_INFO *info);
    int (*FindFiles)(const char *path, PFillFindData fill, struct DOKAN_FILE_INFO *info);
    int (*FindFilesWithPattern)(const char *path, const char *pattern, PFillFindData fill,
                                struct DOKAN_FILE_INFO *info);
    int (*SetFileAttributes)(const char *path, uint32_t attributes, struct DOKAN_FILE_INFO *info);
    /* A NULL time is left as it is. */
    int (*SetFileTime)(const char *path, const uint64_t *creation, const uint64_t *access,
                       const uint64_t *write, struct DOKAN_FILE_INFO *info);
    int (*DeleteFile)(const char *path, struct DOKAN_FILE_INFO *info);
    int (*DeleteDirectory)(const char *path, struct DOKAN_FILE_INFO *info);
    int (*MoveFile)(const char *oldpath, const char *newpath, int replace,
                    struct DOKAN_FILE_INFO *info);
    int (*SetEndOfFile)(const char *path, int64_t length, struct DOKAN_FILE_INFO *info);
    int (*SetAllocationSize)(const char *path, int64_t length, struct DOKAN_FILE_INFO *info);
    int (*LockFile)(const char *path, int64_t offset, int64_t length, struct DOKAN_FILE_INFO *info);
    int (*UnlockFile)(const char *path, int64_t offset, int64_t length,
                      struct DOKAN_FILE_INFO *info);
    int (*GetDiskFreeSpace)(uint64_t *freeAvailable, uint64_t *total, uint64_t *totalFree,
                            struct DOKAN_FILE_INFO *info);
    /* Buffer sizes are bytes; names are UTF-8. */
    int (*GetVolumeInformation)(char *volumeName, uint32_t volumeNameSize, uint32_t *serial,
                                uint32_t *maxComponentLength, uint32_t *fsFlags, char *fsName,
                                uint32_t fsNameSize, struct DOKAN_FILE_INFO *info);
    int (*Unmount)(struct DOKAN_FILE_INFO *info);
    /* Paged listing; answers the count taken (>0), DOKAN_ERR_NO_MORE_FILES
     * when none, or DOKAN_ERR_CALL_NOT_IMPLEMENTED to have FindFiles used. */
    int (*ZeFindFiles)(const char *path, const char *pattern, uint32_t fileIndex,
                       PZeFillFindData fill, struct DOKAN_FILE_INFO *info, void *cbctx);
};

struct DokanZEInstance;

/* Debug text: kind 0 is UTF-8 text. Called on any thread. */
typedef void (*DokanDbgPrintSinkFP)(int kind, const void *text);

/* Installs the process-wide debug-text sink (NULL removes it). */
void DokanSetDbgPrintSinkFP(DokanDbgPrintSinkFP sink);

/* Sets the folder under which letters become mount folders (NULL or "" for
 * the default). Applies to later mounts. The folder is made 0700 when
 * missing. */
void DokanZESetMountRoot(const char *folder);

/* Mounts `operations` on the folder of options->DriveLetter and returns once
 * the mount answers requests: DOKAN_SUCCESS and *instance, or a negative
 * DOKAN_* status. Both records are copied. */
int DokanZEStart(struct DokanZEInstance **instance, const struct DOKAN_OPTIONS *options,
                 const struct DOKAN_OPERATIONS *operations);

/* 1 when the calling thread is a worker of a mount serving a request whose
 * caller was interrupted (caught a signal, or was killed while blocked in
 * the request), else 0. Such a worker is also sent a signal, once a second
 * until its request ends, that breaks a blocking wait with EINTR: a
 * callback's wait then asks this and, when it answers 1, gives up, so that
 * the caller is freed without waiting for the wait's own time-out. Any
 * thread. */
int DokanZEIsInterrupted(void);

/* Unmounts (lazily when files are still open), waits for the workers to end
 * and frees the instance. NULL is allowed. Returns 0. */
int DokanZECleanup(struct DokanZEInstance *instance);

/* Whether a drive letter is taken, as a new mount would find it: 1 when its
 * mount folder holds a mount (live or dead) or cannot be a mount folder, or
 * the letter is not 'A' to 'Z'; 0 when the folder is absent or an ordinary
 * folder of the mount root's own file system. */
int DokanZEDriveInUse(uint16_t letter);

/* The mount folder a drive letter names (<root>/<letter>, whether or not it
 * exists) into buf, always terminated when size > 0. Its length; DOKAN_ERROR
 * for a letter other than 'A' to 'Z', no known root, or a buffer too small. */
int DokanZELetterFolder(uint16_t letter, char *buf, unsigned size);

/* Copies the instance's mount folder into buf (at most size bytes, always
 * terminated). Returns its length, or DOKAN_ERROR when it does not fit. */
int DokanZEGetMountPoint(const struct DokanZEInstance *instance, char *buf, unsigned size);

#endif
