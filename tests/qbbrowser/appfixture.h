/* The whole backup application in the test's own process, against the
 * service stand-in, with its pages in the application's own headless
 * browsers.
 *
 * The application runs on a thread of the fixture's as its main thread
 * (qbbrowser__mainWith); the test thread reaches its parts only by posting
 * work to the UI server's main queue (onMain), which runs it between the
 * page's bridge calls as the program's loop does. A page is driven by
 * evaluating script in the window's own browser (as a user would: field
 * values set, buttons clicked, visible text read back); its bridge calls
 * are answered by the application's loop meanwhile.
 *
 * Every test has its own folders (HOME with the four user folders,
 * XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, and XDG_RUNTIME_DIR
 * outside the build tree, where the drives are mounted), its own stand-in
 * with one account, the base (English) pages, no display and no session
 * bus. The stand-in serves TLS too, with a test authority made for the
 * test: the application's secure address ("svcurlsecure", also the drive
 * program's) is its TLS port, trusted through SSL_CERT_FILE, and the
 * windows' browser trusts the stand-in's key (a launcher named by
 * BRBROWSER_PATH). At the end of every test the stand-in's record must
 * show no secret on its plain port (noSecretInTheClear).
 *
 * The helpers' and the fixture's bodies are in appfixture.cc, compiled once
 * for every test program that uses them. */
#ifndef TESTS_QBBROWSER_APPFIXTURE_H
#define TESTS_QBBROWSER_APPFIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/win32/qbbrowser/qbbrowser_app.h"
#include "core/brsecret.h"
#include "net/brhttp_ssl.h"
#include "platform/browser.h"
#include "platform/browserjson.h"
#include "platform/folderdialog.h"
#include "platform/registry.h"
#include "platform/voproperties_win32.h"
#include "tests/qbfs/mountinfo.h"
#include "tests/standin.h"
#include "tests/testutil.h"
#include "tests/win2/pageeval.h"
#include "win2/bridgewire.h"
#include "win2/qbieframe.h"

namespace apptest {

/* A JavaScript (and JSON) string literal of s. */
std::string js(const std::string &s);

/* The text of a member of a JSON object reply; "" when it has none. */
std::string member(const std::string &reply, const char *name);

/* Writes the settings the application (and its drive program) start with. */
int writeSettings(const char *key, const std::vector<std::pair<std::string, std::string>> &values);

/* A shell command's standard output. */
std::string runCmd(const std::string &cmd);

/* The base64 SHA-256 of the certificate's public key (chromium's key pin),
 * or "" when the certificate cannot be read. */
std::string keyPin(const std::string &certFile);

/* Why request `r` carries a secret (one of `secrets`, a header or an
 * argument whose name is secret with a value), or "" when it carries none. */
std::string secretIn(const StandinRequest &r, const std::vector<std::string> &secrets);

/* The script of the main page's row of task `id` (or the first row of
 * `table` when id is empty). */
std::string row(const std::string &table, const std::string &id);

/* The script of the state a row shows (`r` the row's script): a run the
 * page says a silent service keeps waiting ("Waiting: ...") reads
 * "Running", as it is one; a loaded machine may take that long to look. */
std::string rowState(const std::string &r);

/* What the row shows: "state|progress text|last run shown", the
 * progress text with its numbers as N when they are the same ("N of N
 * files" once every file is done, whether one file or many). */
std::string rowShows(const std::string &table, const std::string &id);

/* The options of a select as "value=label,...". */
std::string options(const std::string &id);

/* The bridge's task of `id` as "sourceid flags taskclass". */
std::string taskFacts(const std::string &id);

/* The names of the stand-in's file tree of dev1/`svc`, as one text. */
std::string treeNames(Standin &s, const std::string &svc);

/* The options of the source list with the four default sources only. */
constexpr char kDefaultSources[] =
    "\"folder:documents=Documents,folder:music=Music,folder:photos=Pictures,folder:movies=Videos\"";

enum Window { SIGNIN, MAIN, PREFS };

class AppTest : public ::testing::Test {
protected:
    static constexpr const char *kEmail = "ann@example.invalid";
    static constexpr const char *kPassword = "correct horse";
    static constexpr int kLookMs = 20;    /* between two looks at a page that is awaited */
    static constexpr int kNudgeMs = 250;  /* between two nudges of a page to show the state */
    /* The application's wait for a service's answer (its connection
     * pool's, and each TLS read's). A test holds an answer back (a PUT at
     * the stand-in) for as long as it takes to see the page show the run
     * going on, which on a loaded machine passes their own 30 s; then the
     * run would stop as if the service could not be reached. Only a hang
     * reaches this one. */
    static constexpr int kServiceWaitMs = 5 * kTestHangMs;

    void SetUp() override;

    /* The session token, the password and any secret-named header or
     * argument reached the stand-in over TLS only: its plain port saw
     * none (the record since its last reset or clear). */
    void noSecretInTheClear();

    /* What a test sets up before the application starts. */
    virtual void beforeStart() {}

    void TearDown() override;

    /* The application up to its loop, its pages allowed to call the
     * stand-in, the sign-in page loaded. */
    void startApp();

    /* Ends the application as the tray's Exit does and waits for its end. */
    void stopApp();

    /* The application ended and started again in the same folders. */
    void restartApp();

    /* Runs `work` on the application's main thread and waits for it. */
    void onMain(const std::function<void()> &work);

    /* The page's value of `expression` in the window's own browser, as
     * JSON, or a text saying why not (no answer within kPageHangMs). */
    std::string eval(Window w, const std::string &expression);

    /* A JSON text answer's text. */
    std::string text(Window w, const std::string &expression);

    /* waitUntil for a condition that costs something to ask (a control
     * request to the stand-in, a program run, a call on the main thread):
     * asked every kLookMs, not every millisecond, until kPageHangMs, as
     * what it awaits follows from something done in a page. */
    static bool waitPaced(const std::function<bool()> &cond);

    /* Waits until the page's value of `expression` is `want` (JSON). With
     * `nudge` the page is also told, every kNudgeMs, that it is in view
     * again (as when its window comes to the front), so it shows the
     * application's state then rather than at its next periodic refresh. */
    ::testing::AssertionResult waitFor(Window w, const std::string &expression, const std::string &want,
                                       bool nudge = false);

    /* Sets a control's value as a user's choice would, with its events. */
    std::string choose(Window w, const std::string &id, const std::string &value);
    std::string click(Window w, const std::string &selector);
    /* A click that hides its window (which ends the window's browser):
     * made once this call has answered, so the answer still comes. */
    std::string clickClosing(Window w, const std::string &selector);

    /* The sign-in page's form filled and sent; the main page up. */
    void signIn();

    /* A stored setting of the application, "" when absent; main thread. */
    std::string setting(const char *name);

    /* A folder under the home folder with files (name, bytes). */
    std::string folderWith(const std::string &name,
                           const std::vector<std::pair<std::string, std::string>> &files);

    /* Adds a folder (`data` NULL) or a file with `data` under `parent` of
     * the stand-in's tree of dev1/`svc`: its id, or "" when refused. */
    std::string addToTree(const std::string &svc, const std::string &parent, const std::string &name,
                          const std::string *data);

    QBBrowserWindow &window(Window w);

    TempDir dir_;
    MountRoot run_; /* XDG_RUNTIME_DIR: the drives' mount folders live here */
    std::string home_;
    Standin standin_;
    std::string token_; /* the account's session token */
    std::vector<std::string> args_; /* the program's options, set before the start */
    std::unique_ptr<QBBrowserApp> app_{new QBBrowserApp}; /* spent by a run: a new one for the next */
    std::thread main_;
    std::atomic<bool> looping_{false}, ended_{false};
    int code_ = -1;
    int allowed_ = -1; /* the stand-in took the UI server's origin */

private:
    std::deque<EvalAnswer> evaluations_; /* outlive the browsers' callbacks */
};

} // namespace apptest

#endif
