/* Drive processes of the drive program: the window messages between
 * drive processes and the Backup application, the multi-drive parent's
 * table of child processes (one per storage service, one for the shared
 * folders), the drive-letter choice, and the options that act on a
 * running instance (--shutdown, --killall, --querydriveletters).
 *
 * The table, the letter counter and the window belong to the main thread;
 * nothing here takes a lock. A child gets its session token through a
 * pipe on descriptor QBFS_TOKEN_FD ("--valtoken-fd 3"), never on its
 * command line, which other local users can read. */
#ifndef CLIENT_WIN32_QBFS_QBFSDRIVES_H
#define CLIENT_WIN32_QBFS_QBFSDRIVES_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "core/vomap.h"

#define QBFS_WM_TRAY 0x401
#define QBFS_WM_SERVICE_EVENT 0x405
#define QBFS_WM_QUIT 0x464
#define QBFS_WM_QUERY_DRIVE_LETTERS 0x465
/* This program's own: asks the file-system core to refresh its service
 * list now instead of at its next 180 s turn (any process of the user). */
#define QBFS_WM_REFRESH_SERVICES 0x406

#define QBFS_ROOT_CLASS "RodavudaDERootClass"
#define QBFS_CHILD_CLASS "RodavudaDEChildClass"

#define QBFS_SERVICE_ADDED 1
#define QBFS_SERVICE_REMOVED 2
#define QBFS_JUST_SHARES 0x1001

#define QBFS_MAX_CHILDREN 26
/* A child that does not end this long after its quit is killed. */
#define QBFS_SHUTDOWN_WAIT_MS 5000
/* How long --shutdown waits for the running program to end: it stops its
 * children and drives first, so only a hang takes this long. */
#define QBFS_SHUTDOWN_DEADLINE_MS 300000
#define QBFS_NO_INSTANCE 0x80000002u
#define QBFS_TOKEN_FD 3
/* How often a multi-drive parent's loop looks for children that ended. */
#define QBFS_REAP_INTERVAL_MS 500
/* A child that ended after this long is started again at once; one that
 * ended sooner waits QBFS_RESTART_FIRST_MS, doubled with each quick end in
 * a row up to QBFS_RESTART_MAX_MS, so a child that keeps dying does not
 * spin. */
#define QBFS_CHILD_STABLE_MS 60000
#define QBFS_RESTART_FIRST_MS 1000
#define QBFS_RESTART_MAX_MS 300000

/* One drive process of a multi-drive parent; free when pid is 0. */
struct QBFSMountRecord {
    pid_t pid = 0;
    VoRef<IVoMap> service; /* empty for the shared-folders child */
    char16_t letter = 0;
    int64_t started = 0;   /* tick of its start */
    int quickEnds = 0;     /* quick ends in a row of the children before it */
};

/* A child that ended on its own, to be started again for its service (or
 * the shared folders) at `due`; free when kind is 0. */
struct QBFSRestart {
    int kind = 0; /* QBFS_SERVICE_ADDED or QBFS_JUST_SHARES */
    VoRef<IVoMap> service;
    int64_t due = 0;
    int quickEnds = 0;
};

/* Answers non-zero when the drive letter is taken by something outside
 * the child table (a mount of another program, say). */
typedef int (*qbfs_letter_probe_fn)(char16_t letter, void *ctx);

/* The probe of real drives: a letter whose mount folder holds a mount. */
int qbfsdrives__letterInUse(char16_t letter, void *ctx);

struct QBFSMulti {
    QBFSMountRecord rec[QBFS_MAX_CHILDREN];
    QBFSRestart restart[QBFS_MAX_CHILDREN]; /* one per record at most */
    char16_t nextLetter = 0;              /* 'P': each child takes the first free letter from it */
    const char *program = nullptr;        /* the drive program to start */
    const char *workdir = nullptr;        /* its folder; NULL keeps ours */
    int debug = 0;                        /* pass -d on */
    qbfs_letter_probe_fn probe = nullptr; /* NULL: only the children's letters count */
    void *probeCtx = nullptr;
    int reapWaitMs = 0;                   /* a child that ignores the quit is killed after this */
};

/* Letters of a mask as "A,C,P" (bit n for 'A'+n) in buf (512 bytes is
 * always enough); answers the text length, BRERR_INVAL without a buffer,
 * BRERR_NOSPACE when it is too small. */
int qbfsdrives__formatLetters(uint32_t mask, char *buf, int size);
/* First free letter from `wanted` (from 'D' when wanted is not A-Z),
 * wrapping after 'Z' to 'D', each letter checked once; 0 when none. */
char16_t qbfsdrives__chooseLetter(char16_t wanted, qbfs_letter_probe_fn probe, void *ctx);

/* Starts `program` with `argv` (an array, no shell) and the caller's
 * environment, in `workdir` (NULL keeps ours), with the session token
 * readable on descriptor QBFS_TOKEN_FD through a pipe; every other
 * descriptor above standard error is closed in the child. The token never
 * reaches the argument list, the environment or a log line. 0 and *pid;
 * BRERR_INVAL for an empty token or a NULL argument, BRERR_NOSPACE for a token over
 * QBFS_TOKEN_MAX bytes, BRERR_FAULT when the process cannot start (*sysErr then
 * holds the errno value, when sysErr is given). */
int qbfsdrives__spawnWithToken(pid_t *pid, const char *program, char *const argv[],
                               const char *workdir, const char *valtoken, int *sysErr);

/* Empties the table and sets the defaults (next letter 'P', wait 5000 ms). */
void qbfsdrives__initMulti(QBFSMulti *m, const char *program);
/* Starts a child for `kind` QBFS_JUST_SHARES (service NULL) or a service
 * record. Answers the table index; BRERR_NOTAUTH without a token, BRERR_INVAL for a
 * service kind without a record, BRERR_FAULT when the
 * process cannot start, BRERR_NOSPACE when no letter is free or the table is full
 * (the child then runs untracked, as it did start). */
int qbfsdrives__spawnChild(QBFSMulti *m, IVoMap *service, int kind, const char *valtoken);
/* A service came online: starts its child unless one runs already. A
 * recorded child of the service that has ended is reaped first; its new
 * child then comes with the back-off of qbfsdrives__tick, as does one of
 * a service whose restart is waiting (BRERR_AGAIN for both). The child's
 * index, BRERR_INVAL without a record, or the errors of
 * qbfsdrives__spawnChild. */
int qbfsdrives__serviceAdded(QBFSMulti *m, IVoMap *service, const char *valtoken);
/* Stops the child of the service (same device and service ids): posts
 * QBFS_WM_QUIT to its child window and reaps it; a restart it waited for
 * is dropped. 0 also when there is none. */
int qbfsdrives__killChild(QBFSMulti *m, IVoMap *service);
/* Tells every child to quit and reaps them all; no restart is left. */
int qbfsdrives__stopAll(QBFSMulti *m);
/* The parent's periodic turn (main thread): reaps every child that ended,
 * freeing its record and letter, and schedules its restart after the
 * back-off (QBFS_CHILD_STABLE_MS and on); starts the children whose
 * restart is due (times by brtime__getTicks); a start that fails is tried
 * again after the next back-off. Answers how many children were started. */
int qbfsdrives__tick(QBFSMulti *m, const char *valtoken);
/* OR of the letters of all records with a process. */
uint32_t qbfsdrives__letterMask(const QBFSMulti *m);

/* The window procedure's answer to QBFS_WM_QUERY_DRIVE_LETTERS for the
 * program state (1 single drive on `own`, 2 multi-drive parent, else 0);
 * logs the letters. */
uint32_t qbfsdrives__queryAnswer(int state, char16_t own, const QBFSMulti *m);

/* The acting options; each answers the process's exit code. */
/* Tells the running program to quit and waits for its process to end:
 * 0 when it has (or none runs); 1 when it still runs `deadlineMs` after,
 * said on `err` (NULL: only logged). */
int qbfsdrives__shutdown(int deadlineMs, FILE *err);
int qbfsdrives__killAll(void);
/* The running program's letter mask, said on `err` ("Drive Letters: ...");
 * QBFS_NO_INSTANCE, said as "qbfs: no drive program runs", when none runs. */
uint32_t qbfsdrives__queryDriveLetters(FILE *err);

#endif
