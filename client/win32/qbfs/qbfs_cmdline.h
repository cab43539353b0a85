/* The Drive program's command line (log tag "QBFS"): the options, the
 * program states they select, the version texts, and the safe ways to hand
 * over the session token.
 *
 * The token can come three ways. "--valtoken TOKEN" is kept for older
 * callers; since every local user can read a process's arguments, the
 * argument's bytes are overwritten once read. "--valtoken -" reads it from
 * standard input and "--valtoken-fd N" from the inherited descriptor N
 * (closed afterwards); both read at most QBFS_TOKEN_MAX bytes up to the
 * end of the input, trailing line ends removed. The token is never logged
 * nor printed.
 *
 * Threads: parsing runs once on the main thread before anything else. */
#ifndef CLIENT_WIN32_QBFS_QBFS_CMDLINE_H
#define CLIENT_WIN32_QBFS_QBFS_CMDLINE_H

#include <stdint.h>
#include <stdio.h>

#include <string>

/* Program states. 1 and 2 are the parent states, 3 to 6 the child ones. */
#define QBFS_STATE_SINGLE 1
#define QBFS_STATE_MULTI 2
#define QBFS_STATE_ALL_SERVICES 3
#define QBFS_STATE_SERVICE 4
#define QBFS_STATE_DEVICE 5
#define QBFS_STATE_JUSTSHARES 6

#define QBFS_VERSION_TEXT "WIN32 ZADUDUR - 4.5.5.27"
#define QBFS_VER_TEXT "4.5.5.27"
#define QBFS_SKU_TEXT "ZADUDUR"

#define QBFS_TOKEN_MAX 1024   /* bytes of a session token */
#define QBFS_VOLNAME_MAX 1023 /* bytes of a volume name */
#define QBFS_ID_MAX 256       /* bytes of a device or service id */

/* What the caller does after parsing. */
enum qbfs_action_e {
    QBFS_ACTION_RUN = 0,         /* start the drive with the options */
    QBFS_ACTION_EXIT = 1,        /* end the process with the exit code */
    QBFS_ACTION_SHUTDOWN = 2,    /* "--shutdown" */
    QBFS_ACTION_KILLALL = 3,     /* "--killall" */
    QBFS_ACTION_QUERY = 4,       /* "--querydriveletters" */
    QBFS_ACTION_FIXFIREWALL = 5, /* "--fixfirewall" */
};

struct QBFSOptions {
    int state = QBFS_STATE_SINGLE;
    int letter = 'P';      /* wanted drive letter */
    uint16_t threads = 0;  /* worker threads for the binding; 0 default */
    int debug = 0;         /* "-d" */
    std::string valtoken;  /* never logged */
    int tokenGiven = 0;    /* a token came from the command line or a descriptor */
    std::string deviceId, serviceId;
    int deviceGiven = 0, serviceGiven = 0;
    std::string volname = "Quillbox";
    int volnameGiven = 0;
    std::string skipDevice;
    int skipLocal = 0;
    int multidriveOption = 0; /* "--multidrive" was given */
};

/* Reads the options left to right. Texts of the printing options (and of
 * "--help") go to `out`, "unknown command: %s\n" to `err`. Answers the action; for
 * QBFS_ACTION_EXIT *exitCode holds the code (0 after a printing option, 1
 * for an unknown short option or a token that could not be read). Token
 * arguments in argv are overwritten with '*'. `stdinFd` is the descriptor
 * read for "--valtoken -" (normally 0). */
int qbfs__parseArgs(int argc, char **argv, QBFSOptions *opts, FILE *out, FILE *err,
                    int *exitCode, int stdinFd = 0);

/* Reads a token from fd: up to the end of the input, at most
 * QBFS_TOKEN_MAX bytes, trailing CR and LF removed. 0; BRERR_NOSPACE when longer;
 * BRERR_INVAL when empty or holding a NUL or another line end; BRERR_IO on a read error. */
int qbfs__readToken(int fd, std::string *out);

/* The text of "--help": the options and where the drive and its settings
 * are. */
void qbfs__usage(FILE *out);

/* The compiler's name and version ("GCC 120200"), for "--compiler". */
const char *qbfs__compilerText(void);

#endif
