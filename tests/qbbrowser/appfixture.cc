/* The application fixture's helpers and AppTest's steps (appfixture.h),
 * compiled once into the qbbrowser tests' support library rather than into
 * every test program that includes the header. */
#include "tests/qbbrowser/appfixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace apptest {

// Quotes `s` as a JSON string with brbjson__appendString, so it can be spliced into the JavaScript
// expressions and JSON control bodies built below by concatenation.
std::string js(const std::string &s)
{
    std::string out;
    brbjson__appendString(out, s.c_str());
    return out;
}

// Returns the string member `name` of a JSON reply, or "" when brbjson__find or brbjson__string
// fails (brbjson__string is given a 4096 limit), so callers such as SetUp read an empty result as
// failure.
std::string member(const std::string &reply, const char *name)
{
    brbjson_span v;
    std::string out;
    if (brbjson__find(reply.data(), reply.size(), name, &v) != 0 || brbjson__string(v, &out, 4096) != 0)
        return "";
    return out;
}

// Opens the key, creating it if needed, and stores each pair as a string through VoProperties; the
// first failing step's code is kept and later steps are skipped, 0 when all succeed. `p` is
// declared after `k`, so it is released before the key is closed.
int writeSettings(const char *key, const std::vector<std::pair<std::string, std::string>> &values)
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

// Runs `cmd` through the shell and returns all it wrote to stdout; the exit status is discarded,
// and a popen failure gives a marker text rather than "".
std::string runCmd(const std::string &cmd)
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

// Gives the base64 SHA-256 of the certificate's DER-encoded public key, the form SetUp passes to
// --ignore-certificate-errors-spki-list; "" when the file cannot be opened or parsed.
std::string keyPin(const std::string &certFile)
{
    /* Read here rather than by three openssl commands in a shell: every
     * case pays for the pin before its application starts. */
    FILE *f = fopen(certFile.c_str(), "r");
    if (!f)
        return "";
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    unsigned char *der = nullptr;
    // With `der` null, i2d allocates the encoding; a missing certificate sets len to -1, so the
    // one check below covers both failures.
    int len = cert ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der) : -1;
    X509_free(cert);
    if (len <= 0)
        return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, (size_t)len, digest);
    OPENSSL_free(der);
    // Base64 of 32 bytes needs 4 * ((32 + 2) / 3) = 44 characters, plus one for the terminator
    // EVP_EncodeBlock writes.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return std::string((const char *)b64);
}

// Tells where a secret appears in `r`, or "" if nowhere. Each known value is searched literally in
// the line, body and header values; empty values are skipped because find("") would match
// everywhere. Then any header or argument with a non-empty value and a name brsecret__isSecretName
// flags counts, whatever its value.
std::string secretIn(const StandinRequest &r, const std::vector<std::string> &secrets)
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

// Builds a JavaScript lookup of a task row, e.g. row("auto", "7") gives
// document.querySelector("#auto-rows tr[data-task='7']"); an empty id matches the first row that
// has any data-task.
std::string row(const std::string &table, const std::string &id)
{
    return "document.querySelector(" +
           js("#" + table + "-rows tr[data-task" + (id.empty() ? "" : "='" + id + "'") + "]") + ")";
}

// The text of the row's .state cell, with any "Waiting: ..." read as 'Running' so both states
// compare equal.
std::string rowState(const std::string &r)
{
    return "(function (s) { return /^Waiting: /.test(s) ? 'Running' : s; })(" + r +
           ".querySelector('.state').textContent)";
}

// Gives "state|progress|has-last-run" for a row, or 'no row'. A finished count "k of k ..." with k
// > 0 has its numbers replaced: "3 of 3 files" becomes "N of N files", and "1 of 1 file" becomes
// "N of N file", then "N of N files", so finished rows match whatever their size.
std::string rowShows(const std::string &table, const std::string &id)
{
    return "(function () { var r = " + row(table, id) + "; if (!r) return 'no row';"
           " var p = r.querySelector('.progress span'), t = p ? p.textContent : '';"
           " var m = /^(\\d+) of (\\d+) /.exec(t);"
           " if (m && m[1] === m[2] && m[1] !== '0')"
           "   t = t.replace(/\\d+/g, 'N').replace(/^N of N file$/, 'N of N files');"
           " return " + rowState("r") + " + '|' + t + '|' +"
           " !!r.querySelector('.lastrun'); })()";
}

// Each option of the select `id` as value=text, comma-joined in document order.
std::string options(const std::string &id)
{
    return "Array.prototype.map.call(document.querySelectorAll('#" + id +
           " option'), function (o) { return o.value + '=' + o.textContent; }).join(',')";
}

// "sourceid flags" of the auto-import task with that id, or 'none'.
std::string taskFacts(const std::string &id)
{
    return "(function () { var l = window.xze.getAutoImportTasks();"
           " for (var i = 0; i < l.length; i++) if (l[i].taskid === " + js(id) + ")"
           " return l[i].sourceid + ' ' + l[i].flags; return 'none'; })()";
}

// The tree control's raw reply for `svc` on dev1, "" unless it answers 200.
std::string treeNames(Standin &s, const std::string &svc)
{
    std::string reply;
    if (s.control("GET", "/_ctl/tree?dev=dev1&svc=" + svc, "", &reply) != 200)
        return "";
    return reply;
}

// Skips when no browser is found. Builds a private home and config whose user-dirs file names four
// folders under $HOME, and sets the environment before startApp, since the application reads it as
// it starts.
void AppTest::SetUp()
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
    // So that neither the application nor the browser can reach this machine's display or session
    // bus.
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        unsetenv(v);

    /* The secure calls on the stand-in's TLS port, as a real service
     * takes them. */
    ASSERT_EQ(Standin::makeTestCA(dir_.file("ca")), 0);
    // The launcher script gives the browser this pin, so it accepts the TLS port's certificate,
    // while SSL_CERT_FILE lets the application's own TLS trust the test CA.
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
    // A hook for a test's own preparation; the application is not started if it failed or skipped.
    beforeStart();
    if (!HasFatalFailure() && !IsSkipped())
        startApp();
}

// Only requests on the plain port are checked; a negative accepts count means the record could not
// be fetched.
void AppTest::noSecretInTheClear()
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

void AppTest::TearDown()
{
    /* An answer a failed test still holds back would keep the run,
     * and so the end, waiting up to kServiceWaitMs. */
    if (standin_.port() > 0 && main_.joinable())
        standin_.control("POST", "/_ctl/release", "{}");
    stopApp();
    // Undoes the wait startApp set, so it does not carry over into the next test.
    brhttp_ssl__setMaxWait(0);
    if (standin_.port() > 0) /* not for a test skipped before it started */
        noSecretInTheClear();
    // Stopped only after its record has been read above.
    standin_.stop();
    if (HasFailure()) /* what the application did, to see why */
        fprintf(stderr, "%s\n", slurp(dir_.file("data/Quillbox/qbbrowser.log")).c_str());
    for (const char *v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                          "XDG_RUNTIME_DIR", "LC_ALL", FOLDERDIALOG_ANSWER_ENV, "BRBROWSER_PATH",
                          "SSL_CERT_FILE"})
        unsetenv(v);
}

// Runs qbbrowser__mainWith on its own thread. loopStarted runs once the loop starts; it tells
// standin_ the page origin to allow and sets looping_. This thread waits for looping_ or ended_,
// then for the sign-in page's email field.
void AppTest::startApp()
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
        // A copy whose buffers outlive the call; &a[0] gives the writable char * that argv needs.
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

// Does nothing if the application was never started. Otherwise it asks for the quit from the main
// queue unless the application already ended, joins, and expects exit code 0.
void AppTest::stopApp()
{
    if (!main_.joinable())
        return;
    if (!ended_)
        onMain([this] { qbbrowser__quit(app_.get(), 0); });
    main_.join();
    EXPECT_EQ(code_, 0);
}

void AppTest::restartApp()
{
    stopApp();
    // Fresh state before startApp, so its wait cannot see the previous run's looping_ or exit
    // code.
    app_.reset(new QBBrowserApp);
    looping_ = false;
    ended_ = false;
    code_ = -1;
    allowed_ = -1;
    startApp();
}

// Posts `work` to the application's main queue and blocks up to kTestHangMs until it has run;
// `work` and `done` are captured by reference, which is why a timeout must abort rather than
// return.
void AppTest::onMain(const std::function<void()> &work)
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

std::string AppTest::eval(Window w, const std::string &expression)
{
    evaluations_.emplace_back();
    EvalAnswer &e = evaluations_.back();
    // Stays BRERR_NOENT when the window has no host or frame, which is reported as text like any
    // negative code.
    int rc = BRERR_NOENT;
    onMain([&] {
        QBBrowserWindow &win = window(w);
        if (win.host && win.host->frame())
            rc = brbrowser__evaluate(win.host->frame()->browser(), expression.c_str(),
                                     EvalAnswer::fn, &e);
    });
    if (rc < 0)
        return "evaluate: " + std::to_string(rc);
    if (!waitUntil([&] { return e.isDone(); }, kPageHangMs))
        return "evaluate: no answer";
    // The result comes back in JSON form, as signIn's comparisons with "\"clicked\"" show.
    return PageEvaluator::resultOf(e);
}

std::string AppTest::text(Window w, const std::string &expression)
{
    // The evaluation's JSON answer, decoded by pageJsonText.
    return pageJsonText(eval(w, expression));
}

bool AppTest::waitPaced(const std::function<bool()> &cond)
{
    // The first look happens at once; after that cond runs at most once every kLookMs, until it
    // holds or kPageHangMs passes.
    auto next = std::chrono::steady_clock::now();
    return waitUntil([&] {
        auto now = std::chrono::steady_clock::now();
        if (now < next)
            return false;
        next = now + std::chrono::milliseconds(kLookMs);
        return cond();
    }, kPageHangMs);
}

::testing::AssertionResult AppTest::waitFor(Window w, const std::string &expression, const std::string &want,
                                            bool nudge)
{
    // Keeps the last answer for the failure message.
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
                // The comma operator dispatches the event but keeps the expression's own value;
                // this is done at most once every kNudgeMs.
                e = "(document.dispatchEvent(new Event('visibilitychange')), " + expression + ")";
            }
            return (last = eval(w, e)) == want;
        }, kPageHangMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expression << "\n  is " << last << "\n  not " << want;
}

std::string AppTest::choose(Window w, const std::string &id, const std::string &value)
{
    // Sets the value and fires bubbling input and change events, so the page's listeners react as
    // they would to typing; returns the resulting value as JSON.
    return eval(w, "(function () { var e = document.getElementById(" + js(id) + "); e.value = " +
                       js(value) + "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                       " e.dispatchEvent(new Event('change', {bubbles: true})); return e.value; })()");
}

std::string AppTest::click(Window w, const std::string &selector)
{
    return eval(w, "(function () { var e = document.querySelector(" + js(selector) +
                       "); if (!e) return 'missing'; e.click(); return 'clicked'; })()");
}

std::string AppTest::clickClosing(Window w, const std::string &selector)
{
    // The click is deferred with setTimeout, so the evaluation answers before the click runs.
    return eval(w, "(function () { var e = document.querySelector(" + js(selector) +
                       "); if (!e) return 'missing'; setTimeout(function () { e.click(); }, 0);"
                       " return 'clicked'; })()");
}

void AppTest::signIn()
{
    ASSERT_EQ(choose(SIGNIN, "email", kEmail), js(kEmail));
    ASSERT_EQ(choose(SIGNIN, "password", kPassword), js(kPassword));
    ASSERT_EQ(click(SIGNIN, "#submit"), "\"clicked\"");
    // "Ann" is the screen name of the account SetUp created.
    ASSERT_TRUE(waitFor(MAIN,
                        "location.pathname.endsWith('/ui/browser.html') && document.readyState === "
                        "'complete' && document.getElementById('user-name').textContent",
                        "\"Signed in as Ann\""));
}

std::string AppTest::setting(const char *name)
{
    // One byte more than the longest value, for the terminator; "" when getString fails.
    char buf[QBBROWSERSCRIPT_VALUE_MAX + 1] = "";
    int rc = -1;
    onMain([&] { rc = app_->props->getString(name, buf, sizeof buf); });
    return rc < 0 ? "" : buf;
}

std::string AppTest::folderWith(const std::string &name,
                                const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string d = home_ + "/" + name;
    // The result is ignored, so an existing folder is reused; each file is overwritten with its
    // content byte for byte.
    mkdir(d.c_str(), 0700);
    for (auto &f : files)
        std::ofstream(d + "/" + f.first, std::ios::binary) << f.second;
    return d;
}

std::string AppTest::addToTree(const std::string &svc, const std::string &parent, const std::string &name,
                               const std::string *data)
{
    std::string reply;
    // Type 0 is a file and carries its size, type 1 a folder.
    std::string body = "{\"dev\": \"dev1\", \"svc\": " + js(svc) + ", \"parent\": " + js(parent) +
                       ", \"name\": " + js(name) + ", \"type\": " + (data ? "0" : "1") +
                       (data ? ", \"size\": " + std::to_string(data->size()) : "") + "}";
    if (standin_.control("POST", "/_ctl/tree", body, &reply) != 200)
        return "";
    size_t at = reply.find("[\"");
    // The id is the first string after `["` in the reply, e.g. {"ids": ["f12"]} gives f12; for a
    // file, its content is then uploaded under dev1/svc/id, and "" is returned on any failure.
    std::string id = at == std::string::npos ? "" : reply.substr(at + 2, reply.find('"', at + 2) - at - 2);
    if (!id.empty() && data && standin_.putFile("dev1/" + svc + "/" + id, *data) != 0)
        return "";
    return id;
}

QBBrowserWindow &AppTest::window(Window w)
{
    // Any value other than SIGNIN or MAIN selects the preferences window.
    return w == SIGNIN ? app_->windows.signin : w == MAIN ? app_->windows.main : app_->windows.prefs;
}
} // namespace apptest
