/* The per-file transfers of the backup tasks; see zeimport.h. */
#include "client/zeimport/zeimport.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "client/zeimport/zesvccache.h"
#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brutf8.h"
#include "core/brutil.h"
#include "core/vostream_win32.h"
#include "core/vourl.h"
#include "media/voimagedecoderjpeg.h"
#include "media/voimg.h"
#include "media/vofmt.h"
#include "media/votranscode_ffmpeg.h"
#include "media/votranscode_ffmpeg_win32.h"
#include "net/brhttp.h"
#include "net/vobrhttpreqstrm.h"
#include "net/vohttpconnpool.h"
#include "net/vorpcgeneric.h"
#include "net/votransfer.h"
#include "vfs/voroot.h"

#define TAG "IMPORT"
#define XTAG "EXPORT"

/* The client type an import upload names in its "X-ZARediroZeze" header. */
#define ZEIMPORT_CLIENT_TYPE 512
/* How a picture is decoded for its preview: reduced by the decoder to the
 * smallest size that still covers the box, then scaled into it, its colour
 * profile kept. */
#define ZEIMPORT_DECODE_FLAGS (VOIMG_DECODE_ICC | VOIMG_DECODE_COVER)

static const char kVersionText[] = "WIN32 ZADUDUR - 4.5.5.27";

int zeimport__isReleaseBuild(void)
{
    return strstr(kVersionText, "_pre") || strstr(kVersionText, "_DEBUG") ? 0 : 1;
}

int zeimport__toServiceName(const char *name, char *out, int size)
{
    if (!name || !out || size <= 0)
        return BRERR_INVAL;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(name);
    int len = 0;
    while (*p) {
        int n = brutf8__decode(p, -1, nullptr);
        char one[4];
        const char *from = reinterpret_cast<const char *>(p);
        int put = n;
        if (n <= 0) { /* not UTF-8: the byte as a Latin-1 character */
            n = 1;
            put = brutf8__put(one, *p);
            from = one;
        }
        if (len + put < size)
            memcpy(out + len, from, put);
        len += put;
        p += n;
    }
    out[len < size ? len : 0] = 0;
    return len < size ? len : BRERR_NOSPACE;
}

int zeimport__fileMapID(const char *path, char *out, int size)
{
    uint8_t digest[BRCRYPTO_SHA1_SIZE];
    if (!path || !out || size < ZEIMPORT_MAPID_MAX)
        return BRERR_NOSPACE;
    brcrypto__sha1(path, (int)strlen(path), digest, sizeof digest);
    int rc = brbase64__encode(digest, sizeof digest, out, size, BRBASE64_NOPAD);
    if (rc < 0)
        return rc;
    brlog(TAG, BRLOG_VERBOSE2, "DB file ID generated: '%s' <-- '%s'\n", out, path);
    return 0;
}

static bool canceled(ZeTransferRequest *req) { return req->cancel && *req->cancel; }

static void setProgress(ZeTransferRequest *req, int state)
{
    if (req->progressState)
        *req->progressState = state;
}

static const char *orEmpty(const char *s) { return s ? s : ""; }

/* The base API URL of the request (new reference): its own, the cache's,
 * else the default. */
static int baseURL(ZeTransferRequest *req, IVoURL **out)
{
    *out = nullptr;
    if (req->apiURL && *req->apiURL)
        return VoURL__new(out, req->apiURL);
    *out = zesvccache__getApiURL(req->deviceID, req->serviceID);
    if (*out)
        return 0;
    return VoURL__new(out, ZESVCCACHE_DEFAULT_APIURL);
}

static int newCall(ZeTransferRequest *req, VoRPCGeneric **out)
{
    VoRef<IVoURL> url;
    int rc = baseURL(req, url.out());
    if (rc < 0)
        return rc;
    return VoRPCGeneric__new(url.get(), out);
}

/* Logs a failed call and answers its local code or minus the fault code. */
static int callFailure(const char *tag, VoRPCGeneric *g, int rc)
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
static int resultFileID(VoRPCGeneric *g, char *out)
{
    VoRef<IVoMap> file(g->getArgmentMap("file"));
    const char *id = file ? file->getString("fileid") : nullptr;
    if (!id || !*id || strlen(id) >= ZEIMPORT_ID_MAX)
        return BRERR_NOENT;
    snprintf(out, ZEIMPORT_ID_MAX, "%s", id);
    return 0;
}

/* Whether the device runs older firmware (major < 3, or 3 with minor < 2). */
static bool olderFirmware(ZeTransferRequest *req, bool log)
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

/* Progress of an upload or a download (user: the request): the bytes so
 * far, and 1 to stop once the request is canceled. */
static int transferProgress(const vostream_progress_s *p)
{
    auto *req = static_cast<ZeTransferRequest *>(p->user);
    if (req->bytesSent)
        *req->bytesSent = p->written;
    return canceled(req) ? 1 : 0;
}

/* Ends a transfer (conn and r may be NULL): its request goes, and its
 * connection back to the pool, closed first when the transfer failed (rc <
 * 0), as a request that did not end cleanly leaves it unusable. */
static void endTransfer(IVoURL *url, BRHTTPConnection *conn, BRHTTPRequest *r, int rc)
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
static int addHeaders(BRHTTPRequest *r, ZeTransferRequest *req, bool tokenInPath, bool upload,
                      int64_t length)
{
    VoTransferHeaders h;
    int rc = votransfer__headers(&h, upload, ZEIMPORT_CLIENT_TYPE,
                                 tokenInPath ? nullptr : orEmpty(req->valtoken), length);
    for (int i = 0; rc >= 0 && i < h.count; i++)
        rc = BRHTTPRequest__addRequestHeader(r, h.pairs[2 * i], h.pairs[2 * i + 1]);
    return rc;
}

int zeimport__sendStream(const char *fileID, ZeTransferRequest *req, const char *name,
                         IVoStream *src)
{
    if (!req || !fileID || !src)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    VoRef<IVoURL> url;
    BRHTTPConnection *conn = nullptr;
    BRHTTPRequest *r = nullptr;
    char path[ZEIMPORT_URLPATH_MAX];
    bool tokenInPath = false;
    int64_t length = -1, sent = 0;
    int rc = baseURL(req, url.out());
    if (rc < 0)
        return rc;
    tokenInPath = votransfer__tokenInPath((req->flags & ZEIMPORT_FLAG_OLD_FIRMWARE) != 0,
                                          url->getHost(), req->valtoken);
    if (tokenInPath)
        brlog(TAG, BRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n", url->getHost());
    rc = transferPath(url.get(), req, fileID, name, tokenInPath, path, sizeof(path));
    if (rc < 0)
        goto done;
    logTransfer(name, url.get(), path, true);

    length = src->seek(0, VOSTREAM_SEEK_END);
    if (length >= 0) {
        int64_t space = zesvccache__getFreeSpace(req->deviceID, req->serviceID);
        if (space < 0 || space < length) {
            zesvccache__updateService(req->deviceID, req->serviceID);
            space = zesvccache__getFreeSpace(req->deviceID, req->serviceID);
        }
        if (space >= 0 && space < length) {
            brlog(TAG, BRLOG_WARNING, "   -- BAIL -- Insufficient free space: %lld < %lld\n", (long long)space,
                  (long long)length);
            rc = BRERR_NOSPACE;
            goto done;
        }
        if (src->seek(0, VOSTREAM_SEEK_SET) < 0) {
            rc = BRERR_IO;
            goto done;
        }
    }
    rc = VoHTTPConnPool__getConnection(url.get(), &conn);
    if (rc < 0)
        goto done;
    rc = BRHTTPConnection__newRequest(conn, &r, "PUT", path, "HTTP/1.1");
    if (rc < 0)
        goto done;
    if (length < 0)
        rc = BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked");
    else
        brlog(TAG, BRLOG_INFO, "   -- Stream Content-Length: %lld\n", (long long)length);
    if (rc >= 0)
        rc = addHeaders(r, req, tokenInPath, true, length);
    if (rc < 0)
        goto done;
    {
        if (req->bytesSent)
            *req->bytesSent = 0;
        VoBRHTTPReqStrm body(r);
        int64_t copied = VoStream__sendToEx(src, &body, length, transferProgress, req, &sent);
        if (req->bytesSent)
            *req->bytesSent = sent;
        if (copied < 0) {
            rc = (int)copied;
            goto done;
        }
    }
    if (length < 0 || sent == length) {
        if (sent > 0)
            zesvccache__consumeSpace(req->deviceID, req->serviceID,
                                     (uint32_t)(sent > 0xffffffffLL ? 0xffffffffLL : sent));
        /* The answer is waited for with the connection's own read time-out
         * (the pool's setting): a service that holds it fails the file then,
         * not minutes later. */
        char reason[128] = "";
        int status = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, reason, sizeof(reason));
        if (status < 200 || status > 299) {
            brlog(TAG, BRLOG_WARNING, "   -- Stream Response: %d %s\n", status, reason);
            rc = status < 0 ? status : BRERR_FAULT;
        } else {
            brlog(TAG, BRLOG_INFO, "   -- Stream Response: %d %s\n", status, reason);
            BRHTTPRequest__receiveResponseBody(r, nullptr, 1 << 16);
            rc = 0;
        }
    } else {
        int64_t space = zesvccache__getFreeSpace(req->deviceID, req->serviceID);
        brlog(TAG, BRLOG_WARNING,
              "   -- Short send - we may have timed out or run out of space: [%lld/%lld - %lld "
              "free]\n",
              (long long)sent, (long long)length, (long long)space);
        rc = space < 0 ? BRERR_IO : (space >= length - sent ? BRERR_TIMEDOUT : BRERR_NOSPACE);
    }
done:
    endTransfer(url.get(), conn, r, rc);
    return rc;
}

/* ---- derived streams ---------------------------------------------------- */

/* Encodes the image as JPEG into a temporary file and sends it. */
static int sendJPEG(ZeTransferRequest *req, const char *fileID, const char *name, VoImg *img)
{
    VoRef<VoStreamWin32Temp> tmp;
    int rc = VoStreamWin32Temp__new(tmp.out(), VOSTREAM_READ | VOSTREAM_WRITE, nullptr, 0);
    if (rc < 0)
        return rc;
    rc = VoImg__encodeJPEG(img, tmp.get(), ZEIMPORT_JPEG_QUALITY);
    if (rc >= 0)
        rc = tmp->seek(0, VOSTREAM_SEEK_SET) < 0 ? BRERR_IO : 0;
    if (rc >= 0)
        rc = zeimport__sendStream(fileID, req, name, tmp.get());
    tmp->close(); /* a temporary file goes with its stream */
    return rc < 0 ? rc : 0;
}

int zeimport__decodePreview(VoImg **out, IVoStream *src)
{
    return VoImg__decode(out, src, ZEIMPORT_PREVIEW_SIZE, ZEIMPORT_PREVIEW_SIZE,
                         ZEIMPORT_DECODE_FLAGS);
}

int zeimport__makeThumbnail(VoImg **out, VoImg *preview, int crop)
{
    return VoImg__scale(out, preview, ZEIMPORT_THUMB_SIZE, ZEIMPORT_THUMB_SIZE,
                        crop ? VOIMG_SCALE_CROP : 0);
}

int zeimport__sendImageStreams(ZeTransferRequest *req, const char *fileID, IVoStream *src)
{
    bool keep = req->flags & ZEIMPORT_FLAG_KEEP_ORIGINAL;
    bool old = req->flags & ZEIMPORT_FLAG_OLD_FIRMWARE;
    int rc = 0;
    if (old && keep) {
        brlog(TAG, BRLOG_INFO, "  -- Older firmware -- skipping transcode...\n");
    } else {
        setProgress(req, ZEIMPORT_PROGRESS_TRANSCODING);
        VoRef<VoImg> img;
        if (src->seek(0, VOSTREAM_SEEK_SET) < 0)
            rc = BRERR_IO;
        if (rc >= 0)
            rc = zeimport__decodePreview(img.out(), src);
        if (rc >= 0 && img) {
            rc = sendJPEG(req, fileID, keep ? "pv" : nullptr, img.get());
            if (rc >= 0) {
                if (old) {
                    brlog(TAG, BRLOG_INFO, "  -- Older firmware -- skipping thumbnail...\n");
                } else {
                    setProgress(req, ZEIMPORT_PROGRESS_TRANSCODING);
                    VoRef<VoImg> tn;
                    rc = zeimport__makeThumbnail(tn.out(), img.get(), 1);
                    if (rc >= 0 && tn)
                        rc = sendJPEG(req, fileID, "tn", tn.get());
                }
            }
        } else if (rc >= 0) {
            rc = BRERR_NOENT;
        }
    }
    if (!keep)
        return rc;
    /* The original is the file's content: a failed preview must not leave
     * the record without it, so it is sent regardless. */
    if (src->seek(0, VOSTREAM_SEEK_SET) < 0)
        return BRERR_IO;
    setProgress(req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
    return zeimport__sendStream(fileID, req, nullptr, src);
}

int zeimport__sendAudioArt(int crop, VoMap *meta, ZeTransferRequest *req, const char *fileID)
{
    if (!meta)
        return BRERR_NOENT;
    VoRef<IVoStream> pic;
    int lookup = meta->getAs(VOFMT_KEY_THUMBNAIL, VOTYPE_IID_IVOSTREAM, (void **)pic.out());
    if (lookup < 0 || !pic)
        return lookup < 0 ? lookup : BRERR_NOENT;
    VoRef<VoImg> img, tn;
    int rc = pic->seek(0, VOSTREAM_SEEK_SET) < 0 ? BRERR_IO : 0;
    if (rc >= 0)
        rc = zeimport__decodePreview(img.out(), pic.get());
    if (rc >= 0 && !img)
        rc = BRERR_NOENT;
    if (rc >= 0)
        rc = sendJPEG(req, fileID, "pv", img.get());
    if (rc >= 0)
        rc = zeimport__makeThumbnail(tn.out(), img.get(), crop);
    if (rc >= 0 && tn)
        rc = sendJPEG(req, fileID, "tn", tn.get());
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "Failed to import embedded thumbnail, ignoring: %d\n", rc);
    return lookup;
}

/* The transcoder's events for one conversion: progress lines, and the
 * request's cancel flag stops it. */
class ZeIXCodeEvtSink final : public IVoTranscodeEventSink {
public:
    explicit ZeIXCodeEvtSink(volatile int *cancel) : cancel_(cancel) {}
    int started(IVoTranscode *) override { return 0; }
    int progress(IVoTranscode *, VoXCodeProgress_t *p) override
    {
        brlog(TAG, BRLOG_INFO, "%d of %d\n", p ? p->done : 0, p ? p->total : 0);
        return cancel_ && *cancel_ ? BRERR_CANCELED : 0;
    }
    int succeeded(IVoTranscode *) override { return 0; }
    int failed(IVoTranscode *) override { return 0; }

private:
    volatile int *cancel_;
};

/* Converts src with the options into a temporary file and sends it. */
static int sendConverted(ZeTransferRequest *req, const char *fileID, const char *name,
                         IVoStream *src, VoXCodeFFMPEGOptions_t *opts, bool *created)
{
    VoRef<IVoTranscode> xc;
    *created = false;
    if (src->seek(0, VOSTREAM_SEEK_SET) < 0)
        return BRERR_IO;
    int rc = VoXCodeFFMPEGWin32__new(xc.out(), opts, src);
    if (rc < 0 || !xc)
        return rc < 0 ? rc : BRERR_NOMEM;
    *created = true;
    setProgress(req, ZEIMPORT_PROGRESS_TRANSCODING);
    VoRef<VoStreamWin32Temp> tmp;
    rc = VoStreamWin32Temp__new(tmp.out(), VOSTREAM_READ | VOSTREAM_WRITE, nullptr, 0);
    if (rc >= 0) {
        ZeIXCodeEvtSink sink(req->cancel);
        rc = xc->transcode(&sink, tmp.get());
        if (rc >= 0 && canceled(req))
            rc = BRERR_CANCELED;
        if (rc >= 0)
            rc = tmp->seek(0, VOSTREAM_SEEK_SET) < 0 ? BRERR_IO : 0;
        if (rc >= 0)
            rc = zeimport__sendStream(fileID, req, name, tmp.get());
        tmp->close(); /* a temporary file goes with its stream */
    }
    xc->close();
    return rc < 0 ? rc : 0;
}

int zeimport__sendVideoStreams(const char *path, ZeTransferRequest *req, const char *fileID,
                               IVoStream *src, VoMap *meta)
{
    bool keep = req->flags & ZEIMPORT_FLAG_KEEP_ORIGINAL;
    bool old = req->flags & ZEIMPORT_FLAG_OLD_FIRMWARE;
    int rc = 0;
    if (old && keep) {
        brlog(TAG, BRLOG_INFO, "  -- Older firmware -- skipping transcode...\n");
    } else {
        bool created = false;
        if (old) {
            brlog(TAG, BRLOG_INFO, "  -- Older firmware -- skipping thumbnail...\n");
        } else if (zeimport__sendAudioArt(0, meta, req, fileID) < 0) {
            VoXCodeFFMPEGOptions_t o = {"image/jpeg", ZEIMPORT_THUMB_SIZE, ZEIMPORT_THUMB_SIZE,
                                        1, "medium", path, nullptr, nullptr};
            rc = sendConverted(req, fileID, "tn", src, &o, &created);
            if (!created && rc < 0)
                goto original;
        }
        if (rc >= 0) {
            VoXCodeFFMPEGOptions_t o = {"video/mp4", 480, 480, 0, "medium", path, nullptr, nullptr};
            rc = sendConverted(req, fileID, keep ? "st" : nullptr, src, &o, &created);
        }
        if (rc < 0)
            return rc;
    }
original:
    if (!keep)
        return rc;
    if (src->seek(0, VOSTREAM_SEEK_SET) < 0)
        return BRERR_IO;
    setProgress(req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
    return zeimport__sendStream(fileID, req, nullptr, src);
}

/* ---- folders of older firmware ----------------------------------------- */

int zeimport__makePath(ZeTransferRequest *req, const char *relPath, char *outID)
{
    if (!req || !relPath || !outID)
        return BRERR_INVAL;
    VoRef<VoRPCGeneric> g;
    int rc = newCall(req, g.out());
    if (rc < 0)
        return rc;
    char parent[ZEIMPORT_ID_MAX];
    snprintf(parent, sizeof(parent), "%s",
             req->parentID && *req->parentID ? req->parentID : "0");
    brlog(TAG, BRLOG_INFO, "  -- Older firmware -- getFile(%s, '%s')\n", parent, relPath);
    rc = VoRPCGeneric__call(g.get(), "getFile", "valtoken", orEmpty(req->valtoken), "deviceid",
                            req->deviceID, "serviceid", req->serviceID, "parentid", parent,
                            "filename", relPath, (const char *)nullptr);
    if (rc == 0 && resultFileID(g.get(), outID) == 0)
        return 0;
    char buf[ZEIMPORT_FOLDERPATH_MAX];
    snprintf(buf, sizeof(buf), "%s", relPath);
    rc = 0;
    for (char *part = buf; part && rc >= 0;) {
        char *slash = strchr(part, '/');
        if (slash)
            *slash = 0;
        if (!*part) {
            if (!slash)
                break;
            part = slash + 1;
            continue;
        }
        const char *args[] = {"valtoken", orEmpty(req->valtoken), "deviceid", req->deviceID,
                              "serviceid", req->serviceID, "parentid", parent, "filename", part,
                              "type", "1", nullptr};
        rc = g->callPairs("getFile", args);
        if (rc != 0 || resultFileID(g.get(), outID) != 0) {
            brlog(TAG, BRLOG_INFO, "  -- Older firmware -- createDirectory(%s, '%s')\n", parent, part);
            rc = g->callPairs("createFile", args);
            if (rc != 0)
                rc = callFailure(TAG, g.get(), rc);
            else if (resultFileID(g.get(), outID) != 0)
                rc = BRERR_NOENT;
        }
        if (rc >= 0)
            snprintf(parent, sizeof(parent), "%s", outID);
        part = slash ? slash + 1 : nullptr;
    }
    return rc;
}

static int64_t metaTime(VoMap *meta, const char *key)
{
    const char *t = meta->getString(key);
    return t ? brstrtoll(t, nullptr, 10) : 0;
}

static void appendSafe(char *buf, int size, const char *name)
{
    char safe[ZEIMPORT_FOLDERPATH_MAX];
    brpath__sanitizeName(name && *name ? name : "Unknown", safe, sizeof(safe));
    size_t at = strlen(buf);
    snprintf(buf + at, size - at, "%s/", safe);
}

/* The folder path of an older device by kind and date (no trailing '/'). */
static void olderFirmwarePath(const char *mime, VoMap *meta, char *buf, int size)
{
    buf[0] = 0;
    bool dated = true;
    if (mime && !strncmp(mime, "video/", 6)) {
        snprintf(buf, size, "Videos/");
    } else if (mime && !strncmp(mime, "image/", 6)) {
        snprintf(buf, size, "Photos/");
    } else if (mime && !strncmp(mime, "audio/", 6)) {
        snprintf(buf, size, "Music/");
        const char *artist = meta ? meta->getString("albumArtist") : nullptr;
        if (!artist && meta)
            artist = meta->getString("artist");
        appendSafe(buf, size, artist);
        appendSafe(buf, size, meta ? meta->getString("album") : nullptr);
        dated = false;
    } else {
        snprintf(buf, size, "Documents/");
    }
    if (dated && meta) {
        static const char *keys[] = {VOFMT_KEY_DATETIMEORIGINAL, "origtime", "ctime", "mtime"};
        int64_t ms = 0;
        for (const char *k : keys)
            if ((ms = metaTime(meta, k)) != 0)
                break;
        if (!ms)
            ms = brtime__getWallClockMs();
        if (ms > 0) {
            time_t secs = (time_t)(ms / 1000);
            struct tm tm;
            if (gmtime_r(&secs, &tm)) {
                size_t at = strlen(buf);
                snprintf(buf + at, size - at, "%04d/%02d/", tm.tm_year + 1900, tm.tm_mon + 1);
            }
        }
    }
    size_t n = strlen(buf);
    if (n && buf[n - 1] == '/')
        buf[n - 1] = 0;
}

/* ---- import -------------------------------------------------------------- */

int zeimport__importLocalFile(ZeTransferRequest *req, const char *pathOrURL)
{
    if (!req || !pathOrURL)
        return BRERR_INVAL;
    ZeImportFile f;
    int rc = f.startLocal(req, pathOrURL, false);
    return rc < 0 ? rc : f.finish();
}

/* The argument list of "createFile": fixed storage for the number texts. */
struct CreateArgs {
    VoRPCArgument a[ZEIMPORT_MAX_ARGS];
    int n = 0;
    void add(const char *name, const char *value)
    {
        if (n < ZEIMPORT_MAX_ARGS)
            a[n++] = VoRPCArgument{name, const_cast<char *>(value), 0};
    }
    bool has(const char *name) const
    {
        for (int i = 0; i < n; i++)
            if (!strcmp(a[i].name, name))
                return true;
        return false;
    }
    /* The arguments of a look-up by name: up to and including "filename". */
    int lookupCount() const
    {
        int upto = 0;
        while (upto < n && strcmp(a[upto].name, "filename"))
            upto++;
        return upto < n ? upto + 1 : n;
    }
};

/* After "createFile" found the name taken: "getFile" of that name, which
 * leaves the record in the call's result. 0 when it is a file; the
 * look-up's failure; BRERR_EXISTS for a folder of that name (nothing is
 * sent into it). */
static int lookUpToReplace(VoRPCGeneric *g, const CreateArgs *args)
{
    int rc = g->callArgs("getFile", args->lookupCount(), args->a);
    if (rc < 0)
        return rc;
    VoRef<IVoMap> file(g->getArgmentMap("file"));
    const char *type = file ? file->getString("type") : nullptr;
    return type && !strcmp(type, "0") ? 0 : BRERR_EXISTS;
}

static void addMetadata(CreateArgs &args, VoMap *meta, const char *ctime, const char *mtime,
                        int64_t created)
{
    VoRef<IVoIter> keys;
    if (meta->iterate(keys.out()) == 0 && keys) {
        for (;;) {
            int type = (int)VOTYPE_CSTR;
            void *k = nullptr;
            if (keys->next(&type, &k) < 0 || !k)
                break;
            const char *key = (const char *)k;
            const char *value = meta->getString(key);
            if (!value)
                continue;
            if (args.n >= ZEIMPORT_MAX_ARGS) {
                brlog(TAG, BRLOG_WARNING, "          TOO-MANY '%s' -> '%s'\n", key, value);
                continue;
            }
            args.add(key, value);
        }
    }
    const char *when = created > 0 ? ctime : mtime;
    if (!meta->getString("ctime") && args.n < ZEIMPORT_MAX_ARGS)
        args.add("ctime", when);
    if (!meta->getString("origtime") && args.n < ZEIMPORT_MAX_ARGS)
        args.add("origtime", when);
}

static bool kindEnabled(uint32_t flags, const char *mime, const char *kind, uint32_t bit)
{
    return !strncmp(mime, kind, 6) && (!(flags & ZEIMPORT_MEDIA_FLAGS) || (flags & bit));
}

/* Parses the file's metadata; the stream is rewound. NULL without any. */
static VoMap *parseMetadata(IVoStream *src, const char *name)
{
    brlog(TAG, BRLOG_INFO, "        Parsing file: '%s'\n", name);
    VoMap *meta = nullptr;
    VoRef<IVoFormatParser> p;
    if (VoFmtParser__new(src, nullptr, p.out()) == 0 && p) {
        p->pump();
        p->getItems(&meta);
        p->releaseStream();
    }
    src->seek(0, VOSTREAM_SEEK_SET);
    return meta;
}

/* One file's import; see ZeImportFile in zeimport.h. */
struct ZeImportFile::State {
    enum Phase {
        EMPTY,    /* not started */
        ENDED,    /* the answer is known: nothing more to do */
        READY,    /* opened and parsed; "createFile" not sent */
        SENT,     /* "createFile" is out, its reply not read */
        ANSWERED, /* the reply of the early "createFile" is in `created` */
    };
    Phase phase = EMPTY;
    int answer = 0;  /* ENDED */
    int created = 0; /* ANSWERED: what the early call answered */
    bool nameMayBeFree = false; /* a record went after the early call */
    bool removed = false;       /* this file's record was removed again */
    ZeTransferRequest *req = nullptr;
    std::string path;
    brfile_stat_s st{};
    const char *mime = "";
    bool image = false, video = false;
    char size[24] = "", ctime[24] = "", mtime[24] = "";
    char name[ZEIMPORT_NAME_MAX] = "", origin[ZEIMPORT_ORIGIN_MAX] = "";
    char folderID[ZEIMPORT_ID_MAX] = "";
    VoRef<VoStreamWin32> src;
    VoRef<VoMap> meta; /* its streams may read from src: it goes first */
    VoRef<VoRPCGeneric> g;
    CreateArgs args;

    int buildArgs();
    int sendContent(char *fileID, bool replacing);
    void end(int rc)
    {
        g.reset();
        meta.reset();
        if (src)
            src->close();
        src.reset();
        answer = rc;
        phase = ENDED;
    }
};

ZeImportFile::ZeImportFile() = default;

ZeImportFile::~ZeImportFile() { abandon(); }

/* The arguments of "createFile"; for older firmware the folder path is
 * found or made first. */
int ZeImportFile::State::buildArgs()
{
    args.n = 0;
    args.add("valtoken", orEmpty(req->valtoken));
    args.add("deviceid", req->deviceID);
    args.add("serviceid", req->serviceID);
    if ((req->flags & ZEIMPORT_FLAG_MIRROR) && req->parentID && *req->parentID) {
        args.add("parentid", req->parentID);
    } else if (req->flags & ZEIMPORT_FLAG_OLD_FIRMWARE) {
        char folder[ZEIMPORT_FOLDERPATH_MAX];
        olderFirmwarePath(mime, meta.get(), folder, sizeof(folder));
        brlog(TAG, BRLOG_INFO, "  -- Older firmware -- creating path ('%s')\n", folder);
        int rc = zeimport__makePath(req, folder, folderID);
        if (rc < 0)
            return rc;
        brlog(TAG, BRLOG_INFO, "  -- Older firmware -- created parent id ('%s')\n", folderID);
        args.add("parentid", folderID);
    }
    args.add("filename", name);
    gethostname(origin, sizeof(origin) - 1);
    args.add("origin", origin);
    args.add("type", "0");
    if ((req->flags & ZEIMPORT_FLAG_KEEP_ORIGINAL) || (!image && !video))
        args.add("size", size);
    args.add("mtime", mtime);
    args.add("mimetype", mime);
    if (video)
        args.add("streamtype", "full");
    if (meta)
        addMetadata(args, meta.get(), ctime, mtime, st.creationTime);
    return 0;
}

int ZeImportFile::start(ZeTransferRequest *req, const char *path, const brfile_stat_s *st,
                        bool early)
{
    if (s_)
        return BRERR_BADSTATE;
    s_.reset(new (std::nothrow) State);
    if (!s_)
        return BRERR_NOMEM;
    State &s = *s_;
    s.req = req;
    if (!req || !path || !st || !req->deviceID || !req->serviceID) {
        s.end(BRERR_INVAL);
        return 0;
    }
    s.path = path;
    s.st = *st;
    s.mime = brmime__typeForPath(path);
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if ((req->flags & ZEIMPORT_MEDIA_FLAGS) &&
        !kindEnabled(req->flags, s.mime, "image/", ZEIMPORT_FLAG_IMAGE) &&
        !kindEnabled(req->flags, s.mime, "video/", ZEIMPORT_FLAG_VIDEO) &&
        !kindEnabled(req->flags, s.mime, "audio/", ZEIMPORT_FLAG_AUDIO)) {
        brlog(TAG, BRLOG_INFO, "Skipping '%s' file: '%s'\n", s.mime, path);
        s.end(0);
        return 0;
    }
    if (olderFirmware(req, true))
        req->flags |= ZEIMPORT_FLAG_OLD_FIRMWARE;
    snprintf(s.size, sizeof(s.size), "%lld", (long long)st->size);
    snprintf(s.ctime, sizeof(s.ctime), "%lld", (long long)st->creationTime);
    snprintf(s.mtime, sizeof(s.mtime), "%lld", (long long)st->lastWriteTime);
    s.image = !strncmp(s.mime, "image/", 6);
    s.video = !strncmp(s.mime, "video/", 6);
    int rc = VoStreamWin32__openSource(s.src.out(), path);
    if (rc == BRERR_SKIPPED) {
        brlog(TAG, BRLOG_WARNING, "Skipped '%s': not a regular file\n", path);
        s.end(rc);
        return 0;
    }
    if (rc < 0 || !s.src) {
        brlog(TAG, BRLOG_ERROR, "Failed to open file for reading: '%s'\n", path);
        s.end(rc < 0 ? rc : BRERR_IO);
        return 0;
    }
    char utf8[sizeof(s.name)];
    if (zeimport__toServiceName(base, utf8, sizeof(utf8)) < 0 ||
        brpath__sanitizeName(utf8, s.name, sizeof(s.name)) < 0) {
        brlog(TAG, BRLOG_ERROR, "File name too long: '%s'\n", path);
        s.end(BRERR_NAMETOOLONG);
        return 0;
    }
    s.meta.reset(parseMetadata(s.src.get(), s.name));
    s.phase = State::READY;
    /* Early only when "createFile" is the file's first call. */
    if (!early || (req->flags & (ZEIMPORT_FLAG_CHECK_SERVICE | ZEIMPORT_FLAG_OLD_FIRMWARE)))
        return 0;
    rc = s.buildArgs();
    if (rc >= 0)
        rc = newCall(req, s.g.out());
    if (rc < 0) {
        s.end(rc);
        return 0;
    }
    rc = s.g->sendArgs("createFile", s.args.n, s.args.a);
    if (rc < 0) { /* the call's failure, said at the file's turn */
        s.created = rc;
        s.phase = State::ANSWERED;
    } else {
        s.phase = State::SENT;
    }
    return 0;
}

int ZeImportFile::startLocal(ZeTransferRequest *req, const char *pathOrURL, bool early)
{
    if (s_)
        return BRERR_BADSTATE;
    VoRef<IVoURL> url;
    const char *path = pathOrURL;
    int rc = 0;
    if (!pathOrURL) {
        rc = BRERR_INVAL;
    } else if (!strncmp(pathOrURL, "file://", 7)) {
        rc = VoURL__new(url.out(), pathOrURL);
        path = rc >= 0 && url->getPath() ? url->getPath() : "";
    }
    brfile_stat_s st;
    if (rc >= 0 && (rc = brfile_statMs(path, &st)) < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to stat file: '%s'\n", path);
    } else if (rc >= 0 && st.isDir) {
        brlog(TAG, BRLOG_ERROR, "Directories are traversed above this layer!\n");
        rc = BRERR_INVAL;
    } else if (rc >= 0) {
        return start(req, path, &st, early);
    }
    s_.reset(new (std::nothrow) State);
    if (!s_)
        return BRERR_NOMEM;
    s_->req = req;
    s_->end(rc);
    return 0;
}

void ZeImportFile::nameMayBeFree()
{
    if (s_)
        s_->nameMayBeFree = true;
}

bool ZeImportFile::removedRecord() const { return s_ && s_->removed; }

bool ZeImportFile::recordAsked() const { return s_ && s_->phase == State::SENT; }

void ZeImportFile::awaitRecord()
{
    if (!s_ || s_->phase != State::SENT)
        return;
    s_->created = s_->g->finishCall();
    s_->phase = State::ANSWERED;
}

/* The content and derived streams into record `fileID`; a failure removes
 * a record made for this file (an earlier one being replaced stays). */
int ZeImportFile::State::sendContent(char *fileID, bool replacing)
{
    int rc;
    if (kindEnabled(req->flags, mime, "image/", ZEIMPORT_FLAG_IMAGE)) {
        rc = zeimport__sendImageStreams(req, fileID, src.get());
    } else if (kindEnabled(req->flags, mime, "video/", ZEIMPORT_FLAG_VIDEO)) {
        rc = zeimport__sendVideoStreams(path.c_str(), req, fileID, src.get(), meta.get());
    } else if (kindEnabled(req->flags, mime, "audio/", ZEIMPORT_FLAG_AUDIO)) {
        setProgress(req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
        zeimport__sendAudioArt(1, meta.get(), req, fileID);
        src->seek(0, VOSTREAM_SEEK_SET);
        rc = zeimport__sendStream(fileID, req, nullptr, src.get());
    } else {
        setProgress(req, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
        rc = zeimport__sendStream(fileID, req, nullptr, src.get());
    }
    if (rc < 0 && replacing) {
        /* The record is the earlier copy: it stays, with its content. */
        brlog(TAG, BRLOG_ERROR, "Failed to send some data to file %s (%d), keeping it\n", fileID, rc);
    } else if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to send some data to file %s (%d), deleting it...\n", fileID, rc);
        VoRPCGeneric__call(g.get(), "removeFile", "valtoken", orEmpty(req->valtoken), "deviceid",
                           req->deviceID, "serviceid", req->serviceID, "fileid", fileID,
                           (const char *)nullptr);
        removed = true;
    } else if (req->recordID) {
        snprintf(req->recordID, ZEIMPORT_ID_MAX, "%s", fileID);
    }
    return rc;
}

int ZeImportFile::finish()
{
    if (!s_)
        return BRERR_BADSTATE;
    State &s = *s_;
    ZeTransferRequest *req = s.req;
    if (req)
        setProgress(req, ZEIMPORT_PROGRESS_PARSING);
    if (s.phase == State::ENDED)
        return s.answer;
    char fileID[ZEIMPORT_ID_MAX] = "";
    bool replacing = false; /* the content goes into an earlier record */
    const char *path = s.path.c_str();
    int rc;
    if (s.phase == State::READY) {
        rc = s.buildArgs();
        if (rc >= 0)
            rc = newCall(req, s.g.out());
        if (rc < 0) {
            s.end(rc);
            return rc;
        }
        if (req->flags & ZEIMPORT_FLAG_CHECK_SERVICE) {
            VoRPCGeneric *g = s.g.get();
            int r = g->callArgs("getFile", s.args.lookupCount(), s.args.a);
            if (r == 0) {
                VoRef<IVoMap> file(g->getArgmentMap("file"));
                const char *fm = file ? file->getString("mtime") : nullptr;
                const char *fs = file ? file->getString("size") : nullptr;
                bool same = fm && fs && !strcmp(fm, s.mtime) && !strcmp(fs, s.size);
                const char *fid = file ? file->getString("fileid") : nullptr;
                if (same) {
                    brlog(TAG, BRLOG_VERBOSE2, "Exact match: '%s' --> %s (%llub, %llu)\n", path,
                          orEmpty(fid), (unsigned long long)s.st.size,
                          (unsigned long long)s.st.lastWriteTime);
                    s.end(0);
                    return 0;
                }
            } else if (r == BRERR_FAULT && (g->getErrorCode() == VOSVC_ERR_NO_SUCH_SERVICE ||
                                            g->getErrorCode() == VOSVC_ERR_NOT_AUTHORIZED)) {
                rc = -g->getErrorCode();
                s.end(rc);
                return rc;
            }
        }
        rc = s.g->callArgs("createFile", s.args.n, s.args.a);
    } else {
        awaitRecord();
        rc = s.created;
        if (rc == BRERR_FAULT && s.g->getErrorCode() == VOSVC_ERR_FILE_EXISTS &&
            s.nameMayBeFree) {
            /* Asked while the file before was still going, whose record
             * has gone since: asked again now, the answer is the one a
             * call made in turn gets. */
            brlog(TAG, BRLOG_INFO, "File Exists, asking again in turn: '%s'\n", path);
            rc = s.g->callArgs("createFile", s.args.n, s.args.a);
        }
    }
    VoRPCGeneric *g = s.g.get();
    if (rc == BRERR_FAULT && g->getErrorCode() == VOSVC_ERR_FILE_EXISTS &&
        (req->flags & ZEIMPORT_FLAG_REPLACE)) {
        brlog(TAG, BRLOG_WARNING, "File Exists, replacing its content: '%s'\n", path);
        /* The name stays taken when the record is not the caller's to
         * replace: the file's failure is that, whatever the look-up met. */
        if (lookUpToReplace(g, &s.args) < 0 || resultFileID(g, fileID) < 0 ||
            (req->mayReplace && req->mayReplace(req->user, fileID) < 0)) {
            brlog(TAG, BRLOG_ERROR, "Failed to create file via RPC: '%s'\n", path);
            s.end(-VOSVC_ERR_FILE_EXISTS);
            return -VOSVC_ERR_FILE_EXISTS;
        }
        replacing = true;
        rc = 0;
    }
    if (rc != 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to create file via RPC: '%s'\n", path);
        rc = callFailure(TAG, g, rc);
    } else if (!replacing) {
        rc = resultFileID(g, fileID);
    }
    if (rc >= 0)
        rc = s.sendContent(fileID, replacing);
    s.end(rc);
    return rc;
}

void ZeImportFile::abandon()
{
    if (!s_ || s_->phase == State::ENDED || s_->phase == State::EMPTY)
        return;
    State &s = *s_;
    awaitRecord();
    char fileID[ZEIMPORT_ID_MAX];
    /* A record made for a file that is not sent would look stored: it goes,
     * as after a failed upload. Fault 808 made none. */
    if (s.phase == State::ANSWERED && s.created == 0 && resultFileID(s.g.get(), fileID) == 0) {
        brlog(TAG, BRLOG_WARNING, "Not sending '%s' (the run stopped): deleting file %s...\n",
              s.path.c_str(), fileID);
        VoRPCGeneric__call(s.g.get(), "removeFile", "valtoken", orEmpty(s.req->valtoken),
                           "deviceid", s.req->deviceID, "serviceid", s.req->serviceID, "fileid",
                           fileID, (const char *)nullptr);
    }
    s.end(BRERR_CANCELED);
}

int zeimport__importFile(ZeTransferRequest *req, const char *path, const brfile_stat_s *st)
{
    if (!req || !path || !st || !req->deviceID || !req->serviceID)
        return BRERR_INVAL;
    ZeImportFile f;
    int rc = f.start(req, path, st, false);
    return rc < 0 ? rc : f.finish();
}

/* ---- export -------------------------------------------------------------- */

/* Sets the times of `name` in folder `dir` from the record's "mtime"
 * (milliseconds), never through a link. No creation time can be set here. */
static void setTimesAt(int dir, const char *name, IVoMap *file)
{
    const char *m = file->getString("mtime");
    int64_t ms = m ? brstrtoll(m, nullptr, 10) : 0;
    if (ms > 0) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = (time_t)(ms / 1000);
        ts[0].tv_nsec = ts[1].tv_nsec = (long)(ms % 1000) * 1000000;
        utimensat(dir, name, ts, AT_SYMLINK_NOFOLLOW);
    }
}

int zeimport__localName(const char *name, char *out, int size)
{
    if (!out || size < ZEIMPORT_LOCAL_NAME_MIN)
        return BRERR_INVAL;
    if (!name)
        name = "";
    int limit = size - 1 < ZEIMPORT_LOCAL_NAME_MAX ? size - 1 : ZEIMPORT_LOCAL_NAME_MAX;
    char whole[ZEIMPORT_NAME_MAX];
    int cut = brpath__sanitizeName(name, whole, sizeof whole);
    for (char *c = whole; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f)
            *c = '_';
    if (!whole[0] || !strcmp(whole, ".") || !strcmp(whole, ".."))
        snprintf(whole, sizeof whole, "_");
    size_t n = strlen(whole);
    if (cut == 0 && n <= (size_t)limit) {
        memcpy(out, whole, n + 1);
        return 0;
    }
    /* Cut before the extension, and told apart from every other name cut
     * alike by a tag from the whole service name. */
    uint8_t digest[BRCRYPTO_SHA1_SIZE];
    brcrypto__sha1(name, (int)strlen(name), digest, sizeof digest);
    char tag[ZEIMPORT_LOCAL_TAG_SIZE];
    snprintf(tag, sizeof tag, "~%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    const char *dot = strrchr(whole, '.');
    size_t ext = dot && dot != whole && strlen(dot) <= ZEIMPORT_LOCAL_EXT_MAX ? strlen(dot) : 0;
    size_t keep = (size_t)limit - strlen(tag) - ext;
    while (keep > 0 && ((unsigned char)whole[keep] & 0xc0) == 0x80)
        keep--; /* never inside a UTF-8 sequence */
    snprintf(out, size, "%.*s%s%s", (int)keep, whole, tag, whole + n - ext);
    return 1;
}

/* The brerr code of a failed file-system call's errno. */
static int fsError(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return BRERR_NOSPACE;
    case EEXIST:
        return BRERR_EXISTS;
    case ENOENT:
        return BRERR_NOENT;
    case EACCES:
    case EPERM:
        return BRERR_NOTAUTH;
    case EROFS:
        return BRERR_READONLY;
    case ENAMETOOLONG:
        return BRERR_NAMETOOLONG;
    default:
        return BRERR_IO;
    }
}

/* Opens a new temporary file in folder `dir` (so that the rename into
 * place never crosses a file system) named ".qbexport-" and eight hex
 * digits, its name into tmp (`size` bytes); never through a link. */
static int openTemporaryAt(int dir, char *tmp, int size, VoStreamWin32 **out)
{
    for (int attempt = 0; attempt < ZEIMPORT_TEMP_ATTEMPTS; attempt++) {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r)
            r = (uint32_t)time(nullptr) * 2654435761u + (uint32_t)attempt;
        snprintf(tmp, size, ".qbexport-%08x", r);
        int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fsError(errno);
        }
        int rc = VoStreamWin32__wrapHandle(out, fd, VOSTREAM_WRITE);
        if (rc < 0) {
            close(fd);
            unlinkat(dir, tmp, 0);
        }
        return rc;
    }
    return BRERR_EXISTS;
}

/* Gives the finished temporary file its name in `dir`, never replacing
 * an entry that took that name meanwhile (BRERR_EXISTS). */
static int moveIntoPlaceAt(int dir, const char *tmp, const char *final)
{
    if (renameat2(dir, tmp, dir, final, RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS)
        return fsError(err);
    /* A file system without the no-replace rename: a hard link fails on an
     * existing name the same way. */
    if (linkat(dir, tmp, dir, final, 0) != 0)
        return fsError(errno);
    unlinkat(dir, tmp, 0);
    return 0;
}

/* Opens the folder a caller named by its path (links in it followed: the
 * caller chose it). */
static int openFolder(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -1;
}

int zeimport__downloadFile(IVoMap *file, ZeTransferRequest *req, char *path, int cap, int *len)
{
    if (!file || !req || !path || cap <= 0)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    int dir = openFolder(path);
    if (dir < 0)
        return fsError(errno);
    int rc = zeimport__downloadFileAt(file, req, dir, path, cap, len);
    close(dir);
    return rc;
}

int zeimport__downloadFileAt(IVoMap *file, ZeTransferRequest *req, int dir, char *path, int cap,
                             int *len)
{
    if (!file || !req || dir < 0 || !path || cap <= 0)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    const char *fileID = file->getString("fileid");
    const char *fname = file->getString("name");
    if (!fname)
        fname = file->getString("filename");
    const char *sz = file->getString("size");
    int64_t size = sz ? brstrtoll(sz, nullptr, 10) : -1;
    if (!fileID || !*fileID || !fname)
        return BRERR_INVAL;

    brfile_statfs_s fs;
    if (size > 0 && brfile_diskSpace(path, &fs) == 0 && fs.available >= 0 &&
        fs.available * (int64_t)fs.unit < size) {
        brlog(XTAG, BRLOG_ERROR, "Insufficient space at destination: '%s' (%lld < %lld)\n", path,
              (long long)(fs.available * fs.unit), (long long)size);
        return BRERR_NOSPACE;
    }
    /* The name is the service's: made a plain local name, so the file
     * lands in the folder and nowhere else. A path that does not fit is a
     * failure: a cut one could name another file. */
    char safe[ZEIMPORT_LOCAL_NAME_MAX + 1];
    zeimport__localName(fname, safe, sizeof(safe));
    size_t at = strlen(path);
    if (at && path[at - 1] != '/') {
        if ((int)at + 1 >= cap)
            return BRERR_NAMETOOLONG;
        path[at++] = '/', path[at] = 0;
    }
    int n = snprintf(path + at, cap - at, "%s", safe);
    if (n < 0 || n >= cap - (int)at) {
        path[at] = 0;
        return BRERR_NAMETOOLONG;
    }
    if (len)
        *len = (int)strlen(path);

    /* The body goes to a temporary file beside the target; only a complete
     * one takes the name, and never over an entry that has it. */
    struct stat existing;
    if (fstatat(dir, safe, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        brlog(XTAG, BRLOG_WARNING, "Skipped '%s': %s of that name exists and is left as it is\n",
              path,
              S_ISLNK(existing.st_mode) ? "a symbolic link (not followed)"
              : S_ISDIR(existing.st_mode) ? "a folder"
              : S_ISREG(existing.st_mode) ? "a local file"
                                          : "a special file");
        return BRERR_EXISTS;
    }
    VoRef<VoStreamWin32> out;
    VoRef<IVoURL> url;
    BRHTTPConnection *conn = nullptr;
    BRHTTPRequest *r = nullptr;
    char urlPath[ZEIMPORT_URLPATH_MAX];
    char tmp[32]; /* ".qbexport-" and eight hex digits */
    bool tokenInPath = false;
    int64_t got = 0;
    int rc = openTemporaryAt(dir, tmp, sizeof tmp, out.out());
    if (rc < 0) {
        brlog(XTAG, BRLOG_ERROR, "Failed to write '%s': %d\n", path, rc);
        return rc;
    }
    rc = baseURL(req, url.out());
    if (rc < 0)
        goto done;
    tokenInPath = votransfer__tokenInPath(olderFirmware(req, false), url->getHost(), req->valtoken);
    if (tokenInPath)
        brlog(XTAG, BRLOG_INFO, "  -- Older firmware local(%s) -- no cookie\n", url->getHost());
    rc = transferPath(url.get(), req, fileID, nullptr, tokenInPath, urlPath, sizeof(urlPath));
    if (rc < 0)
        goto done;
    logTransfer(nullptr, url.get(), urlPath, false);
    rc = VoHTTPConnPool__getConnection(url.get(), &conn);
    if (rc < 0)
        goto done;
    rc = BRHTTPConnection__newRequest(conn, &r, "GET", urlPath, "HTTP/1.1");
    if (rc >= 0)
        rc = addHeaders(r, req, tokenInPath, false, -1);
    if (rc < 0)
        goto done;
    {
        char reason[128] = "";
        int status = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, reason, sizeof(reason));
        if (status < 200 || status > 299) {
            brlog(XTAG, BRLOG_WARNING, "   -- Stream Response: %d %s\n", status, reason);
            rc = status < 0 ? status : BRERR_FAULT;
            goto done;
        }
        if (req->bytesSent)
            *req->bytesSent = 0;
        VoBRHTTPReqStrm body(r);
        int64_t copied = VoStream__sendToEx(&body, out.get(), -1, transferProgress, req, &got);
        if (req->bytesSent)
            *req->bytesSent = got;
        /* A body cut before its Content-Length or inside a chunk fails the
         * copy itself; one shorter than the record's size is no whole file
         * either. */
        if (copied < 0) {
            rc = (int)copied;
        } else if (size >= 0 && got < size) {
            brlog(XTAG, BRLOG_WARNING,
                  "   -- Short recv - we may have timed out or run out of space, deleting...\n");
            rc = BRERR_IO;
        } else {
            rc = 0;
        }
    }
done:
    endTransfer(url.get(), conn, r, rc);
    int cr = out->close();
    out.reset();
    if (rc >= 0 && cr < 0)
        rc = cr;
    if (rc >= 0) {
        setTimesAt(dir, tmp, file);
        rc = moveIntoPlaceAt(dir, tmp, safe);
        if (rc < 0)
            brlog(XTAG, BRLOG_ERROR, "Failed to write '%s': %d\n", path, rc);
    }
    if (rc < 0)
        unlinkat(dir, tmp, 0);
    return rc;
}

int zeimport__exportFileAt(ZeTransferRequest *req, int dir, const char *fileID, IVoMap *file)
{
    if (!req || dir < 0)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    struct stat st;
    if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        brlog(XTAG, BRLOG_ERROR, "Invalid target path: '%s'\n", orEmpty(req->localPath));
        return BRERR_INVAL;
    }
    VoRef<VoRPCGeneric> g;
    VoRef<IVoMap> rec = VoRef<IVoMap>::retain(file);
    int rc = 0;
    if (!rec) {
        rc = newCall(req, g.out());
        if (rc < 0)
            return rc;
        rc = VoRPCGeneric__call(g.get(), "getFile", "valtoken", orEmpty(req->valtoken), "deviceid",
                                req->deviceID, "serviceid", req->serviceID, "fileid",
                                orEmpty(fileID), (const char *)nullptr);
        if (rc != 0) {
            brlog(XTAG, BRLOG_ERROR, "Failed to get file via RPC: '%s'\n", orEmpty(fileID));
            return callFailure(XTAG, g.get(), rc);
        }
        rec.reset(g->getArgmentMap("file"));
        if (!rec)
            return BRERR_NOENT;
    }
    char path[ZEIMPORT_EXPORT_PATH_MAX];
    snprintf(path, sizeof(path), "%s", orEmpty(req->localPath));
    const char *type = rec->getString("type");
    if (!type) {
        brlog(XTAG, BRLOG_ERROR, "Missing file type: '%s'\n", orEmpty(fileID));
        return 0;
    }
    if (strcmp(type, "0")) {
        brlog(XTAG, BRLOG_ERROR, "We only support files: '%s'\n", orEmpty(fileID));
        return 0;
    }
    /* Every failure stays a failure, so that a download that broke off is
     * not counted as exported. */
    return zeimport__downloadFileAt(rec.get(), req, dir, path, sizeof(path), nullptr);
}

int zeimport__exportFile(ZeTransferRequest *req, const char *fileID, IVoMap *file)
{
    if (!req || !req->localPath)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    int dir = openFolder(req->localPath);
    if (dir < 0) {
        brlog(XTAG, BRLOG_ERROR, errno == ENOTDIR ? "Invalid target path: '%s'\n"
                                                  : "Failed to stat target path: '%s'\n",
              req->localPath);
        return BRERR_INVAL;
    }
    int rc = zeimport__exportFileAt(req, dir, fileID, file);
    close(dir);
    /* Here a local file of that name counts as done. */
    return rc == BRERR_EXISTS ? 0 : rc;
}
