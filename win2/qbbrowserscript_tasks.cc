/* The bridge's task methods: sources, auto-import and export tasks, their
 * errors, and the two folder dialogs that make sources and exports (each
 * answered once the user has chosen: win2/uifolderdialog.h). Every
 * failure of the queue ends the method with the result it had (null, or
 * -1 for the integer answers); the log says why. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/vourl.h"
#include "net/voqburi.h"
#include "platform/browser.h"
#include "win2/browserhost.h"
#include "win2/qbieframe.h"
#include "win2/uifolderdialog.h"
#include "win2/qbbrowserscript_call.h"

#define TAG QBBROWSERSCRIPT_TAG

#define EXPORT_SOURCE_NAME "Unspecified Source"

using Call = QBBrowserScriptCall;

namespace {

/* A copyable hold on an object for a dialog's continuation, which may run
 * after the call that asked has returned. */
template <class T> std::shared_ptr<T> hold(T *object)
{
    object->upref();
    return std::shared_ptr<T>(object, [](T *p) { p->dnref(); });
}

/* Asks the user for a folder for call `c` (win2/uifolderdialog.h); `chosen`
 * makes the call's answer of the folder chosen. The dialog's owner is the
 * window of the call's page, told by its browser's process. */
HRESULT askFolder(Call &c, UIFolderDialog::Chosen chosen)
{
    BrowserHost *host = c.script->host();
    QBIEFrame *frame = host ? host->frame() : nullptr;
    int owner = frame ? brbrowser__pid(frame->browser()) : 0;
    return UIFolderDialog::ask(c.script->dialogs(), QBBROWSERSCRIPT_DIALOG_TITLE,
                               c.params ? c.params->later : nullptr, c.result,
                               std::move(chosen), owner);
}

/* The last part of a path, as the dialog's display name. */
std::string displayName(const std::string &path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "/";
    size_t start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

/* A list of the queue as a script array in the result. */
HRESULT listResult(Call &c, int rc, IVoIter *items)
{
    if (rc < 0 || !items || !c.result)
        return S_OK;
    createJSArray(c.script, c.result, items, wrapVoObj);
    return S_OK;
}

HRESULT tasksOfType(Call &c, int type)
{
    c.setNull();
    if (!c.script->queue())
        return S_OK;
    VoRef<IVoIter> tasks;
    int rc = c.script->queue()->getTasks(type, tasks.out());
    return listResult(c, rc, tasks.get());
}

} // namespace

HRESULT qbbrowserscript__addAutoImportFromSource(Call &c)
{
    std::string id, dest;
    IZeClientTaskQueue *q = c.script->queue();
    if (c.text(0, &id) < 0 || c.text(1, &dest) < 0 || !q)
        return S_OK;
    VoRef<IZeClientTaskReference> source;
    int rc = q->findSource(source.out(), id.c_str());
    if (rc < 0 || !source) {
        brlog(TAG, BRLOG_WARNING, "addAutoImportFromSource: no source '%.*s'\n", 64, id.c_str());
        return S_OK;
    }
    VoRef<IVoStr> cls(source->getTaskRefClass());
    const char *ct = cls && cls->text() ? cls->text() : "";
    int flags = ZECLIENTTASK_FLAG_KEEP_ORIGINAL | ZECLIENTTASK_FLAG_MIRROR;
    if (!strcmp(ct, "music") || !strcmp(ct, "photo") || !strcmp(ct, "movie"))
        flags = ZECLIENTTASK_FLAG_KEEP_ORIGINAL | ZECLIENTTASK_FLAG_AUDIO |
                ZECLIENTTASK_FLAG_IMAGE | ZECLIENTTASK_FLAG_VIDEO;
    VoRef<IVoQBURI> uri;
    if ((rc = VoQBURI__parse(uri.out(), dest.c_str())) < 0) {
        brlog(TAG, BRLOG_WARNING, "addAutoImportFromSource: not a destination: %s\n",
              brstrerror(rc));
        return S_OK;
    }
    VoRef<IZeClientTask> task;
    rc = q->createAutoImportTask(task.out(), source.get(), uri.get(), ZECLIENTTASK_CLASS_USER,
                                 flags);
    if (rc < 0 || !task) {
        brlog(TAG, BRLOG_WARNING, "addAutoImportFromSource: no task: %s\n", brstrerror(rc));
        return S_OK;
    }
    if (c.result) {
        brlog(TAG, BRLOG_INFO, "addAutoImportFromSource: Wrapping new task\n");
        wrapVoObj(c.script, VOTYPE_IID_IZECLIENTTASK, static_cast<IVoObj *>(task.get()),
                  c.result);
    }
    return S_OK;
}

namespace {

/* The source of the folder the user chose for the page's class `cls`. */
void makeSource(QBBrowserScript *script, const std::string &cls, const std::string &path,
                ScriptValue *result)
{
    IZeClientTaskQueue *q = script->queue();
    std::string name = displayName(path);
    brlog(TAG, BRLOG_INFO, "User chose '%s' @ '%s'\n", name.c_str(), path.c_str());
    VoRef<IZeClientTaskReference> ref;
    int rc = q->createReference(ref.out(), cls.c_str(), name.c_str(), nullptr, 1);
    VoRef<IVoURL> url;
    if (rc >= 0)
        rc = VoURL__newFromPath(url.out(), path.c_str());
    VoRef<IZeClientTaskReferenceMutable> mut;
    if (rc >= 0)
        rc = mut.query(ref.get(), VOTYPE_IID_IZECLIENTTASKREFERENCEMUTABLE);
    if (rc >= 0)
        rc = mut->addURI(url.get()); /* refuses a folder on one of our drives */
    if (rc >= 0)
        rc = q->addSource(ref.get(), ZECLIENTTASKQUEUE_ADD_SAVE);
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "doAutoImportSourceDialog: no source: %s\n", brstrerror(rc));
        return;
    }
    brlog(TAG, BRLOG_INFO, "doAutoImportSourceDialog: Wrapping new reference\n");
    wrapVoObj(script, VOTYPE_IID_IZECLIENTTASKREFERENCE, static_cast<IVoObj *>(ref.get()),
              result);
}

/* The export of the page's `n` URIs in `array` to the folder the user chose. */
void makeExport(QBBrowserScript *script, IScriptDispatchEx *array, int n, const std::string &path,
                ScriptValue *result)
{
    IZeClientTaskQueue *q = script->queue();
    std::string name = displayName(path);
    brlog(TAG, BRLOG_INFO, "User chose '%s' @ '%s'\n", name.c_str(), path.c_str());
    VoRef<IVoURL> folder;
    VoRef<IZeClientTaskReference> ref;
    VoRef<IZeClientTaskReferenceMutable> mut;
    int rc = VoURL__newFromPath(folder.out(), path.c_str());
    if (rc >= 0)
        rc = q->createReference(ref.out(), "user", EXPORT_SOURCE_NAME, nullptr, 1);
    if (rc >= 0)
        rc = mut.query(ref.get(), VOTYPE_IID_IZECLIENTTASKREFERENCEMUTABLE);
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "doExportDialog: no source: %s\n", brstrerror(rc));
        return;
    }
    /* The page's array is read element by element; a length beyond what a
     * script array can hold reads only the elements that exist. */
    for (int i = 0; i < n && i < SCRIPTENTITY_MAX_PROPERTIES; i++) {
        char index[16];
        snprintf(index, sizeof index, "%d", i);
        DISPID eid;
        HRESULT hr = array->GetDispID(index, SCRIPT_FDEX_NAME_CASE_SENSITIVE, &eid);
        if (scriptvalue__failed(hr)) {
            brlog(TAG, BRLOG_ERROR, "[%d] Failed getting dispid of '%d': %lu\n", i, i,
                  (unsigned long)(uint32_t)hr);
            continue;
        }
        ScriptValue item;
        hr = array->InvokeEx(eid, DISPATCH_PROPERTYGET, nullptr, &item);
        if (scriptvalue__failed(hr) || item.type() != VT_BSTR) {
            brlog(TAG, BRLOG_ERROR, "[%d] Failed getting element: %lu\n", i,
                  (unsigned long)(uint32_t)(scriptvalue__failed(hr) ? hr : DISP_E_TYPEMISMATCH));
            continue;
        }
        brlog(TAG, BRLOG_INFO, "[%d] = %.*s\n", i, QBBROWSERSCRIPT_TEXT_MAX,
              item.stringValue().c_str());
        VoRef<IVoQBURI> uri;
        if ((rc = VoQBURI__parse(uri.out(), item.stringValue().c_str())) < 0 ||
            (rc = mut->addURI(uri.get())) < 0)
            brlog(TAG, BRLOG_WARNING, "[%d] not exported: %s\n", i, brstrerror(rc));
    }
    VoRef<IZeClientTask> task;
    rc = q->createExportTask(task.out(), ref.get(), folder.get());
    if (rc < 0 || !task) {
        brlog(TAG, BRLOG_WARNING, "doExportDialog: no task: %s\n", brstrerror(rc));
        return;
    }
    brlog(TAG, BRLOG_INFO, "doExportDialog: Wrapping new task\n");
    wrapVoObj(script, VOTYPE_IID_IZECLIENTTASK, static_cast<IVoObj *>(task.get()), result);
}

} // namespace

HRESULT qbbrowserscript__doAutoImportSourceDialog(Call &c)
{
    if (!c.result)
        return S_OK;
    c.setNull();
    std::string cls;
    if (c.text(0, &cls) < 0 || !c.script->queue())
        return S_OK;
    std::shared_ptr<QBBrowserScript> script = hold(c.script);
    return askFolder(c, [script, cls](const std::string &path, ScriptValue *result) {
        makeSource(script.get(), cls, path, result);
    });
}

namespace {

/* Why a folder the user typed cannot be backed up, as the word the page
 * turns into its text; NULL when it can. */
const char *folderRefusal(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return "notabsolute";
    if (path.size() >= BRFILE_PATH_MAX || path.find('\0') != std::string::npos)
        return "notfound";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == EACCES ? "unreadable" : "notfound";
    if (!S_ISDIR(st.st_mode))
        return "notfolder";
    /* Listed and entered, as a backup reads it. */
    DIR *d = access(path.c_str(), R_OK | X_OK) == 0 ? opendir(path.c_str()) : nullptr;
    if (!d)
        return "unreadable";
    closedir(d);
    return nullptr;
}

} // namespace

HRESULT qbbrowserscript__addAutoImportSourcePath(Call &c)
{
    if (!c.result)
        return S_OK;
    c.setNull();
    std::string cls, path;
    if (c.text(0, &cls) < 0 || c.text(1, &path) < 0 || !c.script->queue())
        return S_OK;
    /* A pasted path may carry the line's end or spaces around it. */
    size_t first = path.find_first_not_of(" \t\r\n");
    size_t last = path.find_last_not_of(" \t\r\n");
    path = first == std::string::npos ? "" : path.substr(first, last - first + 1);
    const char *why = folderRefusal(path);
    if (why) {
        brlog(TAG, BRLOG_INFO, "addAutoImportSourcePath: not a folder to back up (%s)\n", why);
        c.result->setString(why, strlen(why));
        return S_OK;
    }
    makeSource(c.script, cls, path, c.result);
    if (c.result->type() == VT_NULL)
        c.result->setString("failed", strlen("failed"));
    return S_OK;
}

HRESULT qbbrowserscript__doExportDialog(Call &c)
{
    if (!c.result)
        return S_OK;
    c.setNull();
    VoRef<IScriptDispatchEx> array;
    IScriptDispatch *d = c.arg(0)->dispatchValue();
    int qrc = d ? array.query(d, VOTYPE_IID_ISCRIPTDISPATCHEX) : BRERR_INVAL;
    if (qrc < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed getting IDispatchEx interface: %lu\n",
              (unsigned long)(uint32_t)E_NOINTERFACE);
        return S_OK;
    }
    DISPID id;
    HRESULT hr = array->GetDispID("length", SCRIPT_FDEX_NAME_CASE_SENSITIVE, &id);
    if (scriptvalue__failed(hr)) {
        brlog(TAG, BRLOG_ERROR, "Failed getting dispid of 'length': %lu\n",
              (unsigned long)(uint32_t)hr);
        return S_OK;
    }
    ScriptValue length;
    hr = array->InvokeEx(id, DISPATCH_PROPERTYGET, nullptr, &length);
    if (scriptvalue__failed(hr) || length.type() != VT_INT || length.intValue() < 1 ||
        !c.script->queue())
        return S_OK;
    int n = length.intValue();
    brlog(TAG, BRLOG_INFO, "doExportDialog: length = %d\n", n);
    /* The array is the application's copy of the page's (made from the
     * request): it can still be read once the user has chosen. */
    std::shared_ptr<QBBrowserScript> script = hold(c.script);
    std::shared_ptr<IScriptDispatchEx> uris = hold(array.get());
    return askFolder(c, [script, uris, n](const std::string &path, ScriptValue *result) {
        makeExport(script.get(), uris.get(), n, path, result);
    });
}

HRESULT qbbrowserscript__getAutoImportSources(Call &c)
{
    c.setNull();
    if (!c.script->queue())
        return S_OK;
    VoRef<IVoIter> sources;
    int rc = c.script->queue()->getSources(sources.out());
    return listResult(c, rc, sources.get());
}

HRESULT qbbrowserscript__getAutoImportTasks(Call &c)
{
    return tasksOfType(c, ZECLIENTTASK_TYPE_AUTOIMPORT);
}

HRESULT qbbrowserscript__getExportTasks(Call &c)
{
    return tasksOfType(c, ZECLIENTTASK_TYPE_EXPORT);
}

HRESULT qbbrowserscript__getTaskErrors(Call &c)
{
    c.setNull();
    std::string id;
    if (c.text(0, &id) < 0 || !c.script->queue())
        return S_OK;
    VoRef<IZeClientTask> task;
    if (c.script->queue()->findTask(task.out(), id.c_str()) < 0 || !task)
        return S_OK;
    VoRef<IVoIter> errors;
    int rc = task->getErrors(errors.out());
    return listResult(c, rc, errors.get());
}

HRESULT qbbrowserscript__pauseTask(Call &c)
{
    /* -1 whether or not the task was found: the page reads nothing from it. */
    c.setInt(-1);
    std::string id;
    int paused;
    if (c.text(0, &id) < 0 || c.integer(1, &paused) < 0 || !c.script->queue())
        return S_OK;
    VoRef<IZeClientTask> task;
    if (c.script->queue()->findTask(task.out(), id.c_str()) < 0 || !task)
        return S_OK;
    int rc = task->pause(paused != 0);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "pauseTask: %s\n", brstrerror(rc));
    return S_OK;
}

HRESULT qbbrowserscript__removeAutoImportSource(Call &c)
{
    c.setInt(-1);
    std::string id;
    IZeClientTaskQueue *q = c.script->queue();
    if (c.text(0, &id) < 0 || !q)
        return S_OK;
    VoRef<IZeClientTaskReference> source;
    if (q->findSource(source.out(), id.c_str()) < 0 || !source)
        return S_OK;
    if (q->removeSource(source.get()) >= 0)
        c.setInt(1);
    return S_OK;
}

HRESULT qbbrowserscript__removeTask(Call &c)
{
    c.setInt(-1);
    std::string id;
    IZeClientTaskQueue *q = c.script->queue();
    if (c.text(0, &id) < 0 || !q)
        return S_OK;
    VoRef<IZeClientTask> task;
    if (q->findTask(task.out(), id.c_str()) < 0 || !task)
        return S_OK;
    if (q->discardTask(task.get(), ZECLIENTTASKQUEUE_DISCARD_CANCEL) >= 0)
        c.setInt(1);
    return S_OK;
}
