/* Bridge requests on the main thread: documents, handles, values. */
#include "win2/uibridge.h"

#include "core/brlog.h"
#include "win2/browserhost.h"
#include "win2/scriptentity.h"

#define TAG "UIBRG"

/* ---- documents and handles ------------------------------------------------ */

int64_t UIBridgeDocuments::open()
{
    // Documents sit in open order, so the front is the oldest. At UIBRIDGE_DOCUMENTS_MAX (8),
    // opening a ninth drops the first along with its handles, and later requests naming it answer
    // E_HANDLE.
    if (docs_.size() >= UIBRIDGE_DOCUMENTS_MAX)
        docs_.erase(docs_.begin());
    docs_.push_back(Doc{next_, {}, {}});
    // next_ only counts up, so the number of a closed or dropped document never names a newer one.
    return next_++;
}

int UIBridgeDocuments::close(int64_t doc)
{
    for (size_t i = 0; i < docs_.size(); i++)
        if (docs_[i].id == doc) {
            docs_.erase(docs_.begin() + (long)i);
            return 0;
        }
    return BRERR_NOENT;
}

void UIBridgeDocuments::keepNewestOnly()
{
    // open() appends, so end() - 1 is the newest document; with zero or one document nothing
    // changes.
    if (docs_.size() > 1)
        docs_.erase(docs_.begin(), docs_.end() - 1);
}

const UIBridgeDocuments::Doc *UIBridgeDocuments::find(int64_t doc) const
{
    for (const Doc &d : docs_)
        if (d.id == doc)
            return &d;
    return nullptr;
}

int UIBridgeDocuments::handleCount(int64_t doc) const
{
    const Doc *d = find(doc);
    return d ? (int)d->handles.size() : 0;
}

HRESULT UIBridgeDocuments::handleFor(int64_t doc, IScriptDispatch *object, int32_t *handle)
{
    Doc *d = find(doc);
    if (!d)
        return E_HANDLE;
    if (!object || !handle)
        return E_INVALIDARG;
    // An object already held in this document keeps its number and only its count goes up. For
    // example, named 2 becomes 3, and the page must give all three back before the handle goes.
    auto known = d->byObject.find(object);
    if (known != d->byObject.end()) {
        // byObject and handles change together, so at() always finds the entry here.
        d->handles.at(known->second).named++;
        *handle = known->second;
        return S_OK;
    }
    // Both limits refuse rather than reuse numbers. INT32_MAX is never handed out, so d->next++
    // below cannot overflow. A document that has used up its numbers answers E_OUTOFMEMORY even
    // with few live handles.
    if (d->handles.size() >= UIBRIDGE_HANDLES_MAX || d->next == INT32_MAX)
        return E_OUTOFMEMORY;
    int32_t h = d->next;
    // The handle keeps its own reference, so the object stays alive while the page may still name
    // it.
    d->handles.emplace(h, Held{VoRef<IScriptDispatch>::retain(object), 1});
    d->byObject.emplace(object, h);
    d->next++;
    *handle = h;
    return S_OK;
}

HRESULT UIBridgeDocuments::release(int64_t doc, int32_t handle, int64_t count)
{
    Doc *d = find(doc);
    if (!d)
        return E_HANDLE;
    auto held = d->handles.find(handle);
    // A count must lie in 1..named. For example, named 3 accepts 1 to 3, while 0 or 4 changes
    // nothing.
    if (held == d->handles.end() || count < 1 || count > held->second.named)
        return E_INVALIDARG;
    held->second.named -= count;
    if (held->second.named == 0) {
        // The byObject key is read from the held reference, so it is erased while that reference
        // still exists; erasing the handle first would leave nothing to read the key from.
        d->byObject.erase(held->second.object.get());
        d->handles.erase(held); /* the reference last */
    }
    return S_OK;
}

IScriptDispatch *UIBridgeDocuments::lookup(int64_t doc, int32_t handle) const
{
    const Doc *d = find(doc);
    if (!d)
        return nullptr;
    auto held = d->handles.find(handle);
    return held != d->handles.end() ? held->second.object.get() : nullptr;
}

/* ---- values ------------------------------------------------------------------ */

namespace {

struct Call {
    BrowserHost *host;
    int64_t doc;
};

IScriptDispatch *targetOf(const Call &c, int32_t handle)
{
    // Handle 0 bypasses the document table: the external object is answered although no reply ever
    // counted it.
    if (handle == 0)
        return c.host->external();
    return c.host->documents().lookup(c.doc, handle);
}

/* A page's value as a script value; arrays and plain objects become
 * entities. The reader bounded the depth already. */
HRESULT fromWire(const Call &c, const WireValue &w, ScriptValue *out)
{
    switch (w.kind) {
    case WireValue::NUL: out->setNull(); return S_OK;
    case WireValue::BOOL: out->setBool(w.b); return S_OK;
    case WireValue::INT: out->setInt(w.i); return S_OK;
    case WireValue::DOUBLE: out->setDouble(w.d); return S_OK;
    case WireValue::STRING: out->setString(w.s); return S_OK;
    case WireValue::ARRAY: {
        VoRef<ScriptEntity> array;
        // Array elements are stored as properties named by their index ("0", "1", ...), the names
        // toWire reads them back by.
        if (ScriptEntity__new(array.out(), ScriptEntity::ARRAY) < 0)
            return E_OUTOFMEMORY;
        for (size_t i = 0; i < w.items.size(); i++) {
            ScriptValue item;
            HRESULT hr = fromWire(c, w.items[i], &item);
            // A failing element stops the conversion at once; the partial entity drops with its
            // VoRef and *out is left unset.
            if (!scriptvalue__failed(hr))
                hr = array->put(std::to_string(i), item);
            if (scriptvalue__failed(hr))
                return hr;
        }
        out->setDispatch(array.get());
        return S_OK;
    }
    case WireValue::OBJECT: break;
    }
    const std::string &tag = w.members[0].name; /* the reader checked the shape */
    const WireValue &inner = w.members[0].value;
    // {"$u":...} is the undefined value: out is cleared to empty, which toWire sends back as
    // {"$u":0}.
    if (tag == "$u") {
        out->clear();
        return S_OK;
    }
    if (tag == "$h") {
        // A handle the document no longer holds fails the whole value with E_HANDLE rather than
        // passing null.
        IScriptDispatch *object = targetOf(c, inner.i);
        if (!object)
            return E_HANDLE;
        out->setDispatch(object);
        return S_OK;
    }
    // Any other tag is read as a plain object whose members are inside the tagged member's value,
    // the shape toWire writes as {"$o":{...}}.
    VoRef<ScriptEntity> object;
    if (ScriptEntity__new(object.out(), ScriptEntity::OBJECT) < 0)
        return E_OUTOFMEMORY;
    for (const WireMember &m : inner.members) {
        ScriptValue item;
        HRESULT hr = fromWire(c, m.value, &item);
        if (!scriptvalue__failed(hr))
            hr = object->put(m.name, item);
        if (scriptvalue__failed(hr))
            return hr;
    }
    out->setDispatch(object.get());
    return S_OK;
}

/* A plain value (null, a boolean, a number, a text) as JSON; false, and
 * nothing written, for any other. */
bool appendPlain(const ScriptValue &v, std::string *out)
{
    // Other types return false before anything is appended, so a caller can try another form on
    // the same buffer.
    switch (v.type()) {
    case VT_NULL: out->append("null"); return true;
    case VT_BOOL: out->append(v.boolValue() ? "true" : "false"); return true;
    case VT_INT: bridgewire__appendInt(out, v.intValue()); return true;
    case VT_R8: bridgewire__appendDouble(out, v.doubleValue()); return true;
    case VT_BSTR: bridgewire__appendString(out, v.stringValue()); return true;
    default: return false;
    }
}

/* The object's snapshot as the handle's "$p" member, its plain values
 * only; nothing for an object without one. */
void appendSnapshot(IScriptDispatch *object, std::string *out)
{
    bool first = true;
    std::string value;
    // Each value goes to a scratch buffer first, so one appendPlain refuses adds nothing, not even
    // its name. The "$p" object opens with the first accepted member; for example, members a:1 and
    // b:<object> give ,"$p":{"a":1}.
    object->snapshot([&](const char *name, const ScriptValue &v) {
        value.clear();
        if (!name || !appendPlain(v, &value))
            return;
        out->append(first ? ",\"$p\":{" : ",");
        first = false;
        bridgewire__appendString(out, name);
        out->push_back(':');
        out->append(value);
    });
    if (!first)
        out->push_back('}');
}

/* A script value as JSON for the page: entities whole (an entity that
 * holds itself ends at the depth limit with E_FAIL), other objects as
 * handles. */
HRESULT toWire(const Call &c, const ScriptValue &v, std::string *out, int depth)
{
    // The limit is checked on entry to each value, nested ones included. A reply can therefore end
    // past UIBRIDGE_REPLY_MAX by whatever the last value wrote after its check.
    if (out->size() > UIBRIDGE_REPLY_MAX)
        return E_OUTOFMEMORY;
    if (v.type() == VT_EMPTY) {
        out->append("{\"$u\":0}");
        return S_OK;
    }
    if (appendPlain(v, out))
        return S_OK;
    if (v.type() != VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
    IScriptDispatch *object = v.dispatchValue();
    ScriptEntity *entity = ScriptEntity__from(object);
    // Only objects that are not entities become handles. Each such reply counts one more naming in
    // handleFor, which the page has to release.
    if (!entity) {
        int32_t handle;
        HRESULT hr = c.host->documents().handleFor(c.doc, object, &handle);
        if (scriptvalue__failed(hr))
            return hr;
        out->append("{\"$h\":");
        bridgewire__appendInt(out, handle);
        // Past UIBRIDGE_SNAPSHOTS_MAX the handle is still sent, only without its "$p".
        if (out->size() < UIBRIDGE_SNAPSHOTS_MAX)
            appendSnapshot(object, out);
        out->push_back('}');
        return S_OK;
    }
    // The depth limit applies only to entities; handles above return before it, at any depth.
    if (depth >= BRIDGEWIRE_DEPTH_MAX)
        return E_FAIL;
    if (entity->isArray()) {
        out->push_back('[');
        // Indexes 0..length-1 are read by name, and a missing or empty element becomes null. For
        // example, length 3 with only "0" and "2" set gives [x,null,y].
        int n = entity->length();
        for (int i = 0; i < n; i++) {
            if (i)
                out->push_back(',');
            const ScriptValue *item = entity->find(std::to_string(i));
            if (!item || item->type() == VT_EMPTY) {
                out->append("null");
                continue;
            }
            HRESULT hr = toWire(c, *item, out, depth + 1);
            if (scriptvalue__failed(hr))
                return hr;
        }
        out->push_back(']');
        return S_OK;
    }
    // The {"$o":...} wrapper keeps plain objects apart from the "$h" and "$u" forms, which
    // fromWire tells apart by the first member's name.
    out->append("{\"$o\":{");
    bool first = true;
    for (const auto &p : entity->properties()) {
        if (p.second.type() == VT_EMPTY)
            continue; /* as the page's engine leaves undefined members out */
        if (!first)
            out->push_back(',');
        first = false;
        bridgewire__appendString(out, p.first);
        out->push_back(':');
        HRESULT hr = toWire(c, p.second, out, depth + 1);
        if (scriptvalue__failed(hr))
            return hr;
    }
    out->append("}}");
    return S_OK;
}

void failure(HRESULT hr, std::string *reply)
{
    // assign replaces whatever was written before, including a partly built success reply.
    reply->assign("{\"ok\":false,\"code\":");
    bridgewire__appendInt(reply, hr);
    reply->push_back('}');
}

HRESULT openDocument(BrowserHost *host, std::string *reply)
{
    // The document is opened before any handle is made, since handleFor needs it open. Each global
    // and the event object gets a handle counted once, which the page releases like any other.
    Call c{host, host->documents().open()};
    std::string out = "{\"ok\":true,\"doc\":";
    bridgewire__appendInt(&out, c.doc);
    out.append(",\"globals\":{");
    bool first = true;
    for (const BrowserHost::Global &g : host->scriptGlobals()) {
        int32_t handle;
        HRESULT hr = host->documents().handleFor(c.doc, g.object.get(), &handle);
        if (scriptvalue__failed(hr))
            return hr;
        if (!first)
            out.push_back(',');
        first = false;
        bridgewire__appendString(&out, g.name);
        out.append(":{\"$h\":");
        bridgewire__appendInt(&out, handle);
        out.push_back('}');
    }
    /* After the globals, as the event face was put after them on Windows. */
    int32_t events;
    HRESULT hr = host->documents().handleFor(c.doc, host->eventDispatch(), &events);
    if (scriptvalue__failed(hr))
        return hr;
    if (!first)
        out.push_back(',');
    bridgewire__appendString(&out, BROWSERHOST_EVENT_GLOBAL);
    out.append(":{\"$h\":");
    bridgewire__appendInt(&out, events);
    out.append("}}}");
    // The reply is built locally and swapped in only on success; on failure, failure() fills
    // *reply instead.
    reply->swap(out);
    return S_OK;
}

HRESULT names(const Call &c, const BridgeRequest &r, std::string *reply)
{
    IScriptDispatch *target = targetOf(c, r.target);
    if (!target)
        return E_HANDLE;
    std::vector<const char *> list;
    for (const std::string &n : r.names)
        list.push_back(n.c_str());
    // Each id starts at DISPID_UNKNOWN, so an entry the target leaves unset is sent as that value.
    std::vector<DISPID> ids(list.size(), DISPID_UNKNOWN);
    HRESULT hr = target->GetIDsOfNames(list.data(), (int)list.size(), ids.data());
    if (scriptvalue__failed(hr))
        return hr;
    reply->assign("{\"ok\":true,\"ids\":[");
    for (size_t i = 0; i < ids.size(); i++) {
        if (i)
            reply->push_back(',');
        bridgewire__appendInt(reply, ids[i]);
    }
    reply->append("]}");
    return S_OK;
}

/* The reply of an invoke that answered `value` (NULL: empty). */
HRESULT valueReply(const Call &c, const ScriptValue *value, std::string *reply)
{
    std::string out = "{\"ok\":true";
    // The empty value leaves "value" out; null and every other value goes through toWire starting
    // at depth 0.
    if (value && value->type() != VT_EMPTY) {
        out.append(",\"value\":");
        HRESULT w = toWire(c, *value, &out, 0);
        if (scriptvalue__failed(w))
            return w;
    }
    out.push_back('}');
    reply->swap(out);
    return S_OK;
}

/* The answer of a call whose method answers later: made against the
 * document as it is when the answer comes. */
class Later final : public ScriptLater {
public:
    int init(BrowserHost *host, int64_t doc, const uibridge_later_fn &deliver)
    {
        host_ = VoRef<BrowserHost>::retain(host);
        doc_ = doc;
        frame_ = host->frame();
        deliver_ = deliver;
        return 0;
    }

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }

    void answer(HRESULT hr, const ScriptValue *value) override
    {
        // answered_ makes the reply go out once across a direct answer, settle() and the
        // destructor's E_ABORT.
        if (answered_)
            return;
        answered_ = true;
        std::string reply;
        // A failed hr and a failed conversion both become {"ok":false,...}. The value is converted
        // against the document as it is now, so a document closed meanwhile gives E_HANDLE for any
        // handle.
        if (!scriptvalue__failed(hr))
            hr = valueReply(Call{host_.get(), doc_}, value, &reply);
        if (scriptvalue__failed(hr))
            failure(hr, &reply);
        brlog(TAG, BRLOG_VERBOSE2, "invoke doc %lld answered later -> 0x%08x\n", (long long)doc_,
              (unsigned)hr);
        deliver_(std::move(reply));
    }

    bool stillWanted() const override
    {
        // The call is wanted only while its document is open and the window shows the same frame
        // as at the call.
        return host_->documents().isOpen(doc_) && host_->frame() == frame_;
    }

    /* The method answered in its call: nothing more goes out. */
    void settle() { answered_ = true; }

    ~Later()
    {
        // A Later dropped without an answer sends E_ABORT, so the page always gets a reply.
        if (!answered_)
            answer(E_ABORT, nullptr);
    }

private:
    VoRef<BrowserHost> host_;
    int64_t doc_ = 0;
    const QBIEFrame *frame_ = nullptr; /* the window's browser at the call: compared, never followed */
    uibridge_later_fn deliver_;
    bool answered_ = false;
};

/* `*later` set when the method keeps the call to answer it later. */
HRESULT invoke(const Call &c, const BridgeRequest &r, std::string *reply,
               const uibridge_later_fn &deliver, bool *later)
{
    VoRef<IScriptDispatch> target = VoRef<IScriptDispatch>::retain(targetOf(c, r.target));
    if (!target)
        return E_HANDLE;
    /* The engine's order: the last argument first. */
    std::vector<ScriptValue> args(r.args.size());
    for (size_t i = 0; i < r.args.size(); i++) {
        // For example, wire arguments a, b, c land as args[2]=a, args[1]=b, args[0]=c.
        HRESULT hr = fromWire(c, r.args[i], &args[args.size() - 1 - i]);
        if (scriptvalue__failed(hr))
            return hr;
    }
    // The variable is static so the pointer in params.named stays valid through Invoke. A put
    // passes its value as the one named argument, DISPID_PROPERTYPUT.
    static const DISPID putName = DISPID_PROPERTYPUT;
    ScriptParams params;
    params.args = args.data();
    params.count = (int)args.size();
    if (r.flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        params.named = &putName;
        params.namedCount = 1;
    }
    VoRef<Later> pending;
    // Only a request with a later function gets a Later. If making it fails, params.later stays
    // unset and the method must answer in its call.
    if (deliver && vo__make(pending.out(), c.host, c.doc, deliver) == 0)
        params.later = pending.get();
    ScriptValue result;
    HRESULT hr = target->Invoke(r.id, r.flags, &params, &result);
    // E_PENDING without a Later is no deferral: it falls through and becomes a failure reply.
    if (hr == E_PENDING && pending) {
        /* Held by the method, or answered E_ABORT as it goes here. */
        *later = true;
        return S_OK;
    }
    // The method answered in its call, so the Later must send neither a second reply nor E_ABORT
    // when it goes.
    if (pending)
        pending->settle();
    if (scriptvalue__failed(hr))
        return hr;
    return valueReply(c, &result, reply);
}

/* A property read by its name: the name's number, then the read. The read
 * is answered at once (no read waits on the user); *id and *resolved are
 * set once the name resolved, so that the reply can carry the number
 * whatever the read answered. */
HRESULT get(const Call &c, const BridgeRequest &r, std::string *reply, DISPID *id, bool *resolved)
{
    IScriptDispatch *target = targetOf(c, r.target);
    if (!target)
        return E_HANDLE;
    const char *name = r.names[0].c_str();
    DISPID found = DISPID_UNKNOWN;
    HRESULT hr = target->GetIDsOfNames(&name, 1, &found);
    if (scriptvalue__failed(hr))
        return hr;
    *id = found;
    *resolved = true;
    BridgeRequest read;
    read.op = BridgeRequest::INVOKE;
    read.doc = r.doc;
    read.target = r.target;
    read.id = found;
    read.flags = DISPATCH_PROPERTYGET;
    bool later = false;
    // No later function is passed, so a read that tries to defer gets no Later and ends as an
    // E_PENDING failure.
    return invoke(c, read, reply, nullptr, &later);
}

/* Each pair on its own: a pair the document cannot take (a handle it does
 * not hold, more than it gave) changes nothing and makes the reply
 * E_INVALIDARG, after the others were applied. */
HRESULT release(const Call &c, const BridgeRequest &r, std::string *reply)
{
    HRESULT hr = S_OK;
    // Pairs are applied in order and none is undone; hr keeps the last failing pair's code.
    for (const BridgeRequest::Release &p : r.releases) {
        HRESULT one = c.host->documents().release(c.doc, p.handle, p.count);
        if (scriptvalue__failed(one))
            hr = one;
    }
    // On failure *reply is left for uibridge__execute to fill through failure().
    if (!scriptvalue__failed(hr))
        reply->assign("{\"ok\":true}");
    return hr;
}

const char *opName(BridgeRequest::Op op)
{
    switch (op) {
    case BridgeRequest::OPEN: return "open";
    case BridgeRequest::CLOSE: return "close";
    case BridgeRequest::NAMES: return "names";
    case BridgeRequest::GET: return "get";
    case BridgeRequest::INVOKE: return "invoke";
    case BridgeRequest::RELEASE: return "release";
    }
    // This is reached only for an op value outside the enum's listed cases.
    return "?";
}

} // namespace

int uibridge__execute(BrowserHost *host, const BridgeRequest &request, std::string *reply,
                      const uibridge_later_fn &later)
{
    HRESULT hr;
    bool answersLater = false;
    DISPID id = request.id;
    bool resolved = false;
    Call c{host, request.doc};
    if (!host) {
        hr = E_HANDLE;
    } else if (request.op == BridgeRequest::OPEN) {
        hr = openDocument(host, reply);
    } else if (!host->documents().isOpen(request.doc)) {
        hr = E_HANDLE;
    } else if (request.op == BridgeRequest::CLOSE) {
        host->documents().close(request.doc);
        reply->assign("{\"ok\":true}");
        hr = S_OK;
    } else if (request.op == BridgeRequest::RELEASE) {
        hr = release(c, request, reply);
    } else if (request.op == BridgeRequest::NAMES) {
        hr = names(c, request, reply);
    } else if (request.op == BridgeRequest::GET) {
        hr = get(c, request, reply, &id, &resolved);
    } else {
        hr = invoke(c, request, reply, later, &answersLater);
    }
    brlog(TAG, BRLOG_VERBOSE2, "%s doc %lld target %d id %d flags 0x%x -> 0x%08x%s\n",
          opName(request.op), (long long)request.doc, (int)request.target, (int)id,
          request.flags, (unsigned)hr, answersLater ? " (answered later)" : "");
    // A deferred invoke leaves *reply untouched; the later function receives the reply instead.
    if (answersLater)
        return UIBRIDGE_LATER;
    if (scriptvalue__failed(hr))
        failure(hr, reply);
    if (resolved) {
        /* The name's number, also when its read failed: the page calls a
         * method by it without asking again. */
        std::string member = "\"id\":";
        bridgewire__appendInt(&member, id);
        member.push_back(',');
        // Position 1 is just after the opening brace. For example, {"ok":false,"code":C} becomes
        // {"id":N,"ok":false,"code":C}. resolved is set only by get, after GetIDsOfNames
        // succeeded.
        reply->insert(1, member);
    }
    return UIBRIDGE_NOW;
}
