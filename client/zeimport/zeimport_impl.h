/* Inside of the per-file transfers: the helpers the files of the module
 * share. Not for users of the transfers (client/zeimport/zeimport.h is
 * their interface).
 *
 * The module's files, one job each: zeimport.cc the service names, the
 * folders of older firmware and the import of one file;
 * zeimport_streams.cc the derived streams (preview, thumbnail, audio art,
 * converted video);
 * zeimport_transfer.cc the calls and transfers to the service and the
 * upload of one stream; zeimport_export.cc the export of one service file
 * into a local folder.
 *
 * Threads: as client/zeimport/zeimport.h says. */
#ifndef CLIENT_ZEIMPORT_ZEIMPORT_IMPL_H
#define CLIENT_ZEIMPORT_ZEIMPORT_IMPL_H

#include <stdint.h>

#include "client/zeimport/zeimport.h"
#include "core/vostream.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vorpcgeneric.h"

#define TAG "IMPORT"
#define XTAG "EXPORT"

namespace zeimport {

/* Whether the request's task was canceled. */
bool canceled(ZeTransferRequest *req);
/* Sets the request's progress state, when it has one. */
void setProgress(ZeTransferRequest *req, int state);
/* s, or "" for NULL. */
const char *orEmpty(const char *s);
/* The base API URL of the request (new reference): its own, the cache's,
 * else the default. */
int baseURL(ZeTransferRequest *req, IVoURL **out);
/* A new call to the request's service (new reference). */
int newCall(ZeTransferRequest *req, VoRPCGeneric **out);
/* Logs a failed call and answers its local code or minus the fault code. */
int callFailure(const char *tag, VoRPCGeneric *g, int rc);
/* "removeFile" of record `id` with g: 0 once it is gone (also when the
 * service no longer knows it), else the call's failure. */
int removeRecordCall(ZeTransferRequest *req, VoRPCGeneric *g, const char *id);
/* "fileid" of the result's "file" record into out (ZEIMPORT_ID_MAX):
 * BRERR_NOENT when it has none that fits. */
int resultFileID(VoRPCGeneric *g, char *out);
/* Whether the device runs older firmware (major < 3, or 3 with minor < 2);
 * `log` logs the version found. */
bool olderFirmware(ZeTransferRequest *req, bool log);
/* The path of a transfer of `fileID` (its stream `name`, or NULL for the
 * content) on `url` into buf (`size` bytes), logged: *tokenInPath says
 * whether the token travels in it (older firmware on a local address).
 * 0, BRERR_INVAL when an id is not a plain path segment, or
 * BRERR_NAMETOOLONG when the path does not fit. */
int transferTarget(IVoURL *url, ZeTransferRequest *req, bool oldFirmware, const char *fileID,
                   const char *name, bool upload, bool *tokenInPath, char *buf, int size);
/* Progress of an upload or a download (user: the request): the bytes so
 * far, and 1 to stop once the request is canceled. */
int transferProgress(const vostream_progress_s *p);
/* Ends a transfer (conn and r may be NULL): its request goes, and its
 * connection back to the pool, closed first when the transfer failed
 * (rc < 0). */
void endTransfer(IVoURL *url, BRHTTPConnection *conn, BRHTTPRequest *r, int rc);
/* The transfer's headers: a cookie unless the token is in the path, and
 * for an upload (length >= 0, or -1 for chunked) the import headers. */
int addHeaders(BRHTTPRequest *r, ZeTransferRequest *req, bool tokenInPath, bool upload,
               int64_t length);

/* An upload whose bytes went out and whose answer is not read yet: its
 * request holds a connection of the pool until finishUpload. Owned by one
 * thread at a time. */
struct PendingUpload {
    VoRef<IVoURL> url;
    BRHTTPConnection *conn = nullptr;
    BRHTTPRequest *r = nullptr;
    bool pending() const { return r != nullptr; }
};
/* The upload of zeimport__sendStream up to its answer: 0 and `up` holds
 * the request, ended, whose answer waits; or the failure (nothing is
 * pending then): BRERR_CANCELED, the free-space check's BRERR_NOSPACE, the
 * body's failure or a short send's (see zeimport__sendStream), with the
 * request's failedAt set (ZEIMPORTFAILURE_LOCAL_READ when the source
 * stream failed, else ZEIMPORTFAILURE_BYTES). */
int startUpload(const char *fileID, ZeTransferRequest *req, const char *name, IVoStream *src,
                PendingUpload *up);
/* Reads the answer of a pending upload and gives its connection back
 * (closed unless the answer was 2xx): 0, the read's failure (the pool's
 * read time-out), or BRERR_FAULT for a status outside 2xx. */
int finishUpload(PendingUpload *up);
/* Whether bytes of a pending upload's answer (or the connection's end)
 * have arrived, so finishUpload would not wait for the network. */
bool uploadAnswered(const PendingUpload *up);
/* Ends a pending upload without its answer: the connection is closed, so
 * the answer, whenever it comes, reaches no one. */
void dropUpload(PendingUpload *up);

} // namespace zeimport

#endif
