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
 * show no secret on its plain port (noSecretInTheClear). */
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
inline std::string js(const std::string &s)
{
    std::string out;
    brbjson__appendString(out, s.c_str());
    return out;
}

/* The text of a member of a JSON object reply; "" when it has none. */
inline std::string member(const std::string &reply, const char *name)
{
    brbjson_span v;
    std::string out;
    if (brbjson__find(reply.data(), reply.size(), name, &v) != 0 || brbjson__string(v, &out, 4096) != 0)
        return "";
    return out;
}

/* Writes the settings the application (and its drive program) start with. */
inline int writeSettings(const char *key, const std::vector<std::pair<std::string, std::string>> &values)
{
    TestHandle<brreg_key_s, brreg__closeKey> k;
    int rc = brreg__openKey(k.out(), key, BRREG_READ | BRREG_WRITE | BRREG_CREATE);
    VoRef<VoProperties> p;
    if (rc == 0)
        rc = VoPropertiesWIN32__new(p.out(), k, 0, nullptr);
    for (auto &v : values)
        if (rc == 0)
            rc = p->setString(v.first.c_str(), v.second.c_str());
    return rc;
}

/* A shell command's standard output. */
inline std::string runCmd(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

/* The base64 SHA-256 of the certificate's public key (chromium's key pin),
 * or "" when openssl cannot say. */
inline std::string keyPin(const std::string &certFile)
{
    std::string pin = runCmd("openssl x509 -in '" + certFile +
                             "' -pubkey -noout | openssl pkey -pubin -outform der |"
                             " openssl dgst -sha256 -binary | base64");
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r'))
        pin.pop_back();
    return pin;
}

/* Why request `r` carries a secret (one of `secrets`, a header or an
 * argument whose name is secret with a value), or "" when it carries none. */
inline std::string secretIn(const StandinRequest &r, const std::vector<std::string> &secrets)
{
    for (const std::string &x : secrets) {
        if (x.empty())
            continue;
        if (r.line.find(x) != std::string::npos)
            return "in the request line";
        if (r.body.find(x) != std::string::npos)
            return "in the body";
        for (auto &h : r.headers)
            if (h.second.find(x) != std::string::npos)
                return "in header " + h.first;
    }
    for (auto &h : r.headers)
        if (!h.second.empty() && brsecret__isSecretName(h.first.data(), h.first.size()))
            return "header " + h.first;
    for (auto &a : r.args)
        if (!a.second.empty() && brsecret__isSecretName(a.first.data(), a.first.size()))
            return "argument " + a.first;
    return "";
}

/* The script of the main page's row of task `id` (or the first row of
 * `table` when id is empty). */
inline std::string row(const std::string &table, const std::string &id)
{
    return "document.querySelector(" +
           js("#" + table + "-rows tr[data-task" + (id.empty() ? "" : "='" + id + "'") + "]") + ")";
}

/* The script of the state a row shows (`r` the row's script): a run the
 * page says a silent service keeps waiting ("Waiting: ...") reads
 * "Running", as it is one; a loaded machine may take that long to look. */
inline std::string rowState(const std::string &r)
{
    return "(function (s) { return /^Waiting: /.test(s) ? 'Running' : s; })(" + r +
           ".querySelector('.state').textContent)";
}

/* What the row shows: "state|progress text|last run shown", the
 * progress text with its numbers as N when they are the same ("N of N
 * files" once every file is done). */
inline std::string rowShows(const std::string &table, const std::string &id)
{
    return "(function () { var r = " + row(table, id) + "; if (!r) return 'no row';"
           " var p = r.querySelector('.progress span'), t = p ? p.textContent : '';"
           " var m = /^(\\d+) of (\\d+) /.exec(t);"
           " if (m && m[1] === m[2] && m[1] !== '0') t = t.replace(/\\d+/g, 'N');"
           " return " + rowState("r") + " + '|' + t + '|' +"
           " !!r.querySelector('.lastrun'); })()";
}

/* The options of a select as "value=label,...". */
inline std::string options(const std::string &id)
{
    return "Array.prototype.map.call(document.querySelectorAll('#" + id +
           " option'), function (o) { return o.value + '=' + o.textContent; }).join(',')";
}

/* The bridge's task of `id` as "sourceid flags taskclass". */
inline std::string taskFacts(const std::string &id)
{
    return "(function () { var l = window.xze.getAutoImportTasks();"
           " for (var i = 0; i < l.length; i++) if (l[i].taskid === " + js(id) + ")"
           " return l[i].sourceid + ' ' + l[i].flags; return 'none'; })()";
}

/* The names of the stand-in's file tree of dev1/`svc`, as one text. */
inline std::string treeNames(Standin &s, const std::string &svc)
{
    std::string reply;
    if (s.control("GET", "/_ctl/tree?dev=dev1&svc=" + svc, "", &reply) != 200)
        return "";
    return reply;
}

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
    /* How long a page may take to show what is awaited before the test
     * calls it hung. Longer than other waits: a window's first page waits
     * for a browser's cold start, which took over 30 s with three test jobs
     * a core, each starting its own chromium. */
    static constexpr int kPageHangMs = 4 * kTestHangMs;
    /* The application's wait for a service's answer (its connection
     * pool's, and each TLS read's). A test holds an answer back (a PUT at
     * the stand-in) for as long as it takes to see the page show the run
     * going on, which on a loaded machine passes their own 30 s; then the
     * run would stop as if the service could not be reached. Only a hang
     * reaches this one. */
    static constexpr int kServiceWaitMs = 5 * kTestHangMs;

    void SetUp() override
    {
        char path[4096];
        if (brbrowser__find(path, sizeof path) != 0)
            GTEST_SKIP() << "no chromium installed";
        home_ = dir_.file("home");
        for (const char *d : {"", "/Documents", "/Music", "/Pictures", "/Videos"})
            ASSERT_EQ(mkdir((home_ + d).c_str(), 0700), 0) << d;
        ASSERT_EQ(mkdir(dir_.file("config").c_str(), 0700), 0);
        ASSERT_EQ(chmod(run_.path().c_str(), 0700), 0);
        std::ofstream(dir_.file("config/user-dirs.dirs"))
            << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
               "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n";
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
        setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
        setenv("XDG_CACHE_HOME", dir_.file("cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run_.path().c_str(), 1);
        setenv("LC_ALL", "C.UTF-8", 1); /* the base pages, whatever this machine's language */
        /* Present from the start: a later answer only replaces its value. */
        setenv(FOLDERDIALOG_ANSWER_ENV, "", 1);
        for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            unsetenv(v);

        /* The secure calls on the stand-in's TLS port, as a real service
         * takes them. */
        ASSERT_EQ(Standin::makeTestCA(dir_.file("ca")), 0);
        std::string pin = keyPin(dir_.file("ca/server.pem"));
        ASSERT_FALSE(pin.empty());
        std::string launcher = dir_.file("browser");
        std::ofstream(launcher) << "#!/bin/sh\nexec '" << path << "' --ignore-certificate-errors-spki-list="
                                << pin << " \"$@\"\n";
        ASSERT_EQ(chmod(launcher.c_str(), 0700), 0);
        setenv("BRBROWSER_PATH", launcher.c_str(), 1);
        setenv("SSL_CERT_FILE", dir_.file("ca/ca.pem").c_str(), 1);
        Standin::Options tls;
        tls.cert = dir_.file("ca/server.pem");
        tls.key = dir_.file("ca/server.key");
        ASSERT_EQ(standin_.start(tls), 0);
        std::string reply;
        ASSERT_EQ(standin_.control("POST", "/_ctl/account",
                                   "{\"email\": " + js(kEmail) + ", \"password\": " + js(kPassword) +
                                       ", \"screenname\": \"Ann\"}",
                                   &reply),
                  200);
        token_ = member(reply, "valtoken");
        ASSERT_FALSE(token_.empty()) << reply;
        std::string api = standin_.url("/svc/api"), secure = standin_.tlsUrl("/svc/api");
        ASSERT_EQ(writeSettings(QBBROWSER_SETTINGS_KEY, {{"svcurl", api}, {"svcurlsecure", secure}}), 0);
        ASSERT_EQ(writeSettings("SOFTWARE\\Quillbox\\qbfs", {{"svcurl", api}, {"svcurlsecure", secure}}), 0);
        beforeStart();
        if (!HasFatalFailure() && !IsSkipped())
            startApp();
    }

    /* The session token, the password and any secret-named header or
     * argument reached the stand-in over TLS only: its plain port saw
     * none (the record since its last reset or clear). */
    void noSecretInTheClear()
    {
        StandinRecord rec = standin_.record();
        EXPECT_GE(rec.accepts, 0) << "the stand-in could not be asked";
        for (const StandinRequest &r : rec.requests) {
            if (r.tls)
                continue;
            std::string why = secretIn(r, {token_, kPassword});
            EXPECT_EQ(why, "") << "a secret on the plain port: " << r.method << " " << r.target << " ("
                               << r.op << ")";
        }
    }

    /* What a test sets up before the application starts. */
    virtual void beforeStart() {}

    void TearDown() override
    {
        /* An answer a failed test still holds back would keep the run,
         * and so the end, waiting up to kServiceWaitMs. */
        if (standin_.port() > 0 && main_.joinable())
            standin_.control("POST", "/_ctl/release", "{}");
        stopApp();
        brhttp_ssl__setMaxWait(0);
        if (standin_.port() > 0) /* not for a test skipped before it started */
            noSecretInTheClear();
        standin_.stop();
        if (HasFailure()) /* what the application did, to see why */
            fprintf(stderr, "%s\n", slurp(dir_.file("data/Quillbox/qbbrowser.log")).c_str());
        for (const char *v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                              "XDG_RUNTIME_DIR", "LC_ALL", FOLDERDIALOG_ANSWER_ENV, "BRBROWSER_PATH",
                              "SSL_CERT_FILE"})
            unsetenv(v);
    }

    /* The application up to its loop, its pages allowed to call the
     * stand-in, the sign-in page loaded. */
    void startApp()
    {
        app_->driveProgramPath = QB_BINARY_DIR "/client/win32/qbfs/qbfs";
        app_->connTimeoutMs = kServiceWaitMs;
        brhttp_ssl__setMaxWait(kServiceWaitMs);
        /* The pages' calls are allowed before the loop answers the first
         * bridge call, so none of them comes too early. */
        app_->loopStarted = [this](QBBrowserApp *a) {
            char origin[256] = "";
            a->server->origin(origin, sizeof origin);
            allowed_ = standin_.set("{\"allow_origin\": " + js(origin) + "}");
            looping_ = true;
        };
        main_ = std::thread([this] {
            std::vector<std::string> args = args_;
            args.insert(args.begin(), "qbbrowser");
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            code_ = qbbrowser__mainWith(app_.get(), (int)args.size(), argv.data());
            ended_ = true;
        });
        ASSERT_TRUE(waitUntil([&] { return looping_ || ended_; }));
        ASSERT_FALSE(ended_) << "the application ended at start: " << code_;
        ASSERT_EQ(allowed_, 0);
        ASSERT_TRUE(waitFor(SIGNIN, "document.readyState === 'complete' && !!document.getElementById('email')",
                            "true"));
    }

    /* Ends the application as the tray's Exit does and waits for its end. */
    void stopApp()
    {
        if (!main_.joinable())
            return;
        if (!ended_)
            onMain([this] { qbbrowser__quit(app_.get(), 0); });
        main_.join();
        EXPECT_EQ(code_, 0);
    }

    /* The application ended and started again in the same folders. */
    void restartApp()
    {
        stopApp();
        app_.reset(new QBBrowserApp);
        looping_ = false;
        ended_ = false;
        code_ = -1;
        allowed_ = -1;
        startApp();
    }

    /* Runs `work` on the application's main thread and waits for it. */
    void onMain(const std::function<void()> &work)
    {
        std::promise<void> done;
        std::future<void> f = done.get_future();
        if (app_->server->mainQueue()->post([&] {
                work();
                done.set_value();
            }) < 0) {
            ADD_FAILURE() << "the main queue is full";
            return;
        }
        if (f.wait_for(std::chrono::milliseconds(kTestHangMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the main thread did not run the work";
            abort(); /* the work still refers to this frame */
        }
    }

    /* The page's value of `expression` in the window's own browser, as
     * JSON, or a text saying why not. */
    std::string eval(Window w, const std::string &expression)
    {
        evaluations_.emplace_back();
        EvalAnswer &e = evaluations_.back();
        int rc = BRERR_NOENT;
        onMain([&] {
            QBBrowserWindow &win = window(w);
            if (win.host && win.host->frame())
                rc = brbrowser__evaluate(win.host->frame()->browser(), expression.c_str(),
                                         EvalAnswer::fn, &e);
        });
        if (rc < 0)
            return "evaluate: " + std::to_string(rc);
        if (!waitUntil([&] { return e.isDone(); }))
            return "evaluate: no answer";
        return PageEvaluator::resultOf(e);
    }

    /* A JSON text answer's text. */
    std::string text(Window w, const std::string &expression)
    {
        return pageJsonText(eval(w, expression));
    }

    /* waitUntil for a condition that costs something to ask (a control
     * request to the stand-in, a program run, a call on the main thread):
     * asked every kLookMs, not every millisecond. */
    static bool waitPaced(const std::function<bool()> &cond)
    {
        auto next = std::chrono::steady_clock::now();
        return waitUntil([&] {
            auto now = std::chrono::steady_clock::now();
            if (now < next)
                return false;
            next = now + std::chrono::milliseconds(kLookMs);
            return cond();
        });
    }

    /* Waits until the page's value of `expression` is `want` (JSON). With
     * `nudge` the page is also told, every kNudgeMs, that it is in view
     * again (as when its window comes to the front), so it shows the
     * application's state then rather than at its next periodic refresh. */
    ::testing::AssertionResult waitFor(Window w, const std::string &expression, const std::string &want,
                                       bool nudge = false)
    {
        std::string last;
        auto now = std::chrono::steady_clock::now();
        auto nextLook = now, nextNudge = now;
        if (waitUntil([&] {
                /* One look every kLookMs: each costs the browser and the
                 * application's loop, which a busy machine feels. */
                now = std::chrono::steady_clock::now();
                if (now < nextLook)
                    return false;
                nextLook = now + std::chrono::milliseconds(kLookMs);
                std::string e = expression;
                if (nudge && now >= nextNudge) {
                    nextNudge = now + std::chrono::milliseconds(kNudgeMs);
                    e = "(document.dispatchEvent(new Event('visibilitychange')), " + expression + ")";
                }
                return (last = eval(w, e)) == want;
            }, kPageHangMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << expression << "\n  is " << last << "\n  not " << want;
    }

    /* Sets a control's value as a user's choice would, with its events. */
    std::string choose(Window w, const std::string &id, const std::string &value)
    {
        return eval(w, "(function () { var e = document.getElementById(" + js(id) + "); e.value = " +
                           js(value) + "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                           " e.dispatchEvent(new Event('change', {bubbles: true})); return e.value; })()");
    }
    std::string click(Window w, const std::string &selector)
    {
        return eval(w, "(function () { var e = document.querySelector(" + js(selector) +
                           "); if (!e) return 'missing'; e.click(); return 'clicked'; })()");
    }
    /* A click that hides its window (which ends the window's browser):
     * made once this call has answered, so the answer still comes. */
    std::string clickClosing(Window w, const std::string &selector)
    {
        return eval(w, "(function () { var e = document.querySelector(" + js(selector) +
                           "); if (!e) return 'missing'; setTimeout(function () { e.click(); }, 0);"
                           " return 'clicked'; })()");
    }

    /* The sign-in page's form filled and sent; the main page up. */
    void signIn()
    {
        ASSERT_EQ(choose(SIGNIN, "email", kEmail), js(kEmail));
        ASSERT_EQ(choose(SIGNIN, "password", kPassword), js(kPassword));
        ASSERT_EQ(click(SIGNIN, "#submit"), "\"clicked\"");
        ASSERT_TRUE(waitFor(MAIN,
                            "location.pathname.endsWith('/ui/browser.html') && document.readyState === "
                            "'complete' && document.getElementById('user-name').textContent",
                            "\"Signed in as Ann\""));
    }

    /* A stored setting of the application, "" when absent; main thread. */
    std::string setting(const char *name)
    {
        char buf[QBBROWSERSCRIPT_VALUE_MAX + 1] = "";
        int rc = -1;
        onMain([&] { rc = app_->props->getString(name, buf, sizeof buf); });
        return rc < 0 ? "" : buf;
    }

    /* A folder under the home folder with files (name, bytes). */
    std::string folderWith(const std::string &name,
                           const std::vector<std::pair<std::string, std::string>> &files)
    {
        std::string d = home_ + "/" + name;
        mkdir(d.c_str(), 0700);
        for (auto &f : files)
            std::ofstream(d + "/" + f.first, std::ios::binary) << f.second;
        return d;
    }

    /* Adds a folder (`data` NULL) or a file with `data` under `parent` of
     * the stand-in's tree of dev1/`svc`: its id, or "" when refused. */
    std::string addToTree(const std::string &svc, const std::string &parent, const std::string &name,
                          const std::string *data)
    {
        std::string reply;
        std::string body = "{\"dev\": \"dev1\", \"svc\": " + js(svc) + ", \"parent\": " + js(parent) +
                           ", \"name\": " + js(name) + ", \"type\": " + (data ? "0" : "1") +
                           (data ? ", \"size\": " + std::to_string(data->size()) : "") + "}";
        if (standin_.control("POST", "/_ctl/tree", body, &reply) != 200)
            return "";
        size_t at = reply.find("[\"");
        std::string id = at == std::string::npos ? "" : reply.substr(at + 2, reply.find('"', at + 2) - at - 2);
        if (!id.empty() && data && standin_.putFile("dev1/" + svc + "/" + id, *data) != 0)
            return "";
        return id;
    }

    QBBrowserWindow &window(Window w)
    {
        return w == SIGNIN ? app_->windows.signin : w == MAIN ? app_->windows.main : app_->windows.prefs;
    }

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
