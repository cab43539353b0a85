/* The window's host and its name tables. */
#include "win2/browserhost.h"

#include <string.h>

#include "core/brlog.h"
#include "platform/shellopen.h"
#include "win2/qbieframe.h"

// Log tag of the name table's lines, as the header names it.
#define TAG_EXTERNAL "BREXTER"
#define TAG_HOST "BHOST"

/* ---- the name table ------------------------------------------------------------ */

int BrowserHostExternal::getifc(unsigned iid, void **out)
{
    // Only IVoObj and IScriptDispatch are answered for the name table; any other interface id is
    // left to vo__getifc's refusal.
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                      VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>>(this, iid, out);
}

HRESULT BrowserHostExternal::GetIDsOfNames(const char *const *names, int count, DISPID *ids)
{
    brlog(TAG_EXTERNAL, BRLOG_VERBOSE2, "GetIDsOfNames %u called...\n", (unsigned)count);
    // Only names[0] is ever resolved, so a NULL or absent first name is refused here, while NULL
    // names after it are tolerated and only logged.
    if (!names || !ids || count < 1 || !names[0])
        return E_INVALIDARG;
    // Each name is logged cut to BROWSERHOST_LOG_NAME_MAX bytes, with a NULL one shown empty.
    for (int i = 0; i < count; i++)
        brlog(TAG_EXTERNAL, BRLOG_VERBOSE2, "  [%u] %.*s\n", (unsigned)i,
              BROWSERHOST_LOG_NAME_MAX, names[i] ? names[i] : "");
    // Linear search in the order entries were added. add() does not reject a repeated name, so
    // with duplicates the earliest surviving entry wins.
    for (const BrowserHostEntry &e : entries_)
        if (e.name == names[0]) {
            ids[0] = e.dispid;
            return S_OK;
        }
    return DISP_E_UNKNOWNNAME;
}

HRESULT BrowserHostExternal::Invoke(DISPID id, int flags, ScriptParams *params,
                                    ScriptValue *result)
{
    brlog(TAG_EXTERNAL, BRLOG_VERBOSE2, "Invoke %d [0x%x - %s%s%s%s] (%d args) (%d named args) -> %p\n",
          (int)id, (unsigned)flags, scriptvalue__flagText(flags, DISPATCH_METHOD),
          scriptvalue__flagText(flags, DISPATCH_PROPERTYGET),
          scriptvalue__flagText(flags, DISPATCH_PROPERTYPUT),
          scriptvalue__flagText(flags, DISPATCH_PROPERTYPUTREF), params ? params->count : -1,
          params ? params->namedCount : -1, (void *)result);
    // The table has no default member, so a read or call of the object itself fails.
    if (id == DISPID_VALUE)
        return E_FAIL;
    for (const BrowserHostEntry &e : entries_) {
        // Numbers are unique: added_ only grows and remove() never renumbers, so a removed entry's
        // number matches nothing and ends at E_FAIL below.
        if (e.dispid != id)
            continue;
        switch (e.kind) {
        case BrowserHostEntry::OBJECT:
            // A child or string is only readable as a property, and only when the caller gave a
            // slot for the result.
            if (!(flags & DISPATCH_PROPERTYGET) || !result)
                return E_FAIL;
            result->setDispatch(e.child.get());
            return S_OK;
        case BrowserHostEntry::STRING:
            if (!(flags & DISPATCH_PROPERTYGET) || !result)
                return E_FAIL;
            result->setString(e.text);
            return S_OK;
        case BrowserHostEntry::METHOD:
            if (!(flags & DISPATCH_METHOD))
                return E_FAIL;
            // The handler gets the entry itself and the caller's flags unchanged, so it can tell
            // entries apart by name or number and see any other flag bits set with
            // DISPATCH_METHOD.
            return e.handler->Invoke(&e, flags, params, result);
        }
    }
    return E_FAIL;
}

int BrowserHostExternal::add(BrowserHostEntry &&entry)
{
    if (entry.name.empty())
        return BRERR_INVAL;
    // Pre-increment makes the first number 1. An entry refused above uses no number: after adding
    // a, b and c (1, 2, 3), removing b and adding d gives d the number 4.
    entry.dispid = ++added_;
    entries_.push_back(std::move(entry));
    return 0;
}

int BrowserHostExternal::addObject(const char *name, IScriptDispatch *object)
{
    if (!name || !object)
        return BRERR_INVAL;
    BrowserHostEntry e;
    e.name = name;
    e.kind = BrowserHostEntry::OBJECT;
    // The table takes its own reference, so the caller keeps and later releases its own.
    e.child = VoRef<IScriptDispatch>::retain(object);
    return add(std::move(e));
}

int BrowserHostExternal::addString(const char *name, const char *text)
{
    if (!name || !text)
        return BRERR_INVAL;
    BrowserHostEntry e;
    e.name = name;
    e.kind = BrowserHostEntry::STRING;
    e.text = text;
    return add(std::move(e));
}

int BrowserHostExternal::addMethod(const char *name, IBrowserHostNameMethod *handler)
{
    if (!name || !handler)
        return BRERR_INVAL;
    BrowserHostEntry e;
    e.name = name;
    e.kind = BrowserHostEntry::METHOD;
    // Stored as a bare pointer, so the handler must outlive the entry.
    e.handler = handler;
    return add(std::move(e));
}

int BrowserHostExternal::remove(const char *name)
{
    if (!name)
        return BRERR_INVAL;
    for (size_t i = 0; i < entries_.size(); i++)
        if (entries_[i].name == name) {
            // Erasing shifts the later entries down, but their numbers are stored in the entries,
            // so GetIDsOfNames still answers the same ids.
            entries_.erase(entries_.begin() + (long)i);
            return 0;
        }
    return BRERR_NOENT;
}

int BrowserHostExternal__new(BrowserHostExternal **out)
{
    return vo__make(out);
}

/* ---- the host ----------------------------------------------------------------------- */

namespace {

/* The host's browser-event face as a page reaches it. */
class BrowserHostEvents final : public IScriptDispatch {
public:
    // No setup is needed; vo__make calls init on the new object.
    int init() { return 0; }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                          VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>>(this, iid, out);
    }
    HRESULT GetIDsOfNames(const char *const *, int, DISPID *) override { return E_FAIL; }
    HRESULT Invoke(DISPID id, int, ScriptParams *, ScriptValue *) override
    {
        // DISPID_VALUE succeeds without writing the result slot; names never resolve, so a page
        // can only call the object itself.
        return id == DISPID_VALUE ? S_OK : E_FAIL;
    }
};

} // namespace

int BrowserHost::init()
{
    VoRef<BrowserHostEvents> events;
    // Steps run in order and stop at the first failure, leaving the later members NULL; events_
    // gets whatever vo__make produced.
    int rc = vo__make(events.out());
    events_.reset(events.release());
    if (rc == 0)
        rc = BrowserHostExternal__new(external_.out());
    if (rc == 0)
        rc = scriptentity__newScript(script_.out());
    return rc;
}

BrowserHost::~BrowserHost()
{
    /* The frame first: once it is closed no event of this window is left
     * to arrive. */
    if (frame_)
        frame_->setHost(nullptr);
    // Clearing the frame's host pointer first means the frame, even if others still reference it,
    // no longer reaches a host being destroyed.
    frame_.reset();
}

int BrowserHost::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int BrowserHost::addExternalObject(const char *name, IScriptDispatch *object)
{
    // external_ exists only after init() returned 0; this and removeExternal depend on it.
    return external_->addObject(name, object);
}

int BrowserHost::addScriptGlobal(const char *name, IScriptDispatch *object)
{
    if (!name || !*name || !object)
        return BRERR_INVAL;
    // Sequence numbers start at 1 and increase with each global added. Names are not checked
    // against existing globals, so the same name may appear twice.
    globals_.push_back(Global{name, ++sequence_, VoRef<IScriptDispatch>::retain(object)});
    return 0;
}

int BrowserHost::removeExternal(const char *name)
{
    return external_->remove(name);
}

int BrowserHost::removeScriptGlobal(const char *name)
{
    if (!name)
        return BRERR_INVAL;
    // Only the first global of that name is removed; a later duplicate stays.
    for (size_t i = 0; i < globals_.size(); i++)
        if (globals_[i].name == name) {
            globals_.erase(globals_.begin() + (long)i);
            return 0;
        }
    return BRERR_NOENT;
}

HRESULT BrowserHost::getScriptDispatch(IScriptDispatchEx **out)
{
    if (!out)
        return E_INVALIDARG;
    *out = vo__retain(script_.get());
    // vo__retain adds the caller's reference; with no script object (init failed) the result is
    // NULL and E_FAIL.
    return *out ? S_OK : E_FAIL;
}

HRESULT BrowserHost::createJSEntity(IScriptDispatchEx **out, const char *typeName)
{
    if (!out || !typeName)
        return E_INVALIDARG;
    *out = nullptr;
    // The entity is built in script terms: resolve the type name on the document's script object,
    // read that property to get the constructor, then construct through IScriptDispatchEx with no
    // arguments.
    VoRef<IScriptDispatchEx> script;
    HRESULT hr = getScriptDispatch(script.out());
    if (scriptvalue__failed(hr)) {
        brlog(TAG_HOST, BRLOG_WARNING, "createJSEntity: Failed to get script dispatch!");
        return hr;
    }
    DISPID type;
    hr = script->GetIDsOfNames(&typeName, 1, &type);
    if (scriptvalue__failed(hr)) {
        brlog(TAG_HOST, BRLOG_WARNING, "createJSEntity: No type named '%.*s' found!",
              BROWSERHOST_LOG_NAME_MAX, typeName);
        return hr;
    }
    ScriptValue constructor;
    // A property read with no parameters yields the constructor function for the named type.
    hr = script->Invoke(type, DISPATCH_PROPERTYGET, nullptr, &constructor);
    if (scriptvalue__failed(hr)) {
        brlog(TAG_HOST, BRLOG_WARNING, "createJSEntity: Failed to get constructor!");
        return hr;
    }
    if (!constructor.dispatchValue())
        return DISP_E_TYPEMISMATCH;
    VoRef<IScriptDispatchEx> ctor;
    if (ctor.query(constructor.dispatchValue(), VOTYPE_IID_ISCRIPTDISPATCHEX) < 0) {
        brlog(TAG_HOST, BRLOG_WARNING, "createJSEntity: Failed to query IDispatchEX constructor!");
        return E_NOINTERFACE;
    }
    ScriptValue made;
    // DISPATCH_CONSTRUCT on DISPID_VALUE is the script's `new` applied to the constructor.
    hr = ctor->InvokeEx(DISPID_VALUE, DISPATCH_CONSTRUCT, nullptr, &made);
    if (scriptvalue__failed(hr)) {
        brlog(TAG_HOST, BRLOG_WARNING, "createJSEntity: Failed to call constructor!");
        return hr;
    }
    VoRef<IScriptDispatchEx> entity;
    // The constructed value must also be an object with IScriptDispatchEx; *out stays NULL on
    // every failure, since it was cleared first.
    if (!made.dispatchValue() ||
        entity.query(made.dispatchValue(), VOTYPE_IID_ISCRIPTDISPATCHEX) < 0)
        return DISP_E_TYPEMISMATCH;
    *out = entity.release();
    return S_OK;
}

void BrowserHost::attachFrame(QBIEFrame *frame)
{
    // The old frame is detached before the new one is retained, so no two frames point at this
    // host. Passing NULL detaches only; passing the current frame detaches and then reattaches it.
    if (frame_)
        frame_->setHost(nullptr);
    frame_ = VoRef<QBIEFrame>::retain(frame);
    if (frame_)
        frame_->setHost(this);
}

void BrowserHost::onBrowserEvent(int event, const char *detail)
{
    /* The URLs are not logged: our own carry the UI server's secret. */
    switch (event) {
    case BROWSERHOST_EVENT_LOADED:
        brlog(TAG_HOST, BRLOG_VERBOSE, "A document loaded; %d open before\n",
              documents_.count());
        // The newly loaded document is the one kept; the handles of every older document are
        // released.
        documents_.keepNewestOnly();
        break;
    case BROWSERHOST_EVENT_EXTERNAL: {
        // A missing URL counts as a failure and is logged like any other refusal.
        int rc = detail ? brshell__openURL(detail) : BRERR_INVAL;
        if (rc < 0)
            brlog(TAG_HOST, BRLOG_WARNING, "A link to another site was not opened: %s\n",
                  brstrerror(rc));
        else
            brlog(TAG_HOST, BRLOG_INFO, "A link to another site went to the user's browser\n");
        break;
    }
    case BROWSERHOST_EVENT_CLOSED:
        brlog(TAG_HOST, BRLOG_INFO, "The window's browser ended\n");
        // The browser is gone, so no document can give its handles back; all of them are dropped.
        documents_.clear();
        break;
    // ACTIVATED and unknown events need no handling here but still reach the receiver.
    default:
        break;
    }
    // The receiver runs last, so it sees the documents already trimmed or cleared.
    if (receiver_)
        receiver_(receiverUser_, this, event, detail);
}

int BrowserHost__new(BrowserHost **out)
{
    return vo__make(out);
}
