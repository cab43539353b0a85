/*
 * Holds the application's table of settings and tool description, and hands every command to the
 * shared settings command, which does the reading, checking and storing.
 */
#include "client/win32/qbbrowser/qbbrowser_config.h"

#include "client/win32/qbbrowser/qbbrowser_app.h"
#include "client/win32/qbbrowser/qbbrowser_jobs.h"
#include "client/win32/qbfs/settingscmd.h"

namespace {

// Each entry gives a setting's name, the kind of check its values get, and its help text.
const SettingsCmdSetting kSettings[] = {
    {"svcurl", SETTINGSCMD_URL, "the service's API address, http(s)://HOST[:PORT]/svc/api"},
    {"svcurlsecure", SETTINGSCMD_URL, "the API address of the calls with a password or token"},
    {"logseverity", SETTINGSCMD_NUMBER, "log level: 1 errors, 2 warnings, 8 default, 16-36 trace"},
    {"testlang", SETTINGSCMD_NAME, "language folder of the pages: fr, he, ja, ko"},
    {"valtoken", SETTINGSCMD_SECRET, "the session token (set with 'qbbrowserconfig token')"},
};

const SettingsCmdTool kTool = {
    "qbbrowserconfig",
    QBBROWSER_SETTINGS_KEY,
    "Shows and changes the backup application's settings",
    kSettings,
    sizeof kSettings / sizeof kSettings[0],
    QBBROWSER_TOKEN_MAX - 1, /* the application reads it with its terminator */
    0,                       /* no path settings */
    "Example: qbbrowserconfig set svcurl https://svc.example.com/svc/api\n"
    "         qbbrowserconfig set testlang unset\n",
};

} // namespace

int qbbrowserconfig__main(int argc, char **argv, int in, FILE *out, FILE *err)
{
    // The exit code is the settings command's, unchanged.
    return settingscmd__main(&kTool, argc, argv, in, out, err);
}
