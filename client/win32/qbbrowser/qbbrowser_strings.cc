/*
 * Decides which language folder the interface pages load from and supplies the tray and balloon
 * texts for that language. qbbstrings__languageFolder reads the "testlang" setting into a bounded
 * buffer and the locale from the environment, then hands both to qbbstrings__chooseFolder. A
 * present testlang decides the result on its own; otherwise the locale's language part is matched
 * against a short list. qbbstrings__pagePath turns the chosen folder into a UI server path, and
 * qbbstrings__text looks texts up by folder, falling back to English. No state is kept between
 * calls.
 */
#include "client/win32/qbbrowser/qbbrowser_strings.h"

#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "win2/uipages.h"

#define TAG "QBBROWSER"

namespace {

/* One language's texts, by QBBrowserText. */
struct TextTable {
    // Compared against the chosen folder; kEnglish is left out of kTables, so its folder is never
    // matched and it serves only as the fallback.
    const char *folder;
    const char *text[QBBTEXT_COUNT];
};

const TextTable kEnglish = {
    "",
    {
        "Open Quillbox Backup...",
        "Show Quillbox drives...",
        "Reload Quillbox drives",
        "Check for updates...",
        "Download update now",
        "Signed in: %s%s",
        "Unregistered",
        "Version: %s",
        "Web access...",
        "Preferences...",
        "Help...",
        "Shutdown Quillbox Backup...",
        "Quillbox Backup Update Available",
        "A new version of Quillbox Backup is available. Please click here to download the update.",
        "Download",
    },
};

// Picked when the folder is "ja"; its entries follow the QBBrowserText order, as kEnglish's do.
const TextTable kJapanese = {
    "ja",
    {
        "Quillbox Backup \xe3\x82\x92\xe9\x96\x8b\xe3\x81\x8f...",
        "Quillbox \xe3\x83\x89\xe3\x83\xa9\xe3\x82\xa4\xe3\x83\x96\xe3\x82\x92\xe8\xa1\xa8\xe7\xa4\xba...",
        "Quillbox \xe3\x83\x89\xe3\x83\xa9\xe3\x82\xa4\xe3\x83\x96\xe3\x82\x92\xe5\x86\x8d\xe8\xaa\xad\xe3\x81\xbf\xe8\xbe\xbc\xe3\x81\xbf",
        "\xe6\x9b\xb4\xe6\x96\xb0\xe3\x82\x92\xe7\xa2\xba\xe8\xaa\x8d...",
        "\xe4\xbb\x8a\xe3\x81\x99\xe3\x81\x90\xe6\x9b\xb4\xe6\x96\xb0\xe3\x82\x92\xe3\x83\x80\xe3\x82\xa6\xe3\x83\xb3\xe3\x83\xad\xe3\x83\xbc\xe3\x83\x89",
        "\xe3\x82\xb5\xe3\x82\xa4\xe3\x83\xb3\xe3\x82\xa4\xe3\x83\xb3\xe4\xb8\xad: %s%s",
        "\xe6\x9c\xaa\xe7\x99\xbb\xe9\x8c\xb2",
        "\xe3\x83\x90\xe3\x83\xbc\xe3\x82\xb8\xe3\x83\xa7\xe3\x83\xb3: %s",
        "Web \xe3\x82\xa2\xe3\x82\xaf\xe3\x82\xbb\xe3\x82\xb9...",
        "\xe7\x92\xb0\xe5\xa2\x83\xe8\xa8\xad\xe5\xae\x9a...",
        "\xe3\x83\x98\xe3\x83\xab\xe3\x83\x97...",
        "Quillbox Backup \xe3\x82\x92\xe7\xb5\x82\xe4\xba\x86...",
        "Quillbox Backup \xe3\x81\xae\xe6\x9b\xb4\xe6\x96\xb0\xe3\x81\x8c\xe3\x81\x82\xe3\x82\x8a\xe3\x81\xbe\xe3\x81\x99",
        "Quillbox Backup \xe3\x81\xae\xe6\x96\xb0\xe3\x81\x97\xe3\x81\x84\xe3\x83\x90\xe3\x83\xbc\xe3\x82\xb8\xe3\x83\xa7\xe3\x83\xb3\xe3\x81\x8c\xe3\x81\x82\xe3\x82\x8a\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82"
        "\xe3\x81\x93\xe3\x81\x93\xe3\x82\x92\xe3\x82\xaf\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x81\x97\xe3\x81\xa6\xe6\x9b\xb4\xe6\x96\xb0\xe3\x82\x92\xe3\x83\x80\xe3\x82\xa6\xe3\x83\xb3\xe3\x83\xad\xe3\x83\xbc\xe3\x83\x89\xe3\x81\x97\xe3\x81\xa6\xe3\x81\x8f\xe3\x81\xa0\xe3\x81\x95\xe3\x81\x84\xe3\x80\x82",
        "\xe3\x83\x80\xe3\x82\xa6\xe3\x83\xb3\xe3\x83\xad\xe3\x83\xbc\xe3\x83\x89",
    },
};

/* The languages with texts of their own; the others show English. */
const TextTable *const kTables[] = {&kJapanese};

/* The locale languages that choose a folder by themselves. */
const char *const kLocaleFolders[] = {"fr", "he", "ja"};

/* `text` for a log line: printable ASCII kept, every other byte '?', at
 * most QBBROWSER_TESTLANG_MAX of them. */
std::string printable(const char *text)
{
    std::string out;
    // Stops at QBBROWSER_TESTLANG_MAX output bytes; where char is signed, bytes of 0x80 and above
    // are negative, fail the test and become '?'. Example: "fr\tx" gives "fr?x".
    for (const char *p = text; *p && out.size() < QBBROWSER_TESTLANG_MAX; p++)
        out += *p >= 0x20 && *p < 0x7f ? *p : '?';
    return out;
}

/* The carried folder named `name` (case aside), "" for none. */
std::string carriedFolder(const char *name)
{
    std::string folder;
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        // Any byte that is not a letter rejects the whole name, so "pt_BR" or "ja-JP" gives "",
        // while "JA" becomes "ja".
        if (c < 'a' || c > 'z')
            return "";
        folder += c;
    }
    // A well-formed name still counts only if uipages reports that folder as carried.
    return uipages__isLanguage(folder.c_str(), folder.size()) ? folder : "";
}

} // namespace

const char *qbbstrings__text(const std::string &folder, int id)
{
    // Guards the array index: an out-of-range id yields "" instead of reading past the table.
    if (id < 0 || id >= QBBTEXT_COUNT)
        return "";
    for (const TextTable *t : kTables)
        if (folder == t->folder)
            return t->text[id];
    return kEnglish.text[id];
}

std::string qbbstrings__chooseFolder(const char *testlang, const char *locale)
{
    // Once testlang is present, the locale is never consulted, even when testlang turns out to be
    // invalid.
    if (testlang) {
        if (!*testlang)
            return "";
        if (strlen(testlang) > QBBROWSER_TESTLANG_MAX) {
            brlog(TAG, BRLOG_WARNING,
                  "The setting testlang names no language of the pages (more than %d bytes): "
                  "the base pages\n",
                  QBBROWSER_TESTLANG_MAX);
            return "";
        }
        std::string folder = carriedFolder(testlang);
        if (folder.empty())
            brlog(TAG, BRLOG_WARNING,
                  "The setting testlang names no language of the pages ('%s'): the base pages\n",
                  printable(testlang).c_str());
        return folder;
    }
    if (!locale)
        return "";
    /* "ll", "ll_CC", "ll.charset", "ll@modifier" and their mixes. */
    size_t n = strcspn(locale, "_.@");
    for (const char *f : kLocaleFolders)
        if (n == strlen(f) && !strncmp(locale, f, n))
            return uipages__isLanguage(f, n) ? f : "";
    return "";
}

std::string qbbstrings__userLocale()
{
    // Precedence is LC_ALL, then LC_MESSAGES, then LANG; a variable that is set but empty is
    // skipped.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = getenv(name);
        if (v && *v)
            return v;
    }
    return "";
}

std::string qbbstrings__languageFolder(VoProperties *settings)
{
    std::string locale = qbbstrings__userLocale();
    char buf[QBBROWSER_TESTLANG_MAX + 2];
    int n = settings ? settings->getString("testlang", buf, sizeof buf) : BRERR_NOENT;
    // Either a read error of BRERR_NOSPACE or a returned length above the limit is treated as a
    // value too long to use.
    if (n == BRERR_NOSPACE || n > QBBROWSER_TESTLANG_MAX) {
        /* Present but longer than is read: refused as a whole, never cut
         * down to a folder's name. */
        std::string tooLong(QBBROWSER_TESTLANG_MAX + 1, '?');
        // A string of QBBROWSER_TESTLANG_MAX+1 '?' bytes sends chooseFolder down its too-long
        // path, which logs the warning and returns "".
        return qbbstrings__chooseFolder(tooLong.c_str(), locale.c_str());
    }
    // Any other negative result, such as no setting, passes NULL so the locale decides.
    return qbbstrings__chooseFolder(n < 0 ? nullptr : buf, locale.c_str());
}

std::string qbbstrings__pagePath(const std::string &folder, const char *name)
{
    // Example: folder "" gives "ui/signin.html"; folder "ja" gives "ui/ja/signin.html".
    return folder.empty() ? std::string("ui/") + name : "ui/" + folder + "/" + name;
}
