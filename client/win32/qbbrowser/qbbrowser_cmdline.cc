/*
 * Turns the argument list into one action and the options in two passes. The first pass walks the
 * arguments in order and returns at the first one that acts; along the way it only sets the hidden
 * flag. The page paths are read in a second pass through pageOption, reached only when nothing
 * acted.
 */
#include "client/win32/qbbrowser/qbbrowser_cmdline.h"

#include <string.h>

namespace {

/* The value after the first `name`, when there is one. */
void pageOption(int argc, char **argv, const char *name, std::string *out)
{
    // Stops one short of the end, so a page option given last, with no value after it, leaves *out
    // as it was.
    for (int i = 1; i + 1 < argc; i++)
        if (argv[i] && strcmp(argv[i], name) == 0) {
            *out = argv[i + 1] ? argv[i + 1] : "";
            return;
        }
}

} // namespace

int qbbrowser__parseArgs(int argc, char **argv, QBBrowserOptions *opts, FILE *out)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!a)
            continue;
        if (a[0] == '/') {
            if (strcmp(a, "/stop") == 0)
                return QBBROWSER_ACTION_SHUTDOWN;
            continue;
        }
        if (strncmp(a, "--", 2) != 0)
            continue;
        // The first acting argument wins: "--ver --shutdown" prints the version and returns
        // QBBROWSER_ACTION_EXIT, and the shutdown is never asked for.
        if (strcmp(a, "--version") == 0) {
            fprintf(out, "Version:    %s [%s]\n", QBBROWSER_VERSION, QBBROWSER_CORE_VERSION);
            fprintf(out, "Build Date: %s\n", QBBROWSER_BUILD_DATE);
            fflush(out);
            return QBBROWSER_ACTION_EXIT;
        }
        if (strcmp(a, "--ver") == 0) {
            fprintf(out, "%s\n", QBBROWSER_VERSION);
            fflush(out);
            return QBBROWSER_ACTION_EXIT;
        }
        if (strcmp(a, "--shutdown") == 0)
            return QBBROWSER_ACTION_SHUTDOWN;
        if (strcmp(a, "--runnonelevated") == 0)
            return QBBROWSER_ACTION_NONELEVATED;
        // Sets the flag and keeps reading, so "--starthidden --shutdown" still ends in a shutdown.
        if (strcmp(a, "--starthidden") == 0)
            opts->startHidden = 1;
    }
    // A page value such as "ui/signin.html" was skipped by the first loop because it has no "--"
    // prefix.
    pageOption(argc, argv, "--signinpath", &opts->signinPath);
    pageOption(argc, argv, "--browserpath", &opts->browserPath);
    pageOption(argc, argv, "--prefspath", &opts->prefsPath);
    return QBBROWSER_ACTION_RUN;
}
