/* A window of our pages as the application opens one, for the bridge's
 * tests: real headless Chromium served by a UI server, the page's calls
 * answered by a QBBrowserScript over registry settings (in a temporary
 * XDG_CONFIG_HOME) and a drive manager whose program starts no drive. The
 * test's thread is the window's main thread (see tests/win2/pageeval.h). */
#ifndef TESTS_WIN2_SCRIPTWINDOW_H
#define TESTS_WIN2_SCRIPTWINDOW_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/voproperties_win32.h"
#include "platform/registry.h"
#include "tests/testutil.h"
#include "tests/win2/pageeval.h"
#include "tests/win2/recordingapp.h"
#include "win2/qbbrowserscript.h"
#include "win2/qbieframe.h"
#include "win2/uiwindow.h"

struct ScriptWindow {
    /* Runs once the settings and the drive manager exist, before the
     * script and the page read them. */
    using Prepare = std::function<void(ScriptWindow &)>;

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
    int opened = BRERR_UNSPECIFIED; /* uiwindow__open's result */
    bool loaded = false;            /* the page has loaded (main thread) */

    /* Opens `pagePath` (e.g. "ui/preferences.html") at width x height. */
    ScriptWindow(const char *pagePath, int width, int height, const Prepare &prepare = nullptr)
    {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        EXPECT_EQ(brreg__openKey(&key, "SOFTWARE\\Quillbox\\browser",
                                 BRREG_READ | BRREG_WRITE | BRREG_CREATE),
                  0);
        EXPECT_EQ(VoPropertiesWIN32__new(settings.out(), key, 0, nullptr), 0);
        EXPECT_EQ(QBFSManager__new(drives.out(), "/bin/false", "http://127.0.0.1:9/svc/api"), 0);
        if (prepare)
            prepare(*this);
        QBBrowserScriptParts parts{nullptr, drives.get(), settings.get(), nullptr,
                                   "http://127.0.0.1:9/svc/api", &app, nullptr, nullptr};
        EXPECT_EQ(QBBrowserScript__new(script.out(), &parts), 0);
        EXPECT_EQ(UIServer__new(server.out()), 0);
        EXPECT_EQ(server->start(), 0);
        UIWindowOptions o{};
        o.page = pagePath;
        o.methods = QBBrowserScript::methodNames();
        o.methodCount = QBBROWSERSCRIPT_METHODS;
        o.handler = script.get();
        o.headless = 1;
        o.width = width;
        o.height = height;
        opened = uiwindow__open(server.get(), &o, host.out(), &window);
        if (opened == 0) {
            script->attachHost(host.get());
            host->setEventReceiver(
                [](void *user, BrowserHost *, int event, const char *) {
                    if (event == BROWSERHOST_EVENT_LOADED)
                        static_cast<ScriptWindow *>(user)->loaded = true;
                },
                this);
        }
    }
    ~ScriptWindow()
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
    ScriptWindow(const ScriptWindow &) = delete;
    ScriptWindow &operator=(const ScriptWindow &) = delete;

    /* Runs the main loop until `cond` holds or only a hang takes this long. */
    bool runUntil(const std::function<bool()> &cond) { return PageEvaluator::runUntil(server.get(), cond); }

    /* The page's value of `expression` as JSON, or a text saying why not. */
    std::string evaluate(const std::string &expression)
    {
        return page.evaluate(server.get(), host.get(), expression);
    }
};

#endif
