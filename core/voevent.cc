/* The event bus; see voevent.h.
 *
 * One manager per process, reached through g_bus under g_busLock. The
 * manager is counted: one reference for the bus itself (dropped by
 * shutdown), one for the "EVT" thread, one for each call in progress, so a
 * post racing with shutdown never touches freed memory. The manager's own
 * mutex guards its two listener lists; listeners are called without it.
 * Lock order: g_busLock, then a manager's mutex.
 *
 * Listener records embed their list node: the lists' allocator hands out the
 * node of the record being added and frees nothing. */
#include "core/voevent.h"

#include <stdlib.h>
#include <string.h>

#include "core/brlist.h"
#include "core/brlog.h"
#include "core/brmsgqueue.h"
#include "core/brthread.h"
#include "core/vomap.h"

VoStrStatic VOEVENT_PROPERTY_CHANGED("core.property.changed");
VoStrStatic VOEVENT_SETTINGS_RESET("voplex.settings.reset");
VoStrStatic VOEVENT_VFS_FILE_CREATED("vfs.file.created");
VoStrStatic VOEVENT_VFS_FILE_UPDATED("vfs.file.updated");
VoStrStatic VOEVENT_VFS_FILE_DELETED("vfs.file.deleted");
VoStrStatic VOEVENT_VFS_RESOURCE_CREATED("vfs.resource.created");
VoStrStatic VOEVENT_VFS_RESOURCE_UPDATED("vfs.resource.updated");
VoStrStatic VOEVENT_VFS_RESOURCE_DELETED("vfs.resource.deleted");

namespace {

enum { MSG_POST = 1, MSG_STOP = 2 };

/* A listener record: in a list of the manager and, while an event is being
 * delivered to it, counted by the delivering thread too. */
struct Listener {
    VoRefCount refs;
    VoRef<IVoStr> domain;
    VoRef<IVoEventListener> obj;
    int flags;
    brlist_node_s node;
};

/* A post on its way to the bus thread through the message queue. */
struct PostMsg {
    int flags;
    VoRef<IVoStr> domain;
    VoRef<IVoObj> value;
    VoRef<IVoObj> source;
};

/* Hands out the node of the record being added (set under the manager's
 * mutex just before the append); gives nothing back. */
struct EmbeddedAlloc {
    brallocator_s table;
    brlist_node_s *next;
};

struct Manager {
    VoRefCount refs;
    brmutex_s *lock;
    brmsgqueue_s *queue;
    brthread_s *thread;
    int stopped;      /* set by shutdown: no listener is added any more */
    int stopHere;     /* set when a listener stops the bus from "EVT" */
    EmbeddedAlloc alloc;
    brlist_s syncList;
    brlist_s threadList;
};

constinit brmutex_s g_busLock{BRMUTEX_PLAIN, "voevent bus"};
Manager *g_bus;

void *embeddedAlloc(brallocator_s *table, uintptr_t size)
{
    EmbeddedAlloc *a = reinterpret_cast<EmbeddedAlloc *>(table);
    brlist_node_s *n = a->next;
    a->next = nullptr;
    return size <= sizeof(brlist_node_s) ? n : nullptr;
}

void embeddedFree(brallocator_s *, void *) {}

void listenerRelease(Listener *l)
{
    if (l->refs.down() == 0)
        delete l;
}

void managerRelease(Manager *m)
{
    if (m->refs.down() != 0)
        return;
    /* Posts that arrived after the stop message never ran. */
    intptr_t type, word;
    while (m->queue && brmsgqueue__get(m->queue, &type, &word, 0) == 0)
        if (type == MSG_POST)
            delete reinterpret_cast<PostMsg *>(word);
    brmsgqueue__free(m->queue);
    brmutex__free(m->lock);
    delete m;
}

/* The running bus with a reference for the caller, or NULL. */
Manager *acquire(void)
{
    BrMutexGuard hold(g_busLock);
    Manager *m = g_bus;
    if (m)
        m->refs.up();
    return m;
}

bool domainMatches(IVoStr *listen, IVoStr *posted)
{
    if (!listen || listen == posted)
        return true;
    const char *l = listen->text();
    const char *d = posted ? posted->text() : nullptr;
    if (!l || !d)
        return false;
    size_t n = strlen(l);
    return strncmp(l, d, n) == 0 && (d[n] == 0 || d[n] == '.');
}

int countMatches(brlist_s *list, IVoStr *domain)
{
    int n = 0;
    for (brlist_node_s *i = list->head; i; i = i->next)
        if (domainMatches(static_cast<Listener *>(i->value)->domain.get(), domain))
            n++;
    return n;
}

/* Calls every listener of `list` that matches, on this thread. */
void deliver(Manager *m, brlist_s *list, int flags, IVoStr *domain, IVoObj *value, IVoObj *source)
{
    brlist_s picked;
    brlist__init(&picked, brallocator__default());
    {
        BrMutexGuard hold(m->lock);
        for (brlist_node_s *i = list->head; i; i = i->next) {
            Listener *l = static_cast<Listener *>(i->value);
            if (!domainMatches(l->domain.get(), domain))
                continue;
            if (!brlist__append(&picked, l)) {
                brlog("VOEVENT", BRLOG_ERROR, "No memory to deliver an event\n");
                continue;
            }
            l->refs.up();
        }
    }
    while (Listener *l = static_cast<Listener *>(brlist__popFront(&picked))) {
        l->obj->handleEvent(flags, domain, value, source);
        listenerRelease(l);
    }
}

void logPost(const char *head, IVoStr *domain, IVoObj *value)
{
    if (!brlog__wouldLog(BRLOG_VERBOSE3))
        return;
    const char *d = domain ? domain->text() : nullptr;
    brlog("VOEVT", BRLOG_VERBOSE3, "%s", head);
    brlog("VOEVT", BRLOG_VERBOSE3, ">>> EVENT-POST     domain: %s\n", d ? d : "");
    if (value) {
        brlog("VOEVT", BRLOG_VERBOSE3, ">>> EVENT-POST     value: \n");
        VoObj__dump("VOEVT", BRLOG_VERBOSE3, value);
    }
}

void *dispatchMain(void *arg)
{
    Manager *m = static_cast<Manager *>(arg);
    brlog("VOEVT", BRLOG_INFO, ">>> Entering thread\n");
    for (;;) {
        intptr_t type, word;
        if (brmsgqueue__get(m->queue, &type, &word, -1) != 0)
            continue;
        if (type == MSG_STOP)
            break;
        PostMsg *p = reinterpret_cast<PostMsg *>(word);
        logPost(">>> EVENT-POST MESSAGE...\n", p->domain.get(), p->value.get());
        if (p->flags & VOEVENT_POST_DEFER)
            deliver(m, &m->syncList, p->flags, p->domain.get(), p->value.get(), p->source.get());
        deliver(m, &m->threadList, p->flags, p->domain.get(), p->value.get(), p->source.get());
        delete p;
        BrMutexGuard hold(m->lock);
        if (m->stopHere)
            break;
    }
    brlog("VOEVT", BRLOG_INFO, "<<< Leaving thread\n");
    managerRelease(m);
    return nullptr;
}

} // namespace

int voevent__init(void)
{
    Manager *old = acquire();
    if (old) {
        managerRelease(old);
        return 0;
    }
    Manager *m = new (std::nothrow) Manager{};
    if (!m)
        return BRERR_NOMEM;
    m->alloc.table.alloc = embeddedAlloc;
    m->alloc.table.free = embeddedFree;
    brlist__init(&m->syncList, &m->alloc.table);
    brlist__init(&m->threadList, &m->alloc.table);
    int rc = brmutex__new(&m->lock, BRMUTEX_PLAIN, "voevent manager");
    if (rc == 0)
        rc = brmsgqueue__new(&m->queue, VOEVENT_QUEUE_SIZE);
    if (rc != 0) {
        brmsgqueue__free(m->queue);
        brmutex__free(m->lock);
        delete m;
        return rc;
    }

    BrMutexGuard hold(g_busLock);
    if (g_bus) {
        /* Another thread made the bus meanwhile. */
        hold.unlock();
        managerRelease(m);
        return 0;
    }
    m->refs.up(); /* the thread's */
    rc = brthread__create(&m->thread, dispatchMain, m, "EVT");
    if (rc != 0) {
        hold.unlock();
        m->refs.down();
        managerRelease(m);
        return rc;
    }
    g_bus = m;
    return 0;
}

int voevent__shutdown(void)
{
    Manager *m;
    {
        BrMutexGuard hold(g_busLock);
        m = g_bus;
        g_bus = nullptr;
    }
    if (!m)
        return BRERR_BADSTATE;

    brthread_s *self = brthread__self();
    brthread_s *thread;
    brlist_s dropped;
    brlist__init(&dropped, brallocator__default());
    {
        BrMutexGuard hold(m->lock);
        thread = m->thread;
        m->thread = nullptr;
        m->stopped = 1;
        /* From a listener on "EVT" the queue may be full and nobody else would
         * drain it: the thread ends after the post it is delivering instead. */
        m->stopHere = thread == self;
        /* Released after the lock is given back: a listener's last
         * reference may go with it, and its destructor may call the bus. */
        brlist_s *lists[] = {&m->syncList, &m->threadList};
        for (brlist_s *list : lists)
            while (Listener *l = static_cast<Listener *>(brlist__popFront(list)))
                if (!brlist__append(&dropped, l))
                    listenerRelease(l);
    }
    while (Listener *l = static_cast<Listener *>(brlist__popFront(&dropped)))
        listenerRelease(l);

    brlog("VOEVT", BRLOG_INFO, ">>> Telling thread to shutdown...\n");
    if (thread != self)
        brmsgqueue__put(m->queue, MSG_STOP, 0, 1);
    brlog("VOEVT", BRLOG_INFO, ">>> Waiting for thread to shutdown...\n");
    if (thread == self) {
        brthread__detach(thread);
    } else {
        brthread__free(thread);
        brlog("VOEVT", BRLOG_INFO, ">>> Thread fully shutdown\n");
    }
    managerRelease(m);
    return 0;
}

int voevent__addListener(IVoStr *domain, IVoEventListener *listener, int flags)
{
    if (!listener)
        return BRERR_INVAL;
    Manager *m = acquire();
    if (!m)
        return BRERR_BADSTATE;
    int rc = 0;
    Listener *l = new (std::nothrow) Listener{};
    if (!l) {
        rc = BRERR_NOMEM;
    } else {
        l->domain = VoRef<IVoStr>::retain(domain);
        l->obj = VoRef<IVoEventListener>::retain(listener);
        l->flags = flags;
        {
            BrMutexGuard hold(m->lock);
            if (m->stopped) {
                rc = BRERR_BADSTATE;
            } else {
                m->alloc.next = &l->node;
                brlist__append((flags & VOEVENT_LISTEN_SYNC) ? &m->syncList : &m->threadList, l);
            }
        }
        if (rc != 0)
            listenerRelease(l);
    }
    managerRelease(m);
    return rc;
}

int voevent__addListenerAll(IVoEventListener *listener, int flags)
{
    return voevent__addListener(nullptr, listener, flags);
}

int voevent__removeListener(IVoStr *, IVoEventListener *)
{
    Manager *m = acquire();
    if (!m)
        return BRERR_BADSTATE;
    managerRelease(m);
    return BRERR_NOENT;
}

int voevent__removeListenerAll(IVoEventListener *listener)
{
    return voevent__removeListener(nullptr, listener);
}

int voevent__post(int flags, IVoStr *domain, IVoObj *value, IVoObj *source)
{
    Manager *m = acquire();
    if (!m)
        return BRERR_BADSTATE;
    int rc = 0;
    if (!(flags & VOEVENT_POST_DEFER))
        deliver(m, &m->syncList, flags, domain, value, source);

    int later;
    {
        BrMutexGuard hold(m->lock);
        later = countMatches(&m->threadList, domain);
        if (flags & VOEVENT_POST_DEFER)
            later += countMatches(&m->syncList, domain);
    }

    if (later == 0) {
        logPost(">>> EVENT-POST Ignoring (no recipients)...\n", domain, value);
    } else {
        PostMsg *p = new (std::nothrow) PostMsg{};
        if (!p) {
            rc = BRERR_NOMEM;
        } else {
            p->flags = flags;
            p->domain = VoRef<IVoStr>::retain(domain);
            p->value = VoRef<IVoObj>::retain(value);
            p->source = VoRef<IVoObj>::retain(source);
            if (brmsgqueue__put(m->queue, MSG_POST, reinterpret_cast<intptr_t>(p), 0) != 0) {
                brlog("VOEVENT", BRLOG_WARNING, "--- EVENT QUEUE OVERFLOW! ---\n");
                delete p;
                rc = BRERR_UNSPECIFIED;
            }
        }
    }
    managerRelease(m);
    return rc;
}
