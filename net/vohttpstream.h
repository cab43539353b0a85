/* One HTTP URL as a seekable stream (log tags "HTTPST" for traces and
 * "HTTPSTR" for warnings): reads become ranged GET requests, writes become
 * PUT requests whose body streams with chunked encoding after a
 * "100 Continue". One GET and one PUT stay open across calls, so sequential
 * reads and sequential writes cost one request each; a jump to another
 * offset finishes the open request and starts another.
 *
 * A PUT streams: its bytes are committed only when the server answers it at
 * sync (or at the next write elsewhere). If an open PUT breaks after earlier
 * writes went into it, those bytes are lost: the failing write returns the
 * error and the next sync or close reports it again; such a write is never
 * retried in a new PUT, which would silently leave a hole.
 *
 * Threads: pread, pwrite, sync, close and setModeFlags take the stream's
 * mutex ("vohttpstream:124") around the open-request state; the drive's
 * worker threads call pread and pwrite at once. read, write and seek move
 * the one position and belong to one thread at a time. Write retries wait
 * outside the mutex, by brtime__getTicks. */
#ifndef NET_VOHTTPSTREAM_H
#define NET_VOHTTPSTREAM_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "core/brthread.h"
#include "core/vostream.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vohttpconnpool.h"

/* Mode flags. */
#define VOHTTPSTREAM_MODE_LINEAR 0x1u /* one open-ended GET read sequentially */
#define VOHTTPSTREAM_MODE_RETRY 0x4u  /* retry writes that failed in transport */
/* State flags (they only ever gain bits). */
#define VOHTTPSTREAM_STATE_NORANGE 0x1u     /* the server ignored Range: no writes */
#define VOHTTPSTREAM_STATE_PUTREFUSED 0x100u /* a PUT was refused: every write -31 */
#define VOHTTPSTREAM_STATE_PUTONLY 0x200u    /* writes only at the PUT offset */
/* Open flag read here: the first write replaces the whole file. */
#define VOHTTPSTREAM_OPEN_TRUNC 0x2000u

/* Write retries: at most this many, the first after the base wait, each
 * wait twice the one before. */
#define VOHTTPSTREAM_RETRIES 10
#define VOHTTPSTREAM_RETRY_BASE_MS 500

/* Lets the stream's owner add headers of its own to every GET and PUT: called
 * after the request is made and before the stream's headers are added. */
struct IVoHTTPRequestObserver : IVoObj {
    virtual int onRequest(BRHTTPConnection *conn, BRHTTPRequest *req, const char *method,
                          const char *path, const char *protocol) = 0;
};

struct IVoHTTPStream : IVoSeekableStream {
    virtual unsigned getModeFlags() = 0;
    virtual int setModeFlags(unsigned flags) = 0;
};

class VoHTTPStream final : public IVoHTTPStream {
public:
    /* pool and observer may be NULL; all three objects are referenced.
     * headers: NULL, or names and values in pairs ended by a NULL name; an
     * empty value is sent as an empty value. */
    VoHTTPStream(IVoHTTPConnPool *pool, IVoURL *url, unsigned openFlags, unsigned modeFlags,
                 const char *const *headers, IVoHTTPRequestObserver *observer);

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IVoStream *dst, int64_t length) override;
    int pread(void *buf, unsigned len, int64_t offset) override;
    int pwrite(const void *buf, unsigned len, int64_t offset) override;
    unsigned getModeFlags() override;
    int setModeFlags(unsigned flags) override;

    unsigned stateFlags();
    /* 0, or -19 when the mutex could not be made. */
    int status() const { return mutex_ ? 0 : BRERR_NOMEM; }

private:
    ~VoHTTPStream();
    int takeConn(BRHTTPConnection **out);
    void giveConn(BRHTTPConnection *c);
    void endRequest(BRHTTPRequest *&req, BRHTTPConnection *&conn);
    int newRequest(const char *method, BRHTTPRequest **req, BRHTTPConnection **conn,
                   bool *hasLength, bool withLength);
    int preadLocked(void *buf, unsigned len, int64_t offset);
    int openGet(void *buf, unsigned len, int64_t offset);
    int pwriteOnce(const void *data, unsigned len, int64_t offset, bool *retryable);
    int finishPut();
    int recvBody(BRHTTPRequest *req, void *buf, int len);
    int sendBody(BRHTTPRequest *req, const void *data, int len);

    IVoHTTPConnPool *pool_ = nullptr;
    IVoURL *url_ = nullptr;
    unsigned openFlags_;
    unsigned modeFlags_;
    unsigned stateFlags_ = 0;
    int64_t position_ = 0;
    brmutex_s *mutex_ = nullptr;
    BRHTTPConnection *getConn_ = nullptr;
    BRHTTPRequest *getReq_ = nullptr;
    int64_t getOffset_ = 0;
    BRHTTPConnection *putConn_ = nullptr;
    BRHTTPRequest *putReq_ = nullptr;
    int64_t putOffset_ = 0;
    int64_t putBytes_ = 0; /* bytes sent through the open PUT */
    int putError_ = 0;     /* a broken PUT lost bytes: reported by the next sync */
    std::vector<std::pair<std::string, std::string>> headers_;
    IVoHTTPRequestObserver *observer_ = nullptr;
};

int VoHTTPStream__new(IVoHTTPStream **out, IVoHTTPConnPool *pool, IVoURL *url,
                      unsigned openFlags, unsigned modeFlags, const char *const *headers);
/* The URL text's parse error is returned. */
int VoHTTPStream__newFromText(IVoHTTPStream **out, IVoHTTPConnPool *pool, const char *url,
                              unsigned openFlags, unsigned modeFlags,
                              const char *const *headers);
int VoHTTPStream__newWithObserver(IVoHTTPStream **out, IVoHTTPConnPool *pool, IVoURL *url,
                                  unsigned openFlags, unsigned modeFlags,
                                  IVoHTTPRequestObserver *observer);

#endif
