/*
 * Builds the qbfsconfig tool, a table of the Drive program's settings under QBFS_SETTINGS_KEY with
 * their kinds and help texts, and hands both checking and the command itself to the shared
 * settingscmd code. Both entry points pass the same kTool, so kSettings is the one list they work
 * from.
 */
#include "client/win32/qbfs/qbfs_config.h"

#include "client/win32/qbfs/qbfs_cmdline.h"
#include "client/win32/qbfs/qbfs_settings.h"
#include "client/win32/qbfs/settingscmd.h"

namespace {

/* The settings of the key that a user sets; readers take at most the
 * sizes checked (the core reads its addresses into 128 bytes, the drive
 * program its short values into 32). */
const SettingsCmdSetting kSettings[] = {
    {"svcurl", SETTINGSCMD_URL, "the service's API address, http(s)://HOST[:PORT]/svc/api"},
    {"svcurlsecure", SETTINGSCMD_URL, "the API address of every call with the token or a password (https)"},
    {"svcfileurl", SETTINGSCMD_URL, "the file-transfer address, over TLS (default: the secure address ending in /files)"},
    {"valtoken", SETTINGSCMD_SECRET, "the session token (set with 'qbfsconfig token')"},
    {"multidrive", SETTINGSCMD_FLAG, "1: one drive per service and one for the shared folders"},
    {"logseverity", SETTINGSCMD_NUMBER, "log level: 1 errors, 2 warnings, 8 default, 16-36 trace"},
    {"userdir", SETTINGSCMD_PATH, "folder of the log (default $XDG_DATA_HOME/Quillbox)"},
    {"customfstype", SETTINGSCMD_NAME, "file-system name reported for the drive"},
    {"nodecachemb", SETTINGSCMD_NUMBER, "MiB the drive's name and file caches may take; the least recently used folders' entries go first (256)"},
    {"nodecachesize", SETTINGSCMD_NUMBER, "entries of the drive's name and file caches, when set (default: as many as nodecachemb allows)"},
    {"svctimeout", SETTINGSCMD_NUMBER, "ms a file request waits for the service's next bytes (30000)"},
    {"wvmode", SETTINGSCMD_NUMBER, "socket vectored-send mode (0)"},
    {"wvlog", SETTINGSCMD_NUMBER, "log level of the vectored-send trace (34)"},
};

// Filled in by position, so the order must follow SettingsCmdTool's fields. The count comes from
// sizeof and so follows the table as it grows.
const SettingsCmdTool kTool = {
    "qbfsconfig",
    QBFS_SETTINGS_KEY,
    "Shows and changes the drive program's settings",
    kSettings,
    sizeof kSettings / sizeof kSettings[0],
    QBFS_TOKEN_MAX,
    QBFS_LOG_PATH_MAX - 32, /* the log's file name goes after the folder */
    "Example: qbfsconfig set svcurl https://svc.example.com/svc/api\n"
    "         qbfsconfig token < token.txt\n",
};

} // namespace

int qbfsconfig__check(const char *name, const char *value, const char **why)
{
    // The answer, and what goes into `why`, come from settingscmd__check for this tool's table.
    return settingscmd__check(&kTool, name, value, why);
}

int qbfsconfig__main(int argc, char **argv, int in, FILE *out, FILE *err)
{
    // `in` is the input descriptor handed on; the main program passes 0, standard input, which the
    // example "qbfsconfig token < token.txt" redirects.
    return settingscmd__main(&kTool, argc, argv, in, out, err);
}
