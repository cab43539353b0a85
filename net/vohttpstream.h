/* One HTTP URL as a seekable stream (log tags "HTTPST" for traces and
 * "HTTPSTR" for warnings): reads become ranged GET requests, writes become
 * PUT requests whose body streams with chunked encoding after a
 * "100 Continue". One PUT stays open across calls, so sequential writes
 * cost one request; a write elsewhere finishes it and starts another.
 *
 * Reads without VOHTTPSTREAM_MODE_LINEAR ask for exactly the bytes of each
 * call. Linear reads go through windows: a GET asks for a range of
 * VOHTTPSTREAM_WINDOW_FIRST bytes from where reading starts and stays open
 * across calls; a reader that reaches its end gets the next window, of up
 * to VOHTTPSTREAM_WINDOW_MAX bytes, asked for once the last one ended. A
 * reader that jumps elsewhere leaves the rest of a window unread, and a
 * small file costs one request. A read a little ahead of the open GET (at most
 * VOHTTPSTREAM_GAP_MAX bytes, as when the kernel's read-ahead requests
 * arrive out of order on several threads) does not start another GET: the
 * bytes it skips are kept, within that cap, for the reads it overtook. For
 * the same reason the stream's first linear read, when it is at most
 * VOHTTPSTREAM_GAP_MAX bytes into the file, reads from the file's start.
 * Kept bytes go as they are read, and all of them with any write and with
 * close, so a read never answers bytes older than the stream's last write.
 * From a reader's second window on, a pump (net/vohttppump.h) receives
 * each window's bytes on a thread of its own, at most
 * VOHTTPSTREAM_PUMP_RING bytes ahead of the reader; a jump, a write or
 * close lets it go without waiting for it.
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

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/brthread.h"
#include "core/vostream.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vohttpconnpool.h"
#include "net/vohttppump.h"

/* Mode flags. */
#define VOHTTPSTREAM_MODE_LINEAR 0x1u /* one open-ended GET read sequentially */
#define VOHTTPSTREAM_MODE_RETRY 0x4u  /* retry writes that failed in transport */
/* A PUT's first bytes, while they are at most VOHTTPSTREAM_SMALL_PUT_MAX,
 * stay in the stream: a PUT that ends within them (sync, close, a write
 * elsewhere) is one request whose body follows its head without waiting
 * for "100 Continue", so a small file costs one round trip; a PUT that
 * grows past them starts as any PUT, the held bytes first. The service's
 * refusal of such a small PUT is then its final answer, reported by the
 * sync or close that sent it (BRERR_IO; BRERR_NOSPACE for 507). */
#define VOHTTPSTREAM_MODE_SMALLPUT 0x8u
/* State flags (they only ever gain bits). */
#define VOHTTPSTREAM_STATE_NORANGE 0x1u     /* the server ignored Range: no writes */
#define VOHTTPSTREAM_STATE_PUTREFUSED 0x100u /* a PUT was refused: every write BRERR_HTTPREFUSE2 */
#define VOHTTPSTREAM_STATE_PUTONLY 0x200u    /* writes only at the PUT offset */
/* Open flag read here: the first write replaces the whole file. */
#define VOHTTPSTREAM_OPEN_TRUNC 0x2000u

/* Linear reads: the range of the first GET after a jump, the range of
 * each next one of a reader that stays sequential, and the most bytes kept
 * from forward skips (also the farthest skip served without a new GET).
 *
 * The first window holds most photos and documents whole: such a file
 * costs one request and comes as one flow. It is not larger, so that a
 * reader that takes a little and jumps away (a file's header read, a
 * player seeking) leaves no more than that unasked. A reader that took a
 * whole window in order reads on: the next window runs to the end of the
 * file, at most VOHTTPSTREAM_WINDOW_MAX, so that the rest also comes as
 * one flow on one connection. It is asked for once the first has ended,
 * on the connection that carried it (the pool hands out the connection
 * given back last): one round trip with nothing arriving, once a file.
 * Asked ahead on a second connection instead, each next window began from
 * a small window on a connection that had carried none, while the first
 * connection's last bytes still filled the link's queue: over 50 ms and
 * 100 Mbit/s, a 200 MiB read in windows of 1 MiB growing fourfold, each
 * asked ahead, lost about 7,700 packets; in two windows on one connection,
 * 400 to 1,100. A large range holds no more memory: what is received ahead
 * of the reader is the pump's ring, and a reader that jumps away or closes
 * ends the GET, closing its connection with the rest of the range never
 * received. */
#define VOHTTPSTREAM_WINDOW_FIRST (4u << 20)
#define VOHTTPSTREAM_WINDOW_MAX (1u << 30)
#define VOHTTPSTREAM_GAP_MAX (4u << 20)
/* The pump's ring: how far ahead of a sequential reader bytes are received. */
#define VOHTTPSTREAM_PUMP_RING (4u << 20)

/* The most bytes a VOHTTPSTREAM_MODE_SMALLPUT stream holds back. */
#define VOHTTPSTREAM_SMALL_PUT_MAX (64u << 10)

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
    /* Made by the factories (vo__make). pool and observer may be NULL; all
     * three objects are referenced. headers: NULL, or names and values in
     * pairs ended by a NULL name; an empty value is sent as an empty value.
     * 0, BRERR_INVAL for a URL without a host, BRERR_NOMEM without a mutex. */
    VoHTTPStream() = default;
    int init(IVoHTTPConnPool *pool, IVoURL *url, unsigned openFlags, unsigned modeFlags,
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

private:
    ~VoHTTPStream();
    int takeConn(BRHTTPConnection **out);
    void giveConn(BRHTTPConnection *c);
    void endRequest(BRHTTPRequest *&req, BRHTTPConnection *&conn);
    int newRequest(const char *method, BRHTTPRequest **req, BRHTTPConnection **conn,
                   bool *hasLength, bool withLength);
    int preadLocked(void *buf, unsigned len, int64_t offset);
    int readExact(void *buf, unsigned len, int64_t offset);
    int readLinear(char *buf, unsigned len, int64_t offset);
    int openWindow(char *scratch, unsigned len);
    int rangeRequest(int64_t from, BRHTTPRequest **req, BRHTTPConnection **conn);
    int fetch(char *dst, unsigned len);
    int skipTo(int64_t offset);
    int fromSkipped(char *dst, unsigned len, int64_t offset);
    void pumpWindow();
    void leaveGet();
    void dropReads();
    int pwriteOnce(const void *data, unsigned len, int64_t offset, bool *retryable);
    int openPut(const void *data, unsigned len, int64_t offset, bool *retryable,
                bool waitContinue);
    int sendHeld();
    bool declaresLength() const;
    int finishPut();
    int recvBody(BRHTTPRequest *req, void *buf, int len);
    int sendBody(BRHTTPRequest *req, const void *data, int len);

    VoRef<IVoHTTPConnPool> pool_;
    VoRef<IVoURL> url_;
    unsigned openFlags_ = 0;
    unsigned modeFlags_ = 0;
    unsigned stateFlags_ = 0;
    int64_t position_ = 0;
    brmutex_s *mutex_ = nullptr;
    /* Linear reads, under the mutex. getOffset_ is where the open GET (or,
     * with none open, the next window) continues; it means nothing until
     * reading_. getEnd_ ends the open GET's range (INT64_MAX when its body
     * runs to the end of the file); size_ is the file's size as the last
     * GET told it, or -1. */
    BRHTTPConnection *getConn_ = nullptr;
    BRHTTPRequest *getReq_ = nullptr;
    bool reading_ = false;
    bool readBefore_ = false; /* a linear read was served since the stream opened */
    int64_t getOffset_ = 0;
    int64_t getEnd_ = 0;
    int64_t size_ = -1;
    unsigned window_ = VOHTTPSTREAM_WINDOW_FIRST;
    unsigned windows_ = 0; /* GETs since the reader last jumped */
    /* The pump holds the open GET (getReq_ is then NULL); made for a
     * reader's second window and kept while it reads on. */
    std::shared_ptr<VoHTTPPump> pump_;
    bool pumping_ = false;
    /* Bytes a forward skip passed over, oldest first, at most
     * VOHTTPSTREAM_GAP_MAX in all; a read that takes a run's first bytes
     * drops them. */
    struct Skipped {
        int64_t offset; /* of bytes[head] */
        size_t head;
        std::vector<char> bytes;
    };
    std::deque<Skipped> skipped_;
    size_t skippedBytes_ = 0;
    BRHTTPConnection *putConn_ = nullptr;
    BRHTTPRequest *putReq_ = nullptr;
    int64_t putOffset_ = 0;
    int64_t putBytes_ = 0; /* bytes sent through the open PUT */
    int putError_ = 0;     /* a broken PUT lost bytes: reported by the next sync */
    /* VOHTTPSTREAM_MODE_SMALLPUT: the first bytes of a PUT not yet sent. */
    bool holding_ = false;
    int64_t heldOffset_ = 0;
    std::string held_;
    std::vector<std::pair<std::string, std::string>> headers_;
    VoRef<IVoHTTPRequestObserver> observer_;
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
