/* The bridge's one folder dialog, watched by the main loop. */
#include "win2/uifolderdialog.h"

#include "core/brlog.h"

#define TAG "SCRIPT"

UIFolderDialog::~UIFolderDialog()
{
    close("its owner ends");
}

int UIFolderDialog::outcome(folderdialog_s *d, int rc, std::string *path)
{
    char buf[FOLDERDIALOG_PATH_MAX + 1];
    if (rc == 0)
        rc = folderdialog__result(d, buf, sizeof buf);
    if (rc == 0)
        *path = buf;
    else if (rc != BRERR_CANCELED)
        brlog(TAG, BRLOG_WARNING, "The folder dialog failed: %s\n", brstrerror(rc));
    return rc;
}

HRESULT UIFolderDialog::ask(UIFolderDialog *dialogs, const char *title, ScriptLater *later,
                            ScriptValue *result, Chosen chosen, int ownerPid)
{
    result->setNull();
    if (dialogs && dialogs->isOpen()) {
        brlog(TAG, BRLOG_WARNING, "A folder dialog is open already: no second one is shown, "
              "this request answers null\n");
        return S_OK;
    }
    /* The owner's window, when the watch of the display knows it: the
     * portal keeps its dialog above it. */
    unsigned long parent = 0;
    if (dialogs && dialogs->x_ && ownerPid > 0)
        parent = xwindow__windowOf(dialogs->x_, ownerPid);
    folderdialog_s *raw = nullptr;
    int rc = folderdialog__openFor(&raw, title, parent);
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "The folder dialog failed: %s\n", brstrerror(rc));
        return S_OK;
    }
    Dialog dialog(raw);
    rc = folderdialog__process(raw);
    if (rc != BRERR_INPROGRESS) {
        std::string path;
        rc = outcome(raw, rc, &path);
        dialog.reset();
        if (rc == 0)
            chosen(path, result);
        return S_OK;
    }
    if (!dialogs || !later) {
        /* Nobody would watch it or hear its answer. */
        brlog(TAG, BRLOG_ERROR, "The folder dialog cannot be waited for here: closed\n");
        return S_OK;
    }
    dialogs->dialog_ = std::move(dialog);
    dialogs->keepAbove(ownerPid);
    dialogs->later_ = VoRef<ScriptLater>::retain(later);
    dialogs->chosen_ = std::move(chosen);
    brlog(TAG, BRLOG_VERBOSE, "A folder dialog is open; its call is answered when it is\n");
    return E_PENDING;
}

void UIFolderDialog::setDisplay(xwindow_s *x)
{
    if (x_ && watched_)
        xwindow__forget(x_, watched_);
    watched_ = 0;
    x_ = x;
}

void UIFolderDialog::keepAbove(int ownerPid)
{
    int pid = folderdialog__pid(dialog_.get());
    if (!x_ || pid <= 0 || ownerPid <= 0)
        return;
    /* The owner's window as the watch knows it now; when it does not yet,
     * the watch finds it by the process once either window shows. */
    int rc = xwindow__watch(x_, pid, xwindow__windowOf(x_, ownerPid), ownerPid);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "The folder dialog is not kept above its window: %s\n",
              brstrerror(rc));
    else
        watched_ = pid;
}

void UIFolderDialog::pollSet(int *fd, short *events, int *timeoutMs) const
{
    *fd = -1;
    *events = 0;
    *timeoutMs = -1;
    if (dialog_ && folderdialog__pollSet(dialog_.get(), fd, events, timeoutMs) < 0) {
        /* process() finds out what went wrong on the next pass. */
        *fd = -1;
        *timeoutMs = 0;
    }
}

void UIFolderDialog::process()
{
    if (!dialog_)
        return;
    if (!later_->stillWanted()) {
        brlog(TAG, BRLOG_INFO, "The page that asked for a folder went away: its dialog is "
              "closed\n");
        finish(BRERR_CANCELED, std::string());
        return;
    }
    int rc = folderdialog__process(dialog_.get());
    if (rc == BRERR_INPROGRESS)
        return;
    std::string path;
    rc = outcome(dialog_.get(), rc, &path);
    finish(rc, path);
}

void UIFolderDialog::close(const char *why)
{
    if (!dialog_)
        return;
    brlog(TAG, BRLOG_INFO, "The folder dialog is closed: %s\n", why);
    finish(BRERR_CANCELED, std::string());
}

void UIFolderDialog::finish(int rc, const std::string &path)
{
    /* Everything leaves the slot first: the answer may end in code that
     * asks for another dialog. */
    VoRef<ScriptLater> later = std::move(later_);
    Chosen chosen = std::move(chosen_);
    dialog_.reset(); /* a dialog still open is taken down, its child reaped */
    if (x_ && watched_)
        xwindow__forget(x_, watched_);
    watched_ = 0;
    ScriptValue result;
    result.setNull();
    if (rc == 0)
        chosen(path, &result);
    later->answer(S_OK, &result);
}
