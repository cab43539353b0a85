#include "client/zeimport/zefsevent_win.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "core/brfile.h"
#include "core/brlog.h"
#include "platform/dirwatch.h"

#define FSEVENT_MAX_WAIT_MS 1000 /* the thread looks at its table at least this often */
#define FSEVENT_LATE_MS 200      /* wake this long after a change is due */

namespace {

/* A slot's watcher pointer is valid while the shared lock is held: the
 * watcher's destructor empties its slot under that lock before it goes. */
struct Slot {
    ZeFSEventerWin *watcher;
    int tree;
};

struct Shared {
    brmutex_s *lock = nullptr;
    brcond_s *roundDone = nullptr;
    brdirwatch_s *set = nullptr;
    int wakeFd = -1;
    Slot slots[ZEFSEVENT_MAX_WATCHERS] = {};
    uint64_t requested = 0; /* rounds asked for by zefsevent__winKick */
    uint64_t done = 0;      /* the last asked-for round that completed */
};

Shared *g_fs = nullptr;
std::once_flag g_fsOnce;

/* Frees what a failed set-up made of `s`, and `s`. */
void freeShared(Shared *s)
{
    brdirwatch__free(s->set);
    if (s->wakeFd >= 0)
        close(s->wakeFd);
    brcond__free(s->roundDone);
    brmutex__free(s->lock);
    delete s;
}

void wake()
{
    uint64_t one = 1;
    (void)!write(g_fs->wakeFd, &one, sizeof one);
}

Slot *slotOfTree(Shared *s, int tree)
{
    for (Slot &sl : s->slots)
        if (sl.watcher && sl.tree == tree)
            return &sl;
    return nullptr;
}

/* Waits at most `waitMs` for the wake-up or the folders' notices, and
 * reads the notices: the number of trees that changed (into `trees`, of
 * ZEFSEVENT_MAX_WATCHERS * 2), -1 when no notice was read, and in *after
 * when they were. A set that cannot be read any more sets *broken: no
 * watcher reports again. */
int readNotices(Shared *s, int waitMs, bool *broken, int *trees, int64_t *after)
{
    pollfd fds[2] = {{s->wakeFd, POLLIN, 0}, {*broken ? -1 : brdirwatch__fd(s->set), POLLIN, 0}};
    int rc = poll(fds, 2, waitMs);
    *after = brtime__getTicks();
    if (rc < 0) {
        if (errno != EINTR) {
            brlog("ZEFSEV", BRLOG_ERROR, "WaitForMultipleObjects(%d) returned %d: %d\n", 2, rc, errno);
            brtime__sleep(waitMs);
        }
        return -1;
    }
    if (fds[0].revents) {
        uint64_t v;
        (void)!read(s->wakeFd, &v, sizeof v);
    }
    if (!fds[1].revents)
        return -1;
    int n = brdirwatch__read(s->set, trees, ZEFSEVENT_MAX_WATCHERS * 2);
    if (n < 0) {
        brlog("ZEFSEV", BRLOG_ERROR, "FindNextChangeNotification(%p) failed: %d\n", (void *)s->set, errno);
        *broken = true;
    }
    return n;
}

} // namespace

void *zefsevent__winThread(void *)
{
    Shared *s = g_fs;
    bool broken = false;
    for (;;) {
        int64_t now = brtime__getTicks();
        int waitMs = FSEVENT_MAX_WAIT_MS;
        VoRef<ZeFSEventerWin> due[ZEFSEVENT_MAX_WATCHERS];
        int nDue = 0;

        BrMutexGuard g(s->lock);
        uint64_t round = s->requested;
        for (Slot &sl : s->slots) {
            ZeFSEventerWin *w = sl.watcher;
            if (!w || !w->lastChange_)
                continue;
            int64_t since = now - w->lastChange_;
            if (since < 0)
                since = 0;
            if (since > ZEFSEVENT_SETTLE_MS) {
                /* A watcher whose last reference is going is skipped. */
                if (w->tryUpref())
                    due[nDue++].reset(w); /* adopts tryUpref's reference */
                w->lastChange_ = 0;
            } else {
                int64_t left = ZEFSEVENT_SETTLE_MS - since + FSEVENT_LATE_MS;
                if (left < waitMs)
                    waitMs = (int)left;
            }
        }
        g.unlock();

        for (int i = 0; i < nDue; i++) {
            IVoURI *root = due[i]->rootURI();
            VoRef<IZeFSEvent> ev;
            if (ZeFSEvent__new(ev.out(), ZEFSEVENT_TYPE_BELOW, root, 1) == 0) {
                VoRef<IVoStr> text;
                root->toString(text.out());
                brlog("ZEFSEV", BRLOG_INFO, "Notify FS Event Sinks: '%s'\n", text ? text->text() : "?");
                due[i]->notify(ev.get()); /* a refused event is not offered again */
            }
            due[i].reset();
        }

        /* A round asked for ends once the notices queued before its kick
         * are read, so it does not wait for them. */
        g.lock(s->lock);
        bool owed = s->done < round;
        g.unlock();
        int trees[ZEFSEVENT_MAX_WATCHERS * 2], capped[ZEFSEVENT_MAX_WATCHERS * 2];
        int64_t after;
        int n = readNotices(s, owed ? 0 : waitMs, &broken, trees, &after);
        int nCapped = n >= 0 ? brdirwatch__takeCapped(s->set, capped, ZEFSEVENT_MAX_WATCHERS * 2) : 0;

        g.lock(s->lock);
        for (int i = 0; i < n; i++)
            if (Slot *sl = slotOfTree(s, trees[i]))
                sl->watcher->lastChange_ = after ? after : 1;
        for (int i = 0; i < nCapped; i++)
            if (Slot *sl = slotOfTree(s, capped[i]))
                brlog("ZEFSEV", BRLOG_ERROR,
                      "Too many folders to watch below '%s' (at most %d): new folders there are "
                      "not watched\n",
                      sl->watcher->path_, ZEFSEVENT_MAX_FOLDERS);
        s->done = round;
        brcond__broadcast(s->roundDone);
        g.unlock();
    }
    return nullptr;
}

static int makeShared()
{
    static int rc = BRERR_UNSPECIFIED;
    std::call_once(g_fsOnce, [] {
        Shared *s = new (std::nothrow) Shared;
        if (!s)
            return;
        brthread_s *t = nullptr;
        if (brmutex__new(&s->lock, BRMUTEX_PLAIN, "zefsevent_win thread") < 0 || brcond__new(&s->roundDone) < 0 ||
            (s->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0 ||
            brdirwatch__new(&s->set, ZEFSEVENT_MAX_FOLDERS) < 0) {
            brlog("ZEFSEV", BRLOG_ERROR, "Failed to set up the folder watcher thread: %d\n", errno);
            freeShared(s);
            return; /* nothing is retried: every watcher after it fails too */
        }
        g_fs = s;
        if (brthread__create(&t, zefsevent__winThread, nullptr, "FSEVENT") < 0) {
            brlog("ZEFSEV", BRLOG_ERROR, "Failed to start the folder watcher thread\n");
            g_fs = nullptr;
            freeShared(s);
            return;
        }
        brthread__detach(t);
        rc = 0;
    });
    return rc;
}

/* The watched folder's path as a malloc'd text; freed once. */
struct PathText {
    char *text = nullptr;
    ~PathText() { free(text); }
};

int ZeFSEventerWin__new(IZeFSEventer **out, IVoURI *uri, int flags)
{
    *out = nullptr;
    VoRef<IVoURL> url;
    const char *scheme = uri ? uri->getScheme() : nullptr;
    if (!scheme || strcasecmp(scheme, "file") || url.query(uri, VOTYPE_IID_IVOURL) < 0)
        return BRERR_INVAL;
    bool hadPath = url->getPath() && *url->getPath();
    if (!hadPath)
        return BRERR_INVAL;
    PathText path;
    path.text = strdup(url->getPath());
    url.reset();
    if (!path.text)
        return BRERR_NOMEM;

    VoRef<ZeFSEventerWin> w;
    int tree = 0, err = 0, slot = -1;
    brfile_stat_s st;
    int rc = makeShared();
    if (rc < 0)
        return rc;
    rc = brfile_stat(path.text, &st);
    if (rc < 0)
        return rc;
    rc = brdirwatch__addTree(g_fs->set, path.text, &tree, &err);
    if (rc == BRERR_TOOMANY) {
        brlog("ZEFSEV", BRLOG_ERROR, "Too many folders to watch below '%s' (at most %d)\n", path.text,
              ZEFSEVENT_MAX_FOLDERS);
        return rc;
    }
    if (rc < 0) {
        brlog("ZEFSEV", BRLOG_ERROR, "Failed to add FS listener: '%s': %d\n", path.text, err);
        return rc == BRERR_NOMEM ? BRERR_NOMEM : BRERR_UNSPECIFIED;
    }
    rc = vo__make(w.out(), uri, flags);
    if (rc < 0) {
        brdirwatch__removeTree(g_fs->set, tree);
        return rc;
    }
    brlog("ZEFSEV", BRLOG_INFO, "New FS listener: '%s': %p\n", path.text, (void *)w.get());
    w->path_ = path.text;
    path.text = nullptr;
    BrMutexGuard g(g_fs->lock);
    for (int i = 0; i < ZEFSEVENT_MAX_WATCHERS && slot < 0; i++)
        if (!g_fs->slots[i].watcher)
            slot = i;
    if (slot >= 0) {
        g_fs->slots[slot] = Slot{w.get(), tree};
        w->tree_ = tree;
    } else {
        brlog("ZEFSEV", BRLOG_ERROR, "No room for FS listener: '%s': %p\n", w->path_, (void *)w.get());
        g.unlock();
        brdirwatch__removeTree(g_fs->set, tree);
    }
    *out = w.release();
    return 0;
}

ZeFSEventerWin::~ZeFSEventerWin()
{
    brlog("ZEFSEV", BRLOG_INFO, "Removing FS listener: '%s': %p ...\n", path_ ? path_ : "?", (void *)this);
    if (tree_ > 0) {
        BrMutexGuard g(g_fs->lock);
        if (Slot *sl = slotOfTree(g_fs, tree_))
            *sl = Slot{};
        brdirwatch__removeTree(g_fs->set, tree_);
        brlog("ZEFSEV", BRLOG_INFO, "Removed FS listener: '?': %p\n", (void *)this);
    }
    free(path_);
}

int64_t ZeFSEventerWin::lastChange()
{
    BrMutexGuard g(g_fs->lock);
    return lastChange_;
}

int zefsevent__winKick(int timeoutMs)
{
    if (!g_fs)
        return BRERR_BADSTATE;
    BrMutexGuard g(g_fs->lock);
    uint64_t want = ++g_fs->requested;
    wake();
    int rc = 0;
    while (g_fs->done < want && rc == 0)
        if (brcond__timedWait(g_fs->roundDone, g_fs->lock, timeoutMs) == BRERR_AGAIN)
            rc = BRERR_TIMEDOUT;
    return rc;
}
