/* The host of a window's browser: what a page reaches of the application.
 *
 * Each window of the backup application shows one of our pages in a real
 * browser (QBIEFrame, win2/qbieframe.h) loaded from the UI server
 * (win2/uiserver.h). The page reaches the application through names:
 * `window.external` is the host's own BrowserHostExternal, and the script
 * globals (added with addScriptGlobal) are defined on the page's window
 * after every load. The bridge script every page loads first turns the
 * page's property reads and calls into GetIDsOfNames and Invoke on these
 * objects (win2/uibridge.h carries them across).
 *
 * BrowserHostExternal is a name table: entries of kind 0 (a child object,
 * read as a property), 1 (a string property) or 2 (a method, run by an
 * IBrowserHostNameMethod), numbered 1, 2, 3 ... in the order they were
 * added (log tag "BREXTER"). BrowserHost keeps the frame, its own external
 * object, the script globals, the document's script object that
 * createJSEntity constructs arrays and objects with (log tag "BHOST"), and
 * the page documents with the object handles handed to them.
 *
 * Browser events: LOADED keeps only the newest document of the window
 * (the one that loaded) and releases the handles of every older one;
 * EXTERNAL (the page tried to leave our origin) opens the URL in the
 * user's own browser (http and https only), never in the window.
 *
 * Threads: every object here is used on the main thread; the frame's events
 * arrive on the browser's reader thread and are posted to the main thread
 * through the UI server's queue. */
#ifndef WIN2_BROWSERHOST_H
#define WIN2_BROWSERHOST_H

#include <string>
#include <vector>

#include "win2/scriptentity.h"
#include "win2/scriptvalue.h"
#include "win2/uibridge.h"

#define BROWSERHOST_LOG_NAME_MAX 63 /* bytes of a name shown in a log line */
#define BROWSERHOST_EVENT_GLOBAL "callMyFunction" /* the global holding the event face */

class BrowserHostExternal;
class QBIEFrame;
class UIMainQueue;

/* One entry of a name table. */
struct BrowserHostEntry {
    enum Kind { OBJECT = 0, STRING = 1, METHOD = 2 };
    std::string name;
    VoRef<IScriptDispatch> child; /* OBJECT */
    DISPID dispid = 0;
    Kind kind = OBJECT;
    std::string text;             /* STRING */
    struct IBrowserHostNameMethod *handler = nullptr; /* METHOD, not referenced */
};

/* Runs the method entries of a name table (the application's bridge). */
struct IBrowserHostNameMethod {
    /* The call of `entry` with the Invoke flags, arguments (last first) and
     * result slot (NULL when none is wanted): an HRESULT. */
    virtual HRESULT Invoke(const BrowserHostEntry *entry, int flags, ScriptParams *params,
                           ScriptValue *result) = 0;

protected:
    ~IBrowserHostNameMethod() = default;
};

class BrowserHostExternal final : public IScriptDispatch {
public:
    BrowserHostExternal() = default;
    int init() { return 0; }

    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IScriptDispatch. */
    int getifc(unsigned iid, void **out) override;

    /* Looks up names[0] only (exact, case-sensitive) into ids[0];
     * DISP_E_UNKNOWNNAME when absent, E_INVALIDARG without a name. */
    HRESULT GetIDsOfNames(const char *const *names, int count, DISPID *ids) override;
    /* Entry `id`: OBJECT with DISPATCH_PROPERTYGET and a result gives the
     * child; STRING with DISPATCH_PROPERTYGET and a result a copy of the
     * text; METHOD with DISPATCH_METHOD what the handler answers. Every
     * other case, DISPID_VALUE and an id no entry has: E_FAIL. */
    HRESULT Invoke(DISPID id, int flags, ScriptParams *params, ScriptValue *result) override;

    /* Append an entry with the next number: 0, or BRERR_INVAL for a NULL or
     * empty name or a NULL object or handler. The child object is
     * referenced; the handler is not and must outlive the table. */
    int addObject(const char *name, IScriptDispatch *object);
    int addString(const char *name, const char *text);
    int addMethod(const char *name, IBrowserHostNameMethod *handler);
    /* Unlinks the first entry of exactly that name: 0, or BRERR_NOENT. The
     * other entries keep their numbers. */
    int remove(const char *name);
    int count() const { return (int)entries_.size(); }

    virtual ~BrowserHostExternal() = default;

private:
    int add(BrowserHostEntry &&entry);

    std::vector<BrowserHostEntry> entries_;
    int added_ = 0; /* numbers handed out so far */
};

/* A new empty name table: 0, or BRERR_NOMEM. */
int BrowserHostExternal__new(BrowserHostExternal **out);

/* Browser events as the frame reports them (the values of
 * BRBROWSER_EVENT_*, platform/browser.h). */
enum {
    BROWSERHOST_EVENT_LOADED = 1,
    BROWSERHOST_EVENT_EXTERNAL = 2,
    BROWSERHOST_EVENT_CLOSED = 3,
    BROWSERHOST_EVENT_ACTIVATED = 4, /* the user brought the window forward */
};

class BrowserHost;
/* A secondary receiver of browser events: runs after the host's own
 * handling, on the main thread. `detail` may be NULL. */
typedef void (*browserhost_event_fn)(void *user, BrowserHost *host, int event,
                                     const char *detail);

class BrowserHost final : public IVoObj {
public:
    struct Global {
        std::string name;
        int sequence;
        VoRef<IScriptDispatch> object;
    };

    BrowserHost() = default;
    /* Makes the host's own external object and the document's script
     * object: 0, or BRERR_NOMEM. */
    int init();

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    /* A child-object entry on the host's own external object. */
    int addExternalObject(const char *name, IScriptDispatch *object);
    /* Appends (name, object) to the script globals (object referenced):
     * 0, or BRERR_INVAL for a NULL or empty name or object. */
    int addScriptGlobal(const char *name, IScriptDispatch *object);
    /* The first external entry or global of exactly that name is removed:
     * 0, or BRERR_NOENT. */
    int removeExternal(const char *name);
    int removeScriptGlobal(const char *name);
    const std::vector<Global> &scriptGlobals() const { return globals_; }
    /* The host's own external object (the host's reference). */
    BrowserHostExternal *external() const { return external_.get(); }
    /* The host's browser-event face as a page sees it (the host's
     * reference): every document finds it as the global
     * BROWSERHOST_EVENT_GLOBAL. A page's call on it runs nothing: member 0
     * answers S_OK, any other E_FAIL, names E_FAIL (the events themselves
     * reach the host through onBrowserEvent). */
    IScriptDispatch *eventDispatch() const { return events_.get(); }

    /* A new script object of the page's type "Array" or "Object" (logged
     * failures as below): S_OK with *out, or the failing step's HRESULT
     * (DISP_E_UNKNOWNNAME for another type name, DISP_E_TYPEMISMATCH when
     * a step gives no object). */
    HRESULT createJSEntity(IScriptDispatchEx **out, const char *typeName);
    HRESULT createJSArray(IScriptDispatchEx **out) { return createJSEntity(out, "Array"); }
    HRESULT createJSObject(IScriptDispatchEx **out) { return createJSEntity(out, "Object"); }
    /* The document's script object (new reference): S_OK, or E_FAIL. */
    HRESULT getScriptDispatch(IScriptDispatchEx **out);

    /* The window's browser (referenced), NULL when the window has none. */
    void attachFrame(QBIEFrame *frame);
    QBIEFrame *frame() const { return frame_.get(); }
    /* Where the frame's events are posted to run on the main thread (not
     * owned; must outlive the host's frame). */
    void setMainQueue(UIMainQueue *queue) { queue_ = queue; }
    UIMainQueue *mainQueue() const { return queue_; }

    /* A browser event, on the main thread (see the file comment). */
    void onBrowserEvent(int event, const char *detail);
    void setEventReceiver(browserhost_event_fn fn, void *user)
    {
        receiver_ = fn;
        receiverUser_ = user;
    }

    /* The page documents of this window and their object handles. */
    UIBridgeDocuments &documents() { return documents_; }

    virtual ~BrowserHost();

private:
    VoRef<BrowserHostExternal> external_;
    VoRef<IScriptDispatch> events_;
    VoRef<IScriptDispatchEx> script_;
    VoRef<QBIEFrame> frame_;
    UIMainQueue *queue_ = nullptr;
    std::vector<Global> globals_;
    int sequence_ = 0;
    browserhost_event_fn receiver_ = nullptr;
    void *receiverUser_ = nullptr;
    UIBridgeDocuments documents_;
};

/* A new host: 0, or BRERR_NOMEM. */
int BrowserHost__new(BrowserHost **out);

#endif
