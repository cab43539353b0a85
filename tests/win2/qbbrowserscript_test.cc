/* The script bridge through a window's real name table: every method's
 * main path and its failure answers, with a real task queue (test task
 * kinds that finish at once), the real drive-process manager over a
 * private settings store (drives off: nothing is started), a private
 * settings file, the folder dialog's preset answer, and a recording
 * application. */
#include "win2/qbbrowserscript.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/zeimport/zesvccache.h"
#include "core/vologsink.h"
#include "platform/voproperties_win32.h"
#include "platform/registry.h"
#include "platform/folderdialog.h"
#include "tests/heldstore.h"
#include "tests/testutil.h"
#include "tests/win2/recordingapp.h"
#include "tests/zeimport/testtasks.h"
#include "win2/orvellogin.h"
#include "win2/scriptentity.h"

namespace {

// The marker inside this token is what the sign-in test searches every captured log line for, so
// the token's text must keep it.
const char kToken[] = "tok-SECRET-5c1e9a77";

/* Tasks that finish at once; an auto-import task starts paused, pause(0)
 * runs it. Each run records the session token it was given. */
std::mutex g_mu;
// Filled by TTask::run on queue threads, so every read and write holds g_mu; each Bridge clears it
// when built, so a test sees only its own runs.
std::vector<std::string> g_runTokens;

// A task made by the test factory: it finishes the moment it runs and records the token it ran
// with, so tests can wait on state or on g_runTokens.
class TTask : public ZeClientTask {
public:
    // The base init runs first and its result is returned unchanged; an auto-import task is then
    // set to canceled, which is why the page's list reports "canceled" and why run() skips it
    // until pause(0).
    int init(const char *id, int type, int cls, int flags, IZeClientTaskReference *src,
             IVoURI *dest, ZeClientTaskQueue *q)
    {
        int rc = ZeClientTask::init(id, type, cls, flags, src, dest);
        queue_ = q;
        if (type == ZECLIENTTASK_TYPE_AUTOIMPORT)
            setState(ZECLIENTTASK_CANCELED);
        return rc;
    }
    // A canceled or canceling task returns 0 without recording anything, so a queued auto-import
    // task leaves no token behind; a null token is recorded as "(none)" so the list still shows
    // that a run happened.
    int run(const char *valtoken) override
    {
        int s = getTaskState();
        if (s == ZECLIENTTASK_CANCELED || s == ZECLIENTTASK_CANCELING)
            return 0;
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_runTokens.push_back(valtoken ? valtoken : "(none)");
        }
        setState(ZECLIENTTASK_FINISHED);
        return 0;
    }
    // Only an auto-import task asked to resume takes the custom path; pausing, and every other
    // task type, goes to the base class. Resuming moves the task to pending and hands it back to
    // the queue kept by init, which then runs it to finished.
    int pause(int paused) override
    {
        if (type_ != ZECLIENTTASK_TYPE_AUTOIMPORT || paused)
            return ZeClientTask::pause(paused);
        setState(ZECLIENTTASK_PENDING);
        return queue_->requeueTask(this);
    }

private:
    ZeClientTaskQueue *queue_ = nullptr;
};


// Builders for the argument kinds the page sends, so each table of arguments reads in one line.
ScriptValue text(const std::string &s)
{
    ScriptValue v;
    v.setString(s);
    return v;
}
ScriptValue integer(int i)
{
    ScriptValue v;
    v.setInt(i);
    return v;
}
ScriptValue null()
{
    ScriptValue v;
    v.setNull();
    return v;
}

// The bridge's answer: hr from the name lookup or from Invoke, and the value it filled, left empty
// when the lookup failed.
struct Answer {
    HRESULT hr;
    ScriptValue value;
};

/* A window's bridge: the host, the name table with the 34 names, the
 * bridge over its parts. */
struct Bridge {
    // XDG_CONFIG_HOME points under this directory, so the settings database, and the HeldStore
    // path built from it, belong to this Bridge alone.
    TempDir dir;
    brreg_key_s *key = nullptr;
    VoRef<VoProperties> settings;
    VoRef<ZeClientTaskQueue> queue;
    VoRef<QBFSManager> drives;
    VoRef<BrowserHost> host;
    VoRef<BrowserHostExternal> table;
    VoRef<QBBrowserScript> script;
    RecordingApp app;
    std::string oldPath;

    Bridge(const char *serviceURL = "http://127.0.0.1:9/svc/api")
    {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        // Cleared so the folder dialog starts each test without a preset answer; tests that need
        // one set it themselves.
        unsetenv(FOLDERDIALOG_ANSWER_ENV);
        /* The application's own store: the browser key of the settings. */
        EXPECT_EQ(brreg__openKey(&key, "SOFTWARE\\Quillbox\\browser",
                                 BRREG_READ | BRREG_WRITE | BRREG_CREATE),
                  0);
        // The settings object sits on the open key; the destructor releases it before closing that
        // key.
        EXPECT_EQ(VoPropertiesWIN32__new(settings.out(), key, 0, nullptr), 0);
        EXPECT_EQ(ZeClientTaskQueue__new(queue.out(), ZECLIENTTASKQUEUE_NOSAVE), 0);
        // Every task the queue creates is a TTask, so runs finish at once and their tokens are
        // recorded.
        queue->setFactory(TestTaskMakers<TTask>::factory());
        EXPECT_EQ(QBFSManager__new(drives.out(), "/bin/false", serviceURL), 0);
        EXPECT_EQ(BrowserHost__new(host.out()), 0);
        EXPECT_EQ(BrowserHostExternal__new(table.out()), 0);
        // The plain service URL and the secure one differ only in scheme, which lets PlainAnswers
        // tell getServiceURL from getSecureServiceURL; the recording app collects every window
        // request the bridge makes.
        QBBrowserScriptParts parts{queue.get(), drives.get(), settings.get(), nullptr, serviceURL,
                                   &app, "https://127.0.0.1:9/svc/api", nullptr};
        EXPECT_EQ(QBBrowserScript__new(script.out(), &parts), 0);
        // The methods are registered in the table first and the host is attached after, so page
        // calls reach the bridge by name.
        EXPECT_EQ(script->registerMethods(table.get()), 0);
        script->attachHost(host.get());
        // Cleared under the lock so runs recorded by an earlier test's queue do not show up in
        // this one.
        std::lock_guard<std::mutex> g(g_mu);
        g_runTokens.clear();
    }
    // Teardown order: the queue stops before anything it uses is released, the service cache drops
    // any signed-in token, the script goes before the settings it holds, the global properties
    // pointer is cleared before the store is dropped, and the key is closed last.
    ~Bridge()
    {
        queue->shutdown();
        zesvccache__flush();
        script.reset();
        VoProperties__setGlobal(nullptr);
        settings.reset();
        brreg__closeKey(key);
        unsetenv(FOLDERDIALOG_ANSWER_ENV);
        unsetenv("XDG_CONFIG_HOME");
    }

    /* The page's call: the name through the table, then the method. */
    Answer call(const char *name, std::vector<ScriptValue> args = {}, bool wantResult = true)
    {
        // When the name is unknown, hr carries the lookup's failure, for example
        // DISP_E_UNKNOWNNAME, and Invoke never runs.
        Answer a{S_OK, ScriptValue()};
        DISPID id = 0;
        a.hr = table->GetIDsOfNames(&name, 1, &id);
        if (a.hr != S_OK)
            return a;
        // Invoke takes arguments last first, as the partner login test also passes them, so
        // call("setUserProperty", {k, v}) hands the table {v, k}.
        std::vector<ScriptValue> reversed(args.rbegin(), args.rend());
        ScriptParams p;
        p.args = reversed.data();
        p.count = (int)reversed.size();
        // With wantResult false no result slot is passed, which some tests use to check what a
        // method does when the page ignores its answer.
        a.hr = table->Invoke(id, DISPATCH_METHOD, &p, wantResult ? &a.value : nullptr);
        return a;
    }

    // Reads the store directly, bypassing the bridge; a negative result from getString becomes
    // "(absent)", so an empty stored text ("") stays distinct from no value at all.
    std::string stored(const char *name)
    {
        char buf[1024] = "";
        return settings->getString(name, buf, sizeof buf) >= 0 ? std::string(buf) : "(absent)";
    }

    /* A source registered the way start-up registers the defaults. */
    void addSource(const char *id, const char *cls, const std::string &folder)
    {
        VoRef<IZeClientTaskReference> ref;
        ASSERT_EQ(queue->createReference(ref.out(), cls, "Pictures", id, 0), 0);
        VoRef<IVoURL> url;
        ASSERT_EQ(VoURL__newFromPath(url.out(), folder.c_str()), 0);
        VoRef<IZeClientTaskReferenceMutable> mut;
        ASSERT_EQ(mut.query(ref.get(), VOTYPE_IID_IZECLIENTTASKREFERENCEMUTABLE), 0);
        ASSERT_EQ(mut->addURI(url.get()), 0);
        ASSERT_EQ(queue->addSource(ref.get(), 0), 0);
    }

    // A list of the queue's tasks of one type at the moment of the call; it is empty when getTasks
    // fails.
    std::vector<VoRef<IZeClientTask>> tasks(int type)
    {
        std::vector<VoRef<IZeClientTask>> out;
        VoRef<IVoIter> it;
        if (queue->getTasks(type, it.out()) < 0)
            return out;
        int t = -1;
        void *v = nullptr;
        while (it->next(&t, &v) == 0)
            out.emplace_back(static_cast<IZeClientTask *>(v));
        return out;
    }
};

/* A property of a page object as the page reads it: "(error)" when the
 * object refuses, "null", "undefined", or the text / number / bool. */
std::string prop(const ScriptValue &object, const char *name)
{
    // A value that holds no object reads as "(no object)", separate from "(error)", which means
    // the object refused the name or the read.
    IScriptDispatch *d = object.dispatchValue();
    if (!d)
        return "(no object)";
    DISPID id;
    if (d->GetIDsOfNames(&name, 1, &id) != S_OK)
        return "(error)";
    ScriptValue v;
    if (d->Invoke(id, DISPATCH_PROPERTYGET, nullptr, &v) != S_OK)
        return "(error)";
    // Types other than the five below print their number, so a test failure shows which kind came
    // back.
    switch (v.type()) {
    case VT_NULL: return "null";
    case VT_EMPTY: return "undefined";
    case VT_BSTR: return v.stringValue();
    case VT_INT: return std::to_string(v.intValue());
    case VT_BOOL: return v.boolValue() ? "true" : "false";
    default: return "(type " + std::to_string(v.type()) + ")";
    }
}

/* The elements of a script array the bridge made. */
std::vector<ScriptValue> elements(const ScriptValue &array)
{
    // Only arrays that are the bridge's own ScriptEntity are read; anything else gives an empty
    // list. A missing index is added as an empty value so the positions still line up.
    std::vector<ScriptValue> out;
    ScriptEntity *e = ScriptEntity__from(array.dispatchValue());
    if (!e || !e->isArray())
        return out;
    for (int i = 0; i < e->length(); i++) {
        const ScriptValue *v = e->find(std::to_string(i));
        out.push_back(v ? *v : ScriptValue());
    }
    return out;
}

// Gives "" while nothing has been written yet, so waitUntil can poll a file that may not exist.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each id is the name's 1-based position in this order: addAutoImportFromSource is 1,
// startOrvelLogin 30, getOrvelLoginResponse 31, which the partner login test invokes by number.
// methodNames() must follow the same order.
TEST(QBBrowserScript, TheNamesInOrderAndTheOnesThatAreNotThere)
{
    Bridge b;
    static const char *const order[] = {
        "addAutoImportFromSource", "doAutoImportSourceDialog", "doExportDialog",
        "getAutoImportSources",    "getAutoImportTasks",       "getAvailableDriveLetters",
        "getDriveInfo",            "getExportTasks",           "getOSVersion",
        "getRemoteAccessInfo",     "getSWVersion",             "getServiceURL",
        "getTaskErrors",           "getUserProperty",          "getValtoken",
        "log",                     "loginUser",                "logoutUser",
        "openBrowserWindowAt",     "pauseTask",                "removeAutoImportSource",
        "removeTask",              "setDriveEnabled",          "setDriveMulti",
        "setDriveShowShared",      "setFirstDriveLetter",      "setUserProperty",
        "showPreferences",         "uiIsReady",                "startOrvelLogin",
        "getOrvelLoginResponse",   "getSecureServiceURL",      "getSignOutState",
        "addAutoImportSourcePath"};
    // The table holds exactly the bridge's names and nothing more.
    ASSERT_EQ(b.table->count(), QBBROWSERSCRIPT_METHODS);
    for (int i = 0; i < QBBROWSERSCRIPT_METHODS; i++) {
        DISPID id = 0;
        EXPECT_EQ(b.table->GetIDsOfNames(&order[i], 1, &id), S_OK) << order[i];
        EXPECT_EQ(id, i + 1) << order[i];
        EXPECT_STREQ(QBBrowserScript::methodNames()[i], order[i]);
    }
    /* Names the pages know but the bridge never had, and near misses. */
    for (const char *name : {"doimport", "getImportTasks", "restoreFiles", "GetSWVersion", "logs"})
        EXPECT_EQ(b.call(name).hr, DISP_E_UNKNOWNNAME) << name;

    /* A table that hands the bridge a name it does not run. */
    LogCapture logs;
    // This entry goes straight to the script's Invoke without the table, so a name the table would
    // reject still reaches the bridge's own refusal. With null params the log reports -1 args.
    BrowserHostEntry odd;
    odd.name = "doimport";
    ScriptValue r;
    EXPECT_EQ(b.script->Invoke(&odd, DISPATCH_METHOD, nullptr, &r), DISP_E_UNKNOWNNAME);
    EXPECT_TRUE(logs.contains("SCRIPT|1|Invoke Unsupported 'doimport' [0x1 - METHOD ] (-1 args)"));
    EXPECT_TRUE(logs.contains("SCRIPT|19|Invoke [0x1 - METHOD ] (-1 args) (-1 named args)"));
}

// Each method is called with one argument too few and one too many: pauseTask, which takes 2, gets
// 1 and 3, and a one-argument method gets 0 and 2.
TEST(QBBrowserScript, AWrongArgumentCountIsRefusedBeforeAnythingRuns)
{
    Bridge b;
    struct Row {
        const char *name;
        int args;
    } rows[] = {{"addAutoImportFromSource", 2}, {"doAutoImportSourceDialog", 1},
                {"doExportDialog", 1},          {"getTaskErrors", 1},
                {"getUserProperty", 1},         {"log", 1},
                {"loginUser", 1},               {"openBrowserWindowAt", 1},
                {"pauseTask", 2},               {"removeAutoImportSource", 1},
                {"removeTask", 1},              {"setDriveEnabled", 1},
                {"setDriveMulti", 1},           {"setDriveShowShared", 1},
                {"setFirstDriveLetter", 1},     {"setUserProperty", 2},
                {"showPreferences", 1},         {"startOrvelLogin", 2},
                {"addAutoImportSourcePath", 2}};
    // Every call passes "x" as each argument, so a method that ran anyway would leave a stored
    // value or an app call behind for the checks below.
    for (const Row &r : rows)
        for (int n : {r.args - 1, r.args + 1}) {
            std::vector<ScriptValue> args((size_t)n, text("x"));
            EXPECT_EQ(b.call(r.name, args).hr, DISP_E_BADPARAMCOUNT) << r.name << " with " << n;
        }
    /* Nothing ran: no token, no property, no window asked for. */
    EXPECT_EQ(b.stored("valtoken"), "(absent)");
    EXPECT_EQ(b.stored("ui.x"), "(absent)");
    EXPECT_TRUE(b.app.calls.empty());
}

TEST(QBBrowserScript, ArgumentsThatDoNotConvertEndTheMethodQuietly)
{
    Bridge b;
    VoRef<ScriptEntity> object;
    ASSERT_EQ(ScriptEntity__new(object.out(), ScriptEntity::OBJECT), 0);
    ScriptValue obj;
    obj.setDispatch(object.get());
    // 1e12 does not fit an int, so it exercises a failed number conversion and not only a failed
    // text one.
    ScriptValue huge;
    huge.setDouble(1e12);
    struct Row {
        const char *name;
        std::vector<ScriptValue> args;
        int type; /* of the answer */
    } rows[] = {
        {"setUserProperty", {text("k"), null()}, VT_EMPTY},
        {"setUserProperty", {obj, text("v")}, VT_EMPTY},
        {"getUserProperty", {null()}, VT_NULL},
        {"loginUser", {null()}, VT_EMPTY},
        {"loginUser", {obj}, VT_EMPTY},
        {"pauseTask", {text("t"), text("abc")}, VT_INT},
        {"pauseTask", {text("t"), huge}, VT_INT},
        {"setDriveMulti", {text("yes")}, VT_EMPTY},
        {"setFirstDriveLetter", {null()}, VT_EMPTY},
        {"removeTask", {obj}, VT_INT},
    };
    // A failed conversion still answers S_OK; the answer type shows how far the method got.
    // pauseTask and removeTask give an int, getUserProperty gives null, and the rest give empty.
    for (Row &r : rows) {
        Answer a = b.call(r.name, r.args);
        EXPECT_EQ(a.hr, S_OK) << r.name;
        EXPECT_EQ(a.value.type(), r.type) << r.name;
    }
    // Nothing changed: the drive settings keep their defaults, not multi-drive and first letter P.
    EXPECT_EQ(b.stored("ui.k"), "(absent)");
    EXPECT_EQ(b.stored("valtoken"), "(absent)");
    EXPECT_EQ(b.drives->isMultiDrive(), 0);
    EXPECT_EQ(b.drives->getFirstDriveLetter(), 'P');
    EXPECT_TRUE(b.app.calls.empty());
}

TEST(QBBrowserScript, PlainAnswers)
{
    Bridge b;
    // The version is fixed text in the bridge, not read from the system.
    Answer a = b.call("getSWVersion");
    EXPECT_EQ(a.value.stringValue(), "5.3.3.8");
    EXPECT_EQ(b.call("getRemoteAccessInfo").value.type(), VT_NULL);
    a = b.call("getServiceURL");
    EXPECT_EQ(a.value.type(), VT_BSTR);
    EXPECT_EQ(a.value.stringValue(), "http://127.0.0.1:9/svc/api");
    /* Where the pages' calls go: the secure address, not the plain one. */
    a = b.call("getSecureServiceURL");
    EXPECT_EQ(a.value.type(), VT_BSTR);
    EXPECT_EQ(a.value.stringValue(), "https://127.0.0.1:9/svc/api");
    a = b.call("uiIsReady");
    EXPECT_EQ(a.value.type(), VT_NULL);
    // uiIsReady answers null and passes "ready" to the application once.
    EXPECT_EQ(b.app.calls, std::vector<std::string>{"ready"});

    /* The system's own name, as getOSVersion reads it. */
    std::string name;
    a = b.call("getOSVersion");
    // A null path makes osName read the system's own file, so the test accepts whichever answer
    // this machine gives.
    if (qbbrowserscript__osName(nullptr, &name) > 0) {
        EXPECT_EQ(a.value.type(), VT_BSTR);
        EXPECT_EQ(a.value.stringValue(), name);
    } else {
        EXPECT_EQ(a.value.type(), VT_EMPTY);
    }

    /* A window without a service URL answers null. */
    QBBrowserScriptParts parts{};
    VoRef<QBBrowserScript> bare;
    ASSERT_EQ(QBBrowserScript__new(bare.out(), &parts), 0);
    BrowserHostEntry e;
    e.name = "getServiceURL";
    ScriptValue r;
    EXPECT_EQ(bare->Invoke(&e, DISPATCH_METHOD, nullptr, &r), S_OK);
    EXPECT_EQ(r.type(), VT_NULL);

    LogCapture logs;
    EXPECT_EQ(b.call("log", {text("page says hi")}).hr, S_OK);
    // A page's log text is written at level 8 under SCRIPT, unchanged when it is plain.
    EXPECT_TRUE(logs.contains("SCRIPT|8|page says hi"));
}

/* What a page logs is one line of the log, however it is made up. */
TEST(QBBrowserScript, APageLogCallIsOneEscapedLine)
{
    Bridge b;
    TempDir dir;
    std::string path = dir.file("page.log");
    // A real log sink writes to a file here, so the test checks the bytes written and not only the
    // captured lines.
    ASSERT_EQ(vologsink__init("qbbrowser", path.c_str(), nullptr, 0, 0), 0);
    // CR LF starts what looks like a record header, and ESC begins a terminal sequence; both must
    // come out as escaped text inside the one line.
    const std::string forged = "said\r\n[20991231-000000.000][MAIN  ][SCRIPT][01] forged\x1b[2J";
    EXPECT_EQ(b.call("log", {text(forged)}).hr, S_OK);
    vologsink__uninit();
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string log = ss.str();
    /* The page's call is the one line of the script's (the bridge's own
     * threads log too), and no line begins with the forged record. */
    size_t script = 0;
    // Split only on plain line ends here; the Unicode splitter is covered by the next test.
    for (const std::string &l : logLines(log, false)) {
        EXPECT_NE(l.compare(0, 9, "[20991231"), 0) << l;
        script += l.find("][SCRIPT][") != std::string::npos;
    }
    EXPECT_EQ(script, 1u) << log;
    // The whole forged text, escaped as backslash-r, backslash-n and backslash-x1b, stays on the
    // page's one SCRIPT line at level 08.
    EXPECT_NE(log.find("[SCRIPT][08] said\\r\\n[20991231-000000.000][MAIN  ][SCRIPT][01] "
                       "forged\\x1b[2J\n"),
              std::string::npos)
        << log;
}

/* Nor can a page forge a record for a reader that splits lines the
 * Unicode way: NEL, CSI, the line and paragraph separators, VT, FF. */
TEST(QBBrowserScript, APageLogCallForgesNoRecordHoweverTheLogIsSplit)
{
    Bridge b;
    TempDir dir;
    std::string path = dir.file("page.log");
    ASSERT_EQ(vologsink__init("qbbrowser", path.c_str(), nullptr, 0, 0), 0);
    // The UTF-8 bytes of NEL, CSI, the line separator and the paragraph separator, then VT and FF,
    // one page call for each.
    const char *const breaks[] = {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                  "\v", "\f"};
    for (const char *br : breaks)
        EXPECT_EQ(b.call("log", {text(std::string("said") + br +
                                      "[20991231-000000.000][MAIN  ][SCRIPT][01] forged")})
                      .hr,
                  S_OK);
    vologsink__uninit();
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string log = ss.str();
    // Both readers must count exactly six "said" lines, one per call, and no line may begin with
    // the forged date.
    for (bool unicode : {false, true}) {
        /* The page's lines, one each; the bridge's own threads log too. */
        std::vector<std::string> lines = logLines(log, unicode);
        size_t said = 0;
        for (const std::string &l : lines) {
            EXPECT_NE(l.compare(0, 9, "[20991231"), 0) << l;
            said += l.find("][SCRIPT][08] said") != std::string::npos;
        }
        EXPECT_EQ(said, std::size(breaks)) << log;
    }
}

// Only PRETTY_NAME is used; the result is its unquoted, unescaped text with control characters
// removed, and the return value is that text's byte length.
TEST(QBBrowserScript, TheSystemNameFromOsRelease)
{
    TempDir dir;
    struct Row {
        std::string file;
        std::string want; /* "(none)": BRERR_NOENT */
    } rows[] = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Plain\n", "Plain"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
        {"PRETTY_NAME=\"Esc \\\"q\\\" \\$x\"\n", "Esc \"q\" $x"},
        {"PRETTY_NAME=\"bell\x07 and tab\x09\"\n", "bell and tab"},
        {"NAME=x\n", "(none)"},
        {"PRETTY_NAME=\"\"\n", "(none)"},
        {"PRETTY_NAME=\"" + std::string(254, 'a') + "\xc3\xa9\xc3\xa9\"\n",
         std::string(254, 'a')}, /* cut at 255 bytes, before the character it would split */
    };
    for (Row &r : rows) {
        // Each row overwrites the same file before reading it.
        std::string path = dir.file("os-release");
        std::ofstream(path) << r.file;
        std::string got;
        int rc = qbbrowserscript__osName(path.c_str(), &got);
        if (r.want == "(none)") {
            EXPECT_EQ(rc, BRERR_NOENT) << r.file;
        } else {
            EXPECT_EQ(rc, (int)r.want.size()) << r.file;
            EXPECT_EQ(got, r.want);
        }
    }
    std::string got;
    // A file that does not exist gives the same BRERR_NOENT as a file with no usable name.
    EXPECT_EQ(qbbrowserscript__osName(dir.file("missing").c_str(), &got), BRERR_NOENT);
}

TEST(QBBrowserScript, PageValuesLiveUnderTheirPrefixWithinTheirSizes)
{
    Bridge b;
    LogCapture logs;
    // The page's key "showfinished" is stored as "ui.showfinished", so pages cannot reach the
    // application's own keys.
    EXPECT_EQ(b.call("setUserProperty", {text("showfinished"), text("1")}).hr, S_OK);
    EXPECT_EQ(b.stored("ui.showfinished"), "1");
    EXPECT_EQ(b.stored("showfinished"), "(absent)");
    Answer a = b.call("getUserProperty", {text("showfinished")});
    EXPECT_EQ(a.value.type(), VT_BSTR);
    EXPECT_EQ(a.value.stringValue(), "1");
    EXPECT_TRUE(logs.contains("SCRIPT|17|Looked Up Property 'ui.showfinished' --> '1'"));

    /* Stored as an empty text, or never stored: null. */
    EXPECT_EQ(b.call("setUserProperty", {text("blank"), text("")}).hr, S_OK);
    EXPECT_EQ(b.stored("ui.blank"), "");
    EXPECT_EQ(b.call("getUserProperty", {text("blank")}).value.type(), VT_NULL);
    EXPECT_EQ(b.call("getUserProperty", {text("never")}).value.type(), VT_NULL);
    EXPECT_TRUE(logs.contains("SCRIPT|17|Looked Up Property 'ui.never' --> null"));

    /* Names up to 60 bytes, values up to 511: longer ones are not stored
     * (a cut name would be another value's). */
    std::string n60(60, 'n'), n61(61, 'n'), v511(511, 'v'), v512(512, 'v');
    b.call("setUserProperty", {text(n60), text(v511)});
    EXPECT_EQ(b.stored(("ui." + n60).c_str()), v511);
    EXPECT_EQ(b.call("getUserProperty", {text(n60)}).value.stringValue(), v511);
    // The 61-byte name is refused whole; the 60-byte value is checked again to show that the
    // longer name did not overwrite it.
    b.call("setUserProperty", {text(n61), text("x")});
    EXPECT_EQ(b.stored(("ui." + n61).c_str()), "(absent)");
    EXPECT_EQ(b.stored(("ui." + n60).c_str()), v511);
    b.call("setUserProperty", {text("big"), text(v512)});
    EXPECT_EQ(b.stored("ui.big"), "(absent)");
    /* A value longer than a page value, stored by something else, is not read. */
    ASSERT_EQ(b.settings->setString("ui.other", v512.c_str()), 0);
    EXPECT_EQ(b.call("getUserProperty", {text("other")}).value.type(), VT_NULL);
    /* Texts beyond ASCII read back whole. */
    b.call("setUserProperty", {text("name"), text("h\xc3\xa9llo \xe2\x82\xac")});
    EXPECT_EQ(b.call("getUserProperty", {text("name")}).value.stringValue(),
              "h\xc3\xa9llo \xe2\x82\xac");
    /* Numbers are stored as their text. */
    b.call("setUserProperty", {text("count"), integer(42)});
    EXPECT_EQ(b.stored("ui.count"), "42");
}

/* Another process holds the store past the bound (shortened here): the
 * page's value is answered as a failure, never as stored; once the store is
 * free the same call stores it. */
TEST(QBBrowserScript, APageValueTheStoreRefusedIsAnsweredAsAFailure)
{
    // The shortened bound is set only while the Bridge is built and removed right after, so later
    // Bridges keep the default.
    setenv("BRREG_BUSY_MS", "200", 1);
    Bridge b;
    unsetenv("BRREG_BUSY_MS");
    ASSERT_EQ(b.call("setUserProperty", {text("showfinished"), text("0")}).hr, S_OK);
    HeldStore held;
    // Holds the settings database file under the private config directory, which the bridge's
    // store opened.
    ASSERT_TRUE(held.hold(b.dir.file("config") + "/Quillbox/settings.db")) << held.said();
    LogCapture logs(BRLOG_WARNING);
    // The refused write answers E_FAIL, not S_OK, and a warning names the key and the busy error.
    EXPECT_EQ(b.call("setUserProperty", {text("showfinished"), text("1")}).hr, E_FAIL);
    EXPECT_TRUE(logs.contains("setUserProperty: 'ui.showfinished' not stored: " +
                              std::string(brstrerror(BRERR_BUSY))));
    EXPECT_EQ(b.call("getUserProperty", {text("showfinished")}).value.stringValue(), "0");
    ASSERT_EQ(held.release(), 0);
    // The refused value never reached the store: it still holds "0", both as the page reads it and
    // as read directly.
    EXPECT_EQ(b.stored("ui.showfinished"), "0");
    EXPECT_EQ(b.call("setUserProperty", {text("showfinished"), text("1")}).hr, S_OK);
    EXPECT_EQ(b.stored("ui.showfinished"), "1");
}

TEST(QBBrowserScript, SignInAndOutReachEveryPartAndTheTokenNoLogLine)
{
    Bridge b;
    LogCapture logs;
    // Before sign-in there is no token, so getValtoken answers null.
    EXPECT_EQ(b.call("getValtoken").value.type(), VT_NULL);
    // Sign-in reaches three places: the settings key "valtoken", the service cache, and the
    // application, which is told to show page 1.
    EXPECT_EQ(b.call("loginUser", {text(kToken)}).hr, S_OK);
    EXPECT_EQ(b.stored("valtoken"), kToken);
    VoRef<IVoStr> cached(zesvccache__getValtoken());
    ASSERT_TRUE(cached);
    EXPECT_STREQ(cached->text(), kToken);
    EXPECT_EQ(b.app.calls, std::vector<std::string>{"page 1"});
    Answer a = b.call("getValtoken");
    EXPECT_EQ(a.value.type(), VT_BSTR);
    EXPECT_EQ(a.value.stringValue(), kToken);

    /* The queue has the token: an export runs with it. */
    setenv(FOLDERDIALOG_ANSWER_ENV, b.dir.path().c_str(), 1);
    // A plain empty value is not an array, so no dialog and no task; the export below is made
    // directly on the queue.
    ASSERT_EQ(b.call("doExportDialog", {ScriptValue()}).hr, S_OK); /* not an array: nothing */
    VoRef<IZeClientTaskReference> ref;
    ASSERT_EQ(b.queue->createReference(ref.out(), "user", "x", nullptr, 0), 0);
    VoRef<IVoURL> dest;
    ASSERT_EQ(VoURL__newFromPath(dest.out(), b.dir.path().c_str()), 0);
    ASSERT_EQ(b.queue->createExportTask(nullptr, ref.get(), dest.get()), 0);
    // The export task runs on a queue thread; waiting for its first record shows that the queue
    // picked up the signed-in token.
    ASSERT_TRUE(waitUntil([] {
        std::lock_guard<std::mutex> g(g_mu);
        return !g_runTokens.empty();
    }));
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_runTokens[0], kToken);
    }

    // Sign-out clears the stored token and the cached one and sends the application to page 2.
    EXPECT_EQ(b.call("logoutUser").hr, S_OK);
    EXPECT_EQ(b.stored("valtoken"), "(absent)");
    EXPECT_EQ(VoRef<IVoStr>(zesvccache__getValtoken()).get(), nullptr);
    EXPECT_EQ(b.call("getValtoken").value.type(), VT_NULL);
    EXPECT_EQ(b.app.calls, (std::vector<std::string>{"page 1", "page 2"}));

    /* An empty token signs nobody in. */
    EXPECT_EQ(b.call("loginUser", {text("")}).hr, S_OK);
    EXPECT_EQ(b.stored("valtoken"), "(absent)");
    EXPECT_EQ(b.app.calls.size(), 2u);

    // Neither the token nor any part of it may appear in any line logged during sign-in, export or
    // sign-out.
    for (const std::string &line : logs.lines())
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST(QBBrowserScript, DriveSettingsAndTheirSnapshot)
{
    Bridge b;
    // A snapshot object with four read-only properties; an unset first letter reads as P.
    Answer a = b.call("getDriveInfo");
    ASSERT_EQ(a.value.type(), VT_DISPATCH);
    EXPECT_EQ(prop(a.value, "enabled"), "false");
    EXPECT_EQ(prop(a.value, "multidrive"), "false");
    EXPECT_EQ(prop(a.value, "showsharedwithme"), "false");
    EXPECT_EQ(prop(a.value, "firstdriveletter"), "P"); /* unset: P */
    ScriptValue v;
    // DISPID_VALUE gives the object's fixed label text, not a property.
    EXPECT_EQ(a.value.dispatchValue()->Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET, nullptr, &v), S_OK);
    EXPECT_EQ(v.stringValue(), "---DRIVE INFO---");
    ScriptValue one = integer(1);
    ScriptParams p{&one, 1, nullptr, 0};
    // Writes are refused, and so are ids outside its properties.
    EXPECT_EQ(a.value.dispatchValue()->Invoke(1, DISPATCH_PROPERTYPUT, &p, nullptr), E_FAIL);
    EXPECT_EQ(a.value.dispatchValue()->Invoke(5, DISPATCH_PROPERTYGET, nullptr, &v), E_FAIL);

    ScriptValue yes;
    yes.setBool(true);
    // Each setter accepts its own kind: an int, a bool, and a text whose first letter is taken
    // upper-cased, so "q:" becomes Q; any nonzero int enables drives.
    EXPECT_EQ(b.call("setDriveMulti", {integer(1)}).hr, S_OK);
    EXPECT_EQ(b.call("setDriveShowShared", {yes}).hr, S_OK);
    EXPECT_EQ(b.call("setFirstDriveLetter", {text("q:")}).hr, S_OK);
    EXPECT_EQ(b.call("setDriveEnabled", {integer(7)}).hr, S_OK); /* signed out: nothing starts */
    /* The snapshot taken before keeps what it read. */
    EXPECT_EQ(prop(a.value, "multidrive"), "false");
    a = b.call("getDriveInfo");
    EXPECT_EQ(prop(a.value, "enabled"), "true");
    EXPECT_EQ(prop(a.value, "multidrive"), "true");
    EXPECT_EQ(prop(a.value, "showsharedwithme"), "true");
    EXPECT_EQ(prop(a.value, "firstdriveletter"), "Q");
    // Enabled while signed out starts no drive process: every record keeps pid 0.
    for (int i = 0; i < QBFSMGR_RECORDS; i++)
        EXPECT_EQ(b.drives->record(i).pid, 0) << i;
    b.call("setDriveMulti", {integer(0)});
    EXPECT_EQ(b.drives->isMultiDrive(), 0);

    // Every letter offered lies between D and Z; at least one must be free on the test machine.
    a = b.call("getAvailableDriveLetters");
    ASSERT_EQ(a.value.type(), VT_BSTR);
    EXPECT_FALSE(a.value.stringValue().empty());
    for (char c : a.value.stringValue())
        EXPECT_TRUE(c >= 'D' && c <= 'Z') << a.value.stringValue();
}

// Only null and the exact text "hide" reach the application (prefs 1 and prefs 0); any other text,
// case differences included, and any other type do nothing.
TEST(QBBrowserScript, ShowPreferencesByItsArgument)
{
    struct Row {
        ScriptValue arg;
        std::vector<std::string> want;
    } rows[] = {{null(), {"prefs 1"}},
                {text("hide"), {"prefs 0"}},
                {text("show"), {}},
                {text("Hide"), {}},
                {integer(1), {}},
                {ScriptValue(), {}}};
    for (Row &r : rows) {
        // A fresh Bridge per row, so each row's app calls are compared alone.
        Bridge b;
        Answer a = b.call("showPreferences", {r.arg});
        EXPECT_EQ(a.hr, S_OK);
        EXPECT_EQ(a.value.type(), VT_EMPTY);
        EXPECT_EQ(b.app.calls, r.want);
    }
}

TEST(QBBrowserScript, OnlyWebAddressesReachTheUsersBrowser)
{
    Bridge b;
    // A fake xdg-open, found first on PATH, appends its first argument to a file, so the test sees
    // exactly what was handed to the browser.
    std::string opener = b.dir.file("xdg-open"), opened = b.dir.file("opened");
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
    chmod(opener.c_str(), 0755);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (b.dir.path() + ":" + oldPath).c_str(), 1);
    // Each of these must be refused before the opener runs: other schemes, an empty host, a space
    // in the host, a bare path.
    for (const char *bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/",
                            "https://", "http://exa mple.com/", "/usr/bin/xterm"})
        EXPECT_EQ(b.call("openBrowserWindowAt", {text(bad)}).hr, S_OK) << bad;
    EXPECT_EQ(b.call("openBrowserWindowAt", {text("https://example.com/help?x=1")}).hr, S_OK);
    // The opener runs outside the call, so the test waits for the file; its exact content then
    // shows that none of the refused addresses reached it.
    EXPECT_TRUE(waitUntil([&] { return !readFile(opened).empty(); }));
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(readFile(opened), "https://example.com/help?x=1\n");
}

TEST(QBBrowserScript, AutoImportTasksFromSources)
{
    Bridge b;
    // Two sources of different classes over the same folder, so the flags that differ come only
    // from the source.
    b.addSource("folder:photos", "photo", b.dir.path());
    b.addSource("user:1", "user", b.dir.path());

    // The answer is the new task as an object; its flags follow the source's class, as the two
    // checks below expect.
    Answer a = b.call("addAutoImportFromSource", {text("folder:photos"), text("xzeqb://d1:s1")});
    ASSERT_EQ(a.value.type(), VT_DISPATCH);
    std::string photosTask = prop(a.value, "taskid");
    EXPECT_EQ(prop(a.value, "flags"), std::to_string(0x71));
    EXPECT_EQ(prop(a.value, "desturi"), "xzeqb://d1:s1");
    a = b.call("addAutoImportFromSource", {text("user:1"), text("xzeqb://d1:s1:f9")});
    ASSERT_EQ(a.value.type(), VT_DISPATCH);
    EXPECT_EQ(prop(a.value, "flags"), std::to_string(0x05));
    /* No result slot: the task is made all the same. */
    EXPECT_EQ(b.call("addAutoImportFromSource", {text("user:1"), text("xzeqb://d1:s2")}, false).hr,
              S_OK);
    auto tasks = b.tasks(ZECLIENTTASK_TYPE_AUTOIMPORT);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0]->getTaskFlags(), 0x71);
    EXPECT_EQ(tasks[1]->getTaskFlags(), 0x05);
    // A photo source's task still has the user task class.
    EXPECT_EQ(tasks[0]->getTaskClass(), ZECLIENTTASK_CLASS_USER);

    /* An unknown source or a destination that is no product URI: nothing. */
    for (auto args : {std::vector<ScriptValue>{text("folder:nope"), text("xzeqb://d1:s1")},
                      std::vector<ScriptValue>{text("user:1"), text("http://d1/s1")}}) {
        a = b.call("addAutoImportFromSource", args);
        EXPECT_EQ(a.hr, S_OK);
        EXPECT_EQ(a.value.type(), VT_EMPTY);
    }
    EXPECT_EQ(b.tasks(ZECLIENTTASK_TYPE_AUTOIMPORT).size(), 3u);

    /* The page's list: records with their properties, lists as arrays. */
    a = b.call("getAutoImportTasks");
    auto list = elements(a.value);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(prop(list[0], "taskid"), photosTask);
    // Canceled because TTask::init sets that state on every auto-import task.
    EXPECT_EQ(prop(list[0], "state"), "canceled");
    // srcuris is itself an array, read here as a property and then as elements; the folder appears
    // as a file URI.
    auto uris = elements([&] {
        ScriptValue v;
        const char *n = "srcuris";
        DISPID id;
        list[0].dispatchValue()->GetIDsOfNames(&n, 1, &id);
        list[0].dispatchValue()->Invoke(id, DISPATCH_PROPERTYGET, nullptr, &v);
        return v;
    }());
    ASSERT_EQ(uris.size(), 1u);
    EXPECT_EQ(uris[0].stringValue().rfind("file://", 0), 0u) << uris[0].stringValue();
    EXPECT_EQ(elements(b.call("getExportTasks").value).size(), 0u);
    // With no export tasks the answer is still an array, not null.
    EXPECT_EQ(b.call("getExportTasks").value.type(), VT_DISPATCH); /* an empty array */

    /* pauseTask answers -1 either way; pause(0) starts the task. */
    a = b.call("pauseTask", {text(photosTask), integer(0)});
    EXPECT_EQ(a.value.type(), VT_INT);
    EXPECT_EQ(a.value.intValue(), -1);
    EXPECT_TRUE(waitUntil([&] { return tasks[0]->getTaskState() == ZECLIENTTASK_FINISHED; }));
    a = b.call("pauseTask", {text("no-such-task"), integer(1)});
    EXPECT_EQ(a.value.intValue(), -1);

    /* removeTask: unknown -1, known 1 (and gone from the list). */
    EXPECT_EQ(b.call("removeTask", {text("no-such-task")}).value.intValue(), -1);
    // A known task answers 1 and leaves the queue; removing it again answers -1.
    EXPECT_EQ(b.call("removeTask", {text(photosTask)}).value.intValue(), 1);
    EXPECT_EQ(b.tasks(ZECLIENTTASK_TYPE_AUTOIMPORT).size(), 2u);
    EXPECT_EQ(b.call("removeTask", {text(photosTask)}).value.intValue(), -1);

    /* Sources: listed with their URIs; removing an unknown one -1, a known 1. */
    list = elements(b.call("getAutoImportSources").value);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(prop(list[0], "sourceid"), "folder:photos");
    EXPECT_EQ(prop(list[0], "sourceclass"), "photo");
    EXPECT_EQ(b.call("removeAutoImportSource", {text("nope")}).value.intValue(), -1);
    EXPECT_EQ(b.call("removeAutoImportSource", {text("user:1")}).value.intValue(), 1);
    EXPECT_EQ(elements(b.call("getAutoImportSources").value).size(), 1u);
}

TEST(QBBrowserScript, TaskErrorsAsAnArray)
{
    Bridge b;
    b.addSource("user:1", "user", b.dir.path());
    Answer a = b.call("addAutoImportFromSource", {text("user:1"), text("xzeqb://d1:s1")});
    std::string id = prop(a.value, "taskid");
    auto tasks = b.tasks(ZECLIENTTASK_TYPE_AUTOIMPORT);
    ASSERT_EQ(tasks.size(), 1u);
    ZeClientTask *task = dynamic_cast<ZeClientTask *>(tasks[0].get());
    ASSERT_NE(task, nullptr);
    VoRef<IVoURL> bad;
    ASSERT_EQ(VoURL__newFromPath(bad.out(), (b.dir.path() + "/broken.jpg").c_str()), 0);
    // Adds the error directly on the task, so the page's list has one entry with this URI and
    // mask.
    task->addError(0x4, bad.get());

    // Each error is an object with the failing URI and its mask as a number; an unknown task
    // answers null.
    auto errors = elements(b.call("getTaskErrors", {text(id)}).value);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(prop(errors[0], "uri").find("broken.jpg"), std::string::npos);
    EXPECT_EQ(prop(errors[0], "errormask"), "4");
    EXPECT_EQ(b.call("getTaskErrors", {text("no-such-task")}).value.type(), VT_NULL);
}

TEST(QBBrowserScript, TheSourceDialogAddsWhatTheUserChose)
{
    Bridge b;
    std::string folder = b.dir.file("My Photos");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    /* Cancelled: null, nothing added. Without a result slot: no dialog. */
    setenv(FOLDERDIALOG_ANSWER_ENV, "", 1);
    Answer a = b.call("doAutoImportSourceDialog", {text("user")});
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.value.type(), VT_NULL);
    setenv(FOLDERDIALOG_ANSWER_ENV, folder.c_str(), 1);
    // Without a result slot the dialog is not shown at all, so even with a folder preset no source
    // is added.
    EXPECT_EQ(b.call("doAutoImportSourceDialog", {text("user")}, false).hr, S_OK);
    EXPECT_EQ(elements(b.call("getAutoImportSources").value).size(), 0u);

    LogCapture logs;
    a = b.call("doAutoImportSourceDialog", {text("user")});
    ASSERT_EQ(a.value.type(), VT_DISPATCH);
    EXPECT_EQ(prop(a.value, "sourceclass"), "user");
    // The source's name is the chosen folder's last path part, and the same choice is logged with
    // its full path.
    EXPECT_EQ(prop(a.value, "name"), "My Photos");
    EXPECT_FALSE(prop(a.value, "sourceid").empty());
    EXPECT_TRUE(logs.contains("SCRIPT|8|User chose 'My Photos' @ '" + folder + "'"));
    auto sources = elements(b.call("getAutoImportSources").value);
    ASSERT_EQ(sources.size(), 1u);
    // The id answered to the page is the one the source list shows.
    EXPECT_EQ(prop(sources[0], "sourceid"), prop(a.value, "sourceid"));
}

/* Where no dialog can show, the folder the user typed is checked before it
 * becomes a source, and a refusal says why in a word the page words. */
TEST(QBBrowserScript, ATypedFolderIsCheckedAndSaysWhyNot)
{
    Bridge b;
    std::string folder = b.dir.file("Typed Folder"), file = b.dir.file("a-file");
    std::string closed = b.dir.file("closed");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(closed.c_str(), 0), 0);
    { std::ofstream(file) << "x"; }
    ASSERT_EQ(access(file.c_str(), F_OK), 0);
    // root can read a folder with mode 0, so that row expects a source as root and "unreadable"
    // otherwise.
    bool root = geteuid() == 0; /* root reads a folder closed to others all the same */
    struct {
        std::string path;
        const char *answer; /* "" for a source made */
    } rows[] = {
        {"", "notabsolute"},
        {"Typed Folder", "notabsolute"},
        {b.dir.file("no-such-folder"), "notfound"},
        {file, "notfolder"},
        {closed, root ? "" : "unreadable"},
        {"  " + folder + "/\n", ""}, /* pasted with spaces and the line's end */
    };
    size_t made = 0;
    for (const auto &row : rows) {
        Answer a = b.call("addAutoImportSourcePath", {text("user"), text(row.path)});
        EXPECT_EQ(a.hr, S_OK) << row.path;
        if (*row.answer) {
            ASSERT_EQ(a.value.type(), VT_BSTR) << row.path;
            EXPECT_EQ(a.value.stringValue(), row.answer) << row.path;
            continue;
        }
        ASSERT_EQ(a.value.type(), VT_DISPATCH) << row.path;
        EXPECT_EQ(prop(a.value, "sourceclass"), "user");
        EXPECT_FALSE(prop(a.value, "sourceid").empty());
        made++;
    }
    // Refused paths add nothing, so the list holds exactly the sources made.
    EXPECT_EQ(elements(b.call("getAutoImportSources").value).size(), made);
    // Restores access so the temporary directory can be removed.
    chmod(closed.c_str(), 0700);
}

TEST(QBBrowserScript, TheExportDialogReadsThePagesArray)
{
    Bridge b;
    setenv(FOLDERDIALOG_ANSWER_ENV, b.dir.path().c_str(), 1);
    LogCapture logs;

    /* An empty array shows no dialog and answers null. */
    VoRef<IScriptDispatchEx> empty;
    // An array made by the host with no elements: no dialog is shown and nothing is logged.
    ASSERT_EQ(b.host->createJSArray(empty.out()), S_OK);
    ScriptValue arg;
    arg.setDispatch(empty.get());
    Answer a = b.call("doExportDialog", {arg});
    EXPECT_EQ(a.value.type(), VT_NULL);
    EXPECT_FALSE(logs.contains("doExportDialog: length"));
    EXPECT_FALSE(logs.contains("User chose"));

    /* Not an array: null. */
    a = b.call("doExportDialog", {text("xzeqb://d1:s1:f1")});
    EXPECT_EQ(a.value.type(), VT_NULL);
    EXPECT_TRUE(logs.contains("SCRIPT|1|Failed getting IDispatchEx interface"));
    EXPECT_EQ(b.tasks(ZECLIENTTASK_TYPE_EXPORT).size(), 0u);

    /* Two URIs and an element that is no text (skipped). */
    VoRef<ScriptEntity> uris;
    ASSERT_EQ(ScriptEntity__new(uris.out(), ScriptEntity::ARRAY), 0);
    uris->put("0", text("xzeqb://d1:s1:f1"));
    uris->put("1", integer(5));
    uris->put("2", text("xzeqb://d1:s1:f2"));
    arg.setDispatch(uris.get());
    a = b.call("doExportDialog", {arg});
    ASSERT_EQ(a.value.type(), VT_DISPATCH);
    EXPECT_TRUE(logs.contains("SCRIPT|8|doExportDialog: length = 3"));
    EXPECT_TRUE(logs.contains("SCRIPT|1|[1] Failed getting element"));
    EXPECT_EQ(prop(a.value, "type"), "export");
    EXPECT_EQ(prop(a.value, "desturi").rfind("file://", 0), 0u);
    auto tasks = b.tasks(ZECLIENTTASK_TYPE_EXPORT);
    ASSERT_EQ(tasks.size(), 1u);
    VoRef<IZeClientTaskReference> src;
    ASSERT_EQ(tasks[0]->getTaskSource(src.out()), 0);
    EXPECT_EQ(src->getURICount(), 2);
    VoRef<IVoStr> name(src->getTaskRefName());
    // Without a named source the export's reference gets the name "Unspecified Source".
    EXPECT_STREQ(name->text(), "Unspecified Source");
    EXPECT_EQ(elements(b.call("getExportTasks").value).size(), 1u);

    /* Cancelled: nothing made. */
    setenv(FOLDERDIALOG_ANSWER_ENV, "", 1);
    a = b.call("doExportDialog", {arg});
    EXPECT_EQ(a.value.type(), VT_NULL);
    EXPECT_EQ(b.tasks(ZECLIENTTASK_TYPE_EXPORT).size(), 1u);
}

/* A record with each kind of schema entry, the first a text "taskid". */
class Record final : public IVoRPCSerializable {
public:
    std::string text = "t-1";
    bool textFails = false;
    // Nothing to set up; the record is ready as made.
    int init() { return 0; }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                          VoIfc<VOTYPE_IID_IVORPCSERIALIZABLE, IVoRPCSerializable>>(this, iid,
                                                                                     out);
    }
    const char *getTypeName() override { return "record"; }
    const VoRPCProperty *getProperties(IVoRPCPath *) override
    {
        static const VoRPCProperty props[] = {{"taskid", (int)VOTYPE_CSTR},
                                              {"count", (int)VOTYPE_INT32},
                                              {"names", (int)VOTYPE_IID_IVOITER},
                                              {nullptr, 0}};
        return props;
    }
    // Only index 2, the list, has a value: a new iterator of "a" then "b", with each string's
    // local reference dropped after it is appended.
    int getPropertyValue(int index, int *votype, void **value) override
    {
        if (index != 2)
            return BRERR_NOENT;
        brlist_s *list = nullptr;
        VoListIterator *it = nullptr;
        int rc = VoListIterator__new(&it, list, (int)VOTYPE_IID_IVOSTR, 0, "names");
        if (rc < 0)
            return rc;
        for (const char *s : {"a", "b"}) {
            VoStrHeap *str = nullptr;
            VoStrHeap__new(&str, s);
            it->append(static_cast<IVoStr *>(str));
            str->dnref();
        }
        *votype = (int)VOTYPE_IID_IVOITER;
        *value = static_cast<IVoIter *>(it);
        return 0;
    }
    // Only index 0 has text; textFails makes it answer BRERR_IO. It returns the full length even
    // when snprintf cut it to fit size, so the cut seen by the page must be the bridge's own.
    int getPropertyString(int index, char *buf, int size) override
    {
        if (index != 0)
            return BRERR_NOENT;
        if (textFails)
            return BRERR_IO;
        snprintf(buf, (size_t)size, "%s", text.c_str());
        return (int)text.size();
    }
    virtual ~Record() = default;
};

/* A record as the bridge hands it to a page. */
struct Wrapped {
    Bridge b;
    VoRef<Record> rec;
    ScriptValue value;
    Wrapped()
    {
        EXPECT_EQ(vo__make(rec.out()), 0);
        EXPECT_EQ(wrapVoObj(b.script.get(), VOTYPE_IID_IVORPCSERIALIZABLE,
                            static_cast<IVoObj *>(rec.get()), &value),
                  S_OK);
    }
};

TEST(QBBrowserScript, RecordsAsObjects)
{
    Wrapped wr;
    VoRef<Record> &rec = wr.rec;
    ScriptValue &v = wr.value;
    IScriptDispatch *w = v.dispatchValue();
    ASSERT_NE(w, nullptr);

    const char *taskid = "taskid", *names = "names", *count = "count", *none = "none";
    DISPID id = 0;
    // Ids are 1000 plus the schema index: taskid is 1000 and names 1002; count, a number, gets no
    // id, so 1001 is not valid either.
    EXPECT_EQ(w->GetIDsOfNames(&taskid, 1, &id), S_OK);
    EXPECT_EQ(id, 1000);
    EXPECT_EQ(w->GetIDsOfNames(&names, 1, &id), S_OK);
    EXPECT_EQ(id, 1002);
    EXPECT_EQ(w->GetIDsOfNames(&count, 1, &id), E_FAIL); /* a number: not exposed */
    EXPECT_EQ(w->GetIDsOfNames(&none, 1, &id), E_FAIL);
    const char *both[] = {"taskid", "none"};
    DISPID ids[2];
    // When any name in the request is unknown, the whole lookup fails.
    EXPECT_EQ(w->GetIDsOfNames(both, 2, ids), E_FAIL);

    EXPECT_EQ(prop(v, "taskid"), "t-1");
    ScriptValue r;
    ASSERT_EQ(w->Invoke(1002, DISPATCH_PROPERTYGET, nullptr, &r), S_OK);
    auto items = elements(r);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].stringValue(), "b");
    EXPECT_EQ(w->Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET, nullptr, &r), S_OK);
    // Reading DISPID_VALUE gives back the same object.
    EXPECT_EQ(r.dispatchValue(), w);
    for (DISPID bad : {1001, 1003, 1100, 999, 1})
        EXPECT_EQ(w->Invoke(bad, DISPATCH_PROPERTYGET, nullptr, &r), E_FAIL) << bad;
    EXPECT_EQ(w->Invoke(1000, DISPATCH_PROPERTYPUT, nullptr, nullptr), E_FAIL);

    /* A text over 1023 bytes is cut before the character it would split. */
    rec->text = std::string(1022, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(prop(v, "taskid"), std::string(1022, 'x'));

    /* Plain values are no objects; other objects give nothing. */
    LogCapture logs;
    ScriptValue p;
    // A plain text type is refused with E_FAIL and a log line.
    EXPECT_EQ(wrapVoObj(wr.b.script.get(), (int)VOTYPE_CSTR, (void *)"x", &p), E_FAIL);
    EXPECT_TRUE(logs.contains("SCRIPT|1|wrapVoObj:  - Primitives are not objects! 0x40000001"));
    VoRef<IVoURL> url;
    ASSERT_EQ(VoURL__new(url.out(), "http://h/p"), 0);
    // An object that is not a record answers S_OK with an empty value.
    EXPECT_EQ(wrapVoObj(wr.b.script.get(), VOTYPE_IID_IVOURL, static_cast<IVoObj *>(url.get()), &p),
              S_OK);
    EXPECT_EQ(p.type(), VT_EMPTY);
}

/* What a record sends with its handle: its texts as a read gives them
 * (cut the same way, null when the record has none), no list, no number. */
TEST(QBBrowserScript, ARecordsSnapshotIsItsTextsAsAReadGivesThem)
{
    Wrapped wr;
    IScriptDispatch *w = wr.value.dispatchValue();
    ASSERT_NE(w, nullptr);
    // Collects the name and value pairs the object reports; values that are not text show as their
    // type number.
    auto snapshot = [&] {
        std::vector<std::string> out;
        w->snapshot([&](const char *name, const ScriptValue &value) {
            out.push_back(std::string(name) + "=" +
                          (value.type() == VT_BSTR ? value.stringValue()
                                                   : "type " + std::to_string(value.type())));
        });
        return out;
    };
    // Only the text entry is in the snapshot; the list and the number are left out.
    EXPECT_EQ(snapshot(), std::vector<std::string>{"taskid=t-1"});
    wr.rec->text = std::string(1022, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(snapshot(), std::vector<std::string>{"taskid=" + std::string(1022, 'x')});
    EXPECT_EQ(prop(wr.value, "taskid"), std::string(1022, 'x'));
    // A failing text read gives null, in the snapshot and in a direct read alike.
    wr.rec->textFails = true;
    EXPECT_EQ(snapshot(), std::vector<std::string>{"taskid=type " + std::to_string(VT_NULL)});
    ScriptValue read;
    ASSERT_EQ(w->Invoke(1000, DISPATCH_PROPERTYGET, nullptr, &read), S_OK);
    EXPECT_EQ(read.type(), VT_NULL);
}

TEST(QBBrowserScript, ThePartnerLoginAnswersWhatItGot)
{
    brthreadpool_s *pool = nullptr;
    // The bridge gets its own thread pool here; the pool is shut down only after the Bridge's
    // scope has ended.
    ASSERT_EQ(brthreadpool__new(&pool, "MTP", 1, 4), 0);
    {
        Bridge b;
        // These parts have a pool and no service URLs, so the bridge is built with them and
        // registered in its own table.
        QBBrowserScriptParts parts{b.queue.get(), b.drives.get(), b.settings.get(), pool, nullptr,
                                   &b.app, nullptr, nullptr};
        VoRef<QBBrowserScript> script;
        ASSERT_EQ(QBBrowserScript__new(script.out(), &parts), 0);
        VoRef<BrowserHostExternal> table;
        ASSERT_EQ(BrowserHostExternal__new(table.out()), 0);
        ASSERT_EQ(script->registerMethods(table.get()), 0);
        // Port 1 on the local host has nothing listening, so the login must fail; the endpoint is
        // reset afterwards so later tests use the default.
        ASSERT_EQ(orvellogin__setEndpoint("http://127.0.0.1:1/OrvelCloud/LogIn"), 0);
        LogCapture logs;
        ScriptValue args[2] = {text("pw-SECRET"), text("someone")}; /* last first */
        ScriptParams p{args, 2, nullptr, 0};
        ScriptValue r;
        // Id 30 is startOrvelLogin; it answers empty and works in the background, so the test
        // waits until it is no longer busy.
        ASSERT_EQ(table->Invoke(30, DISPATCH_METHOD, &p, &r), S_OK);
        EXPECT_EQ(r.type(), VT_EMPTY);
        ASSERT_TRUE(waitUntil([] { return !orvellogin__isBusy(); }));
        // Id 31 is getOrvelLoginResponse; "-1" is what it answers after the failed attempt.
        ASSERT_EQ(table->Invoke(31, DISPATCH_METHOD, nullptr, &r), S_OK);
        EXPECT_EQ(r.type(), VT_BSTR);
        EXPECT_EQ(r.stringValue(), "-1"); /* nothing listens there */
        // The password's marker must appear in no line logged during the attempt.
        for (const std::string &line : logs.lines())
            EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        orvellogin__setEndpoint(nullptr);
    }
    brthreadpool__shutdown(pool, 1);
}

} // namespace
