/* The folder picker: asks the user to choose a folder.
 *
 * Where the desktop runs the portal (org.freedesktop.portal.Desktop on the
 * session bus), its FileChooser's OpenFile with "directory" asks, and the
 * Response signal of the request object answers. Elsewhere (or where the
 * portal has no file chooser) the program
 * `zenity --file-selection --directory` (found through PATH, started with
 * an argument array, its standard output read through a pipe, reaped)
 * asks. With neither, opening says so with BRERR_UNSUPPORTED.
 *
 * Test seam: when the variable FOLDERDIALOG_ANSWER_ENV is set in the
 * environment, no dialog is shown and its value is the answer: an empty
 * value is a cancelled dialog, anything else the chosen path (checked like
 * a real one).
 *
 * Every chosen path is checked before it is answered: absolute, at most
 * FOLDERDIALOG_PATH_MAX bytes, no control bytes, and naming a folder.
 *
 * A dialog runs without a thread of its own: the owner polls what
 * folderdialog__pollSet hands out and calls folderdialog__process until it
 * stops answering BRERR_INPROGRESS (folderdialog__choose does that and
 * blocks). A dialog belongs to the thread that opened it. Calls answer 0 or
 * a negative brerr_e code (core/voobj.h); nothing here logs. */
#ifndef PLATFORM_FOLDERDIALOG_H
#define PLATFORM_FOLDERDIALOG_H

#include <stddef.h>

#define FOLDERDIALOG_ANSWER_ENV "QB_FOLDER_DIALOG_ANSWER"
#define FOLDERDIALOG_TITLE_MAX 255  /* bytes of the dialog's title */
#define FOLDERDIALOG_PATH_MAX 4095  /* bytes of a chosen path */

struct folderdialog_s;

/* Shows the dialog titled `title` (UTF-8). 0 and the dialog, whose answer
 * may already be in; BRERR_UNSUPPORTED when neither the portal nor zenity
 * is there to ask; BRERR_INVAL for a missing or oversized title; BRERR_IO
 * when the dialog cannot be started; BRERR_NOMEM. */
int folderdialog__open(folderdialog_s **out, const char *title);
/* The same for the dialog of X window `parent` (0: not known): the portal
 * is told it as the dialog's parent window, so the desktop keeps the
 * dialog above that window. (zenity's window is kept above its owner by
 * the program's watch of the display, platform/xwindow.h.) */
int folderdialog__openFor(folderdialog_s **out, const char *title, unsigned long parent);
/* Takes the dialog down when it is still open (the portal's request is
 * closed, zenity is killed and reaped) and frees it. NULL allowed. */
int folderdialog__close(folderdialog_s *dlg);

/* What to poll() for: the descriptor (-1 once the answer is in), its events
 * and the longest wait in milliseconds (-1 without limit). */
int folderdialog__pollSet(folderdialog_s *dlg, int *fd, short *events, int *timeout_ms);
/* Moves the dialog on without blocking. BRERR_INPROGRESS while the user
 * has not answered; then the answer as folderdialog__result gives it. */
int folderdialog__process(folderdialog_s *dlg);
/* The answer: 0 and the chosen folder in `path`; BRERR_CANCELED when the
 * user cancelled; BRERR_INPROGRESS while open; BRERR_INVAL when the answer
 * is not an absolute path to a folder without control bytes; BRERR_IO when
 * the dialog failed; BRERR_NOSPACE when the path and its terminator do not
 * fit in `size` bytes. */
int folderdialog__result(folderdialog_s *dlg, char *path, size_t size);

/* The process that shows the dialog (zenity's), for its owner to find its
 * window (platform/xwindow.h); 0 when the portal or the test seam asks, or
 * once it has been reaped. */
int folderdialog__pid(const folderdialog_s *dlg);

/* Opens the dialog, waits for the answer and closes it: the answer as
 * folderdialog__result gives it, or a failure of folderdialog__open. Blocks
 * the calling thread while the dialog is open, without limit. */
int folderdialog__choose(const char *title, char *path, size_t size);

#endif
