#include "client/win32/qbbrowser/qbbrowser_jobs.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "client/win32/qbbrowser/qbbrowser_app.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/vourl.h"
#include "net/vorpcgeneric.h"
#include "platform/shellopen.h"
#include "win2/qbsession.h"

#define TAG "QBBROWSER"

namespace {

enum JobKind { JOB_UPGRADE, JOB_WEB, JOB_HELP, JOB_USER };

struct Job {
    QBBrowserApp *app;
    JobKind kind;
};

/* The busy counter of a kind; NULL for the uncounted user details. */
std::atomic<int> *counterOf(QBBrowserApp *a, JobKind kind)
{
    switch (kind) {
    case JOB_UPGRADE:
        return &a->jobs.upgradeBusy;
    case JOB_WEB:
        return &a->jobs.webBusy;
    case JOB_HELP:
        return &a->jobs.helpBusy;
    default:
        return nullptr;
    }
}

/* Gives the job's counter back and frees it, whatever became of it. */
struct JobEnd {
    Job *job;
    ~JobEnd()
    {
        if (std::atomic<int> *c = counterOf(job->app, job->kind))
            c->fetch_sub(1);
        delete job;
    }
};

/* A copy of the session token, wiped when it goes. */
struct Token {
    char buf[QBBROWSER_TOKEN_MAX];
    ~Token() { explicit_bzero(buf, sizeof buf); }
};

/* "valtoken" into buf: its length, 0 when there is none, it does not fit,
 * or a sign-out is not finished. */
int readToken(QBBrowserApp *a, char (&buf)[QBBROWSER_TOKEN_MAX])
{
    buf[0] = 0;
    std::string token;
    int n = qbsession__token(a->props.get(), &token);
    if (n > 0 && (size_t)n < sizeof buf)
        memcpy(buf, token.c_str(), (size_t)n + 1);
    explicit_bzero(&token[0], token.size());
    return (int)strlen(buf);
}

/* A call object for `url`, with the path replaced when `path` is given. */
int callObject(const std::string &url, const char *path, VoRef<VoRPCGeneric> *out)
{
    VoRef<IVoURL> u;
    int rc = VoURL__new(u.out(), url.c_str());
    if (rc >= 0 && path)
        rc = u->setPath(path);
    if (rc >= 0)
        rc = VoRPCGeneric__new(u.get(), out->out());
    return rc < 0 ? rc : 0;
}

/* One call; BRERR_BADSTATE once the application ends (a job that had not
 * reached its call makes none), BRERR_CANCELED when the end came during
 * it. */
int trackedCall(QBBrowserApp *a, VoRPCGeneric *g, const char *op, const char *const *pairs)
{
    brhttp_cancel_s *cancel;
    {
        BrMutexGuard lk(a->jobs.mu);
        if (a->jobs.stopping)
            return BRERR_BADSTATE;
        if (!a->jobs.cancel && brhttp_cancel__new(&a->jobs.cancel) < 0)
            a->jobs.cancel = nullptr; /* the call runs, without a way to cut it short */
        cancel = a->jobs.cancel;
    }
    brhttp_cancel__install(cancel);
    int rc = g->callPairs(op, pairs);
    brhttp_cancel__install(nullptr);
    return rc;
}

/* Hands `work` to the main thread; dropped (logged) when it cannot. */
void postToMain(QBBrowserApp *a, const char *what, std::function<void()> work)
{
    if (!a->server || a->server->mainQueue()->post(std::move(work)) < 0)
        brlog(TAG, BRLOG_WARNING, "%s dropped: the main queue is full\n", what);
}

void checkUpgradeWorker(QBBrowserApp *a)
{
    std::string os = qbbjobs__osVersion();
    brlog(TAG, BRLOG_INFO,
          "checking for upgrade (product=quillbox sku=%s hwversion=WIN swversion=%s "
          "osversion=%s)\n",
          QBBROWSER_SKU, QBBROWSER_VERSION, os.c_str());
    VoRef<VoRPCGeneric> g;
    int rc = callObject(a->apiUrl, QBBROWSER_XCONNECT_PATH, &g);
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "UPGRADE: no upgrade-check endpoint (%d)\n", rc);
        return;
    }
    const char *const args[] = {"product",   "quillbox",        "sku",      QBBROWSER_SKU,
                                "hwversion", "WIN",             "swversion", QBBROWSER_VERSION,
                                "osversion", os.c_str(),        "fsversion", "0.0",
                                "nid",       "",                nullptr};
    rc = trackedCall(a, g.get(), "checkUpgrade", args);
    std::string url;
    const char *u = rc < 0 ? nullptr : g->getArgmentByName("upgurl");
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "UPGRADE: Failed to check for upgrade %d %d\n", rc,
              g->getErrorCode());
    else if (!u || !*u)
        brlog(TAG, BRLOG_INFO, "UPGRADE: no upgrade available\n");
    else if (!brshell__isWebURL(u)) /* only what the user's browser may be handed */
        brlog(TAG, BRLOG_WARNING, "UPGRADE: upgrade URL is no web address; ignored\n");
    else
        url = u;
    /* An upgrade known from an earlier check is shown again too. */
    postToMain(a, "upgrade result", [a, url] { qbbjobs__upgradeFound(a, url); });
}

void getUserWorker(QBBrowserApp *a)
{
    Token token;
    if (readToken(a, token.buf) == 0)
        return;
    VoRef<VoRPCGeneric> g;
    int rc = callObject(a->secureUrl, nullptr, &g);
    const char *const args[] = {"valtoken", token.buf, nullptr};
    if (rc >= 0)
        rc = trackedCall(a, g.get(), "getUser", args);
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "LOGIN: Failed to get user details %d %d\n", rc,
              g ? g->getErrorCode() : -1);
        return;
    }
    VoRef<IVoMap> user(g->getArgmentMap("user"));
    if (!user) {
        brlog(TAG, BRLOG_WARNING, "LOGIN: user details missing in response\n");
        return;
    }
    /* Kept only while the same user is signed in: a sign-out stores the
     * empty token before it forgets the details under this lock. */
    bool kept = false;
    {
        BrMutexGuard hold(a->lock);
        Token now;
        if (readToken(a, now.buf) > 0 && strcmp(now.buf, token.buf) == 0) {
            IVoMap *old = a->userDetails.release();
            a->userDetails.reset(user.release());
            user.reset(old);
            kept = true;
        }
    }
    user.reset(); /* the old details, outside the lock */
    if (kept)
        postToMain(a, "user details", [a] { qbbwindows__rebuildMenu(a); });
}

void goURLWorker(QBBrowserApp *a, bool help)
{
    Token token;
    if (readToken(a, token.buf) == 0)
        return;
    VoRef<VoRPCGeneric> g;
    int rc = callObject(a->secureUrl, nullptr, &g);
    const char *const args[] = {"valtoken", token.buf, "path",
                                help ? QBBROWSER_GOURL_HELP : QBBROWSER_GOURL_WEB, nullptr};
    if (rc >= 0)
        rc = trackedCall(a, g.get(), "generateGoURL", args);
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "LOGIN: Failed to get gourl (for help) %d %d\n", rc,
              g ? g->getErrorCode() : -1);
        return;
    }
    const char *u = g->getArgmentByName("gourl");
    if (!u || !*u) {
        brlog(TAG, BRLOG_WARNING, "LOGIN: gourl (for help) oddly missing in response...\n");
        return;
    }
    std::string url(u);
    postToMain(a, "go-URL", [a, url] { qbbwindows__openURL(a, url); });
}

void runJob(void *arg)
{
    JobEnd end{static_cast<Job *>(arg)};
    QBBrowserApp *a = end.job->app;
    switch (end.job->kind) {
    case JOB_UPGRADE:
        brthreadpool__setWorkName("checkUpgrade");
        checkUpgradeWorker(a);
        break;
    case JOB_WEB:
    case JOB_HELP:
        brthreadpool__setWorkName("requestGoURL");
        goURLWorker(a, end.job->kind == JOB_HELP);
        break;
    case JOB_USER:
        brthreadpool__setWorkName("getUser");
        getUserWorker(a);
        break;
    }
}

/* A job the pool drops unrun still gives its counter back. */
void dropJob(void *arg)
{
    JobEnd end{static_cast<Job *>(arg)};
}

int queueJob(QBBrowserApp *a, JobKind kind)
{
    {
        BrMutexGuard lk(a->jobs.mu);
        if (!a->pool || a->jobs.stopping)
            return BRERR_BADSTATE;
    }
    std::atomic<int> *busy = counterOf(a, kind);
    if (busy && busy->fetch_add(1) != 0) {
        busy->fetch_sub(1);
        return BRERR_BUSY;
    }
    Job *job = new (std::nothrow) Job{a, kind};
    int rc = job ? brthreadpool__queueWork(a->pool, runJob, dropJob, job) : BRERR_NOMEM;
    if (rc < 0) {
        delete job;
        if (busy)
            busy->fetch_sub(1);
        return rc;
    }
    return 0;
}

} // namespace

void qbbjobs__startTimer(QBBrowserApp *a, int64_t ms)
{
    a->jobs.timerDue = brtime__getTicks() + (ms < 0 ? 0 : ms);
}

int qbbjobs__timeout(QBBrowserApp *a)
{
    if (a->jobs.timerDue < 0)
        return -1;
    int64_t left = a->jobs.timerDue - brtime__getTicks();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

void qbbjobs__runTimers(QBBrowserApp *a)
{
    if (a->jobs.timerDue < 0 || brtime__getTicks() < a->jobs.timerDue)
        return;
    a->jobs.timerDue = -1;
    if (!a->upgradeUrl.empty())
        return; /* known: the check never runs again */
    qbbjobs__startTimer(a, QBBROWSER_UPGRADE_EVERY_MS);
    int rc = qbbjobs__checkUpgrade(a);
    if (rc < 0 && rc != BRERR_BUSY)
        brlog(TAG, BRLOG_WARNING, "UPGRADE: check not started: %s\n", brstrerror(rc));
}

int qbbjobs__checkUpgrade(QBBrowserApp *a)
{
    return queueJob(a, JOB_UPGRADE);
}

int qbbjobs__requestGoURL(QBBrowserApp *a, int help)
{
    return queueJob(a, help ? JOB_HELP : JOB_WEB);
}

int qbbjobs__getUser(QBBrowserApp *a)
{
    return queueJob(a, JOB_USER);
}

void qbbjobs__upgradeFound(QBBrowserApp *a, const std::string &url)
{
    if (a->upgradeUrl.empty() && !url.empty()) {
        a->upgradeUrl = url;
        qbbwindows__rebuildMenu(a);
    }
    if (a->upgradeUrl.empty())
        return;
    int rc = qbbwindows__showBalloon(a);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "UPGRADE: the balloon cannot be shown: %s\n", brstrerror(rc));
}

void qbbjobs__stop(QBBrowserApp *a)
{
    BrMutexGuard lk(a->jobs.mu);
    a->jobs.stopping = true;
    brhttp_cancel__throw(a->jobs.cancel);
}

std::string qbbjobs__osVersion(void)
{
    /* The service keys its answer on the Windows edition codes ("VISTA",
     * "WINDOWS7", "XP PRO", ...). Linux is none of them, so it is sent as a
     * system without a code of its own: the empty text, as for a Windows
     * version the codes do not name. Never "UNKNOWN" (that says the version
     * could not be read), and never a Windows code, which would be offered
     * an installer for that edition. */
    return "";
}
