/* The folder dialog of the pages' bridge calls (doAutoImportSourceDialog,
 * doExportDialog), shown without stopping the main loop (log tag
 * "SCRIPT").
 *
 * The dialog (platform/folderdialog.h: the portal's request, or zenity as
 * a child) is watched by the main loop like its other descriptors: while
 * it is open the loop goes on serving the tray, the other windows' bridge
 * calls, the UI server and the timers. The bridge call that opened it is
 * answered when the dialog answers (ScriptLater, win2/scriptvalue.h), so
 * the page that asked waits in its call, as it would for a modal dialog,
 * and nothing else waits.
 *
 * Rules, one place for each:
 * - At most one dialog at a time. A request while one is open is answered
 *   null at once, as a cancelled dialog is, and logged; the open dialog
 *   stays and still answers its own call.
 * - A dialog whose answer is in at once (the test seam
 *   FOLDERDIALOG_ANSWER_ENV) is answered within the call.
 * - The page that asked goes away (its document released, its window's
 *   browser closed or replaced: the window was hidden or closed): the
 *   dialog is taken down and the call answered null; a choice made after
 *   that makes nothing.
 * - close() (a sign-out, the end of the program): the dialog is taken down
 *   (the portal's request closed, zenity killed and reaped) and its call
 *   answered null.
 * - A dialog that fails (cannot start, zenity ends oddly, an answer that
 *   is not a folder) answers null and says why in the log.
 * A call is answered exactly once, whichever of these comes first.
 *
 * The dialog belongs to the window that asked: where the program watches
 * the X display (setDisplay, platform/xwindow.h), zenity's window is made
 * transient for that window's (told by the browser's process, found when
 * the dialog's window shows), so activating the window keeps the dialog
 * above it rather than hiding it behind.
 *
 * Threads: main thread only. */
#ifndef WIN2_UIFOLDERDIALOG_H
#define WIN2_UIFOLDERDIALOG_H

#include <functional>
#include <memory>
#include <string>

#include "platform/folderdialog.h"
#include "platform/xwindow.h"
#include "win2/scriptvalue.h"

class UIFolderDialog {
public:
    /* What the call makes of the folder the user chose: fills `result`
     * (null before), on the main thread. Not run for any other end. */
    typedef std::function<void(const std::string &path, ScriptValue *result)> Chosen;

    UIFolderDialog() = default;
    UIFolderDialog(const UIFolderDialog &) = delete;
    UIFolderDialog &operator=(const UIFolderDialog &) = delete;
    /* close(). */
    ~UIFolderDialog();

    /* Asks the user for a folder titled `title`, for the bridge call being
     * run: `later` its later answer (NULL when the caller cannot wait),
     * `result` its result, set to null here. S_OK when the call is answered
     * now (in `result`: `chosen` ran for an answer that was in at once; or
     * null when busy, failed, or when the answer cannot be waited for: no
     * `dialogs` or no `later`); E_PENDING when the dialog is open in
     * `dialogs` and the call is answered through `later` (referenced).
     * `ownerPid` is the process of the asking window's browser (0: none). */
    static HRESULT ask(UIFolderDialog *dialogs, const char *title, ScriptLater *later,
                       ScriptValue *result, Chosen chosen, int ownerPid = 0);

    /* The program's watch of the X display, NULL without one (the
     * default); the caller keeps it open while set. */
    void setDisplay(xwindow_s *x);

    bool isOpen() const { return dialog_ != nullptr; }
    /* What the loop polls for: the descriptor (-1 when no dialog is open or
     * it has nothing to wait on), its events and the longest wait in
     * milliseconds (-1 without limit). */
    void pollSet(int *fd, short *events, int *timeoutMs) const;
    /* Moves an open dialog on without blocking; answers its call once the
     * user answered or the page that asked is gone. Every pass of the loop. */
    void process();
    /* Takes an open dialog down and answers its call null; `why` for the
     * log. Nothing when none is open. */
    void close(const char *why);

private:
    struct Closer {
        void operator()(folderdialog_s *d) const { folderdialog__close(d); }
    };
    typedef std::unique_ptr<folderdialog_s, Closer> Dialog;

    /* The dialog's code as the call sees it: 0 and the path, or why not (logged). */
    static int outcome(folderdialog_s *d, int rc, std::string *path);
    /* Has the watch keep the open dialog's window above the window of
     * process `ownerPid`. */
    void keepAbove(int ownerPid);
    /* Takes the dialog down, then answers its call: `chosen` for rc 0. */
    void finish(int rc, const std::string &path);

    Dialog dialog_;
    xwindow_s *x_ = nullptr;
    int watched_ = 0; /* the dialog's process the watch keeps above its owner */
    VoRef<ScriptLater> later_;
    Chosen chosen_;
};

#endif
