/* Our pages in every language, served by the UI server to real headless
 * Chromium with the real bridge: a language path gets the base page with
 * that folder's string table, so every text shows translated; Hebrew pages
 * run right to left. One browser serves every case. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/voproperties_win32.h"
#include "platform/browser.h"
#include "platform/registry.h"
#include "tests/testutil.h"
#include "tests/win2/pageeval.h"
#include "win2/qbbrowserscript.h"
#include "win2/qbieframe.h"
#include "win2/uiwindow.h"

namespace {

struct NoApp final : IQBBrowserApp {
    void showPage(int) override {}
    void showPreferences(int) override {}
    void uiIsReady() override {}
};

struct Window {
    TempDir dir;
    brreg_key_s *key = nullptr;
    VoRef<VoProperties> settings;
    VoRef<QBFSManager> drives;
    VoRef<QBBrowserScript> script;
    NoApp app;
    PageEvaluator page; /* outlives the browser's callbacks */
    VoRef<UIServer> server;
    VoRef<BrowserHost> host;
    int window = 0;
    int opened = BRERR_UNSPECIFIED;

    Window()
    {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        EXPECT_EQ(brreg__openKey(&key, "SOFTWARE\\Quillbox\\browser",
                                 BRREG_READ | BRREG_WRITE | BRREG_CREATE),
                  0);
        EXPECT_EQ(VoPropertiesWIN32__new(settings.out(), key, 0, nullptr), 0);
        EXPECT_EQ(QBFSManager__new(drives.out(), "/bin/false", "http://127.0.0.1:9/svc/api"), 0);
        QBBrowserScriptParts parts{nullptr, drives.get(), settings.get(), nullptr,
                                   "http://127.0.0.1:9/svc/api", &app};
        EXPECT_EQ(QBBrowserScript__new(script.out(), &parts), 0);
        EXPECT_EQ(UIServer__new(server.out()), 0);
        EXPECT_EQ(server->start(), 0);
        UIWindowOptions o{};
        o.page = "ui/blank.html";
        o.methods = QBBrowserScript::methodNames();
        o.methodCount = QBBROWSERSCRIPT_METHODS;
        o.handler = script.get();
        o.headless = 1;
        o.width = 800;
        o.height = 600;
        opened = uiwindow__open(server.get(), &o, host.out(), &window);
        if (opened == 0)
            script->attachHost(host.get());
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

    std::string evaluate(const std::string &expression)
    {
        return page.evaluate(server.get(), host.get(), expression);
    }

    /* Navigates to `path` and waits until that page has set itself up. */
    bool show(const std::string &path)
    {
        char url[UISERVER_URL_MAX];
        if (server->pageURL(window, path.c_str(), url, sizeof url) < 0 ||
            host->frame()->navigate(url) < 0)
            return false;
        std::string want = "/" + std::to_string(window) + "/" + path;
        std::string probe = "(function () { var p = location.pathname; return p.slice(p.length - " +
                            std::to_string(want.size()) +
                            ") === '" + want + "' && document.readyState === 'complete' && "
                            "typeof XZEL === 'object'; })()";
        return PageEvaluator::runUntil(server.get(), [&] { return evaluate(probe) == "true"; });
    }
};

/* The page's texts that are not what its string table says, and the
 * elements still showing a key: "" when every text is the table's. */
const char kUntranslated[] =
    "(function () {"
    "  var bad = [];"
    "  Array.prototype.forEach.call(document.querySelectorAll('[data-t]'), function (e) {"
    "    var k = e.getAttribute('data-t');"
    "    if (!Object.prototype.hasOwnProperty.call(XZEL, k) || e.textContent === k)"
    "      bad.push(k);"
    "  });"
    "  return bad.join(' ');"
    "})()";

TEST(LanguagePages, EveryPageShowsItsLanguage)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) == BRERR_NOENT)
        GTEST_SKIP() << "no chromium installed";
    Window w;
    ASSERT_EQ(w.opened, 0);

    const struct {
        const char *folder;
        const char *heading; /* the sign-in page's, from the folder's own table */
        const char *dir;
    } langs[] = {
        {"", "Sign in to Quillbox", "ltr"},
        {"fr", "Connexion \xc3\xa0 Quillbox", "ltr"},
        {"he", "\xd7\x9b\xd7\xa0\xd7\x99\xd7\xa1\xd7\x94 \xd7\x9c\xd6\xbe" "Quillbox", "rtl"},
        {"ja", "Quillbox \xe3\x81\xab\xe3\x82\xb5\xe3\x82\xa4\xe3\x83\xb3\xe3\x82\xa4\xe3\x83\xb3", "ltr"},
        {"ko", "Quillbox \xeb\xa1\x9c\xea\xb7\xb8\xec\x9d\xb8", "ltr"},
    };
    for (const auto &l : langs) {
        std::string prefix = std::string("ui/") + l.folder + (*l.folder ? "/" : "");
        std::string locale = *l.folder ? l.folder : "en";
        for (const char *name : {"signin.html", "browser.html", "preferences.html"}) {
            std::string page = prefix + name;
            ASSERT_TRUE(w.show(page)) << page << " never loaded";
            EXPECT_EQ(w.evaluate("XZEL['main.locale']"), "\"" + locale + "\"") << page;
            EXPECT_EQ(w.evaluate("document.documentElement.lang"), "\"" + locale + "\"") << page;
            EXPECT_EQ(w.evaluate("document.documentElement.dir"), std::string("\"") + l.dir + "\"")
                << page;
            EXPECT_EQ(w.evaluate("getComputedStyle(document.body).direction"),
                      std::string("\"") + l.dir + "\"")
                << page;
            EXPECT_EQ(w.evaluate(kUntranslated), "\"\"") << page;
            /* The bridge works from a language folder too. */
            EXPECT_EQ(w.evaluate("window.xze.getSWVersion()"), "\"5.3.3.8\"") << page;
        }
        ASSERT_TRUE(w.show(prefix + "signin.html"));
        EXPECT_EQ(w.page.evaluateText(w.server.get(), w.host.get(),
                                      "document.getElementById('signin-heading').textContent"),
                  l.heading)
            << l.folder;
    }
}

} // namespace
