/* The requests of the per-file transfers to the service (the call, the
 * transfer path and headers, the end of a transfer) and the upload of one
 * stream; see zeimport_impl.h. */
#include "client/zeimport/zeimport_impl.h"

#include <stdio.h>
#include <string.h>

#include "client/zeimport/zeimportfailure.h"
#include "client/zeimport/zeimportjournal.h"
#include "client/zeimport/zesvccache.h"
#include "core/brlog.h"
#include "core/vomemstream.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vobrhttpreqstrm.h"
#include "net/vohttpconnpool.h"
#include "net/vorpcgeneric.h"
#include "net/votransfer.h"
#include "vfs/voroot.h"

/* The client type an import upload names in its "X-ZARediroZeze" header. */
#define ZEIMPORT_CLIENT_TYPE 512

namespace zeimport {

bool canceled(ZeTransferRequest *req) { return req->cancel && *req->cancel; }

void setProgress(ZeTransferRequest *req, int state)
{
    if (req->progressState)
        *req->progressState = state;
}

const char *orEmpty(const char *s) { return s ? s : ""; }

/* The base API URL of the request (new reference): its own, the cache's,
 * else the default. */
int baseURL(ZeTransferRequest *req, IVoURL **out)
{
    *out = nullptr;
    if (req->apiURL && *req->apiURL)
        return VoURL__new(out, req->apiURL);
    *out = zesvccache__getApiURL(req->deviceID, req->serviceID);
    if (*out)
        return 0;
    return VoURL__new(out, ZESVCCACHE_DEFAULT_APIURL);
}

int newCall(ZeTransferRequest *req, VoRPCGeneric **out)
{
    VoRef<IVoURL> url;
    int rc = baseURL(req, url.out());
    if (rc < 0)
        return rc;
    rc = VoRPCGeneric__new(url.get(), out);
    /* A call on a kept connection the service ended goes once more: the
     * transfers take a record the first try made for their own. */
    if (rc >= 0)
        (*out)->setResendUnanswered(true);
    return rc;
}

int removeRecordCall(ZeTransferRequest *req, VoRPCGeneric *g, const char *id)
{
    int rc = VoRPCGeneric__call(g, "removeFile", "valtoken", orEmpty(req->valtoken), "deviceid",
                                req->deviceID, "serviceid", req->serviceID, "fileid", id,
                                (const char *)nullptr);
    return rc == BRERR_FAULT && g->getErrorCode() == VOSVC_ERR_NO_SUCH_FILE ? 0 : rc;
}

/* Logs a failed call and answers its local code or minus the fault code. */
int callFailure(const char *tag, VoRPCGeneric *g, int rc)
{
    if (rc == BRERR_FAULT) {
        int code = g->getErrorCode();
        brlog(tag, BRLOG_ERROR, "   RPC Error Code: %d '%s'\n", code, VoRPC__errorString(code));
        return code > 0 ? -code : BRERR_FAULT;
    }
    brlog(tag, BRLOG_ERROR, "   RPC Local Error: %d '%s'\n", rc, VoRPC__errorString(rc));
    return rc;
}

/* "fileid" of the result's "file" record into out (ZEIMPORT_ID_MAX). */
int resultFileID(VoRPCGeneric *g, char *out)
{
    VoRef<IVoMap> file(g->getArgmentMap("file"));
    const char *id = file ? file->getString("fileid") : nullptr;
    if (!id || !*id || strlen(id) >= ZEIMPORT_ID_MAX)
        return BRERR_NOENT;
    snprintf(out, ZEIMPORT_ID_MAX, "%s", id);
    return 0;
}

/* Whether the device runs older firmware (major < 3, or 3 with minor < 2). */
bool olderFirmware(ZeTransferRequest *req, bool log)
{
    VoRef<IVoStr> v(zesvccache__getVersion(req->deviceID, req->serviceID));
    if (!v)
        return false;
    const char *text = v->text();
    uint32_t n[4] = {0, 0, 0, 0};
    bool old = false;
    if (vovfs__parseVersion(text, n) < 0) {
        brlog(TAG, BRLOG_WARNING, "Invalid version string '%s'\n", text);
    } else {
        if (log)
            brlog(TAG, BRLOG_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", text, n[0], n[1],
                  n[2], n[3]);
        if (n[0] < 3) {
            if (log)
                brlog(TAG, BRLOG_INFO, "  -- Older 2.x or 1.x firmware!\n");
            old = true;
        } else if (n[0] == 3 && n[1] < 2) {
            if (log)
                brlog(TAG, BRLOG_INFO, "  -- Older 3.x firmware!\n");
            old = true;
        }
    }
    return old;
}

/* The transfer path: the base path (its escapes kept) with its first "/api"
 * and the rest made "/files", then the token when it travels in the path (such a request
 * carries no cookie, so a named stream needs it there as much as the
 * content does), the ids and the stream's name. BRERR_INVAL when one of
 * those is not a plain segment, BRERR_NAMETOOLONG when the path does not fit
 * (never cut: a cut path could name another file). */
static int transferPath(IVoURL *url, ZeTransferRequest *req, const char *fileID, const char *name,
                        bool tokenInPath, char *buf, int size)
{
    /* The ids come from service records and the caller: one that is not a
     * plain segment ("..", "a/b", "x?y") would move the transfer to another
     * path, so it is refused before any request. The values are not logged:
     * the token is among them. */
    if (!votransfer__segmentIsSafe(req->deviceID) || !votransfer__segmentIsSafe(req->serviceID) ||
        !votransfer__segmentIsSafe(fileID) || (name && !votransfer__segmentIsSafe(name)) ||
        (tokenInPath && !votransfer__segmentIsSafe(req->valtoken))) {
        brlog(TAG, BRLOG_ERROR, "Transfer path refused: an id is not a plain path segment\n");
        return BRERR_INVAL;
    }
    /* The base path as the service URL spelt it: an escape in it ("%2F",
     * "%3F") names one segment and must reach the peer unchanged. Its query,
     * if any, is not part of the transfer path. */
    const char *p = VoURL__requestPath(url);
    int len = (int)strcspn(p, "?");
    const char *api = strstr(p, "/api");
    if (api && api - p >= len)
        api = nullptr;
    int keep = api ? (int)(api - p) : len;
    while (!api && keep > 0 && p[keep - 1] == '/')
        keep--;
    int n = snprintf(buf, size, "%.*s/files/%s%s%s/%s/%s%s%s", keep, p,
                     tokenInPath ? orEmpty(req->valtoken) : "", tokenInPath ? "/" : "",
                     req->deviceID, req->serviceID, fileID, name ? "/" : "", orEmpty(name));
    return (n < 0 || n >= size) ? BRERR_NAMETOOLONG : 0;
}

/* The transfer URL as it may be logged: a token in its path was made known
 * to the log mask when it was put there (votransfer__tokenInPath), which
 * hides it in this line and in every later one. `name` NULL logs a
 * download. */
static void logTransfer(const char *name, IVoURL *url, const char *path, bool upload)
{
    char safe[ZEIMPORT_URLPATH_MAX + 64];
    brhttp__maskForLog(path, -1, safe, sizeof safe);
    if (upload)
        brlog(TAG, BRLOG_INFO, "Sending Stream '%s' to %s://%s:%u%s\n", name ? name : "(null)",
              orEmpty(url->getScheme()), orEmpty(url->getHost()), (unsigned)url->getPort(), safe);
    else
        brlog(XTAG, BRLOG_INFO, "Getting Stream from %s://%s:%u%s\n", orEmpty(url->getScheme()),
              orEmpty(url->getHost()), (unsigned)url->getPort(), safe);
}

/* The path of a transfer of `fileID` (its stream `name`, or NULL for the
 * content) on `url` into buf (`size` bytes), logged: *tokenInPath says
 * whether the token travels in it (older firmware on a local address,
 * votransfer__tokenInPath). 0, or transferPath's failure. */
int transferTarget(IVoURL *url, ZeTransferRequest *req, bool oldFirmware, const char *fileID,
                   const char *name, bool upload, bool *tokenInPath, char *buf, int size)
{
    *tokenInPath = votransfer__tokenInPath(oldFirmware, url->getHost(), req->valtoken);
    if (*tokenInPath)
        brlog(upload ? TAG : XTAG, BRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n",
              url->getHost());
    int rc = transferPath(url, req, fileID, name, *tokenInPath, buf, size);
    if (rc < 0)
        return rc;
    logTransfer(name, url, buf, upload);
    return 0;
}

/* Progress of an upload or a download (user: the request): the bytes so
 * far, and 1 to stop once the request is canceled. */
int transferProgress(const vostream_progress_s *p)
{
    auto *req = static_cast<ZeTransferRequest *>(p->user);
    if (req->bytesSent)
        *req->bytesSent = p->written;
    return canceled(req) ? 1 : 0;
}

/* Ends a transfer (conn and r may be NULL): its request goes, and its
 * connection back to the pool, closed first when the transfer failed (rc <
 * 0), as a request that did not end cleanly leaves it unusable. */
void endTransfer(IVoURL *url, BRHTTPConnection *conn, BRHTTPRequest *r, int rc)
{
    if (r) {
        if (rc < 0 && conn)
            BRHTTPConnection__close(conn);
        BRHTTPRequest__destroy(r);
    }
    if (conn)
        VoHTTPConnPool__releaseConnection(url, conn);
}

/* The transfer's headers: a cookie unless the token is in the path, and for
 * an upload (length >= 0 or -1 for chunked) the import headers. */
int addHeaders(BRHTTPRequest *r, ZeTransferRequest *req, bool tokenInPath, bool upload,
                      int64_t length)
{
    VoTransferHeaders h;
    int rc = votransfer__headers(&h, upload, ZEIMPORT_CLIENT_TYPE,
                                 tokenInPath ? nullptr : orEmpty(req->valtoken), length);
    for (int i = 0; rc >= 0 && i < h.count; i++)
        rc = BRHTTPRequest__addRequestHeader(r, h.pairs[2 * i], h.pairs[2 * i + 1]);
    return rc;
}

} // namespace zeimport

using namespace zeimport;

/* ---- upload of a stream ---------------------------------------------------- */

/* The local side of an upload: the stream its bytes are read from, a local
 * file's own face (NULL for another stream), and whether a failure came
 * from that side (its read, seek or stat) rather than from the link. A
 * failure of the local side is the file's own (the disk, not the
 * service): startUpload reports it at ZEIMPORTFAILURE_LOCAL_READ. */
struct UploadSource {
    IVoStream *src;
    IVoFileStream *file;
    bool failed;
    /* rc, noted as the local side's failure when it is one. */
    int64_t local(int64_t rc)
    {
        if (rc < 0)
            failed = true;
        return rc;
    }
};

/* Reads an upload's source for the copy into the body, noting its
 * failures in the UploadSource: the copy's result alone does not say which
 * side failed. Made on the stack for one copy; not counted. */
class SourceReader : public IVoStream {
public:
    explicit SourceReader(UploadSource *s) : s_(s) {}
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(
            this, iid, out);
    }
    int read(void *buf, unsigned len) override
    {
        int n = s_->src->read(buf, len);
        /* A stream with nothing for now is waited for by the copy. */
        return VoStream__wouldBlock(n) ? n : (int)s_->local(n);
    }
    int write(const void *, unsigned) override { return BRERR_NOTIMPL; }
    int64_t seek(int64_t, int) override { return BRERR_NOTIMPL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *dst, int64_t length) override
    {
        return VoStream__sendTo(this, dst, length);
    }

private:
    UploadSource *s_;
};

/* The upload's length into *length: the stream's size, or below 0 when it
 * cannot tell (the body then goes chunked). A known length is checked
 * against the service's free space, asked again when the cached figure is
 * unknown or short, and the stream put back at its start: BRERR_NOSPACE
 * when it does not fit, BRERR_IO when the stream cannot go back. */
static int uploadLength(ZeTransferRequest *req, UploadSource *from, int64_t *length)
{
    IVoStream *src = from->src;
    *length = src->seek(0, VOSTREAM_SEEK_END);
    if (*length < 0)
        return 0;
    int64_t space = zesvccache__getFreeSpace(req->deviceID, req->serviceID);
    if (space < 0 || space < *length) {
        zesvccache__updateService(req->deviceID, req->serviceID);
        space = zesvccache__getFreeSpace(req->deviceID, req->serviceID);
    }
    if (space >= 0 && space < *length) {
        brlog(TAG, BRLOG_WARNING, "   -- BAIL -- Insufficient free space: %lld < %lld\n", (long long)space,
              (long long)*length);
        return BRERR_NOSPACE;
    }
    if (from->local(src->seek(0, VOSTREAM_SEEK_SET)) < 0)
        return BRERR_IO;
    return 0;
}

/* A connection from the pool and the PUT of `path` on it, with the
 * transfer's headers (chunked when `length` is below 0). *conn and *r are
 * set as far as it got, for endTransfer, also on a failure; *whole says
 * whether the body may go into the kernel's queue whole (fitBody). */
static int openUpload(IVoURL *url, ZeTransferRequest *req, const char *path, bool tokenInPath,
                      int64_t length, BRHTTPConnection **conn, BRHTTPRequest **r, bool *whole)
{
    int rc = VoHTTPConnPool__getConnectionToSend(url, conn);
    if (rc < 0)
        return rc;
    *whole = BRHTTPConnection__fitBody(*conn, length) == 1;
    rc = BRHTTPConnection__newRequest(*conn, r, "PUT", path, "HTTP/1.1");
    if (rc < 0)
        return rc;
    if (length < 0)
        rc = BRHTTPRequest__addRequestHeader(*r, "Transfer-Encoding", "chunked");
    else
        brlog(TAG, BRLOG_INFO, "   -- Stream Content-Length: %lld\n", (long long)length);
    if (rc >= 0)
        rc = addHeaders(*r, req, tokenInPath, true, length);
    return rc;
}

/* Copies the stream into the request's body, the bytes sent kept in
 * *sent and in the request's counter: 0, or the copy's failure (a cancel
 * stops it). */
static int sendBody(ZeTransferRequest *req, UploadSource *from, BRHTTPRequest *r, int64_t length,
                    int64_t *sent)
{
    if (req->bytesSent)
        *req->bytesSent = 0;
    VoBRHTTPReqStrm body(r);
    SourceReader src(from);
    int64_t copied = VoStream__sendToEx(&src, &body, length, transferProgress, req, sent);
    if (req->bytesSent)
        *req->bytesSent = *sent;
    return copied < 0 ? (int)copied : 0;
}

/* The progress of the last piece of a watched body: its bytes count after
 * the `base` sent before it. */
struct TailProgress {
    ZeTransferRequest *req;
    int64_t base;
};

static int tailProgress(const vostream_progress_s *p)
{
    auto *t = static_cast<TailProgress *>(p->user);
    vostream_progress_s whole = {t->base + p->written, t->req};
    return transferProgress(&whole);
}

/* The bytes of a local file (`file`, in state `before` when its first byte
 * was read) of known `length` into the request's body: all but the last
 * piece (UPLOAD_LAST_PIECE bytes) as they are read; then the last piece is
 * read into memory and the file asked again, and the piece goes, ending the
 * body, only when the file is still in the state `before`. So every byte
 * sent was read while the file stood still, or the body stays short of its
 * length. The bytes sent in *sent and the request's counter: 0; BRERR_CHANGED
 * for a file that changed or ended before its length; the copy's or the
 * file's failure. */
#define UPLOAD_LAST_PIECE VOSTREAM_COPY_CHUNK
static int sendFileBody(ZeTransferRequest *req, UploadSource *from, const VoFileVersion *before,
                        BRHTTPRequest *r, int64_t length, int64_t *sent)
{
    int64_t head = length > UPLOAD_LAST_PIECE ? length - UPLOAD_LAST_PIECE : 0;
    int64_t tail = length - head;
    int rc = sendBody(req, from, r, head, sent);
    if (rc < 0)
        return rc;
    if (*sent < head)
        return BRERR_CHANGED; /* it ended early: cut since */
    VoRef<IVoMemStream> piece;
    rc = VoMemStream__new(piece.out(), nullptr, (uint64_t)tail,
                          VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED);
    if (rc < 0)
        return rc;
    SourceReader src(from);
    int64_t got = VoStream__sendToEx(&src, piece.get(), tail, nullptr, nullptr, nullptr);
    if (got < 0)
        return (int)got;
    VoFileVersion now;
    rc = (int)from->local(from->file->getVersion(&now));
    if (rc < 0)
        return rc;
    if (got < tail || !VoFileVersion__same(before, &now))
        return BRERR_CHANGED;
    if (piece->seek(0, VOSTREAM_SEEK_SET) < 0)
        return BRERR_IO;
    VoBRHTTPReqStrm body(r);
    TailProgress progress{req, head};
    int64_t last = 0;
    int64_t copied = VoStream__sendToEx(piece.get(), &body, tail, tailProgress, &progress, &last);
    *sent = head + last;
    if (req->bytesSent)
        *req->bytesSent = *sent;
    return copied < 0 ? (int)copied : 0;
}

/* After the body went out: with every byte sent, the space is counted as
 * used and the request ended, its answer still to be read; a short send
 * is BRERR_NOSPACE when the service has no room left for the rest,
 * BRERR_TIMEDOUT when it has, and BRERR_IO when its space is unknown. */
static int bodyOutcome(ZeTransferRequest *req, BRHTTPRequest *r, int64_t length, int64_t sent)
{
    if (length < 0 || sent == length) {
        if (sent > 0)
            zesvccache__consumeSpace(req->deviceID, req->serviceID,
                                     (uint32_t)(sent > 0xffffffffLL ? 0xffffffffLL : sent));
        return BRHTTPRequest__endRequest(r);
    }
    int64_t space = zesvccache__getFreeSpace(req->deviceID, req->serviceID);
    brlog(TAG, BRLOG_WARNING,
          "   -- Short send - we may have timed out or run out of space: [%lld/%lld - %lld "
          "free]\n",
          (long long)sent, (long long)length, (long long)space);
    return space < 0 ? BRERR_IO : (space >= length - sent ? BRERR_TIMEDOUT : BRERR_NOSPACE);
}

/* One send of an upload, on a request of its own: the length (and the free
 * space), the state of a watched local file (`file`, NULL for any other
 * stream) before its first byte is read, the request, its body. *conn and
 * *r as far as it got, for endTransfer. 0 with the request ended and its
 * answer to be read; BRERR_CHANGED when the watched file changed (its body
 * is short: nothing of it may be kept); else as startUpload. */
static int sendOnce(IVoURL *url, ZeTransferRequest *req, const char *path, bool tokenInPath,
                    UploadSource *from, BRHTTPConnection **conn, BRHTTPRequest **r)
{
    IVoFileStream *file = from->file;
    int64_t length = -1, sent = 0;
    VoFileVersion before{};
    int rc = file ? (int)from->local(file->getVersion(&before)) : 0;
    if (rc >= 0)
        rc = uploadLength(req, from, &length);
    /* Measured in another state than the one read from: it moves. */
    if (rc >= 0 && file && length >= 0 && length != before.size)
        rc = BRERR_CHANGED;
    bool whole = false;
    if (rc >= 0)
        rc = openUpload(url, req, path, tokenInPath, length, conn, r, &whole);
    if (rc >= 0 && file && length >= 0)
        rc = sendFileBody(req, from, &before, *r, length, &sent);
    else if (rc >= 0)
        rc = sendBody(req, from, *r, length, &sent);
    if (rc >= 0)
        rc = bodyOutcome(req, *r, length, sent);
    /* The next upload may begin on another connection as soon as this
     * returns. Its connection paces out at the link's whole rate at once,
     * so while this one still had bytes unsent the two together overran
     * the link's queue, and the bytes lost were often this body's last:
     * with none behind them to show the loss, they went again only after
     * a time-out, and every upload behind waited for this answer. So the
     * last bytes leave first. Not waited for: a body let in whole, which
     * rides a window still growing and may take round trips; and a body
     * within the unsent allowance, which never waited for the link: the
     * files behind it wait for answers, not for the link, and the wait
     * would only add its pacing to their way. How the wait ends changes
     * nothing: the answer tells how the upload went. */
    if (rc >= 0 && !whole && sent > (int64_t)BRHTTP_UNSENT_MAX)
        BRHTTPConnection__waitSent(*conn, (*conn)->wtimeout);
    return rc;
}

namespace zeimport {

int startUpload(const char *fileID, ZeTransferRequest *req, const char *name, IVoStream *src,
                PendingUpload *up)
{
    if (!req)
        return BRERR_INVAL;
    /* A failure is the bytes' unless the local side failed. */
    auto failed = [req](int rc, bool local) {
        req->failedAt = local ? ZEIMPORTFAILURE_LOCAL_READ : ZEIMPORTFAILURE_BYTES;
        return rc;
    };
    if (!fileID || !src || !up || up->pending())
        return failed(BRERR_INVAL, false);
    if (canceled(req))
        return failed(BRERR_CANCELED, false);
    VoRef<IVoURL> url;
    BRHTTPConnection *conn = nullptr;
    BRHTTPRequest *r = nullptr;
    char path[ZEIMPORT_URLPATH_MAX];
    bool tokenInPath = false;
    int rc = baseURL(req, url.out());
    if (rc < 0)
        return failed(rc, false);
    rc = transferTarget(url.get(), req, (req->flags & ZEIMPORT_FLAG_OLD_FIRMWARE) != 0, fileID, name,
                        true, &tokenInPath, path, sizeof(path));
    /* A local file's bytes are watched (temporary files of derived
     * streams too: they stand still). */
    VoRef<IVoFileStream> file;
    if (file.query(src, VOTYPE_IID_IVOFILESTREAM) < 0)
        file.reset();
    UploadSource from{src, file.get(), false};
    for (int send = 1; rc >= 0; send++) {
        rc = sendOnce(url.get(), req, path, tokenInPath, &from, &conn, &r);
        if (rc != BRERR_CHANGED)
            break;
        if (send >= ZEIMPORT_SENDS_MAX) {
            brlog(TAG, BRLOG_ERROR, "   -- The file kept changing while it was sent (%d sends): not kept\n",
                  send);
            break;
        }
        brlog(TAG, BRLOG_WARNING, "   -- The file changed while it was sent: sending it again (%d of %d)\n",
              send + 1, ZEIMPORT_SENDS_MAX);
        /* Closed before its body's end: the service keeps nothing of it. */
        endTransfer(url.get(), conn, r, rc);
        conn = nullptr;
        r = nullptr;
        if (canceled(req))
            rc = BRERR_CANCELED;
        else
            rc = from.local(src->seek(0, VOSTREAM_SEEK_SET)) < 0 ? BRERR_IO : 0;
    }
    if (rc < 0) {
        /* Closed before its body's end: the service keeps nothing of it. */
        endTransfer(url.get(), conn, r, rc);
        return failed(rc, from.failed && rc != BRERR_CANCELED);
    }
    up->url = std::move(url);
    up->conn = conn;
    up->r = r;
    return 0;
}

int finishUpload(PendingUpload *up)
{
    if (!up || !up->pending())
        return BRERR_BADSTATE;
    /* The answer is waited for with the connection's own read time-out
     * (the pool's setting): a service that holds it fails the file then,
     * not minutes later. */
    char reason[128] = "";
    int status = BRHTTPRequest__receiveResponseHeader(up->r, nullptr, 0, reason, sizeof(reason));
    int rc = 0;
    if (status < 200 || status > 299) {
        brlog(TAG, BRLOG_WARNING, "   -- Stream Response: %d %s\n", status, reason);
        rc = status < 0 ? status : BRERR_FAULT;
    } else {
        brlog(TAG, BRLOG_INFO, "   -- Stream Response: %d %s\n", status, reason);
        BRHTTPRequest__receiveResponseBody(up->r, nullptr, 1 << 16);
    }
    endTransfer(up->url.get(), up->conn, up->r, rc);
    up->conn = nullptr;
    up->r = nullptr;
    up->url.reset();
    return rc;
}

bool uploadAnswered(const PendingUpload *up)
{
    if (!up || !up->pending())
        return false;
    return BRHTTPConnection__hasPending(up->conn) ||
           BRHTTPConnection__waitSocket(up->conn, BRSOCKET_POLLIN, 0) == 1;
}

void dropUpload(PendingUpload *up)
{
    if (!up || !up->pending())
        return;
    endTransfer(up->url.get(), up->conn, up->r, BRERR_CANCELED);
    up->conn = nullptr;
    up->r = nullptr;
    up->url.reset();
}

} // namespace zeimport

int zeimport__sendStream(const char *fileID, ZeTransferRequest *req, const char *name,
                         IVoStream *src)
{
    PendingUpload up;
    int rc = startUpload(fileID, req, name, src, &up);
    if (rc < 0) /* startUpload said where */
        return rc;
    rc = finishUpload(&up);
    if (rc < 0 && req)
        req->failedAt = ZEIMPORTFAILURE_ANSWER;
    return rc;
}

int zeimport__serviceFileName(const char *base, char *out, int size)
{
    char utf8[ZEIMPORT_NAME_MAX];
    if (!base || zeimport__toServiceName(base, utf8, sizeof utf8) < 0 ||
        brpath__sanitizeName(utf8, out, size) < 0)
        return BRERR_NAMETOOLONG;
    return 0;
}

bool zeimport__unreachable(int rc)
{
    switch (rc) {
    case BRERR_NOCONN:
    case BRERR_TIMEDOUT:
    case BRERR_CONNRESET:
    case BRERR_CONNABORTED:
    case BRERR_EOF:
    case BRERR_UNTRUSTED: /* nothing was sent: the service was not reached */
        return true;
    default:
        return false;
    }
}

/* One row a run now over left: its record removed (the row forgotten once
 * it is gone); a row without a record ID is forgotten when no record holds
 * its name (the call made none), else kept for the file's next import,
 * which fills that record. 1 removed, 0, or the call's failure. */
static int clearLeftover(ZeTransferRequest *req, VoRPCGeneric *g, const ZeImportJournalEntry &e)
{
    int rc;
    if (!e.record.empty()) {
        rc = removeRecordCall(req, g, e.record.c_str());
        if (rc == 0) {
            brlog(TAG, BRLOG_INFO, "Removed file %s, left unfilled for '%s'\n", e.record.c_str(),
                  e.path.c_str());
            req->journal->forget(e.row);
        }
        return rc == 0 ? 1 : rc;
    }
    const char *pairs[] = {"valtoken", orEmpty(req->valtoken), "deviceid", req->deviceID,
                           "serviceid", req->serviceID, "parentid", e.parent.c_str(),
                           "filename", e.name.c_str(), nullptr};
    if (e.parent.empty()) /* asked without a parent */
        pairs[6] = "filename", pairs[7] = e.name.c_str(), pairs[8] = nullptr;
    rc = g->callPairs("getFile", pairs);
    if (rc == BRERR_FAULT && (g->getErrorCode() == VOSVC_ERR_NAMED_FILE_MISSING ||
                              g->getErrorCode() == VOSVC_ERR_NO_SUCH_FILE)) {
        req->journal->forget(e.row);
        return 0;
    }
    return rc == BRERR_FAULT ? 0 : rc; /* held: the file's next import fills it */
}

int zeimport__clearLeftoverRecords(ZeTransferRequest *req)
{
    if (!req || !req->journal || !req->deviceID || !req->serviceID)
        return 0;
    std::vector<ZeImportJournalEntry> left;
    if (req->journal->leftovers(req->deviceID, req->serviceID, ZEIMPORTJOURNAL_TAKE_MAX, &left) < 0 ||
        left.empty())
        return 0;
    VoRef<VoRPCGeneric> g;
    int rc = newCall(req, g.out());
    if (rc < 0)
        return rc;
    int removed = 0;
    for (auto &e : left) {
        if (canceled(req))
            return BRERR_CANCELED;
        rc = clearLeftover(req, g.get(), e);
        if (zeimport__unreachable(rc)) {
            /* Whatever is left waits for a run that reaches the service. */
            if (req->serviceGone)
                *req->serviceGone = 1;
            return rc;
        }
        removed += rc > 0;
    }
    return removed;
}
