/* Child processes: IVoFork2 starts one outside program with an argument
 * vector (posix_spawn, never through a shell), optionally connects pipes to
 * its standard input, output and error, hands those pipes out as streams,
 * waits for the child with a time-out and can terminate it.
 *
 * Arguments are visible to every local user (/proc): callers never put a
 * password or session token on them. The object is used by one thread at a
 * time; the pipe streams wait up to the object's stream time-out before each
 * read or write. Writing to a child that has gone answers BRERR_NOCONN and never
 * raises SIGPIPE. */
#ifndef MEDIA_VOFORK2_H
#define MEDIA_VOFORK2_H

#include "core/voobj.h"
#include "core/vostream.h"

#define VOFORK2_STDIN 0x1            /* pipe to the child's standard input (stream 1) */
#define VOFORK2_STDOUT 0x2           /* pipe from its standard output (stream 2) */
#define VOFORK2_STDERR 0x4           /* pipe from its standard error (stream 3) */
#define VOFORK2_STDERR_TO_STDOUT 0x100 /* standard error into the output pipe, else the parent's stdout */

/* Stream ids of getStream. */
#define VOFORK2_STREAM_STDIN 1
#define VOFORK2_STREAM_STDOUT 2
#define VOFORK2_STREAM_STDERR 3

/* Exit status reported for a child ended by kill. */
#define VOFORK2_KILLED_STATUS 255

struct IVoFork2 : IVoObj {
    /* Starts argv[0] (a path; no search) with the NULL-terminated argv. The
     * environment argument is not used: the child inherits the parent's.
     * 0, or BRERR_UNSPECIFIED when a pipe or the process cannot be made;
     * BRERR_BADSTATE when a child was already started. */
    virtual int exec(char **argv, char **env) = 0;
    /* Terminates the child (SIGKILL; the signal argument is not used). The
     * child stays until wait collects it, with status 255. 0. */
    virtual int kill(int signal) = 0;
    /* The pipe streams' time-out in ms (default 1000). 0. */
    virtual int setTimeout(int ms) = 0;
    /* Stream 1, 2 or 3, up-referenced; BRERR_NOENT for a stream not requested. */
    virtual int getStream(int id, IVoStream **out) = 0;
    /* Waits for the child's end, polling every 50 ms; timeoutMs < 0 waits
     * without limit, 0 checks once. 0 with the exit status (may be NULL);
     * BRERR_TIMEDOUT when it still runs at the limit; BRERR_HANDLED when no child is held;
     * BRERR_UNSPECIFIED when the check fails. */
    virtual int wait(int timeoutMs, int *status) = 0;
    virtual int reserved() = 0;
};

/* A child-process object; BRERR_INVAL for VOFORK2_STDERR with
 * VOFORK2_STDERR_TO_STDOUT, BRERR_NOMEM without memory. */
int VoFork2__new(int flags, IVoFork2 **out);

/* Runs the program to its end, logging every line of the requested output
 * under "CHILD"; the exit status, or a negative error. */
int vofork2__runAndLog(int flags, char **argv, char **env);
/* The same for "/bin/sh" "-c" command. */
int vofork2__runShell(int flags, const char *command, char **env);
/* The two with standard output and error both logged. */
int vofork2__run(char **argv);
int vofork2__shell(const char *command);

#endif
