/* Per-user window messages between processes of the same user.
 *
 * A "window" is a class name registered by a process: a listening
 * Unix-domain socket "<class>.<pid>" in the folder "windows" of the
 * user's private runtime folder (winmsg__privateFolder; folders 0700,
 * checked to belong to the user).
 * Other processes find windows by class (and process id), post a message
 * (id, wParam, lParam) without waiting, or send one and wait for the
 * answer of the window procedure. Every connection is checked with
 * SO_PEERCRED on both ends: a peer of another user is refused. Entries
 * left by processes that died are removed when found.
 *
 * The thread that creates a window owns it: it alone calls
 * winmsg__getMessage and winmsg__dispatch. winmsg__postQuit may be called
 * by any thread of the owning process. A process has at most one window
 * per class. Calls answer 0 or a positive value, or a negative brerr_e code
 * (core/voobj.h); nothing here logs. */
#ifndef PLATFORM_WINMSG_H
#define PLATFORM_WINMSG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define WINMSG_CLASS_MAX 63      /* bytes of a class name */
#define WINMSG_MAX_FOUND 64      /* windows of one class a search reports */
#define WINMSG_RECV_MS 1000      /* a connected peer must deliver its message within this */
#define WINMSG_PEERS_MAX 32      /* connections a window reads from at once */
#define WINMSG_TEXT_MAX 4096     /* bytes of a text answer (winmsg__sendText) */

/* A window as seen by other processes: its class and its process. */
struct winmsg_hwnd {
    char cls[WINMSG_CLASS_MAX + 1];
    pid_t pid;
};

/* A message taken from the queue. `reply_fd` is >= 0 when the sender waits
 * for an answer; winmsg__dispatch (or winmsg__reply, winmsg__replyText)
 * sends it. `text_reply` is 1 when the sender takes a text with the
 * answer (winmsg__sendText). */
struct winmsg_msg {
    uint32_t id;
    uint64_t wparam;
    int64_t lparam;
    int reply_fd;
    pid_t sender; /* process that sent it (this process for its own posts) */
    int text_reply;
};

struct winmsg_window_s;

/* Window procedure: runs on the owning thread from winmsg__dispatch; its
 * result is the answer a sender receives. */
typedef int64_t (*winmsg_proc_fn)(winmsg_window_s *win, uint32_t id, uint64_t wparam,
                                  int64_t lparam, void *user);

/* Registers the class for this process and creates the window. BRERR_INVAL for an
 * empty class, one over WINMSG_CLASS_MAX bytes or one holding '/' or '.';
 * BRERR_EXISTS when this process already has a window of the class; BRERR_IO when the
 * folder or socket cannot be made (or the folder is not private). */
int winmsg__create(winmsg_window_s **out, const char *cls, winmsg_proc_fn proc, void *user);
/* Removes the window and its entry. Messages still queued are dropped; a
 * sender waiting for an answer sees its connection closed. NULL allowed. */
int winmsg__destroy(winmsg_window_s *win);
/* The window's own handle (class and this process). */
int winmsg__handle(winmsg_window_s *win, winmsg_hwnd *out);

/* Waits up to `timeout_ms` (-1 without limit) for the next message.
 * 1 and the message; 0 after winmsg__postQuit (the quit code in
 * `msg->wparam`); BRERR_AGAIN on a time-out. Connections of another user and
 * malformed messages are dropped without reaching the caller. No peer holds
 * the wait: connections are read without blocking as their bytes come, each
 * until WINMSG_RECV_MS after it was accepted, at most WINMSG_PEERS_MAX at
 * once (the oldest is let go for a new one). */
int winmsg__getMessage(winmsg_window_s *win, winmsg_msg *msg, int timeout_ms);
/* Runs the window procedure on the message and answers a waiting sender.
 * Answers the procedure's result clipped to an int (see winmsg__send for
 * the full value). */
int winmsg__dispatch(winmsg_window_s *win, winmsg_msg *msg);
/* Answers a waiting sender without running the procedure (no-op for a
 * posted message). */
int winmsg__reply(winmsg_msg *msg, int64_t result);
/* Answers a waiting sender with `result` and `length` bytes of `text`
 * (any bytes; NULL with 0), all in one write, so a sender that has its
 * answer and closes never turns a delivered answer into a failure here. A
 * sender that takes no text gets `result` alone. BRERR_NOSPACE (nothing
 * sent, the message kept for another answer) past WINMSG_TEXT_MAX;
 * BRERR_CONNRESET when the sender went away; no-op for a posted message.
 * The text travels to a process of this user only: it may carry a secret. */
int winmsg__replyText(winmsg_msg *msg, int64_t result, const char *text, size_t length);
/* Ends the owner's loop: the next winmsg__getMessage answers 0. Any thread
 * of the owning process. */
int winmsg__postQuit(winmsg_window_s *win, int code);

/* The window of `cls` belonging to `pid`, or with pid 0 the one with the
 * lowest process id. 0 and the handle; BRERR_NOENT when none exists. */
int winmsg__find(const char *cls, pid_t pid, winmsg_hwnd *out);
/* All live windows of `cls`, by rising process id, at most `cap`. Answers
 * the count. Entries of dead processes are removed on the way. */
int winmsg__findAll(const char *cls, winmsg_hwnd *out, int cap);

/* Posts a message and returns once it is delivered to the window's queue
 * (not handled). BRERR_NOENT when the window is gone (its entry is then removed),
 * BRERR_NOTAUTH when the listener belongs to another user, BRERR_TIMEDOUT when it does not take
 * the message within WINMSG_RECV_MS. */
int winmsg__post(const winmsg_hwnd *to, uint32_t id, uint64_t wparam, int64_t lparam);
/* Sends a message and waits up to `timeout_ms` (-1 without limit) for the
 * window procedure's answer. 0 and `*result`; BRERR_AGAIN on a time-out; BRERR_CONNRESET when
 * the window went away before answering; errors as winmsg__post. */
int winmsg__send(const winmsg_hwnd *to, uint32_t id, uint64_t wparam, int64_t lparam,
                 int timeout_ms, int64_t *result);
/* As winmsg__send, and takes the text of the answer (winmsg__replyText)
 * into `text`, NUL-terminated (empty when the window answered without
 * one). BRERR_NOSPACE when the text and its terminator exceed `size`
 * (`text` is then empty), BRERR_CONNRESET for an answer cut short or
 * malformed; otherwise as winmsg__send. */
int winmsg__sendText(const winmsg_hwnd *to, uint32_t id, uint64_t wparam, int64_t lparam,
                     int timeout_ms, int64_t *result, char *text, size_t size);

/* The user's private runtime folder that holds the windows folder:
 * $XDG_RUNTIME_DIR/Quillbox, or without the variable
 * $XDG_CACHE_HOME/Quillbox/run (~/.cache/Quillbox/run), never a name in
 * the shared temporary folder; made 0700 when missing and checked on the
 * opened folder (core/brfile.h, brfile_privateFolder, decides both).
 * 0 and its path in `out`. On a failure its path is in `out` as well, so
 * the caller can name the folder it refuses: BRERR_NOTAUTH when it is not
 * a private folder of this user (a link, another user's, or open to
 * others), BRERR_IO when it cannot be made, BRERR_NOENT without a home
 * folder; BRERR_NAMETOOLONG (`out` empty) when the path and its
 * terminator exceed `size`. Other per-user runtime files of the programs
 * (their instance locks) live here too. */
int winmsg__privateFolder(char *out, size_t size);

/* Why winmsg__privateFolder refused the folder, in words for the user
 * ("it is not private: ..."), for its code; never NULL. */
const char *winmsg__privateFolderProblem(int code);

/* Test seam: the user id peers must have (default: getuid()). Pass
 * (uid_t)-1 to restore. */
void winmsg__setPeerUidForTest(uid_t uid);

#endif
