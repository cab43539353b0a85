/* The script bridge of a window (log tag "SCRIPT"): the 34 methods a page
 * reaches as `window.xze.NAME(...)` or `window.external.qbsrv.NAME(...)`.
 *
 * QBBrowserScript runs the method entries of the window's bridge name table
 * (BrowserHostExternal, win2/browserhost.h). It converts the page's
 * arguments to text or integers, calls the task queue, the drive-process
 * manager, the settings store, the service cache, the partner login and the
 * application, and converts what they give back into script values:
 * serialisable records (tasks, sources, errors) become objects whose schema
 * entries are properties (QBBrowserScriptSerializableWrapper), lists become
 * script arrays made through the host (createJSArray).
 *
 * Contract of Invoke, for every method: the answer is S_OK whatever the
 * called parts did (a failure leaves the result empty, null or the integer
 * -1), but for setUserProperty, which answers E_FAIL when the settings
 * store refused the value (busy past its bound, or failing): the value is
 * not stored and nothing writes it later; DISP_E_BADPARAMCOUNT when a method that takes arguments gets another
 * number of them; DISP_E_UNKNOWNNAME for a name that is none of the 34.
 * An argument that does not convert ends the method quietly with S_OK.
 *
 * Which pages may call: the bridge is reached only through the UI server's
 * bridge endpoint, which serves our own pages' origin alone (win2/uiserver.h
 * checks the secret path, Host and Origin of every request); nothing here
 * checks it again.
 *
 * Secrets: the session token (loginUser, getValtoken) and the partner
 * password never reach a log line; the arguments of a call are never logged.
 *
 * Where no dialog can show (no display: the page is in the user's own
 * browser), addAutoImportSourcePath(class, path) takes the folder the user
 * typed: absolute, there, a folder, readable (listed and entered), else it
 * answers why not as a word ("notabsolute", "notfound", "notfolder",
 * "unreadable"; "failed" when the queue refused it, the log says why);
 * a folder that passes becomes a source as a chosen one does, and the
 * answer is its record.
 *
 * The folder dialogs (doAutoImportSourceDialog, doExportDialog) answer
 * their call when the user has answered, without holding up the main
 * thread meanwhile (win2/uifolderdialog.h: one dialog at a time, and what
 * a second request, a page that went away, a sign-out and the end get).
 *
 * Threads: main thread only (the UI server posts the pages' calls there). */
#ifndef WIN2_QBBROWSERSCRIPT_H
#define WIN2_QBBROWSERSCRIPT_H

#include <string>

#include "client/zeimport/zeclienttaskqueue.h"
#include "core/brthreadpool.h"
#include "core/voproperties.h"
#include "net/vorpc.h"
#include "win2/browserhost.h"
#include "win2/qbfsmanager.h"
#include "win2/uifolderdialog.h"

#define QBBROWSERSCRIPT_TAG "SCRIPT"
#define QBBROWSERSCRIPT_METHODS 34
#define QBBROWSERSCRIPT_SW_VERSION "5.3.3.8"
#define QBBROWSERSCRIPT_DIALOG_TITLE "Select folder to add to your Quillbox account"

#define QBBROWSERSCRIPT_PREFIX "ui."           /* stored page values: "ui." + name */
#define QBBROWSERSCRIPT_NAME_MAX 60            /* bytes of a page value's name after the prefix */
#define QBBROWSERSCRIPT_VALUE_MAX 511          /* bytes of a stored value, written and read */
#define QBBROWSERSCRIPT_TEXT_MAX 1023          /* bytes of a record's text property */
#define QBBROWSERSCRIPT_OS_MAX 255             /* bytes of getOSVersion's text */
#define QBBROWSERSCRIPT_LETTER_MAX 31          /* bytes of setFirstDriveLetter's text */
#define QBBROWSERSCRIPT_DISPID_FIRST 1000      /* a record's schema entry i is DISPID 1000 + i */
#define QBBROWSERSCRIPT_DISPID_ENTRIES 100     /* entries reachable: 1000 to 1099 */

/* The pages QBBrowserApp::showPage shows. */
enum {
    QBBROWSER_PAGE_MAIN = 1,
    QBBROWSER_PAGE_SIGNIN = 2,
};

/* What the application itself does for the bridge. Every call comes on the
 * main thread from inside a page's bridge call, so a call that changes
 * windows or pages must post the work to the main loop rather than run it
 * in the call. */
struct IQBBrowserApp {
    /* After a sign-in (QBBROWSER_PAGE_MAIN) or a sign-out
     * (QBBROWSER_PAGE_SIGNIN): show that page in its window. */
    virtual void showPage(int page) = 0;
    /* 1: open the preferences window (as the main window's Preferences
     * command does); 0: hide it. */
    virtual void showPreferences(int show) = 0;
    /* A page says it has finished setting up. Nothing needs to follow. */
    virtual void uiIsReady() = 0;

protected:
    ~IQBBrowserApp() = default;
};

/* What a window's bridge works with. Objects are referenced by the bridge;
 * `app` and `pool` are not and must outlive it. */
struct QBBrowserScriptParts {
    IZeClientTaskQueue *queue;  /* NULL: the task methods answer their failure */
    QBFSManager *drives;        /* NULL: the drive methods answer their failure */
    VoProperties *settings;     /* NULL: the process-wide object at each call */
    brthreadpool_s *pool;       /* runs the partner login; NULL: it is not started */
    const char *serviceURL;     /* the plain service API URL (copied); NULL: getServiceURL is null */
    IQBBrowserApp *app;         /* NULL: sign-in, sign-out and preferences change no window */
    const char *secureServiceURL; /* the secure service API URL (copied), where the pages'
                                   * calls go; NULL: getSecureServiceURL is null */
    UIFolderDialog *dialogs;    /* the application's folder dialog, watched by its loop
                                 * (not referenced, outlives the bridge); NULL: only an
                                 * answer that is in at once is taken */
};

class QBBrowserScript;

/* A codebase value as a script value (see wrapVoObj). */
typedef HRESULT (*qbbrowserscript_wrap_fn)(QBBrowserScript *script, int votype, void *value,
                                            ScriptValue *out);

class QBBrowserScript final : public IVoObj, public IBrowserHostNameMethod {
public:
    QBBrowserScript() = default;
    /* Keeps the parts (see QBBrowserScriptParts): 0, or BRERR_INVAL without parts. */
    int init(const QBBrowserScriptParts *parts);

    VOOBJ_REFCOUNT_IMPL();
    /* Only IVoObj. */
    int getifc(unsigned iid, void **out) override;

    /* The window's host (referenced), which constructs the script arrays;
     * set once the window is made (uiwindow__open makes the host after the
     * names). Without it the list methods answer null. */
    void attachHost(BrowserHost *host);
    BrowserHost *host() const { return host_.get(); }

    /* Appends the 34 names, in the order of methodNames, to `external`
     * with this bridge as their handler: DISPIDs 1 to 34 on a new table.
     * 0, or the table's failure (names already added stay). */
    int registerMethods(BrowserHostExternal *external);
    /* The 34 names in DISPID order (for UIWindowOptions::methods). */
    static const char *const *methodNames();

    HRESULT Invoke(const BrowserHostEntry *entry, int flags, ScriptParams *params,
                   ScriptValue *result) override;

    /* The settings store the bridge reads and writes (a new reference), or
     * NULL when there is none. */
    VoProperties *settings();
    IZeClientTaskQueue *queue() const { return queue_.get(); }
    QBFSManager *drives() const { return drives_.get(); }
    brthreadpool_s *pool() const { return pool_; }
    const std::string &serviceURL() const { return serviceURL_; }
    const std::string &secureServiceURL() const { return secureServiceURL_; }
    IQBBrowserApp *app() const { return app_; }
    UIFolderDialog *dialogs() const { return dialogs_; }

    virtual ~QBBrowserScript() = default;

private:
    VoRef<BrowserHost> host_;
    VoRef<IZeClientTaskQueue> queue_;
    VoRef<QBFSManager> drives_;
    VoRef<VoProperties> settings_;
    brthreadpool_s *pool_ = nullptr;
    std::string serviceURL_, secureServiceURL_;
    IQBBrowserApp *app_ = nullptr;
    UIFolderDialog *dialogs_ = nullptr;
};

/* 0 and a new bridge, BRERR_INVAL without parts, BRERR_NOMEM. */
int QBBrowserScript__new(QBBrowserScript **out, const QBBrowserScriptParts *parts);

/* ---- script values of the codebase's objects --------------------------------- */

/* A record (IVoRPCSerializable) as a script object: the schema entries of
 * type text (VOTYPE_CSTR) and list (VOTYPE_IID_IVOITER) are its properties,
 * entry i under DISPID 1000 + i (the first 100 entries are reachable). A
 * property read of a text gives at most QBBROWSERSCRIPT_TEXT_MAX bytes,
 * of a list a new script array. DISPID_VALUE read gives the object itself.
 * Anything else: E_FAIL. */
class QBBrowserScriptSerializableWrapper final : public IScriptDispatch {
public:
    QBBrowserScriptSerializableWrapper() = default;
    /* Both referenced: 0, or BRERR_INVAL for a NULL one. */
    int init(QBBrowserScript *script, IVoRPCSerializable *record);

    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IScriptDispatch. */
    int getifc(unsigned iid, void **out) override;
    /* Every name must be an entry (ids[i] for names[i]); one that is not
     * fails the whole call with E_FAIL. */
    HRESULT GetIDsOfNames(const char *const *names, int count, DISPID *ids) override;
    HRESULT Invoke(DISPID id, int flags, ScriptParams *params, ScriptValue *result) override;
    /* Its texts (its lists are read when asked for). */
    void snapshot(const std::function<void(const char *, const ScriptValue &)> &put) override;

    IVoRPCSerializable *record() const { return record_.get(); }
    virtual ~QBBrowserScriptSerializableWrapper() = default;

private:
    VoRef<QBBrowserScript> script_;
    VoRef<IVoRPCSerializable> record_;
};

/* The drive settings as they were when it was made: DISPID 0 the text
 * "---DRIVE INFO---", 1 "enabled", 2 "multidrive", 3 "showsharedwithme"
 * (booleans), 4 "firstdriveletter" (a one-letter text). Only property reads
 * are answered; anything else gives E_FAIL. */
class QBBrowserDriveInfoSnapshot final : public IScriptDispatch {
public:
    enum : DISPID {
        DISPID_ENABLED = 1,
        DISPID_MULTIDRIVE = 2,
        DISPID_SHOWSHARED = 3,
        DISPID_FIRSTLETTER = 4,
    };
    QBBrowserDriveInfoSnapshot() = default;
    /* Reads the four settings from `drives` (NULL: all off, letter "P"). 0. */
    int init(QBFSManager *drives);

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;
    HRESULT GetIDsOfNames(const char *const *names, int count, DISPID *ids) override;
    HRESULT Invoke(DISPID id, int flags, ScriptParams *params, ScriptValue *result) override;
    void snapshot(const std::function<void(const char *, const ScriptValue &)> &put) override;
    virtual ~QBBrowserDriveInfoSnapshot() = default;

private:
    bool enabled_ = false, multi_ = false, shared_ = false;
    char letter_[2] = {'P', 0};
};

/* A value of the codebase (`votype` and `value` as an iterator or a record
 * property gives them) as a script value: a record becomes a
 * QBBrowserScriptSerializableWrapper, an iterator a script array of its
 * items (through createJSArray with this function), anything else nothing
 * (`out` stays empty, S_OK). A plain type (bit VOTYPE_PLAIN): E_FAIL. */
HRESULT wrapVoObj(QBBrowserScript *script, int votype, void *value, ScriptValue *out);

/* A new script array (through the host's createJSEntity) holding the items
 * of `items` in order under "0", "1", ...: string objects as texts, every
 * other item through `wrap`. S_OK and the array in `out` when the last step
 * succeeded (an empty list gives an empty array); otherwise the failure,
 * `out` untouched. */
HRESULT createJSArray(QBBrowserScript *script, ScriptValue *out, IVoIter *items,
                      qbbrowserscript_wrap_fn wrap);

/* The operating system's name for getOSVersion: PRETTY_NAME of os-release
 * (/etc/os-release, else /usr/lib/os-release; the file named by
 * `path` when given), unquoted, at most QBBROWSERSCRIPT_OS_MAX bytes cut at
 * a character's start. Its length, or BRERR_NOENT when no name is found. */
int qbbrowserscript__osName(const char *path, std::string *out);

#endif
