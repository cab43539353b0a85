/* The pages' language folder (the "testlang" setting, else the user's
 * locale; only a folder the program carries ever reaches a page path), the
 * tray's texts by language, and a sentence in every language's string
 * table for every code the pages show. */
#include "client/win32/qbbrowser/qbbrowser_strings.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "client/zeimport/zeclienttask.h"
#include "client/zeimport/zeexporttask.h"
#include "client/zeimport/zeimporttask.h"
#include "net/vorpcgeneric.h"
#include "platform/voproperties_win32.h"
#include "platform/registry.h"
#include "tests/testutil.h"
#include "tests/win2/zeltable.h"
#include "win2/uipages.h"

namespace {

/* The locale variables, set for one test and put back after it. */
class LocaleEnv {
public:
    LocaleEnv()
    {
        for (int i = 0; i < 3; i++) {
            const char *v = getenv(kNames[i]);
            had_[i] = v != nullptr;
            old_[i] = v ? v : "";
            unsetenv(kNames[i]);
        }
    }
    ~LocaleEnv()
    {
        for (int i = 0; i < 3; i++)
            had_[i] ? setenv(kNames[i], old_[i].c_str(), 1) : unsetenv(kNames[i]);
    }
    void set(const char *lcAll, const char *lcMessages, const char *lang)
    {
        const char *v[3] = {lcAll, lcMessages, lang};
        for (int i = 0; i < 3; i++)
            v[i] ? setenv(kNames[i], v[i], 1) : unsetenv(kNames[i]);
    }

private:
    static constexpr const char *kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    bool had_[3] = {};
    std::string old_[3];
};

TEST(QBBrowserStrings, TheFolderComesFromTestlangElseTheLocale)
{
    std::string overlong(QBBROWSER_TESTLANG_MAX + 1, 'f');
    const struct {
        const char *testlang; /* NULL: no setting */
        const char *locale;
        const char *folder;
        bool logged;          /* the refusal's line */
    } cases[] = {
        /* The setting decides whenever it is present. */
        {"fr", "ja_JP.UTF-8", "fr", false},
        {"he", nullptr, "he", false},
        {"ja", "C", "ja", false},
        {"ko", "ko_KR.UTF-8", "ko", false},
        {"FR", nullptr, "fr", false},
        {"", "fr_FR.UTF-8", "", false},
        /* Anything but a carried folder: the base pages, said in the log. */
        {"de", "fr_FR.UTF-8", "", true},
        {"../x", nullptr, "", true},
        {"fr/../../etc", nullptr, "", true},
        {"fr/", nullptr, "", true},
        {"..", nullptr, "", true},
        {"fr\n", nullptr, "", true},
        {"f\xc3\xa9", nullptr, "", true},
        {overlong.c_str(), nullptr, "", true},
        /* Without the setting: fr, he and ja by the locale's language. */
        {nullptr, "fr_FR.UTF-8", "fr", false},
        {nullptr, "fr_CA", "fr", false},
        {nullptr, "fr", "fr", false},
        {nullptr, "he_IL.UTF-8", "he", false},
        {nullptr, "ja_JP.eucJP", "ja", false},
        {nullptr, "ja@cjknarrow", "ja", false},
        {nullptr, "ko_KR.UTF-8", "", false},
        {nullptr, "de_DE.UTF-8", "", false},
        {nullptr, "fra_FR", "", false},
        {nullptr, "frr_DE", "", false},
        {nullptr, "C", "", false},
        {nullptr, "", "", false},
        {nullptr, nullptr, "", false},
    };
    for (const auto &c : cases) {
        LogCapture logs(BRLOG_WARNING);
        std::string what = std::string("testlang ") + (c.testlang ? c.testlang : "(none)") +
                           ", locale " + (c.locale ? c.locale : "(none)");
        EXPECT_EQ(qbbstrings__chooseFolder(c.testlang, c.locale), c.folder) << what;
        EXPECT_EQ(logs.contains("The setting testlang names no language of the pages"), c.logged)
            << what;
        for (const std::string &line : logs.lines())
            EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only: " << what;
    }
}

TEST(QBBrowserStrings, PagePathsCarryTheFolder)
{
    EXPECT_EQ(qbbstrings__pagePath("", "signin.html"), "ui/signin.html");
    EXPECT_EQ(qbbstrings__pagePath("he", "browser.html"), "ui/he/browser.html");
}

TEST(QBBrowserStrings, TheSettingAndTheLocaleVariables)
{
    TempDir dir;
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    brreg_key_s *key = nullptr;
    ASSERT_EQ(brreg__openKey(&key, "SOFTWARE\\Quillbox\\browser",
                             BRREG_READ | BRREG_WRITE | BRREG_CREATE),
              0);
    VoRef<VoProperties> settings;
    ASSERT_EQ(VoPropertiesWIN32__new(settings.out(), key, 0, nullptr), 0);
    LocaleEnv env;

    /* LC_ALL, then LC_MESSAGES, then LANG; an empty one does not count. */
    env.set("", "he_IL.UTF-8", "fr_FR.UTF-8");
    EXPECT_EQ(qbbstrings__userLocale(), "he_IL.UTF-8");
    EXPECT_EQ(qbbstrings__languageFolder(settings.get()), "he");
    env.set("ja_JP.UTF-8", "he_IL.UTF-8", "fr_FR.UTF-8");
    EXPECT_EQ(qbbstrings__languageFolder(settings.get()), "ja");
    env.set(nullptr, nullptr, "fr_FR.UTF-8");
    EXPECT_EQ(qbbstrings__languageFolder(nullptr), "fr");

    ASSERT_EQ(settings->setString("testlang", "ko"), 0);
    EXPECT_EQ(qbbstrings__languageFolder(settings.get()), "ko");
    /* Longer than is read: still refused, not cut to a folder's name. */
    ASSERT_EQ(settings->setString("testlang", (std::string(QBBROWSER_TESTLANG_MAX, ' ') + "fr").c_str()), 0);
    EXPECT_EQ(qbbstrings__languageFolder(settings.get()), "");
    ASSERT_EQ(settings->setString("testlang", ("fr" + std::string(QBBROWSER_TESTLANG_MAX * 4, 'x')).c_str()), 0);
    EXPECT_EQ(qbbstrings__languageFolder(settings.get()), "");

    settings.reset();
    brreg__closeKey(key);
    unsetenv("XDG_CONFIG_HOME");
}

/* The number of each conversion, in order: the format texts of every
 * language take the English arguments. */
std::string conversions(const char *format)
{
    std::string out;
    for (const char *p = format; *p; p++)
        if (*p == '%') {
            out += p[1];
            if (p[1])
                p++;
        }
    return out;
}

TEST(QBBrowserStrings, TrayTextsInJapaneseAndEnglishForTheRest)
{
    for (int id = 0; id < QBBTEXT_COUNT; id++) {
        std::string en = qbbstrings__text("", id);
        ASSERT_FALSE(en.empty()) << id;
        for (const char *lang : {"fr", "he", "ko", "xx"})
            EXPECT_EQ(qbbstrings__text(lang, id), en) << lang << " " << id;
        std::string ja = qbbstrings__text("ja", id);
        EXPECT_NE(ja, en) << id;
        EXPECT_EQ(conversions(ja.c_str()), conversions(en.c_str())) << id;
    }
    EXPECT_STREQ(qbbstrings__text("", QBBTEXT_SIGNEDIN), "Signed in: %s%s");
    EXPECT_STREQ(qbbstrings__text("ja", QBBTEXT_OPEN),
                 "Quillbox Backup \xe3\x82\x92\xe9\x96\x8b\xe3\x81\x8f...");
    EXPECT_STREQ(qbbstrings__text("", QBBTEXT_COUNT), "");
    EXPECT_STREQ(qbbstrings__text("ja", -1), "");
}

/* The key of each code a page shows (browser.js and zesimple.js name them
 * so): a task's state, why its run stopped, each bit of a failed file's
 * mask, what a run shows beside them, a storage without a name, and each way
 * a page's own service call fails, with the service's codes those calls
 * meet. */
std::vector<std::string> shownCodes()
{
    std::vector<std::string> keys;
    for (int s = ZECLIENTTASK_PENDING; s <= ZECLIENTTASK_FINISHED; s++)
        keys.push_back(std::string("state.") + zeclienttask__stateName(s));
    for (int r = ZECLIENTTASK_STOP_UNREACHABLE; r <= ZECLIENTTASK_STOP_UNTRUSTED; r++)
        keys.push_back(std::string("state.stopped.") + zeclienttask__stopReasonName(r));
    for (int bit : std::initializer_list<int>{ZEIMPORTTASK_ERR_FILE, ZEIMPORTTASK_ERR_NOSPACE, ZEIMPORTTASK_ERR_NOCONN,
                    ZEIMPORTTASK_ERR_NOSERVICE, ZEIMPORTTASK_ERR_NOTAUTH, ZEIMPORTTASK_ERR_SOURCE,
                    ZEIMPORTTASK_ERR_DATAFULL, ZEIMPORTTASK_ERR_NAME, ZEIMPORTTASK_ERR_CHANGED,
                    ZEIMPORTTASK_ERR_UNREADABLE,
                    ZEEXPORTTASK_ERR_FILE,
                    ZEEXPORTTASK_ERR_NOSPACE, ZEEXPORTTASK_ERR_NOCONN, ZEEXPORTTASK_ERR_NOSERVICE})
        keys.push_back("failure." + std::to_string(bit));
    for (const char *k : {"state.finished.failed", "state.waiting", "task.notsent", "task.retryat",
                          "task.skipped", "task.errors", "failure.takenby", "dest.looking",
                          "dest.unlisted", "dest.offline", "err.network", "err.badreply",
                          "err.badchar", "err.noservice", "err.generic"})
        keys.push_back(k);
    for (int code : std::initializer_list<int>{VOSVC_ERR_INVALID_ARGUMENT, VOSVC_ERR_NOT_AUTHORIZED, VOSVC_ERR_TIMEOUT,
                     VOSVC_ERR_TEMPORARY, VOSVC_ERR_NO_SUCH_USER, VOSVC_ERR_USER_EXISTS,
                     VOSVC_ERR_EMAIL_NOT_VALIDATED, VOSVC_ERR_PASSWORD_NOT_SET,
                     VOSVC_ERR_INVALID_TOKEN})
        keys.push_back("err." + std::to_string(code));
    return keys;
}

TEST(QBBrowserStrings, EveryCodeThePagesShowHasASentenceInEveryLanguage)
{
    static const std::regex table(R"(^ui/(?:([a-z]+)/)?zel\.js$)");
    std::vector<std::string> keys = shownCodes();
    int languages = 0;
    for (int i = 0; i < uipages__count; i++) {
        std::string path = uipages__table[i].path;
        if (!std::regex_match(path, table))
            continue;
        languages++;
        std::map<std::string, std::string> t;
        std::string why;
        ASSERT_TRUE(parseZelTable(std::string(reinterpret_cast<const char *>(uipages__table[i].data),
                                              uipages__table[i].size),
                                  &t, &why))
            << path << ": " << why;
        for (const std::string &k : keys) {
            auto it = t.find(k);
            if (it == t.end()) {
                ADD_FAILURE() << path << " has no sentence for " << k;
                continue;
            }
            /* Words (Latin letters or any other script), not a code or an address. */
            int letters = 0;
            for (unsigned char ch : it->second)
                letters += isalpha(ch) || ch >= 0x80;
            EXPECT_GE(letters, 2) << path << " " << k << ": " << it->second;
            EXPECT_EQ(it->second.find("xzeqb:"), std::string::npos) << path << " " << k;
        }
    }
    EXPECT_EQ(languages, 5);
}

} // namespace
