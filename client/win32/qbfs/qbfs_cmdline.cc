/*
 * Turns the Drive program's arguments into a QBFSOptions and an action for the caller, and holds
 * the help and version texts. qbfs__parseArgs walks argv once, left to right. It skips any
 * argument that does not start with '-' or '/', judges a one-dash or slash argument by its second
 * character alone, and matches every other one against its whole text. Printing options and the
 * commands to the running program end the walk at once, so options after them are never read. A
 * token comes through qbfs__readToken or from the argument itself, which is then starred out in
 * place.
 */
#include "client/win32/qbfs/qbfs_cmdline.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/voobj.h"
#include "client/win32/qbfs/settingscmd.h"

namespace {

/* Cuts a UTF-8 text to at most `max` bytes without splitting a character. */
std::string cutUtf8(const char *s, size_t max)
{
    size_t n = strlen(s);
    if (n <= max)
        return std::string(s, n);
    n = max;
    // Steps back over continuation bytes (10xxxxxx). For example, "aé" is the bytes 61 C3 A9; with
    // max 2, n starts at 2, s[2] is a continuation byte so n drops to 1, and s[1] is a lead byte,
    // so the loop stops and "a" is kept.
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
        n--;
    return std::string(s, n);
}

/* Overwrites a token's argument so that other users reading the process's
 * arguments no longer see it. */
void scrub(char *arg)
{
    // Overwrites the argv bytes in place and keeps their length, so the caller must copy the token
    // out before this runs.
    for (char *p = arg; *p; p++)
        *p = '*';
}

// An exact whole-text match: "--ver" does not match "--version", nor the reverse. The "-" of
// standard input is tested with it too.
bool isLong(const char *arg, const char *name)
{
    return strcmp(arg, name) == 0;
}

} // namespace

int qbfs__readToken(int fd, std::string *out)
{
    // Passes on the Drive program's limit QBFS_TOKEN_MAX; the reading and its error codes come
    // from settingscmd__readToken.
    return settingscmd__readToken(fd, QBFS_TOKEN_MAX, out);
}

void qbfs__usage(FILE *out)
{
    fputs("Usage: qbfs [OPTION]...\n"
          "Mounts the user's Quillbox storage as a drive: a folder named by its drive\n"
          "letter under $XDG_RUNTIME_DIR/Quillbox/drives (P unless told otherwise).\n"
          "Without options one drive shows all services, signed in with the session\n"
          "token stored by 'qbfsconfig token'; the setting \"multidrive\" 1 gives one\n"
          "drive per service instead. The service's address and the other settings\n"
          "are set with qbfsconfig (see 'qbfsconfig --help').\n"
          "\n"
          "Drives:\n"
          "  --multidrive          one drive process per service and one for the\n"
          "                        shared folders, on the next free letters from P\n"
          "  --valtoken -          read the session token from standard input, for this\n"
          "                        start only (it is not stored)\n"
          "  --valtoken-fd N       read the session token from descriptor N; given alone,\n"
          "                        a drive of all services for the program that started it\n"
          "  --valtoken TOKEN      the token itself (other users can see it: avoid)\n"
          "  --device ID           one device of the user\n"
          "  --service ID          with --device: one service\n"
          "  --justshares          the folders shared with the user\n"
          "  -l LETTER, --mountpoint LETTER\n"
          "                        the wanted drive letter; the next free one is taken\n"
          "  --volname NAME        the volume name shown for the drive\n"
          "  --skip-deviceid ID    leave out the services of that device\n"
          "  --skip-local          leave out the services of this computer\n"
          "  -t N                  worker threads of the drive\n"
          "  -d                    debug trace in the log\n"
          "\n"
          "The running drive program:\n"
          "  --shutdown            stop it (and its drives)\n"
          "  --killall             stop every drive process of the user\n"
          "  --querydriveletters   print its drive letters on standard error\n"
          "\n"
          "  --version, --ver, --sku, --build-date, --compiler\n"
          "                        print the version texts\n"
          "  --help                print this text\n"
          "\n"
          "The log is qbfs.log in the user folder (setting \"userdir\", by default\n"
          "$XDG_DATA_HOME/Quillbox).\n",
          out);
    fflush(out);
}

const char *qbfs__compilerText(void)
{
    // A static buffer: each call rewrites it and returns the same pointer.
    static char text[64];
#if defined(__clang__)
    // Packs the version as major*10000 + minor*100 + patch, so Clang 15.0.7 gives "Clang 150007".
    snprintf(text, sizeof text, "Clang %llu",
             (unsigned long long)(__clang_major__ * 10000 + __clang_minor__ * 100 +
                                  __clang_patchlevel__));
#elif defined(__GNUC__)
    snprintf(text, sizeof text, "GCC %llu",
             (unsigned long long)(__GNUC__ * 10000 + __GNUC_MINOR__ * 100 + __GNUC_PATCHLEVEL__));
#else
    snprintf(text, sizeof text, "unknown 0");
#endif
    return text;
}

int qbfs__parseArgs(int argc, char **argv, QBFSOptions *o, FILE *out, FILE *err, int *exitCode,
                    int stdinFd)
{
    *exitCode = 0;
    // Starts at 1 so the program's own name is never parsed.
    for (int i = 1; i < argc; i++) {
        char *a = argv[i];
        // A null or non-option word such as "foo" is passed over without an error.
        if (!a || (a[0] != '-' && a[0] != '/'))
            continue;
        // The next argument is taken as the value whatever it looks like, so "-l -d" sets the
        // letter to '-' and uses up "-d".
        char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        // Looks only at the second character, so "/d" and "-debug" both act as "-d".
        if (a[1] != '-') {
            switch (a[1]) {
            case 'd':
                o->debug = 1;
                break;
            case 'l':
                if (val) {
                    // An empty value keeps the earlier letter ('P' by default) but is still used
                    // up.
                    if (val[0])
                        o->letter = (unsigned char)val[0];
                    i++;
                }
                break;
            case 't':
                if (val) {
                    long n = atol(val);
                    // Clamped to the uint16_t range: "-t 70000" gives 65535, "-t -5" gives 0, and
                    // a non-number read by atol gives 0, the default.
                    o->threads = (uint16_t)(n < 0 ? 0 : n > 65535 ? 65535 : n);
                    i++;
                }
                break;
            default:
                // An unknown short option such as "-x" stops the parse with exit code 1, while an
                // unknown long option falls through every test and is ignored.
                fprintf(err, "unknown command: %s\n", a);
                fflush(err);
                *exitCode = 1;
                return QBFS_ACTION_EXIT;
            }
            continue;
        }
        const char *print = nullptr;
        if (isLong(a, "--version"))
            print = QBFS_VERSION_TEXT;
        else if (isLong(a, "--ver"))
            print = QBFS_VER_TEXT;
        else if (isLong(a, "--sku"))
            print = QBFS_SKU_TEXT;
        else if (isLong(a, "--build-date") || isLong(a, "--builddate"))
            print = __DATE__ " " __TIME__;
        else if (isLong(a, "--compiler"))
            print = qbfs__compilerText();
        // The first printing option wins, so "--ver --sku" prints only the version number and
        // leaves the exit code at 0.
        if (print) {
            fprintf(out, "%s\n", print);
            fflush(out);
            return QBFS_ACTION_EXIT;
        }
        if (isLong(a, "--help")) {
            qbfs__usage(out);
            return QBFS_ACTION_EXIT;
        }
        // These return before the later arguments are read, so an option given after "--shutdown"
        // never reaches the options.
        if (isLong(a, "--shutdown"))
            return QBFS_ACTION_SHUTDOWN;
        if (isLong(a, "--killall"))
            return QBFS_ACTION_KILLALL;
        if (isLong(a, "--querydriveletters"))
            return QBFS_ACTION_QUERY;
        if (isLong(a, "--fixfirewall"))
            return QBFS_ACTION_FIXFIREWALL;
        if (isLong(a, "--multidrive")) {
            o->state = QBFS_STATE_MULTI;
            o->multidriveOption = 1;
        } else if (isLong(a, "--justshares")) {
            o->state = QBFS_STATE_JUSTSHARES;
        } else if (isLong(a, "--skip-local")) {
            o->skipLocal = 1;
        } else if (!val) {
            /* Every remaining option takes a value; without one it is
             * ignored. */
        } else if (isLong(a, "--valtoken") || isLong(a, "--valtoken-fd")) {
            int rc;
            std::string tok;
            if (isLong(a, "--valtoken-fd")) {
                char *end = nullptr;
                // Base 10, and the whole argument must be a number: "5x", "" and anything above
                // 65535 give BRERR_INVAL.
                long fd = strtol(val, &end, 10);
                rc = (end == val || *end || fd < 0 || fd > 65535) ? BRERR_INVAL
                                                                 : qbfs__readToken((int)fd, &tok);
                // Closed after reading only when it parsed as a number above 2, so standard input,
                // output and error stay open even when named.
                if (end != val && !*end && fd > 2)
                    close((int)fd);
            } else if (isLong(val, "-")) {
                rc = qbfs__readToken(stdinFd, &tok);
            } else {
                // Cut at a character boundary to QBFS_TOKEN_MAX bytes, then starred out in argv.
                // An empty argument gives an empty token with rc 0.
                tok = cutUtf8(val, QBFS_TOKEN_MAX);
                scrub(val);
                rc = 0;
            }
            // The read errors are negative codes, and any of them ends the parse with exit code 1.
            if (rc < 0) {
                fprintf(err, "could not read the session token: %d\n", rc);
                fflush(err);
                *exitCode = 1;
                return QBFS_ACTION_EXIT;
            }
            o->valtoken.swap(tok);
            o->tokenGiven = 1;
            /* A token handed over on a descriptor is how a parent (the
             * Backup application) starts its drive of all services. One
             * a user gives, on standard input or in the argument, leaves
             * the state alone: the program runs and registers as it does
             * with the stored token, so --shutdown and
             * --querydriveletters reach it. */
            if (isLong(a, "--valtoken-fd") && !o->deviceGiven && !o->serviceGiven)
                o->state = QBFS_STATE_ALL_SERVICES;
            // Steps over the value so that it is not read as an option.
            i++;
        } else if (isLong(a, "--device") || isLong(a, "--deviceid")) {
            o->deviceId = cutUtf8(val, QBFS_ID_MAX);
            // Device and service together select SERVICE in either order: "--service S --device D"
            // sets it here, and "--device D --service S" sets it at the service option.
            o->state = o->serviceGiven ? QBFS_STATE_SERVICE : QBFS_STATE_DEVICE;
            o->deviceGiven = 1;
            i++;
        } else if (isLong(a, "--service") || isLong(a, "--serviceid")) {
            o->serviceId = cutUtf8(val, QBFS_ID_MAX);
            if (o->deviceGiven)
                o->state = QBFS_STATE_SERVICE;
            o->serviceGiven = 1;
            i++;
        } else if (isLong(a, "--mountpoint")) {
            // The same rule as "-l": the first byte only, and an empty value is used up without a
            // change.
            if (val[0])
                o->letter = (unsigned char)val[0];
            i++;
        } else if (isLong(a, "--volname")) {
            o->volname = cutUtf8(val, QBFS_VOLNAME_MAX);
            o->volnameGiven = 1;
            i++;
        } else if (isLong(a, "--skip-deviceid")) {
            o->skipDevice = cutUtf8(val, QBFS_ID_MAX);
            i++;
        }
    }
    // Reaching the end means the drive runs. Arguments that set nothing leave QBFS_STATE_SINGLE
    // and the letter 'P'.
    return QBFS_ACTION_RUN;
}
