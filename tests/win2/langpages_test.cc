/* Our pages in every language, served by the UI server to real headless
 * Chromium with the real bridge: a language path gets the base page with
 * that folder's string table, so every text shows translated; Hebrew pages
 * run right to left. One browser serves every case. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/browser.h"
#include "tests/win2/pageeval.h"
#include "tests/win2/scriptwindow.h"

namespace {

struct Window : ScriptWindow {
    Window() : ScriptWindow("ui/blank.html", 800, 600) {}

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
