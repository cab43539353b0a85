/* The keep-alive connection pool: two trees over the same idle entries, one
 * by key (scheme, host, port) for takes, one by release time for reaping the
 * oldest. */
#include "net/vohttpconnpool.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brthread.h"

#define TAG "CONNPOOL"
#define TAG_ENTRY "CONNPO"

/* One idle connection. refs: one for the trees, one more while an idle
 * event exists (dropped by the event's destroy callback). Fields other than
 * refs are guarded by the pool's mutex, except `removed`, which the idle
 * event also reads first without it. */
struct VoHTTPConnPool::Entry {
    volatile int32_t refs;
    volatile int removed;
    VoHTTPConnPool *pool;
    VoRef<IVoURL> url;
    int64_t released;
    BRHTTPConnection *conn;
    brevent_s *evt;
    brtree_node_s *urlNode;
    brtree_node_s *timeNode;
};

static void entryDnref(VoHTTPConnPool::Entry *e)
{
    if (brinterlocked__decrement(&e->refs) == 0)
        delete e;
}

static const char *schemeOf(IVoURL *u) { return u && u->getScheme() ? u->getScheme() : ""; }
static const char *hostOf(IVoURL *u) { return u && u->getHost() ? u->getHost() : ""; }
static unsigned portOf(IVoURL *u) { return u ? u->getPort() : 0; }

int VoHTTPConnPool__compareKeys(const void *a, const void *b)
{
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    IVoURL *x = (IVoURL *)a, *y = (IVoURL *)b;
    int c = strcmp(schemeOf(x), schemeOf(y));
    if (!c)
        c = strcasecmp(hostOf(x), hostOf(y));
    if (c)
        return c < 0 ? -1 : 1;
    uint16_t px = x->getPort(), py = y->getPort();
    return px < py ? -1 : px > py ? 1 : 0;
}

void *VoHTTPConnPool::nodeAlloc(brallocator_s *table, uintptr_t size)
{
    auto *list = reinterpret_cast<NodeList *>(table);
    if (size != sizeof(brtree_node_s) || !list->head)
        return malloc(size);
    void *n = list->head;
    list->head = *static_cast<void **>(n);
    list->count--;
    return n;
}

void VoHTTPConnPool::nodeFree(brallocator_s *table, void *node)
{
    auto *list = reinterpret_cast<NodeList *>(table);
    if (!node)
        return;
    if (list->count >= list->cap) {
        free(node);
        return;
    }
    *static_cast<void **>(node) = list->head;
    list->head = node;
    list->count++;
}

int VoHTTPConnPool::init(brem_t *em, int timeout, int mostIdle)
{
    em_ = em;
    timeout_ = timeout;
    mostIdle_ = mostIdle < 0 ? 0 : mostIdle;
    if (brmutex__new(&mutex_, BRMUTEX_PLAIN, "vohttpconnpool") < 0) {
        mutex_ = nullptr;
        return BRERR_NOMEM;
    }
    /* only blocks of a node's size are ever kept: the headers are ours */
    static_assert(sizeof(brtree_node_s) >= sizeof(void *), "a free node holds a link");
    nodes_.table = {nodeAlloc, nodeFree, 0};
    nodes_.cap = 2 * (mostIdle_ < 1024 ? mostIdle_ : 1024) + 16;
    brtree__init(&urlTree_, VoHTTPConnPool__compareKeys, &nodes_.table);
    brtree__init(&timeTree_, brcmp__int64, &nodes_.table);
    urls_ = &urlTree_;
    times_ = &timeTree_;
    return 0;
}

VoHTTPConnPool::~VoHTTPConnPool()
{
    if (mutex_ && urls_ && times_)
        clear();
    if (urls_)
        brtree__clear(urls_);
    if (times_)
        brtree__clear(times_);
    while (nodes_.head) {
        void *n = nodes_.head;
        nodes_.head = *static_cast<void **>(n);
        free(n);
    }
    if (mutex_)
        brmutex__free(mutex_);
}

int VoHTTPConnPool::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoHTTPConnPool>,
                      VoIfc<VOTYPE_IID_IVOHTTPCONNPOOL, IVoHTTPConnPool>,
                      VoIfc<VOTYPE_IID_IVODIAGWEBUI, IVoDiagWebUI>>(this, iid, out);
}

int VoHTTPConnPool::idleCount()
{
    BrMutexGuard guard(mutex_);
    return brtree__count(urls_);
}

/* A trace line whose arguments are worked out only when it will be
 * written: the pool traces every take and give-back. */
#define TRACE(tag, level, ...)                  \
    do {                                        \
        if (brlog__wouldLog(level))             \
            brlog(tag, level, __VA_ARGS__);     \
    } while (0)

/* Zero-time poll of an idle connection: alive only when nothing at all is
 * reported. Readable data or the end of the stream on an idle connection
 * (or received bytes its transport holds), an error, a hang-up, or a poll
 * that fails all mean it cannot be trusted with a request. */
/* What an idle connection may send at once (BRSO_TCP_SENDWINDOW): 0 when
 * it owes acknowledgements or cannot tell (a closed or non-TCP socket). */
static int sendWindow(const BRHTTPConnection *c)
{
    int w = 0, len = sizeof w;
    if (!c || c->sock == BRHTTP_NOSOCK ||
        brsocket_getsockopt(c->sock, BRSOL_TCP, BRSO_TCP_SENDWINDOW, &w, &len) < 0)
        return 0;
    return w;
}

static bool connAlive(BRHTTPConnection *c, IVoURL *url, const char *what)
{
    TRACE(TAG, BRLOG_VERBOSE3, ">>> [%s://%s:%u] [%s] Testing Connection alive: %ld",
          schemeOf(url), hostOf(url), portOf(url), what, (long)(intptr_t)c);
    brsocket_pollfd p;
    p.sock = c->sock;
    p.events = BRSOCKET_POLLIN | BRSOCKET_POLLPRI | BRSOCKET_POLLERR | BRSOCKET_POLLHUP;
    p.revents = 0;
    int r = BRHTTPConnection__hasPending(c) ? 1 : brsocket_poll(&p, 1, 0);
    if (r == 0) {
        TRACE(TAG, BRLOG_VERBOSE2, ">>> [%s://%s:%u]     alive: %ld pret: %d flags: 0x%x",
              schemeOf(url), hostOf(url), portOf(url), (long)(intptr_t)c, r, (unsigned)p.revents);
        return true;
    }
    TRACE(TAG, BRLOG_VERBOSE2, ">>> [%s://%s:%u]     not alive: %ld pret: %d flags: 0x%x",
          schemeOf(url), hostOf(url), portOf(url), (long)(intptr_t)c, r, (unsigned)p.revents);
    return false;
}

/* Under the mutex. Takes the entry out of both trees and ends its idle
 * event. With closeConn the connection is destroyed too; a watched
 * connection's socket then belongs to the event manager, which closes it
 * once it has stopped polling it (so the descriptor cannot be reused under
 * its poll), and the connection forgets it first. */
void VoHTTPConnPool::removeFromPool(Entry *e, bool closeConn, unsigned evtOptions)
{
    TRACE(TAG_ENTRY, BRLOG_VERBOSE3, "removeFromPool [%p]", (void *)e);
    e->removed = 1;
    if (e->urlNode) {
        brtree__removeNode(urls_, e->urlNode);
        e->urlNode = nullptr;
    }
    if (e->timeNode) {
        brtree__removeNode(times_, e->timeNode);
        e->timeNode = nullptr;
    }
    if (e->evt) {
        if (closeConn) {
            evtOptions |= BREVENT_REMOVE_CLOSE;
            e->conn->sock = BRHTTP_NOSOCK;
        }
        brem__removeEvent(e->evt, evtOptions);
        brevent__dnref(e->evt);
        e->evt = nullptr;
    }
    if (closeConn && e->conn) {
        BRHTTPConnection__destroy(e->conn);
        e->conn = nullptr;
    }
    entryDnref(e);
}

/* One idle connection for the key, out of the pool (not closed), or none.
 * The entry itself goes after the mutex is let go.
 *
 * The most recently given back of the key's connections is taken (equal
 * keys sit in the key tree in the order they were given back): its TCP
 * window is still open, while a sender restarts a connection idle for longer
 * than its retransmission time-out from a small window, which costs round
 * trips on a long link; the least used ones are left to be reaped. */
int VoHTTPConnPool::takeIdle(IVoURL *url, bool toSend, BRHTTPConnection **out)
{
    BrMutexGuard guard(mutex_);
    brtree_node_s *first = brtree__find(urls_, url);
    if (!first)
        return BRERR_NOENT;
    brtree_node_s *last = first;
    for (brtree_node_s *next = brtree__next(last); next && urls_->compare(next->key, url) == 0;
         next = brtree__next(next))
        last = next;
    /* Equal keys lie in the order they were given back. A sender takes the
     * widest window (the later on a tie); anyone else the last given back
     * that has no wide window, else the last given back: a small request
     * leaves the connections that have learnt a fast pace to the bodies
     * that need it. */
    brtree_node_s *n = last;
    if (toSend) {
        int best = -1;
        for (brtree_node_s *at = first;; at = brtree__next(at)) {
            int w = sendWindow(static_cast<Entry *>(at->value)->conn);
            if (w >= best) {
                n = at;
                best = w;
            }
            if (at == last)
                break;
        }
    } else {
        for (brtree_node_s *at = last;; at = brtree__prev(at)) {
            if (sendWindow(static_cast<Entry *>(at->value)->conn) < VOHTTPCONNPOOL_WIDE_WINDOW) {
                n = at;
                break;
            }
            if (at == first)
                break;
        }
    }
    auto *e = static_cast<Entry *>(n->value);
    *out = e->conn;
    e->conn = nullptr;
    brinterlocked__increment(&e->refs);
    removeFromPool(e, false, 0);
    guard.unlock();
    entryDnref(e);
    return 0;
}

int VoHTTPConnPool::take(IVoURL *url, bool toSend, BRHTTPConnection **out)
{
    if (!url || !out || !url->getHost())
        return BRERR_INVAL;
    for (;;) {
        BRHTTPConnection *c = nullptr;
        if (takeIdle(url, toSend, &c) < 0) {
            int to = timeout_ == -1 ? VOHTTPCONNPOOL_DEFAULT_TIMEOUT : timeout_;
            brlog(TAG, BRLOG_VERBOSE, ">>> [%s://%s:%u] New Connection Starting (%d,%d,%d)",
                  schemeOf(url), hostOf(url), portOf(url), VOHTTPCONNPOOL_DEFAULT_TIMEOUT, to, to);
            int r = BRHTTPConnection__new(&c, schemeOf(url), hostOf(url), portOf(url), 0,
                                          VOHTTPCONNPOOL_DEFAULT_TIMEOUT, to, to);
            if (r < 0) {
                brlog(TAG, BRLOG_WARNING, ">>> [%s://%s:%u] FAILED TO CONNECT: %d", schemeOf(url),
                      hostOf(url), portOf(url), r);
                return r;
            }
            *out = c;
            return 0;
        }
        if (c->sock == BRHTTP_NOSOCK) {
            brlog(TAG_ENTRY, BRLOG_VERBOSE2, "Connection already closed...");
            BRHTTPConnection__destroy(c);
            continue;
        }
        if (!connAlive(c, url, "GET")) {
            BRHTTPConnection__close(c);
            BRHTTPConnection__destroy(c);
            continue;
        }
        if (brlog__wouldLog(BRLOG_VERBOSE2)) {
            BrMutexGuard guard(mutex_);
            int nu = brtree__count(urls_), nt = brtree__count(times_);
            guard.unlock();
            brlog(TAG, BRLOG_VERBOSE2, ">>> [%s://%s:%u] Reusing Connection (TREE LEN: %d,%d)",
                  schemeOf(url), hostOf(url), portOf(url), nu, nt);
        }
        *out = c;
        return 0;
    }
}

int VoHTTPConnPool::getConnection(IVoURL *url, BRHTTPConnection **out)
{
    return take(url, false, out);
}

int VoHTTPConnPool::getConnectionToSend(IVoURL *url, BRHTTPConnection **out)
{
    return take(url, true, out);
}

int VoHTTPConnPool::getConnectionForURL(const char *text, BRHTTPConnection **out)
{
    VoRef<IVoURL> url;
    int r = VoURL__new(url.out(), text);
    if (r < 0)
        return r;
    return getConnection(url.get(), out);
}

int VoHTTPConnPool::releaseConnection(IVoURL *url, BRHTTPConnection *c)
{
    if (!c)
        return BRERR_INVAL;
    if (!url) {
        BRHTTPConnection__destroy(c);
        return BRERR_INVAL;
    }
    if (c->sock == BRHTTP_NOSOCK) {
        brlog(TAG, BRLOG_VERBOSE, ">>> [%s://%s:%u] Dropping CLOSED Connection", schemeOf(url),
              hostOf(url), portOf(url));
        BRHTTPConnection__destroy(c);
        return 0;
    }
    /* A connection whose last response has just been read to a clean end
     * is not polled again here: the take polls it anyway. */
    bool clean = (c->flags & BRHTTP_CONN_CLEAN) && !BRHTTPConnection__hasPending(c);
    if (!clean && !connAlive(c, url, "RELEASE")) {
        BRHTTPConnection__close(c);
        BRHTTPConnection__destroy(c);
        return BRERR_INVAL;
    }
    auto *e = new (std::nothrow) Entry();
    if (!e) {
        BRHTTPConnection__destroy(c);
        return BRERR_NOMEM;
    }
    e->refs = 1;
    e->pool = this;
    e->url = VoRef<IVoURL>::retain(url);
    e->released = brtime__getTicks();
    e->conn = c;

    BrMutexGuard guard(mutex_);
    e->urlNode = brtree__insert(urls_, url, e);
    if (!e->urlNode) {
        guard.unlock();
        brlog(TAG, BRLOG_ERROR, ">>> [%s://%s:%u] FAILED TO INSERT URL NODE", schemeOf(url),
              hostOf(url), portOf(url));
        entryDnref(e);
        BRHTTPConnection__destroy(c);
        return BRERR_NOMEM;
    }
    e->timeNode = brtree__insert(times_, &e->released, e);
    if (!e->timeNode)
        brlog(TAG, BRLOG_ERROR, ">>> [%s://%s:%u] FAILED TO INSERT TIME NODE", schemeOf(url),
              hostOf(url), portOf(url));
    if (em_) {
        brinterlocked__increment(&e->refs);
        brevent_s *evt = nullptr;
        int r = brem__newEventEx(em_, &evt, "CONNPOOL", BREVENT_TYPE_SOCKET,
                                 BREVENT_READ | BREVENT_TIME, VOHTTPCONNPOOL_IDLE_MS, c->sock,
                                 idleEvent, e, idleEventGone);
        if (r < 0)
            entryDnref(e);
        else
            e->evt = evt;
    }
    while (brtree__count(times_) > mostIdle_) {
        brtree_node_s *oldest = brtree__first(times_);
        auto *old = static_cast<Entry *>(oldest->value);
        brlog(TAG, BRLOG_VERBOSE2, ">>> [%s://%s:%u] REAPING OLD HTTP CONN",
              schemeOf(old->url.get()), hostOf(old->url.get()), portOf(old->url.get()));
        removeFromPool(old, true, 0);
    }
    TRACE(TAG, BRLOG_VERBOSE2, ">>> [%s://%s:%u] RELEASED CONNECTION (TREE LEN: %d,%d)",
          schemeOf(url), hostOf(url), portOf(url), brtree__count(urls_), brtree__count(times_));
    return 0;
}

int VoHTTPConnPool::releaseConnectionForURL(const char *text, BRHTTPConnection *conn)
{
    VoRef<IVoURL> url;
    int r = VoURL__new(url.out(), text);
    if (r < 0)
        return r;
    return releaseConnection(url.get(), conn);
}

int VoHTTPConnPool::clear()
{
    BrMutexGuard guard(mutex_);
    brlog(TAG, BRLOG_VERBOSE3, "Destroying Connection Pool (Length: %d)", brtree__count(urls_));
    brtree_node_s *n;
    while ((n = brtree__first(urls_)) != nullptr)
        removeFromPool(static_cast<Entry *>(n->value), true, 0);
    return 0;
}

/* On the event manager's thread: data, the end of the stream or the idle
 * time-out on an idle connection ends it. The event's own reference keeps
 * the entry alive for the whole callback. */
int VoHTTPConnPool::idleEvent(brevent_s *evt, int type, unsigned events, unsigned zero, void *arg)
{
    auto *e = static_cast<Entry *>(evt->user);
    if (e->removed) {
        brlog(TAG, BRLOG_ERROR, "Got ANOTHER connEvent after I was removed. Ignoring it...");
        return 0;
    }
    VoHTTPConnPool *pool = e->pool;
    brlog(TAG, BRLOG_VERBOSE4, ">>> [%s://%s:%u] Event on Idle Connection: %ld: 0x%x",
          schemeOf(e->url.get()), hostOf(e->url.get()), portOf(e->url.get()),
          (long)(intptr_t)e->conn, events);
    BrMutexGuard guard(pool->mutex_);
    if (e->removed)
        brlog(TAG, BRLOG_WARNING,
              "Oops! Pool Element got removed before I could even lock my mutex.");
    else
        pool->removeFromPool(e, true, 0);
    return 0;
}

void VoHTTPConnPool::idleEventGone(void *user) { entryDnref(static_cast<Entry *>(user)); }

/* Text for an HTML cell: <, >, & and " escaped. */
static void htmlEscape(const char *in, std::string &out)
{
    for (; *in; in++) {
        switch (*in) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += *in;
        }
    }
}

int VoHTTPConnPool::render(VoDiagPageRequest *page)
{
    if (!page || !page->diag || !page->out)
        return BRERR_INVAL;
    struct Row {
        std::string url;
        int64_t age;
    };
    std::vector<Row> rows;
    BrMutexGuard guard(mutex_);
    int64_t now = brtime__getTicks();
    for (brtree_node_s *n = brtree__first(urls_); n; n = brtree__next(n)) {
        auto *e = static_cast<Entry *>(n->value);
        IVoURL *u = e->url.get();
        char text[256];
        snprintf(text, sizeof text, "%s://%s:%u", schemeOf(u), hostOf(u), portOf(u));
        rows.push_back({text, now - e->released});
    }
    guard.unlock();

    IVoMemStream *o = page->out;
    int rc = page->diag->pageHeader(page, "HTTPConnPool");
    std::string body =
        "<div class=\"diag_subsect\"><div class=\"diag_subsecthead\">HTTP CONNECTION POOL"
        "</div><div class=\"diag_subsectbody\">"
        "<table bgcolor=\"#999999\" border=\"0\" cellspacing=\"1\">";
    for (auto &r : rows) {
        char num[64];
        body += "<tr><td bgcolor=\"#ffffff\">";
        htmlEscape(r.url.c_str(), body);
        snprintf(num, sizeof num, "<td bgcolor=\"#ffffff\">%d</td>", 0);
        body += num;
        snprintf(num, sizeof num, "<td bgcolor=\"#ffffff\">%" PRId64 "</td></tr>", r.age);
        body += num;
    }
    body += "</table></div></div>";
    if (rc >= 0) {
        int w = o->writeString(body.c_str());
        rc = w < 0 ? w : 0;
    }
    if (rc >= 0)
        rc = page->diag->pageFooter(page);
    return rc < 0 ? rc : 0;
}

int VoHTTPConnPool__new(IVoHTTPConnPool **out, brem_t *em, int timeout, int mostIdle)
{
    if (!out)
        return BRERR_INVAL;
    VoHTTPConnPool *p = nullptr;
    int rc = vo__make(&p, em, timeout, mostIdle);
    if (rc < 0)
        return rc;
    *out = p;
    return 0;
}

/* ---- the process-wide default pool ---- */

static constinit brmutex_s g_defaultLock{BRMUTEX_PLAIN, "vohttpconnpool default"};
/* Under g_defaultLock. A plain pointer: the default pool lives until the
 * process ends and is not torn down with the statics. */
static IVoHTTPConnPool *g_default = nullptr;

static void setPage(IVoHTTPConnPool *pool, bool reg)
{
    VoRef<IVoDiagWebUI> page;
    if (!pool || page.query(pool, VOTYPE_IID_IVODIAGWEBUI) < 0)
        return;
    if (reg)
        VoDiag__registerPage(page.get());
    else
        VoDiag__unregisterPage(page.get());
}

int VoHTTPConnPool__setDefault(IVoHTTPConnPool *pool)
{
    VoRef<IVoHTTPConnPool> old;
    {
        BrMutexGuard g(g_defaultLock);
        old.reset(g_default);
        g_default = vo__retain(pool);
    }
    if (old)
        setPage(old.get(), false);
    if (pool)
        setPage(pool, true);
    return 0;
}

int VoHTTPConnPool__getDefault(IVoHTTPConnPool **out)
{
    if (!out)
        return BRERR_INVAL;
    BrMutexGuard g(g_defaultLock);
    if (!g_default)
        return BRERR_NOENT;
    *out = vo__retain(g_default);
    return 0;
}

int VoHTTPConnPool__getConnection(IVoURL *url, BRHTTPConnection **out)
{
    if (!url || !out)
        return BRERR_INVAL;
    VoRef<IVoHTTPConnPool> pool;
    if (VoHTTPConnPool__getDefault(pool.out()) == 0)
        return pool->getConnection(url, out);
    if (!url->getHost())
        return BRERR_INVAL;
    return BRHTTPConnection__new(out, schemeOf(url), hostOf(url), portOf(url), 0,
                                 VOHTTPCONNPOOL_DEFAULT_TIMEOUT, VOHTTPCONNPOOL_DEFAULT_TIMEOUT,
                                 VOHTTPCONNPOOL_DEFAULT_TIMEOUT);
}

int VoHTTPConnPool__getConnectionToSend(IVoURL *url, BRHTTPConnection **out)
{
    if (!url || !out)
        return BRERR_INVAL;
    VoRef<IVoHTTPConnPool> pool;
    if (VoHTTPConnPool__getDefault(pool.out()) == 0)
        return pool->getConnectionToSend(url, out);
    return VoHTTPConnPool__getConnection(url, out);
}

int VoHTTPConnPool__releaseConnection(IVoURL *url, BRHTTPConnection *conn)
{
    if (!conn)
        return BRERR_INVAL;
    VoRef<IVoHTTPConnPool> pool;
    if (VoHTTPConnPool__getDefault(pool.out()) == 0)
        return pool->releaseConnection(url, conn);
    BRHTTPConnection__close(conn);
    BRHTTPConnection__destroy(conn);
    return 0;
}
