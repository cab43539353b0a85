/* The process's one log writer.
 *
 * Once started it is the global sink of brlog and writes every record that
 * passes the global level to a log file (by default in the private folder
 * $XDG_DATA_HOME/Quillbox/, else ~/.local/share/Quillbox/), optionally to the
 * console and to a 64 KiB memory ring that the diagnostics pages can
 * download. Every 12 hours of writing, and before a line would take the
 * file past VOLOGSINK_FILE_MAX, the file is moved aside to "<log>.toupload"
 * (see vologsink__initRotating for more kept files) and a new one begun, so
 * the log never holds more than the kept files' bound.
 *
 * Every line is one line: control characters in a record's text (a line
 * feed, CR, ESC, NEL, U+2028 from a page, the service or a file name) and
 * bytes that are no UTF-8 are escaped as by brstr__escapeControls, and the
 * text's own line end is replaced by exactly one. A record with the same tag, level and text as the last one shown is
 * counted instead of shown; the count is shown as "last line repeated N
 * times" (under that tag and level) before the next other record, at the
 * last uninit, and every VOLOGSINK_REPEAT_REPORT_MS while the repeats go on.
 *
 * A line reaches the file whole or not at all: when the disk is full, what
 * a failed write took is cut off again, and the first line the file takes
 * afterwards is a warning "-------- N records (B bytes) not written:
 * <reason> --------" under the tag "LOGSNK".
 *
 * All state is process-wide. Exclusive use of the writer is the "hold": a
 * flag under one mutex and condition variable, waited for at most 250 ms
 * (tick time). Each record, rotation, init/uninit and the collection of a
 * memory-copy block run under the hold, so lines never interleave. A record
 * that cannot get the hold in time goes to standard error only. Nothing in
 * here logs through brlog while holding the hold. */
#ifndef CORE_VOLOGSINK_H
#define CORE_VOLOGSINK_H

#include "core/vostream.h"

/* Flags of vologsink__init. */
#define VOLOGSINK_COMPRESS 0x01 /* the "compress" switch, kept for the diagnostics page */
#define VOLOGSINK_STDOUT 0x02   /* console lines to standard output */
#define VOLOGSINK_STDERR 0x04   /* console lines to standard error (unless 0x02) */
#define VOLOGSINK_MEMLOG 0x08   /* keep the memory ring */
#define VOLOGSINK_NOFILE 0x10   /* do not open the log file */
#define VOLOGSINK_NOROTATE 0x20 /* never move the file aside */
#define VOLOGSINK_NOFLUSH 0x40  /* accepted; every line is written to the file at once */

#define VOLOGSINK_MEMLOG_SIZE 65536
#define VOLOGSINK_LINE_MAX 4096              /* formatted record text, with terminator */
#define VOLOGSINK_ROTATE_MS 43200000LL       /* 12 hours of ticks */
#define VOLOGSINK_FILE_MAX (8LL << 20)       /* bytes of one log file */
#define VOLOGSINK_REPEAT_REPORT_MS 60000     /* a run of repeats is counted at least this often */
#define VOLOGSINK_HOLD_MS 250

/* Starts the writer, or when it runs already only counts the call (the
 * arguments are then ignored). `logName` without '/' or '\' lands in the
 * Quillbox data folder (created 0700); any other name is the path itself.
 * The file is private (0600) and appended to. `zero` is unused. 0, or BRERR_BUSY
 * when the hold could not be taken. */
int vologsink__init(const char *processName, const char *logName, const char *uploadCommand,
                    unsigned flags, int zero);
/* vologsink__init, then keep `maxIndex` rotated files "<log>.toupload.N"
 * (1: the one file "<log>.toupload"). */
int vologsink__initRotating(const char *processName, const char *logName,
                            const char *uploadCommand, unsigned flags, int zero, int maxIndex);
/* Drops one init; the last one stops the writer and closes the file. */
void vologsink__uninit(void);
void vologsink__setLevel(int level);

/* Exclusive use of the writer: 1 when taken, 0 when another holder kept it
 * for 250 ms. Not recursive. */
int vologsink__hold(void);
void vologsink__unhold(void);

/* Writes the memory ring into `out`: whole lines, oldest first, ending with
 * the newest line at the time of the call, in blocks of at most 16384 bytes.
 * Logging goes on while a block is written to `out`; when it laps the copy,
 * the copy ends with "(((MEMLOG WPTR CAUGHT UP)))\n". The bytes written, 0
 * without a ring, or the stream's error. */
int vologsink__copyMemLog(IVoStream *out);

/* One line of a child process's output: `name` in the tag column, `number`
 * in the level column, "FORKPID" as the thread name. Written to standard
 * output always and to the file when open; no level check. */
void vologsink__forkLog(const char *name, int number, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Snapshot of the writer for the diagnostics page. */
struct vologsink_info_s {
    int started;
    char processName[64];
    char logPath[4096]; /* empty when no path is known */
    int fileOpen;
    int toStdout;
    int toStderr;
    int compress;
    int upload;
    int hasUploadCommand;
    unsigned memLogSize; /* 0 without a ring */
};
/* 0, or BRERR_BUSY when the hold could not be taken. */
int vologsink__getInfo(vologsink_info_s *out);
/* Changes outputs as the diagnostics page asks: `console` 'e' standard error
 * only, 'o' standard output only, 'n' neither, 0 unchanged; `file` 1 opens
 * the log file (when a path is known and none is open), 0 closes it, -1
 * unchanged; `compress` and `upload` 0/1, -1 unchanged. 0, BRERR_BADSTATE when the
 * writer is stopped, BRERR_BUSY when the hold could not be taken. */
int vologsink__configure(int console, int file, int compress, int upload);

#endif
