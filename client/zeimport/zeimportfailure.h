/* What a failure of a backup run means: the one place that decides, for
 * every failure of the import, auto-import and export tasks, whether it is
 * the file's (or folder's) own error, the end of the run, or worth one more
 * try. A failure is judged by where it happened (its stage) and what it is
 * (its code); every path of the tasks that meets a failure asks here, so
 * that one kind of failure means the same wherever it comes up.
 *
 * The rules, in short:
 *   - the service out of reach (no connection, a time-out, a connection
 *     reset or ended, or a reply cut inside its head or body, which a call
 *     sees as BRERR_IO) stops the run with ZECLIENTTASK_STOP_UNREACHABLE:
 *     every later file would wait as long and fail the same way;
 *   - a service certificate the system does not trust (BRERR_UNTRUSTED:
 *     nothing was sent) stops the run with ZECLIENTTASK_STOP_UNTRUSTED,
 *     and counts as the service not reached (ZEIMPORTTASK_ERR_NOCONN);
 *   - a refusal of the service that every later file would meet too (out
 *     of space 817, destination gone 802, not allowed 800 and 606, a fault
 *     it does not name) stops the run without a reason of its own; the
 *     files not tried are counted as not sent all the same;
 *   - a name the service refuses (822, 812), a file it refuses, and a
 *     local file that cannot be read or changed while it was read are that
 *     file's error, and the run goes on (a file that kept changing over
 *     all its sends, BRERR_CHANGED, with ZEIMPORTTASK_ERR_CHANGED; any
 *     other failure met while listing, opening or reading the local file
 *     or folder with ZEIMPORTTASK_ERR_UNREADABLE, but one that is gone
 *     since the walk saw it, BRERR_NOENT, with ZEIMPORTTASK_ERR_FILE);
 *   - a temporary fault (607, 608) on a folder is tried again, at most
 *     ZEIMPORTFAILURE_FOLDER_TRIES times in all;
 *   - the service's free space too small for one file (BRERR_NOSPACE, the
 *     transfer's own check) is that file's error; the caller counts these
 *     and stops once too many came (ZeImportVerdict::countsNoSpace).
 *
 * An export's failures are all of ZEIMPORTFAILURE_DOWNLOAD, which follows
 * the rules above with the export's own: a full local disk (or too little
 * room for one file) is that file's error, counted by no one (each later
 * file may fit); the verdict's mask is one of the export's
 * (zeexporttask.h's ZEEXPORTTASK_ERR_*, which share the first four
 * values), a name or sign-in refusal reading as ZEEXPORTTASK_ERR_FILE. The
 * download answers a failure of its local side with other codes than
 * BRERR_IO, which is the service's reply cut off there too.
 *
 * Pure functions: no state, any thread. */
#ifndef CLIENT_ZEIMPORT_ZEIMPORTFAILURE_H
#define CLIENT_ZEIMPORT_ZEIMPORTFAILURE_H

/* Where a failure happened. */
enum ZeImportStage {
    ZEIMPORTFAILURE_WALK = 0,       /* listing or stat'ing the local source */
    ZEIMPORTFAILURE_LOCAL_READ = 1, /* opening or reading the local file */
    ZEIMPORTFAILURE_FOLDER = 2,     /* the service folder a local folder goes to */
    ZEIMPORTFAILURE_RECORD = 3,     /* the file's record ("createFile", a look-up) */
    ZEIMPORTFAILURE_BYTES = 4,      /* sending the content */
    ZEIMPORTFAILURE_ANSWER = 5,     /* the answer to the content sent */
    ZEIMPORTFAILURE_CLEANUP = 6,    /* removing a record again */
    ZEIMPORTFAILURE_DOWNLOAD = 7,   /* an export's look-up, listing or download */
};

/* What the run does about it. */
enum ZeImportOutcome {
    ZEIMPORTFAILURE_FILE_ERROR = 0, /* listed as the file's error; the run goes on */
    ZEIMPORTFAILURE_STOP = 1,       /* listed, and the run stops (files left: not sent) */
    ZEIMPORTFAILURE_TRY_AGAIN = 2,  /* the same step once more */
};

/* What the failure is, in words the log and the pages use. */
enum ZeImportCause {
    ZEIMPORTFAILURE_CAUSE_FILE = 0,        /* the service refused this file */
    ZEIMPORTFAILURE_CAUSE_UNREADABLE = 1,  /* the local file could not be read */
    ZEIMPORTFAILURE_CAUSE_CHANGED = 2,     /* the local file changed while it was read */
    ZEIMPORTFAILURE_CAUSE_NAME = 3,        /* the service refused the name */
    ZEIMPORTFAILURE_CAUSE_UNREACHABLE = 4, /* no connection to the service */
    ZEIMPORTFAILURE_CAUSE_CUT = 5,         /* a reply cut off, a connection ended */
    ZEIMPORTFAILURE_CAUSE_TIMEDOUT = 6,    /* the service did not answer in time */
    ZEIMPORTFAILURE_CAUSE_NOSPACE = 7,     /* the service has no room */
    ZEIMPORTFAILURE_CAUSE_NOSERVICE = 8,   /* the destination service is gone */
    ZEIMPORTFAILURE_CAUSE_NOTAUTH = 9,     /* not signed in or not allowed */
    ZEIMPORTFAILURE_CAUSE_REFUSED = 10,    /* a refusal the service does not name */
    ZEIMPORTFAILURE_CAUSE_TEMPORARY = 11,  /* the service is busy for now */
    ZEIMPORTFAILURE_CAUSE_UNTRUSTED = 12,  /* the service's certificate is not trusted */
    ZEIMPORTFAILURE_CAUSE_GONE = 13,       /* the local file or folder is gone since it was seen */
};

/* Tries of a folder the service refused with a temporary fault, in all. */
#define ZEIMPORTFAILURE_FOLDER_TRIES 3

/* One failure. `tries`: how many times the step was made (1 for the
 * first). `reused`: the step went over a kept connection of the pool and
 * got no byte of answer. */
struct ZeImportFailure {
    int stage;
    int code; /* a brerr code, or minus the service's fault code */
    int tries;
    bool reused;
};

struct ZeImportVerdict {
    int outcome;    /* ZeImportOutcome */
    int cause;      /* ZeImportCause */
    int mask;       /* the error mask (zeimporttask.h's ZEIMPORTTASK_ERR_*) */
    int stopReason; /* ZECLIENTTASK_STOP_*, with ZEIMPORTFAILURE_STOP (may be NONE) */
    /* An out-of-space failure of one file the caller counts against its
     * limit of such failures (the outcome is FILE_ERROR until then). */
    bool countsNoSpace;
};

/* The verdict on one failure (never for a cancel: the caller ends the run
 * on its own). */
ZeImportVerdict zeimportfailure__judge(const ZeImportFailure &f);

/* "unreadable", "changed", "name", "unreachable", "gone", ...; never NULL. */
const char *zeimportfailure__causeName(int cause);
/* "walk", "local read", "folder", "record", "bytes", "answer", "clean-up",
 * "download". */
const char *zeimportfailure__stageName(int stage);

#endif
