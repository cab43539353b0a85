/* The bridge end to end: our preferences page, served by the UI server to
 * real headless Chromium, reads the drive settings and the page values
 * through the bridge as it loads, and its controls change them; the
 * page's own calls answer the bridge's values. */
#include "win2/qbbrowserscript.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/voproperties_win32.h"
#include "platform/browser.h"
#include "platform/registry.h"
#include "tests/testutil.h"
#include "tests/win2/pageeval.h"
#include "win2/bridgewire.h"
#include "win2/qbieframe.h"
#include "win2/uiwindow.h"

namespace {

struct RecordingApp final : IQBBrowserApp {
    std::vector<std::string> calls; /* main thread */
    void showPage(int page) override { calls.push_back("page " + std::to_string(page)); }
    void showPreferences(int show) override { calls.push_back("prefs " + std::to_string(show)); }
    void uiIsReady() override { calls.push_back("ready"); }
};

struct Window {
    TempDir dir;
    brreg_key_s *key = nullptr;
    VoRef<VoProperties> settings;
    VoRef<QBFSManager> drives;
    VoRef<QBBrowserScript> script;
    RecordingApp app;
    PageEvaluator page; /* outlives the browser's callbacks */
    VoRef<UIServer> server;
    VoRef<BrowserHost> host;
    int window = 0;
    int opened = BRERR_UNSPECIFIED;
    bool loaded = false;

    Window()
    {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        EXPECT_EQ(brreg__openKey(&key, "SOFTWARE\\Quillbox\\browser",
                                 BRREG_READ | BRREG_WRITE | BRREG_CREATE),
                  0);
        EXPECT_EQ(VoPropertiesWIN32__new(settings.out(), key, 0, nullptr), 0);
        EXPECT_EQ(QBFSManager__new(drives.out(), "/bin/false", "http://127.0.0.1:9/svc/api"), 0);
        EXPECT_EQ(drives->setFirstDriveLetter('r'), 0);
        EXPECT_EQ(settings->setString("ui.showfinished", "1"), 0);
        QBBrowserScriptParts parts{nullptr, drives.get(), settings.get(), nullptr,
                                   "http://127.0.0.1:9/svc/api", &app};
        EXPECT_EQ(QBBrowserScript__new(script.out(), &parts), 0);

        EXPECT_EQ(UIServer__new(server.out()), 0);
        EXPECT_EQ(server->start(), 0);
        UIWindowOptions o{};
        o.page = "ui/preferences.html";
        o.methods = QBBrowserScript::methodNames();
        o.methodCount = QBBROWSERSCRIPT_METHODS;
        o.handler = script.get();
        o.headless = 1;
        o.width = 680;
        o.height = 480;
        opened = uiwindow__open(server.get(), &o, host.out(), &window);
        if (opened == 0) {
            script->attachHost(host.get());
            host->setEventReceiver(
                [](void *user, BrowserHost *, int event, const char *) {
                    if (event == BROWSERHOST_EVENT_LOADED)
                        static_cast<Window *>(user)->loaded = true;
                },
                this);
        }
    }
    ~Window()
    {
        if (host)
            server->removeHost(window);
        script->attachHost(nullptr);
        host.reset(); /* closes the browser */
        server->stop();
        script.reset();
        VoProperties__setGlobal(nullptr);
        settings.reset();
        brreg__closeKey(key);
        unsetenv("XDG_CONFIG_HOME");
    }

    /* Runs the main loop until `cond` holds or only a hang takes this long. */
    bool runUntil(const std::function<bool()> &cond)
    {
        return PageEvaluator::runUntil(server.get(), cond);
    }
    /* The page's value of `expression` as JSON. */
    std::string evaluate(const std::string &expression)
    {
        return page.evaluate(server.get(), host.get(), expression);
    }

};

TEST(QBBrowserScriptWindow, ThePreferencesPageReadsAndChangesThroughTheBridge)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) == BRERR_NOENT)
        GTEST_SKIP() << "no chromium installed";
    Window w;
    ASSERT_EQ(w.opened, 0);
    ASSERT_TRUE(w.runUntil([&] { return w.loaded; })) << "the page never loaded";
    /* The page filled itself from the bridge as it loaded. */
    ASSERT_TRUE(w.runUntil([&] {
        return w.evaluate("document.getElementById('pref-drive-letter').value") == "\"R\"";
    })) << w.evaluate("document.getElementById('pref-drive-letter').value");
    EXPECT_EQ(w.evaluate("document.getElementById('pref-showfinished').checked"), "true");
    EXPECT_EQ(w.evaluate("document.getElementById('pref-drive-multi').checked"), "false");

    /* The page's own calls get the bridge's values. */
    EXPECT_EQ(w.evaluate("window.xze.getSWVersion()"), "\"5.3.3.8\"");
    EXPECT_EQ(w.evaluate("window.external.qbsrv.getUserProperty('showfinished')"), "\"1\"");
    EXPECT_EQ(w.evaluate("window.xze.getValtoken()"), "null");
    EXPECT_EQ(w.evaluate("window.xze.getDriveInfo().firstdriveletter"), "\"R\"");
    EXPECT_EQ(w.evaluate("(function(){try{window.xze.doimport();return 'called'}"
                         "catch(e){return 'threw'}})()"),
              "\"threw\"");

    /* Its controls change what the application holds. */
    EXPECT_EQ(w.evaluate("document.getElementById('pref-drive-multi').click(), 1"), "1");
    EXPECT_EQ(w.drives->isMultiDrive(), 1);
    EXPECT_EQ(w.evaluate("document.getElementById('pref-showfinished').click(), 1"), "1");
    char buf[16] = "";
    EXPECT_GE(w.settings->getString("ui.showfinished", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(w.evaluate("document.getElementById('prefs-close').click(), 1"), "1");
    EXPECT_EQ(w.app.calls, std::vector<std::string>{"prefs 0"});
}

} // namespace
