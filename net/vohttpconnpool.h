/* The keep-alive pool of idle HTTP client connections (log tags "CONNPOOL",
 * "CONNPO", "CONNP").
 *
 * Users take a connection for a URL, run one request on it and give it
 * back; a connection still alive goes into the pool under the key scheme
 * (bytewise), host (without regard to case) and port, and the oldest idle
 * connections beyond the pool's limit are closed. Before a pooled
 * connection is handed out, and when one is given back (unless its last
 * response has just been read to a clean end, BRHTTP_CONN_CLEAN), its
 * socket is polled without waiting: anything to read (data or the end of
 * the stream on an idle connection, or bytes its transport read ahead), an
 * error, or a failing poll means the server is gone and the connection is
 * destroyed. A connection belongs to exactly one
 * party at a time: its user between take and give-back, the pool while idle.
 *
 * With an event manager, every idle connection is also watched: data, the
 * end of the stream or 300000 ms of idleness (by brtime__getTicks) end it on
 * the manager's thread. Such a pool is released on the manager's thread or
 * after the manager stopped dispatching, so that no idle callback is still
 * running when the pool goes.
 *
 * One pool can be installed process-wide as the default pool; it also
 * offers the diagnostics page "HTTPConnPool".
 *
 * Locks: the pool's mutex ("vohttpconnpool:135") guards the two trees and
 * the entries and is held only for tree work, the reaping of the oldest,
 * clearing and a sender's look at the idle sockets' windows (a
 * getsockopt each, which never waits); polls, connects and the destroying of handed-out connections
 * happen outside it. The idle-event callback takes the same mutex; the event
 * manager holds no lock of its own while it runs a callback. */
#ifndef NET_VOHTTPCONNPOOL_H
#define NET_VOHTTPCONNPOOL_H

#include <stdint.h>

#include "core/brevent.h"
#include "core/brthread.h"
#include "core/brtree.h"
#include "core/voobj.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vodiag.h"

/* Read/write time-out of a pool made with -1, and of direct connections. */
#define VOHTTPCONNPOOL_DEFAULT_TIMEOUT 30000
/* A window (BRSO_TCP_SENDWINDOW, in segments) from which an idle
 * connection is kept for a large body: getConnection takes another idle one
 * when it can. Well above a new connection's first window (ten segments)
 * and what small requests and answers grow, below what a bulk transfer
 * over any real link does. */
#define VOHTTPCONNPOOL_WIDE_WINDOW 64
/* Idle connections are watched for this long by a pool's event manager. */
#define VOHTTPCONNPOOL_IDLE_MS 300000

struct IVoHTTPConnPool : IVoObj {
    /* A live connection for the URL's scheme, host and port: from the pool
     * (the one given back last, passing over those whose window is at
     * least VOHTTPCONNPOOL_WIDE_WINDOW while another is idle), else a new
     * one. 0, or the connect's error. */
    virtual int getConnection(IVoURL *url, BRHTTPConnection **out) = 0;
    /* The same for a request whose body is large: of the idle connections
     * the one that may send the most at once and has nothing of its own
     * still unacknowledged (BRSO_TCP_SENDWINDOW), so that the body starts
     * at the pace its connection has learnt rather than probing for it
     * again from a small window. A pool that cannot tell answers as
     * getConnection. */
    virtual int getConnectionToSend(IVoURL *url, BRHTTPConnection **out)
    {
        return getConnection(url, out);
    }
    /* The same for a URL text; a text that does not parse gives the
     * parser's error. */
    virtual int getConnectionForURL(const char *url, BRHTTPConnection **out) = 0;
    /* Gives the connection up in every case (kept or destroyed): 0; BRERR_INVAL when
     * it was dead; BRERR_NOMEM when it could not be kept. */
    virtual int releaseConnection(IVoURL *url, BRHTTPConnection *conn) = 0;
    virtual int releaseConnectionForURL(const char *url, BRHTTPConnection *conn) = 0;
    /* Closes and destroys every idle connection; 0. */
    virtual int clear() = 0;
};

class VoHTTPConnPool final : public IVoHTTPConnPool, public IVoDiagWebUI {
public:
    /* Made by VoHTTPConnPool__new (vo__make). em may be NULL; timeout in
     * ms, -1 meaning 30000; mostIdle the most idle connections kept. 0, or
     * BRERR_NOMEM when the mutex or the trees cannot be made. */
    VoHTTPConnPool() = default;
    int init(brem_t *em, int timeout, int mostIdle);

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    int getConnection(IVoURL *url, BRHTTPConnection **out) override;
    int getConnectionToSend(IVoURL *url, BRHTTPConnection **out) override;
    int getConnectionForURL(const char *url, BRHTTPConnection **out) override;
    int releaseConnection(IVoURL *url, BRHTTPConnection *conn) override;
    int releaseConnectionForURL(const char *url, BRHTTPConnection *conn) override;
    int clear() override;

    const char *getName() override { return "HTTPConnPool"; }
    /* Writes the list of idle connections (scheme, host and port only:
     * paths and user information may carry secrets) with their ages. */
    int render(VoDiagPageRequest *page) override;

    /* Idle connections held now (for tests and the page). */
    int idleCount();

    struct Entry;

private:
    ~VoHTTPConnPool();
    int takeIdle(IVoURL *url, bool toSend, BRHTTPConnection **out);
    int take(IVoURL *url, bool toSend, BRHTTPConnection **out);
    void removeFromPool(Entry *e, bool closeConn, unsigned evtOptions);
    static int idleEvent(brevent_s *evt, int type, unsigned events, unsigned zero, void *arg);
    static void idleEventGone(void *user);

    /* The trees' nodes: freed ones are kept (up to `cap`) for the next
     * insert, so that a take and a give-back call no allocator while they
     * hold the mutex. Used only under the mutex, as the trees are. */
    struct NodeList {
        brallocator_s table; /* first: the trees hold a pointer to it */
        void *head;
        int count, cap;
    };
    static void *nodeAlloc(brallocator_s *table, uintptr_t size);
    static void nodeFree(brallocator_s *table, void *node);

    brem_t *em_ = nullptr;
    brmutex_s *mutex_ = nullptr;
    NodeList nodes_{};
    brtree_s urlTree_{}, timeTree_{};
    brtree_s *urls_ = nullptr;  /* key: the entry's IVoURL; equal keys allowed */
    brtree_s *times_ = nullptr; /* key: &entry->released (int64 ms), oldest first */
    int timeout_ = -1;
    int mostIdle_ = 0;
};

/* Key order: the same object or two NULLs are equal, NULL first; then the
 * schemes bytewise, the hosts without regard to case, the ports as unsigned
 * 16-bit numbers. -1, 0 or 1. */
int VoHTTPConnPool__compareKeys(const void *a, const void *b);

/* 0 and a new pool, BRERR_NOMEM. */
int VoHTTPConnPool__new(IVoHTTPConnPool **out, brem_t *em, int timeout, int mostIdle);

/* The process-wide default pool. setDefault removes the old pool's page and
 * releases it, then references the new one (NULL: none) and registers its
 * page; 0. getDefault answers the pool referenced, or BRERR_NOENT. */
int VoHTTPConnPool__setDefault(IVoHTTPConnPool *pool);
int VoHTTPConnPool__getDefault(IVoHTTPConnPool **out);
/* Through the default pool; without one a direct connection with 30000 ms
 * time-outs, which the release closes and destroys. */
int VoHTTPConnPool__getConnection(IVoURL *url, BRHTTPConnection **out);
/* getConnectionToSend of the default pool; without one as above. */
int VoHTTPConnPool__getConnectionToSend(IVoURL *url, BRHTTPConnection **out);
int VoHTTPConnPool__releaseConnection(IVoURL *url, BRHTTPConnection *conn);

#endif
