/* The per-file transfers of the backup tasks (log tags "IMPORT" and
 * "EXPORT"): importing one local file into the user's storage service (the
 * record made with "createFile", then the content and its derived streams -
 * preview "pv", thumbnail "tn", streamable MP4 "st" - sent with HTTP PUT
 * under the service's file URL) and exporting one service file into a local
 * folder (HTTP GET). Images are re-encoded as JPEG with a preview and a
 * thumbnail, an audio file's embedded picture is sent as its preview and
 * thumbnail, and a video gets a thumbnail and an MP4 made by the transcoder.
 * Devices with older firmware get a folder path by media kind and date.
 *
 * The session token travels as the cookie "valtoken=...;" (or as the first
 * path segment for an older device on a numeric IPv4 host) and never
 * reaches a log line. An upload answers success only when every byte went
 * out, the local file did not change while it was read (else it is sent
 * again, a bounded number of times) and the service answered 2xx; a record whose content could not be
 * sent is removed from the service again; a partly written download is
 * deleted; temporary files go with their streams.
 *
 * Called by the import and export tasks on the queue thread, one file at a
 * time; the cancel flag may be set from any thread. */
#ifndef CLIENT_ZEIMPORT_ZEIMPORT_H
#define CLIENT_ZEIMPORT_ZEIMPORT_H

#include <stdint.h>

#include <memory>

#include "core/brfile.h"
#include "core/vomap.h"
#include "core/vostream.h"
#include "core/vourl.h"
#include "media/voimg.h"

/* Request flags (the task's flags; the import may add OLD_FIRMWARE). */
#define ZEIMPORT_FLAG_KEEP_ORIGINAL 0x01u /* send the file's own bytes; JPEG as "pv" */
#define ZEIMPORT_FLAG_MIRROR 0x04u        /* use the request's parent ID */
#define ZEIMPORT_FLAG_AUDIO 0x10u
#define ZEIMPORT_FLAG_IMAGE 0x20u
#define ZEIMPORT_FLAG_VIDEO 0x40u
#define ZEIMPORT_FLAG_CHECK_SERVICE 0x80u /* ask "getFile" before sending */
#define ZEIMPORT_FLAG_OLD_FIRMWARE 0x10000u
/* The caller sent this file before and it has changed: when "createFile"
 * finds the name taken (fault 808), the file record of that name takes the
 * new content (a failed transfer leaves its earlier content). */
#define ZEIMPORT_FLAG_REPLACE 0x20000u
#define ZEIMPORT_MEDIA_FLAGS (ZEIMPORT_FLAG_AUDIO | ZEIMPORT_FLAG_IMAGE | ZEIMPORT_FLAG_VIDEO)

/* Progress states written through the request. */
#define ZEIMPORT_PROGRESS_PARSING 0
#define ZEIMPORT_PROGRESS_SENDING_ORIGINAL 1
#define ZEIMPORT_PROGRESS_TRANSCODING 2

/* Bounds. */
#define ZEIMPORT_ID_MAX 48          /* a folder ID out of makePath */
#define ZEIMPORT_MAX_ARGS 64        /* arguments of one "createFile" */
#define ZEIMPORT_URLPATH_MAX 1024   /* path of a transfer URL */
#define ZEIMPORT_EXPORT_PATH_MAX 4096
#define ZEIMPORT_FOLDERPATH_MAX 256 /* the older-firmware folder path */
#define ZEIMPORT_PREVIEW_SIZE 1024
#define ZEIMPORT_THUMB_SIZE 160
#define ZEIMPORT_JPEG_QUALITY 80
#define ZEIMPORT_ORIGIN_MAX 64
#define ZEIMPORT_NAME_MAX 1024      /* a file name as sent, converted to UTF-8 */

class ZeImportJournal;

/* One file's transfer, filled by the task. Texts and pointers are the
 * task's and outlive the call. */
struct ZeTransferRequest {
    const char *valtoken;
    const char *deviceID;
    const char *serviceID;
    const char *parentID;        /* import: folder's service file ID, or NULL */
    const char *localPath;       /* export: the folder the file is written to */
    const char *apiURL;          /* NULL: the service cache's, else the default */
    volatile int *cancel;        /* nonzero cancels; may be NULL */
    uint32_t flags;
    volatile int64_t *bytesSent; /* current stream's running total; may be NULL */
    volatile int *progressState; /* may be NULL */
    /* With ZEIMPORT_FLAG_REPLACE (may be NULL): asked before the record
     * that holds the file's name takes its content, with that record's
     * ID; 0 lets it, a negative code keeps the record as it is and the
     * file fails with minus VOSVC_ERR_FILE_EXISTS. */
    int (*mayReplace)(void *user, const char *recordID);
    void *user;
    /* The ID of the record the content went into (ZEIMPORT_ID_MAX bytes,
     * may be NULL), once the import succeeded. */
    char *recordID;
    /* The run's journal of records made before their content (may be
     * NULL; client/zeimport/zeimportjournal.h): a new record is written
     * there before its "createFile" goes and forgotten once its content is
     * in or it is removed again. A file whose "createFile" meets its name
     * taken (fault 808) by the record a run now over made for this very
     * file, whose answer never came, fills that record. */
    ZeImportJournal *journal;
    /* The run's word that the service went silent (may be NULL): set once
     * an answer timed out or a removal could not reach the service. From
     * then on no answer is waited for and no record removed; the journal
     * keeps those records for the next run. */
    int *serviceGone;
    /* Where a failed import failed (a ZeImportStage of
     * client/zeimport/zeimportfailure.h), written by the transfer with its
     * failure; the caller sets its default (ZEIMPORTFAILURE_RECORD). */
    int failedAt;
};

/* Whether `rc` says the service could not be reached (no connection, the
 * connection broken, no answer in time, or its certificate not trusted). */
bool zeimport__unreachable(int rc);

/* Before a run walks: the records that runs now over made in the
 * request's destination (its device and service) and left without their
 * content (the request's journal) are removed, each row forgotten once its
 * record is gone; a row whose call's answer never came is forgotten when
 * no record holds its name, else kept for the file's next import, which
 * fills that record. A row whose removal fails stays for the next run. At
 * the first call that cannot reach the service (serviceGone is set) the
 * rest waits too. The number of records removed (0 without a journal), or
 * the failure that ended it (BRERR_CANCELED, a call's). */
int zeimport__clearLeftoverRecords(ZeTransferRequest *req);

/* A local file name as the service takes it: valid UTF-8 is kept, each byte
 * that does not begin a valid sequence is read as Latin-1 (so two names that
 * differ locally stay different). The full length is answered; `out` of
 * `size` bytes is always terminated and BRERR_NOSPACE answered when the
 * converted name does not fit (nothing is cut silently). */
int zeimport__toServiceName(const char *name, char *out, int size);

/* A local base name as a file or folder name sent to the service
 * (zeimport__toServiceName, then made safe for the service's folders)
 * into `out` of `size` bytes: 0, or BRERR_NAMETOOLONG when it does not
 * fit (nothing is cut). */
int zeimport__serviceFileName(const char *base, char *out, int size);

/* The key of a walked path in a file map: SHA-1 of the text in standard
 * Base64 without padding (27 characters) into `out`; logged at
 * BRLOG_VERBOSE2. 0, or BRERR_NOSPACE when `size` is below 28. */
#define ZEIMPORT_MAPID_MAX 28
int zeimport__fileMapID(const char *path, char *out, int size);

/* 1 for a release build, else 0. */
int zeimport__isReleaseBuild(void);

/* Imports one local file (a path or a "file://" URL text): 0 or an error;
 * BRERR_SKIPPED, with nothing sent, for anything but a regular file (a
 * symbolic link, FIFO, socket or device: never read, never waited on). */
int zeimport__importLocalFile(ZeTransferRequest *req, const char *pathOrURL);
/* Imports a file already stat'ed (times in ms); failures as above. */
int zeimport__importFile(ZeTransferRequest *req, const char *path, const brfile_stat_s *st);

/* The most early "createFile" calls ZeImportFile::askRecords sends at
 * once (a thread each but one). */
#define ZEIMPORT_ASK_TOGETHER_MAX 8

/* One local file's import in steps, so that a caller sending files one
 * after another can have the next file's record asked for while this
 * file's bytes go (over another connection of the pool):
 *   start        what comes before "createFile" (the checks, opening and
 *                parsing the file); with `early` also sends "createFile",
 *                unless another call must come first
 *                (ZEIMPORT_FLAG_CHECK_SERVICE, older firmware). 0, or
 *                BRERR_NOMEM / BRERR_BADSTATE (started before) and nothing
 *                is started; the file's own failures are kept for finish.
 *   mayAskRecord  whether askRecord would send: started, nothing sent
 *                yet, and "createFile" is the file's first call;
 *   askRecord    sends that "createFile" now, as start with `early` would
 *                have (for a file started without it); its failure is
 *                kept for finish;
 *   askRecords   askRecord for each of `count` files (those beyond
 *                ZEIMPORT_ASK_TOGETHER_MAX, and those that may not ask,
 *                are passed over): made and journalled in order, then
 *                sent together, each call on its own connection of the
 *                pool, so that the connects a cold pool needs overlap.
 *                The service may meet them in any order: the caller puts
 *                no two files whose records could take the same name
 *                (recordName) in one call;
 *   recordName   while mayAskRecord, the name its record will ask for,
 *                else NULL;
 *   recordAsked  whether an early "createFile" waits for its reply;
 *   awaitRecord  reads that reply (kept for finish; the connection is
 *                free for the next call once it is in);
 *   mayGoEarly   whether the file's content may go before its turn: its
 *                early "createFile" was answered (awaitRecord) with a new
 *                record of its own, and the content is one upload of the
 *                file's own bytes (no preview, thumbnail or conversion);
 *   sendBytes    for such a file, sends the content up to the upload's
 *                answer, which waits for finish on its own connection of
 *                the pool: 0. A failure before the answer (the free-space
 *                check, a cancel, the connection) is the file's answer,
 *                its record removed again as after any failed upload, and
 *                answered here too. BRERR_BADSTATE when not mayGoEarly.
 *   answerAwaited  whether sendBytes went and the answer waits;
 *   answerIn     whether that answer has begun to arrive, so finish reads
 *                it without waiting for the service (a run that stops
 *                keeps a file the service answered before the stop);
 *   failedEarly  whether the file's answer is known to be a failure before
 *                finish (start or sendBytes met it);
 *   finish       the rest: the file's answer, as zeimport__importFile
 *                gives it (after sendBytes, the upload's answer read);
 *   removedRecord   after finish: whether the record made for the file
 *                was removed again (its content failed), which frees its
 *                name;
 *   nameMayBeFree   tells a file whose early "createFile" is out that a
 *                record went since (removedRecord of the file before it):
 *                an answer of fault 808 is then asked again at its turn,
 *                so that it is the answer a call made in turn gets.
 *   abandon      for a file whose turn never comes (the run stopped): a
 *                record an early "createFile" made is removed from the
 *                service again (the answer of content sent early is not
 *                waited for: its connection is closed), as after a failed
 *                upload, and the file is closed. Once the service went
 *                silent (the request's serviceGone) nothing is waited for
 *                or removed: the journal keeps the record. The destructor
 *                abandons a file not finished.
 * The request (and what it points to) must outlive the object; the
 * progress fields are written by sendBytes and finish. One thread at a
 * time. */
class ZeImportFile {
public:
    ZeImportFile();
    ~ZeImportFile();
    ZeImportFile(const ZeImportFile &) = delete;
    ZeImportFile &operator=(const ZeImportFile &) = delete;
    int start(ZeTransferRequest *req, const char *path, const brfile_stat_s *st, bool early);
    /* start for a path or "file://" URL text, stat'ed here (its failure,
     * or BRERR_INVAL for a folder, is the file's answer). */
    int startLocal(ZeTransferRequest *req, const char *pathOrURL, bool early);
    bool mayAskRecord() const;
    void askRecord();
    static void askRecords(ZeImportFile *const *files, int count);
    const char *recordName() const;
    bool recordAsked() const;
    void awaitRecord();
    /* Whether this file's early "createFile" made the record `fileID`
     * (its answer read first, if it is still out). */
    bool madeRecord(const char *fileID);
    bool mayGoEarly() const;
    int sendBytes();
    bool answerAwaited() const;
    bool answerIn() const;
    bool failedEarly() const;
    int finish();
    bool removedRecord() const;
    void nameMayBeFree();
    void abandon();

private:
    struct State;
    struct AskSend;
    std::unique_ptr<State> s_;
};

/* PUTs `src` from its start as stream `name` (NULL: the file's content).
 * A file stream (IVoFileStream) is watched while its bytes go: its last
 * piece is read before it is sent, and only when the file is still in the
 * state it was in before its first byte was read (VoFileVersion: size,
 * times, identity) does that piece go and the body end. A file that
 * changed, or ended before its length, leaves the body short of its
 * Content-Length (the connection is closed: the service keeps nothing of
 * it) and is sent again from its start, ZEIMPORT_SENDS_MAX times in all;
 * then BRERR_CHANGED. Other failures: the free-space check's BRERR_NOSPACE,
 * BRERR_CANCELED, the connection's code, BRERR_FAULT for a status outside
 * 2xx, or the local stream's own failure (its read, seek or stat: the body
 * is cut off as for a change). The request's failedAt says where:
 * ZEIMPORTFAILURE_LOCAL_READ for the local stream's failure,
 * ZEIMPORTFAILURE_BYTES for the others while the body goes,
 * ZEIMPORTFAILURE_ANSWER for the answer. */
#define ZEIMPORT_SENDS_MAX 3
int zeimport__sendStream(const char *fileID, ZeTransferRequest *req, const char *name,
                         IVoStream *src);
int zeimport__sendImageStreams(ZeTransferRequest *req, const char *fileID, IVoStream *src);
/* Decodes the picture at the stream's position into its preview: fitted
 * into ZEIMPORT_PREVIEW_SIZE square whatever the source's size, turned by
 * its orientation, its colour profile kept. 0 or the decode's code. */
int zeimport__decodePreview(VoImg **out, IVoStream *src);
/* The thumbnail of a preview: ZEIMPORT_THUMB_SIZE square, the centred
 * square stretched (crop) or fitted. 0 or the scaler's code. */
int zeimport__makeThumbnail(VoImg **out, VoImg *preview, int crop);
/* The lookup's result; failures after it are only logged. */
int zeimport__sendAudioArt(int crop, VoMap *meta, ZeTransferRequest *req, const char *fileID);
int zeimport__sendVideoStreams(const char *path, ZeTransferRequest *req, const char *fileID,
                               IVoStream *src, VoMap *meta);
/* Finds or makes the folder path level by level below the request's parent;
 * its ID into outID (ZEIMPORT_ID_MAX bytes). */
int zeimport__makePath(ZeTransferRequest *req, const char *relPath, char *outID);

/* Exports one service file into the folder open as `dir` (req->localPath
 * names it in log lines and for its free space): 0 (also when the record
 * is no file), BRERR_EXISTS when an entry of the file's local name is in
 * the folder (a file, a link, a folder: left as it is, never followed; the
 * reason is logged), or the download's or the service's error
 * (BRERR_CANCELED when canceled; BRERR_INVAL when `dir` is no folder).
 * `file` NULL: fetched with "getFile". */
int zeimport__exportFileAt(ZeTransferRequest *req, int dir, const char *fileID, IVoMap *file);
/* The same into the folder named by req->localPath (links in that path are
 * followed: the caller chose it); an existing local name answers 0 here. */
int zeimport__exportFile(ZeTransferRequest *req, const char *fileID, IVoMap *file);
/* Downloads the file of the record into folder `dir`, whose path is in
 * `path` (the local name of the service name, zeimport__localName, is
 * appended to it). The body goes to a temporary file in that folder,
 * opened there without following links, renamed into place only when
 * complete and never over an existing entry. 0 or an error: BRERR_EXISTS
 * when an entry of that name exists (it is left untouched), BRERR_NAMETOOLONG
 * when the path does not fit in `cap` (never cut), BRERR_NOSPACE when the
 * disk has less room than the record's "size", BRERR_FAULT for a status
 * outside 2xx, BRERR_IO for a whole body shorter than the record's "size",
 * the connection's code for a body cut before its Content-Length or inside
 * a chunk, the write's own code (BRERR_NOSPACE when the disk fills),
 * BRERR_CANCELED. A failure of the local side is never one of the link's
 * codes (BRERR_IO, BRERR_EOF, ...): one without a code of its own is
 * BRERR_UNSPECIFIED. Nothing is left on failure. */
int zeimport__downloadFileAt(IVoMap *file, ZeTransferRequest *req, int dir, char *path, int cap,
                             int *len);
/* The same into the folder named by `path`. */
int zeimport__downloadFile(IVoMap *file, ZeTransferRequest *req, char *path, int cap, int *len);

/* A service name as a local file or folder name (`out` of `size` bytes,
 * at least ZEIMPORT_LOCAL_NAME_MIN): the characters no folder may hold
 * ('/', '\\', ':' ...) and control bytes become '_', and "", "." and ".."
 * become "_", so the result always names an entry inside the folder it is
 * put in. A name longer than ZEIMPORT_LOCAL_NAME_MAX bytes (or `size` - 1)
 * is cut, never inside a UTF-8 sequence, and gets "~" and eight hex digits
 * of the whole name's SHA-1 before its extension, so that two names that
 * begin alike stay two names. 0, 1 when the name was cut, BRERR_INVAL. */
#define ZEIMPORT_LOCAL_NAME_MAX 255 /* bytes of a local name (Linux's NAME_MAX) */
#define ZEIMPORT_LOCAL_TAG_SIZE 10  /* "~" and eight hex digits, terminated */
#define ZEIMPORT_LOCAL_EXT_MAX 16   /* a longer extension is not kept whole */
#define ZEIMPORT_LOCAL_NAME_MIN (ZEIMPORT_LOCAL_TAG_SIZE + ZEIMPORT_LOCAL_EXT_MAX + 8)
#define ZEIMPORT_TEMP_ATTEMPTS 16   /* names tried for a download's temporary file */
int zeimport__localName(const char *name, char *out, int size);

/* A download's temporary file: ZEIMPORT_TEMP_PREFIX and ZEIMPORT_TEMP_DIGITS
 * lowercase hex digits, a regular file of mode ZEIMPORT_TEMP_MODE. While
 * it is there its download holds a shared lock (flock) on the folder. */
#define ZEIMPORT_TEMP_PREFIX ".qbexport-"
#define ZEIMPORT_TEMP_DIGITS 8
#define ZEIMPORT_TEMP_MODE 0600

/* Removes from folder `dir` the temporary files that downloads which
 * never ended (a killed process) left: only names of that form that are
 * regular files of this user with one link and that mode, and only while
 * no download into the folder is live (the folder's exclusive lock, not
 * waited for: while another holds it, every entry stays). The number
 * removed (0 also when the folder is busy), BRERR_INVAL, or the failure to
 * open or read the folder. `path` names it in the log. */
int zeimport__removeDownloadLeftovers(int dir, const char *path);

/* ---- service walk (zerpcftw.cc) ------------------------------------------
 * Walks a service file or folder tree with the service's own calls
 * ("getFile" for the start, "listFiles" in pages for each folder), like the
 * directory walk of core/brfs.h: a file is handed to the callback once; a
 * folder before its contents (with ZEIMPORT_RPCFTW_PRE in the walk flags,
 * the walker's `pre` set) and after them. Runs on the caller's thread and
 * holds no lock; the callback may take the caller's own. */

#define ZEIMPORT_RPCFTW_PRE 0x1000u     /* walk flag: report folders before their contents */
#define ZEIMPORT_RPCFTW_PAGE 500        /* entries asked for per "listFiles" page */
#define ZEIMPORT_RPCFTW_MAX_DEPTH 63    /* folders at this depth are never entered */
#define ZEIMPORT_RPCFTW_PATH_MAX 4096   /* the walker's path, terminator included */

enum ZeRpcFtwKind {
    ZEIMPORT_RPCFTW_FILE = 0,
    ZEIMPORT_RPCFTW_FOLDER = 1,
};

enum ZeRpcFtwAnswer {
    ZEIMPORT_RPCFTW_ON = 0,   /* go on */
    ZEIMPORT_RPCFTW_STOP = 1, /* end the walk */
    ZEIMPORT_RPCFTW_SKIP = 2, /* a folder's contents are not listed */
};

struct ZeRpcFtwWalker {
    int depth;         /* 0 for the start entry */
    unsigned flags;    /* the walk flags */
    int pre;           /* 1 on a folder's visit before its contents */
    const char *path;  /* service path of the entry, "/" between names, the
                        * first level without a leading "/" */
    int refused;       /* folders not entered: too deep, or an ancestor's ID */
};

/* The callback: `nameOffset` is where the entry's name begins in w->path;
 * `file` is the entry's service record and `uri` its product URI (both
 * borrowed for the call). Answers a ZeRpcFtwAnswer. */
typedef int (*ZeRpcFtwCallback)(int nameOffset, IVoMap *file, IVoURI *uri, int kind,
                                ZeRpcFtwWalker *w, void *user);

/* Walks the entry named by `uri` (a product URI: device, service, file ID).
 * `maxDepth` -1 (or above ZEIMPORT_RPCFTW_MAX_DEPTH) walks to the depth
 * limit; a smaller value leaves deeper folders unlisted. 0 when everything
 * was walked or the callback stopped the walk; otherwise the first failure,
 * after walking what could be walked: the start's "getFile" error (a local
 * code or minus the fault code), a folder listing's error (that folder's
 * contents end there), BRERR_RANGE when a folder lay at the depth limit or
 * repeated the ID of a folder it lies in (a cyclic tree) and was not
 * entered, BRERR_NAMETOOLONG when a path did not fit (that entry is passed
 * over), BRERR_INVAL for a URI that is no product URI. A "listFiles" reply
 * without "count" asks for the next page until a page comes back empty. */
int zeimport__rpcftw(const char *valtoken, IVoObj *uri, ZeRpcFtwCallback cb, int maxDepth,
                     unsigned flags, void *user);

#endif
