/* The read-ahead pump of the HTTP file stream (log tag "HTTPST"): a thread
 * that receives one GET's body at a time into a ring of a fixed size while
 * the reader is busy elsewhere, so that the network's bytes arrive between
 * its reads. A drive reading a file sequentially gets the kernel's next
 * read-ahead request only once the last one was answered; without the pump
 * every request would wait for its bytes to cross the network first.
 *
 * A reader that finds the ring empty while no receive is under way
 * receives into its own buffer itself: a reader that keeps up with the
 * network pays no second copy and no hand-off between threads. The thread
 * receives when the reader stays away (VOHTTPPUMP_AWAY_MS after leave,
 * until the next take; the thread sees it at its next look, at most
 * VOHTTPPUMP_LOOK_MAX_MS later), or when the reader waits for a receive
 * the thread began.
 *
 * The stream hands the pump a GET (request and connection, which the pump
 * then owns) and takes the body's bytes in order. Once the body has ended
 * and every byte was taken, the stream learns how it ended and may hand
 * over the next GET. quit() never waits: a pump that still holds a GET (its
 * thread perhaps blocked on a stalled server) ends it on its own thread and
 * exits; the stream goes on with a new pump.
 *
 * Threads: the stream calls hand, take, leave and quit under its own
 * mutex, so they never overlap; the pump's thread and the stream meet under
 * the pump's mutex ("vohttppump"), never held across a network call.
 * One receive at a time: whoever set receiving_ (the thread or the taker)
 * uses the request and, for the thread, the ring's bytes from head+len on;
 * the ring's bytes between head and head+len belong to the taker. len,
 * left and the flags move under the mutex. */
#ifndef NET_VOHTTPPUMP_H
#define NET_VOHTTPPUMP_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "core/brthread.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vohttpconnpool.h"

/* Most bytes one receive of the thread asks for, and most a taker waiting
 * for the thread's receives waits to gather before it is woken: one wake
 * per chunk, not per receive (a TLS receive gives one 16 KiB record). */
#define VOHTTPPUMP_CHUNK (256u << 10)
/* How often a taker waiting for bytes (the thread's or the network's) asks
 * whether its request was abandoned (brthread__interrupted): a signal need
 * not end that wait. */
#define VOHTTPPUMP_CHECK_MS 100
/* How long the reader must have been away before the thread receives
 * ahead for it: meanwhile the socket's own buffer takes what comes. */
#define VOHTTPPUMP_AWAY_MS 2
/* Longest the thread goes between looks at a reader that was in at every
 * look before: it looks again after VOHTTPPUMP_AWAY_MS, and twice as long
 * after each look that found the reader in, up to this; a look that finds
 * it away starts over. A reader that keeps up is then seldom woken for,
 * while one that comes and goes is still looked at every few ms. */
#define VOHTTPPUMP_LOOK_MAX_MS 32

class VoHTTPPump {
public:
    /* A pump with a ring of `cap` bytes and a running thread, or NULL when
     * either cannot be made. The pool (may be NULL: connections are then
     * closed after use) and the URL are referenced. */
    static std::shared_ptr<VoHTTPPump> start(IVoHTTPConnPool *pool, IVoURL *url, size_t cap);

    /* Hands over a GET whose response header was read and whose body has
     * `left` bytes still to come (INT64_MAX: up to the end of the file);
     * the pump owns request and connection from here. BRERR_BUSY when the
     * pump still holds a GET or holds bytes not taken. */
    int hand(BRHTTPRequest *req, BRHTTPConnection *conn, int64_t left);

    /* Up to len bytes of the body, waiting for them: their count. Bytes in
     * the ring come first; with none there and no receive under way, the
     * caller receives into dst itself (one receive). Waiting for the
     * thread's receive, it waits until min(len, VOHTTPPUMP_CHUNK) bytes are
     * in, the body ended, or VOHTTPPUMP_CHECK_MS passed with some bytes in
     * (a slow peer's bytes still come through). 0 once the body ended and
     * all of it was taken; *result then says how: 1 its `left` bytes came
     * whole, 0 it ran to the end of the file (left was INT64_MAX), or the
     * negative code that broke it (BRERR_IO: the body ended before its
     * range did). 0 with *result 0 also when nothing was handed over.
     * BRERR_INTR when the calling thread's request was abandoned while it
     * waited (the pump goes on); a receive of its own that a signal broke
     * for that reason ends the GET with BRERR_INTR instead. */
    int take(char *dst, unsigned len, int *result);

    /* The reader went away (its stream call returns): once it stayed away
     * VOHTTPPUMP_AWAY_MS the thread receives ahead until it comes back.
     * take leaves the receives to the reader until then. */
    void leave();

    /* The thread ends a GET it still holds and exits; bytes not taken go.
     * Never waits. The pump takes no GET after this. */
    void quit();

    ~VoHTTPPump();

private:
    VoHTTPPump() = default;
    static void *main(void *arg);
    void run();
    int receive(char *dst, int len);
    int takeOwn(BrMutexGuard &guard, char *dst, unsigned len);
    void endGet(BRHTTPRequest *req, BRHTTPConnection *conn);
    void finish(BrMutexGuard &guard, int r);
    bool threadHasWork() const;

    VoRef<IVoHTTPConnPool> pool_;
    VoRef<IVoURL> url_;
    brmutex_s *mu_ = nullptr;
    brcond_s *data_ = nullptr;  /* bytes came, or the body ended */
    brcond_s *space_ = nullptr; /* room in the ring, a GET handed over, or quit */
    std::unique_ptr<char[]> ring_;
    size_t cap_ = 0;
    /* Under mu_. */
    size_t head_ = 0, len_ = 0;
    BRHTTPRequest *req_ = nullptr;
    BRHTTPConnection *conn_ = nullptr;
    int64_t left_ = 0;
    bool busy_ = false;      /* holds a GET whose body has not ended */
    bool receiving_ = false; /* a receive (or the GET's end) is under way */
    bool taker_ = false;     /* a reader took since it last left */
    int result_ = 0;         /* how the last body ended */
    bool quit_ = false;
    bool wantData_ = false;  /* the taker waits for the thread's bytes */
    bool wantSpace_ = false; /* the thread waits for room in a full ring */
    int64_t leftAt_ = 0;     /* when the reader last left (brtime__getTicks) */
    size_t wantLen_ = 1;     /* bytes the waiting taker is woken for */
};

#endif
