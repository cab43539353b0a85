/* The Backup application's interface language: which folder of the pages
 * the windows load (the "testlang" setting, else the user's locale), and
 * the texts of the tray menu and the balloon in that language.
 *
 * A language folder is a folder of win2/pages/ui that carries its own
 * string table ("ui/LANG/zel.js"); its pages are the base pages with that
 * table (win2/uipages.h). The base folder is "" (the English pages).
 *
 * The menu and balloon texts are translated where the language has them
 * (Japanese); every other language shows the English ones.
 *
 * Threads: any; nothing here keeps state.
 *
 * Prefixes: qbbstrings__. */
#ifndef CLIENT_WIN32_QBBROWSER_QBBROWSER_STRINGS_H
#define CLIENT_WIN32_QBBROWSER_QBBROWSER_STRINGS_H

#include <string>

#include "core/voproperties.h"

/* Bytes of the "testlang" setting that are read; a longer value names no
 * folder. */
#define QBBROWSER_TESTLANG_MAX 32

/* The texts of the tray menu and the balloon. */
enum QBBrowserText {
    QBBTEXT_OPEN,            /* "Open Quillbox Backup..." */
    QBBTEXT_SHOWDRIVES,      /* "Show Quillbox drives..." */
    QBBTEXT_RELOADDRIVES,    /* "Reload Quillbox drives" */
    QBBTEXT_CHECKUPDATES,    /* "Check for updates..." */
    QBBTEXT_DOWNLOADUPDATE,  /* "Download update now": the item once an upgrade is known */
    QBBTEXT_SIGNEDIN,        /* "Signed in: %s%s": the screen name, then UNREGISTERED or "" */
    QBBTEXT_UNREGISTERED,    /* "Unregistered" */
    QBBTEXT_VERSION,         /* "Version: %s" */
    QBBTEXT_WEBACCESS,       /* "Web access..." */
    QBBTEXT_PREFS,           /* "Preferences..." */
    QBBTEXT_HELP,            /* "Help..." */
    QBBTEXT_EXIT,            /* "Shutdown Quillbox Backup..." */
    QBBTEXT_BALLOON_TITLE,   /* "Quillbox Backup Update Available" */
    QBBTEXT_BALLOON_TEXT,    /* "A new version of Quillbox Backup is available. ..." */
    QBBTEXT_BALLOON_ACTION,  /* "Download": the balloon's button */
    QBBTEXT_COUNT
};

/* The text `id` in the language of `folder` (the English one for a folder
 * without its own texts, "" for an id out of range); never NULL. The
 * format texts carry the English ones' conversions, in the same order. */
const char *qbbstrings__text(const std::string &folder, int id);

/* The pages' language folder.
 *   testlang: the setting's value, NULL when absent; any present value
 *     decides, "" the base folder. A value that is not a carried language
 *     folder (case aside), or is longer than QBBROWSER_TESTLANG_MAX bytes,
 *     gives the base folder and the log line "The setting testlang names
 *     no language of the pages ...".
 *   locale: the user's locale ("fr_FR.UTF-8"), used without testlang: its
 *     language fr, he or ja gives that folder, any other the base folder
 *     (Korean pages only through testlang).
 * Only a carried folder's name ever comes back. */
std::string qbbstrings__chooseFolder(const char *testlang, const char *locale);

/* The user's locale for messages: the first non-empty of LC_ALL,
 * LC_MESSAGES and LANG; "" without one. */
std::string qbbstrings__userLocale();

/* The folder from the settings store (NULL: none) and the user's locale. */
std::string qbbstrings__languageFolder(VoProperties *settings);

/* The UI server path of page `name` in `folder`: "ui/NAME" or
 * "ui/FOLDER/NAME". */
std::string qbbstrings__pagePath(const std::string &folder, const char *name);

#endif
