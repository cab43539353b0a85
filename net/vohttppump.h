/* The read-ahead pump of the HTTP file stream (log tag "HTTPST"): a thread
 * that drains one GET's body at a time into a ring of a fixed size, so that
 * the network's bytes arrive while the reader is busy elsewhere. A drive
 * reading a file sequentially gets the kernel's next read-ahead request
 * only once the last one was answered; without the pump every request
 * would wait for its bytes to cross the network first.
 *
 * The stream hands the pump a GET (request and connection, which the pump
 * then owns) and takes the body's bytes in order. Once the body has ended
 * and every byte was taken, the stream learns how it ended and may hand
 * over the next GET. quit() never waits: a pump that still holds a GET (its
 * thread perhaps blocked on a stalled server) ends it on its own thread and
 * exits; the stream goes on with a new pump.
 *
 * Threads: the stream calls hand and take under its own mutex; the pump's
 * thread and the stream meet under the pump's mutex ("vohttppump"), which
 * is never held across a network call. The ring's bytes between head and
 * head+len belong to the taker, the rest to the thread; len moves under
 * the mutex. */
#ifndef NET_VOHTTPPUMP_H
#define NET_VOHTTPPUMP_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "core/brthread.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vohttpconnpool.h"

/* Most bytes one receive of the pump asks for, and most a waiting taker
 * waits to gather before it is woken: one wake per chunk, not per receive
 * (a TLS receive gives one 16 KiB record). */
#define VOHTTPPUMP_CHUNK (256u << 10)
/* How often a taker waiting for bytes asks whether its request was
 * abandoned (brthread__interrupted): a signal does not end that wait. */
#define VOHTTPPUMP_CHECK_MS 100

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

    /* Up to len bytes of the body, waiting for them: their count. It waits
     * until min(len, VOHTTPPUMP_CHUNK) bytes are in, the body ended, or
     * VOHTTPPUMP_CHECK_MS passed with some bytes in (a slow peer's bytes
     * still come through). 0 once
     * the body ended and all of it was taken; *result then says how: 1 its
     * `left` bytes came whole, 0 it ran to the end of the file (left was
     * INT64_MAX), or the negative code that broke it. 0 with *result 0
     * also when nothing was handed over. BRERR_INTR when the calling
     * thread's request was abandoned while it waited (the pump goes on). */
    int take(char *dst, unsigned len, int *result);

    /* The thread ends a GET it still holds and exits; bytes not taken go.
     * Never waits. The pump takes no GET after this. */
    void quit();

    ~VoHTTPPump();

private:
    VoHTTPPump() = default;
    static void *main(void *arg);
    void run();
    int receive(char *dst, int len);
    void endGet(BRHTTPRequest *req, BRHTTPConnection *conn);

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
    bool busy_ = false;  /* holds a GET whose body has not ended */
    int result_ = 0;     /* how the last body ended */
    bool quit_ = false;
    bool wantData_ = false, wantSpace_ = false;
    size_t wantLen_ = 1; /* bytes the waiting taker is woken for */
};

#endif
