/* The TCP server component: the listener's callbacks turned into the
 * client calls, and the lending of connections to handlers. */
#include "net/votcpserver.h"

#include <stdlib.h>

#include <new>

#include "core/brlog.h"
#include "core/brthread.h"
#include "platform/tcpaccept.h"

#define TAG "TCPSRV"

static_assert((int)BRTCPACCEPT_PARTIAL == (int)VOTCP_PARTIAL && (int)BRTCPACCEPT_READY == (int)VOTCP_READY &&
                  (int)BRTCPACCEPT_IDLE == (int)VOTCP_IDLE && (int)BRTCPACCEPT_URGENT == (int)VOTCP_URGENT,
              "the receive answers are the listener's");
static_assert((int)BRTCPACCEPT_SENT == (int)VOTCP_SENT && (int)BRTCPACCEPT_OWED == (int)VOTCP_OWED &&
                  (int)BRTCPACCEPT_OWED_REFUSED == (int)VOTCP_OWED_REFUSED,
              "the flush answers are the listener's");

namespace {

/* One connection: the client serving it and the socket record it reads
 * through (made here, over the listener's descriptor). */
struct Conn {
    VoRef<IVoTCPServerClient> client;
    brsocket_rec *sock = nullptr;
    brtcpaccept_conn_s *link = nullptr;
    IVoObj *lentTo = nullptr; /* the client object that borrowed it */
    Conn *nextLent = nullptr;
};

/* The connection the calling worker serves (giveUpConnection runs there). */
thread_local Conn *t_serving = nullptr;

} // namespace

class VoTCPServer final : public IVoTCPServer {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOTCPSERVER, IVoTCPServer>>(
            this, iid, out);
    }
    int giveUpConnection(IVoObj *client, brsocket_t *socket) override;
    int takeConnectionBack(IVoObj *client, brsocket_t socket) override;
    int holdsOutput() override { return 1; }

    /* Starts listening (vo__make's second step). */
    int init(IVoTCPServerClientFactory *factory, const char *address, int port,
             const VoTCPServerLimits *limits);
    void stop();
    int port() const { return port_; }

private:
    ~VoTCPServer();
    static int onOpen(void *user, brtcpaccept_conn_s *link, int fd, const brsockaddr *peer,
                      int peerLength, void **connUser);
    static int onReceive(void *connUser, char *buffer, int size, int *length);
    static int onServe(void *connUser, char *buffer, int size, int *length);
    static int onFlush(void *connUser);
    static void onClose(void *connUser);
    static const brtcpaccept_ops_s kOps;

    VoRef<IVoTCPServerClientFactory> factory_;
    brmutex_s *lock_ = nullptr;
    brtcpaccept_s *listener_ = nullptr; /* under lock_; NULL once stopping */
    Conn *lent_ = nullptr;              /* under lock_ */
    int port_ = 0;
};

const brtcpaccept_ops_s VoTCPServer::kOps = {onOpen, onReceive, onServe, onFlush, onClose};

VoTCPServer::~VoTCPServer()
{
    if (lock_)
        brmutex__free(lock_);
}

int VoTCPServer::init(IVoTCPServerClientFactory *factory, const char *address, int port,
                       const VoTCPServerLimits *limits)
{
    factory_ = VoRef<IVoTCPServerClientFactory>::retain(factory);
    int rc = brmutex__new(&lock_, BRMUTEX_PLAIN, "votcpserver");
    if (rc < 0)
        return rc;
    brtcpaccept_limits_s l;
    brtcpaccept__defaults(&l);
    if (limits) {
        /* A field left 0 keeps its default. */
        if (limits->maxConnections)
            l.maxConnections = limits->maxConnections;
        if (limits->headDeadlineMs)
            l.headDeadlineMs = limits->headDeadlineMs;
        if (limits->idleMs)
            l.idleMs = limits->idleMs;
        if (limits->workers)
            l.workers = limits->workers;
        if (limits->bufferSize)
            l.bufferSize = limits->bufferSize;
        if (limits->sendDeadlineMs)
            l.sendDeadlineMs = limits->sendDeadlineMs;
        if (limits->refusedSendMs)
            l.refusedSendMs = limits->refusedSendMs;
        l.sendBufferSize = limits->sendBufferSize;
    }
    rc = brtcpaccept__start(&listener_, &kOps, this, address, port, &l);
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Cannot listen on %s:%d: %d (%s)\n", address ? address : "-",
              port, rc, brstrerror(rc));
        return rc;
    }
    port_ = brtcpaccept__port(listener_);
    brlog(TAG, BRLOG_INFO, "Listening on %s:%d (%s, %d connections, %d workers)\n",
          address ? address : "127.0.0.1", port_, factory->getProtocolName(), l.maxConnections,
          l.workers);
    return 0;
}

void VoTCPServer::stop()
{
    /* listener_ is cleared first, under the lock: no connection can be
     * taken back into a listener that is going away. */
    brtcpaccept_s *l;
    {
        BrMutexGuard guard(lock_);
        l = listener_;
        listener_ = nullptr;
    }
    if (l) {
        brtcpaccept_stats_s st;
        brtcpaccept__stats(l, &st);
        brlog(TAG, BRLOG_INFO,
              "Stopping port %d: %lld connections taken, %lld refused at the cap, %lld closed "
              "for a new one, %lld dropped by a deadline, %d open\n",
              port_, (long long)st.accepted, (long long)st.refused, (long long)st.evicted,
              (long long)st.expired, st.connections);
    }
    brtcpaccept__stop(l);
    /* Connections still lent: their borrowers close them (takeConnectionBack
     * answers BRERR_BADSTATE from now on). */
    Conn *lent;
    {
        BrMutexGuard guard(lock_);
        lent = lent_;
        lent_ = nullptr;
    }
    while (lent) {
        Conn *c = lent;
        lent = c->nextLent;
        delete c;
    }
}

int VoTCPServer::onOpen(void *user, brtcpaccept_conn_s *link, int fd, const brsockaddr *peer,
                        int peerLength, void **connUser)
{
    auto *self = static_cast<VoTCPServer *>(user);
    auto *c = new (std::nothrow) Conn;
    /* calloc: the record is freed with free(), as brsocket_close does. */
    auto *rec = static_cast<brsocket_rec *>(calloc(1, sizeof(brsocket_rec)));
    if (!c || !rec) {
        delete c;
        free(rec);
        return BRERR_NOMEM;
    }
    rec->family = BRSOCKADDR_IPV4;
    rec->flags = BRSOCKET_F_NONBLOCK;
    rec->fd = fd;
    c->sock = rec;
    c->link = link;
    self->factory_->newClient(c->client.out(), self, rec, peer, peerLength);
    if (!c->client) {
        free(rec);
        delete c;
        return BRERR_NOMEM;
    }
    *connUser = c;
    return 0;
}

int VoTCPServer::onReceive(void *connUser, char *buffer, int size, int *length)
{
    return static_cast<Conn *>(connUser)->client->onReceive(buffer, size, length);
}

int VoTCPServer::onServe(void *connUser, char *buffer, int size, int *length)
{
    auto *c = static_cast<Conn *>(connUser);
    /* Held here: a handler that lends the connection away lets another
     * thread give it back and end it (freeing `c`) while onData returns. */
    VoRef<IVoTCPServerClient> client = VoRef<IVoTCPServerClient>::retain(c->client.get());
    t_serving = c;
    int rc = client->onData(buffer, size, length);
    t_serving = nullptr;
    return rc;
}

int VoTCPServer::onFlush(void *connUser)
{
    return static_cast<Conn *>(connUser)->client->flushOutput();
}

/* The listener closed the descriptor: the client goes, then the record. */
void VoTCPServer::onClose(void *connUser)
{
    auto *c = static_cast<Conn *>(connUser);
    c->client.reset();
    free(c->sock);
    delete c;
}

int VoTCPServer::giveUpConnection(IVoObj *client, brsocket_t *socket)
{
    Conn *c = t_serving;
    if (!c || !socket)
        return BRERR_BADSTATE;
    int fd = brtcpaccept__release(c->link);
    if (fd < 0)
        return fd;
    c->link = nullptr;
    c->lentTo = client;
    {
        BrMutexGuard guard(lock_);
        c->nextLent = lent_;
        lent_ = c;
    }
    *socket = c->sock;
    return 0;
}

int VoTCPServer::takeConnectionBack(IVoObj *client, brsocket_t socket)
{
    BrMutexGuard guard(lock_);
    Conn **p = &lent_;
    while (*p && ((*p)->lentTo != client || (*p)->sock != socket))
        p = &(*p)->nextLent;
    Conn *c = *p;
    if (c)
        *p = c->nextLent;
    int rc = !c ? BRERR_NOENT : !listener_ ? BRERR_BADSTATE : 0;
    if (rc == 0) {
        c->lentTo = nullptr;
        c->nextLent = nullptr;
        /* Under the lock: stop() cannot free the listener meanwhile. */
        rc = brtcpaccept__adopt(listener_, socket->fd, c);
    }
    guard.unlock();
    if (rc < 0 && c) {
        /* The socket stays the caller's to close. */
        delete c;
    }
    return rc;
}

int VoTCPServer__start(IVoTCPServerClientFactory *factory, const char *address, int port,
                       const VoTCPServerLimits *limits, VoTCPServer **out)
{
    if (!factory || !out)
        return BRERR_INVAL;
    return vo__make(out, factory, address, port, limits);
}

int VoTCPServer__port(const VoTCPServer *server) { return server ? server->port() : BRERR_INVAL; }

void VoTCPServer__stop(VoTCPServer *server)
{
    if (!server)
        return;
    VoRef<VoTCPServer> held(server); /* the reference start handed out */
    held->stop();
}
