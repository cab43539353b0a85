/* The carried pages: a language folder's request gets its own copy or the
 * base page, nothing outside the table; every language's string table has
 * exactly the base table's keys, placeholders and settings. */
#include "win2/uipages.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/win2/zeltable.h"

namespace {

// A null page gives the text "(none)" rather than a dereference, so a table missing from the pages
// fails in the parse that follows instead of crashing.
std::string bytes(const UIPage *p)
{
    return p ? std::string(reinterpret_cast<const char *>(p->data), p->size) : "(none)";
}

// Passes the length explicitly, because uipages__resolve reads only that many bytes and the path
// need not end in NUL.
const UIPage *resolve(const std::string &path)
{
    return uipages__resolve(path.data(), path.size());
}

// An exact lookup in the table. Unlike resolve, it does not map a language folder onto the base
// pages.
const UIPage *find(const char *path)
{
    return uipages__find(path, strlen(path));
}

TEST(UIPages, ALanguageFolderFallsBackOnTheBasePages)
{
    // Both kinds of entry must be carried, so that the rows below test the fallback and not an
    // empty table.
    ASSERT_TRUE(find("ui/signin.html"));
    ASSERT_TRUE(find("ui/fr/zel.js"));
    const struct {
        const char *path;
        const char *served; /* the carried page it gets; NULL: none */
    } cases[] = {
        {"ui/signin.html", "ui/signin.html"},
        {"ui/fr/signin.html", "ui/signin.html"},
        {"ui/he/browser.html", "ui/browser.html"},
        {"ui/ko/bridge.js", "ui/bridge.js"},
        {"ui/ja/skin.css", "ui/skin.css"},
        {"ui/fr/zel.js", "ui/fr/zel.js"},
        {"ui/he/zel.js", "ui/he/zel.js"},
        {"ui/zel.js", "ui/zel.js"},
        /* Not a language folder, or not a page of one. */
        {"ui/de/signin.html", nullptr},
        {"ui/xx/zel.js", nullptr},
        {"ui/fr/nothing.html", nullptr},
        {"ui/fr/", nullptr},
        {"ui/fr", nullptr},
        {"ui/fr/fr/zel.js", nullptr},
        {"ui/fr/../signin.html", nullptr},
        {"ui/../ui/signin.html", nullptr},
        {"ui/./signin.html", nullptr},
        {"ui//signin.html", nullptr},
        {"ui/fr/ui/signin.html", nullptr},
        {"fr/signin.html", nullptr},
        {"ui/fr/test.html", nullptr},
        {"ui/fr/ja/zel.js", nullptr},
        {"", nullptr},
    };
    // A row with no served page expects null. Otherwise the returned entry's own path must match:
    // "ui/fr/signin.html" yields the entry whose path is "ui/signin.html".
    for (const auto &c : cases) {
        const UIPage *p = resolve(c.path);
        if (!c.served) {
            EXPECT_EQ(p, nullptr) << c.path << " got " << (p ? p->path : "");
            continue;
        }
        ASSERT_NE(p, nullptr) << c.path;
        EXPECT_STREQ(p->path, c.served) << c.path;
    }
    /* Only the length given counts. */
    EXPECT_EQ(uipages__resolve("ui/fr/signin.htmlX", strlen("ui/fr/signin.html")),
              find("ui/signin.html"));
    // A null path with length zero resolves to nothing.
    EXPECT_EQ(uipages__resolve(nullptr, 0), nullptr);

    // The length counts: "fr/" is refused because its three bytes include the slash.
    for (const char *lang : {"fr", "he", "ja", "ko"})
        EXPECT_EQ(uipages__isLanguage(lang, 2), 1) << lang;
    for (const char *no : {"", "de", "ui", "fr/", "..", "f"})
        EXPECT_EQ(uipages__isLanguage(no, strlen(no)), 0) << no;
}

/* The placeholders of a text, in the order of their numbers. */
std::multiset<std::string> placeholders(const std::string &text)
{
    // Matches single-digit placeholders such as "{0}". The multiset keeps counts, so "{0} of {0}"
    // differs from "{0}", while the order in a translation may change.
    static const std::regex ph(R"(\{\d\})");
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ph); it != std::sregex_iterator();
         ++it)
        out.insert(it->str());
    return out;
}

TEST(UIPages, EveryLanguageTableMatchesTheBaseTable)
{
    std::map<std::string, std::string> base;
    std::string why;
    ASSERT_TRUE(parseZelTable(bytes(find("ui/zel.js")), &base, &why)) << why;
    // More than 100 keys guards against a parse that succeeds on almost nothing.
    ASSERT_GT(base.size(), 100u);
    // Keys whose values are configuration, not text: each language must carry them unchanged.
    const std::set<std::string> settings = {
        "main.clientid",   "main.url.my",     "main.url.forgotpass",  "main.url.help",
        "main.debug.svcurl", "main.refresh.ms", "main.call.timeout.ms", "app.title"};
    for (const std::string &s : settings)
        ASSERT_TRUE(base.count(s)) << s;
    EXPECT_EQ(base["main.locale"], "en");
    EXPECT_EQ(base["main.dir"], "ltr");

    int languages = 0;
    // Every table entry named ui/<lowercase letters>/zel.js is a language table; m[1] is its
    // language code.
    for (int i = 0; i < uipages__count; i++) {
        std::string path = uipages__table[i].path;
        std::smatch m;
        static const std::regex table(R"(^ui/([a-z]+)/zel\.js$)");
        if (!std::regex_match(path, m, table))
            continue;
        std::string lang = m[1];
        languages++;
        std::map<std::string, std::string> t;
        ASSERT_TRUE(parseZelTable(bytes(&uipages__table[i]), &t, &why)) << path << ": " << why;
        // Checked both ways: each base key must exist here, and the loop below fails on any extra
        // key.
        for (const auto &kv : base)
            EXPECT_TRUE(t.count(kv.first)) << path << " lacks " << kv.first;
        for (const auto &kv : t) {
            auto b = base.find(kv.first);
            if (b == base.end()) {
                ADD_FAILURE() << path << " has a key the base has not: " << kv.first;
                continue;
            }
            // Placeholders must match in number and kind between the translation and the English
            // text.
            EXPECT_EQ(placeholders(kv.second), placeholders(b->second)) << path << " " << kv.first;
            if (settings.count(kv.first)) {
                EXPECT_EQ(kv.second, b->second) << path << " changed the setting " << kv.first;
            }
        }
        EXPECT_EQ(t["main.locale"], lang) << path;
        // Only Hebrew is written right to left.
        EXPECT_EQ(t["main.dir"], lang == "he" ? "rtl" : "ltr") << path;
        /* Translated: most texts differ from the English ones. */
        int same = 0;
        // Counts the non-setting texts left identical to English. Up to nine are tolerated, since
        // some texts may rightly stay the same.
        for (const auto &kv : t)
            same += !settings.count(kv.first) && kv.second == base[kv.first];
        EXPECT_LT(same, 10) << path << ": " << same << " texts are the English ones";
    }
    // Exactly four tables, the same four codes that uipages__isLanguage accepts above.
    EXPECT_EQ(languages, 4);
}

} // namespace
