/* The drive program's hidden window: its class by program state, the
 * window procedure for the messages of other processes and of the
 * file-system core's background thread, a one-shot timer for the mount
 * retry, the message loop, and the event sink that hands the core's
 * service events to the window.
 *
 * The window, its procedure and the loop belong to the main thread. The
 * event sink runs on the core's thread and touches only the screen name
 * (under its lock) and posts. A service record travels to the main thread
 * as a pointer with one reference; the window takes such pointers only
 * from its own process, so another process cannot hand it an address. */
#ifndef CLIENT_WIN32_QBFS_QBFSWINDOW_H
#define CLIENT_WIN32_QBFS_QBFSWINDOW_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "client/win32/qbfs/qbfsdrives.h"
#include "core/brthread.h"
#include "platform/winmsg.h"
#include "zefs/zefsapp.h"

#define QBFS_WM_TIMER 0x113
#define QBFS_WM_QUERYENDSESSION 0x11
#define QBFS_WM_ENDSESSION 0x16
#define QBFS_WM_LBUTTONDBLCLK 0x203
#define QBFS_RECONNECT_TIMER 3

struct QBFSWindow {
    winmsg_window_s *win = nullptr;
    int state = 1;
    char16_t ownLetter = 0;    /* state 1: the mounted letter */
    QBFSMulti *multi = nullptr; /* state 2: the child table */
    std::string valtoken;       /* state 2: token for new children; never logged */
    /* Called on the main thread: timer 3 (reconnect), opening the drive,
     * and QBFS_WM_REFRESH_SERVICES. */
    void (*onReconnect)(void *ctx) = nullptr;
    void (*onOpenDrive)(void *ctx) = nullptr;
    void (*onRefresh)(void *ctx) = nullptr;
    void *ctx = nullptr;
    int64_t timerDue = -1; /* tick of the pending one-shot timer, -1 none */
    unsigned timerId = 0;
};

/* Creates the window: class QBFS_ROOT_CLASS in states 1-2, else
 * QBFS_CHILD_CLASS. Errors of winmsg__create. */
int qbfswindow__create(QBFSWindow *w, int state);
int qbfswindow__destroy(QBFSWindow *w);
/* Arms the one-shot timer (replacing a pending one). */
int qbfswindow__setTimer(QBFSWindow *w, unsigned id, int ms);
int qbfswindow__killTimer(QBFSWindow *w, unsigned id);
/* The window procedure; `sender` is the posting process. */
int64_t qbfswindow__proc(QBFSWindow *w, uint32_t id, uint64_t wparam, int64_t lparam, pid_t sender);
/* Runs the loop until a quit; answers the quit code. */
int qbfswindow__run(QBFSWindow *w);
/* Posts to the own window from any thread of the process. */
int qbfswindow__post(QBFSWindow *w, uint32_t id, uint64_t wparam, int64_t lparam);

/* The process's event sink. Counts never free it; only VOTYPE_IID_IVOOBJ
 * is answered. */
class QBFSZeFSEventSink : public IZeFSAppEventSink {
public:
    int upref() override;
    int dnref() override;
    int getifc(unsigned iid, void **out) override;
    int notifyZeFSAppEvent(int event, unsigned edatatype, void *edata) override;
    /* The window events go to (its handle; none before). */
    void setWindow(const winmsg_hwnd &h);
    std::string screenName();

private:
    brmutex_s mu_{BRMUTEX_PLAIN, "qbfswindow"};
    std::atomic<int> refs_{1};
    winmsg_hwnd hwnd_{};
    bool hasWindow_ = false;
    std::string screenName_;
};

QBFSZeFSEventSink *qbfswindow__eventSink(void);

#endif
