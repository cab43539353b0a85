/* Script arrays and objects held by the application, and the constructors
 * of a document's script object. */
#include "win2/scriptentity.h"

#include <string.h>

namespace {

/* The index a property name stands for, -1 when it is not an index. */
long indexValue(const std::string &name)
{
    // Rejects the empty name, names of more than ten characters and any leading zero except "0"
    // itself, so "007" and "" give -1 while "0" gives 0; each index therefore has exactly one
    // spelling.
    if (name.empty() || name.size() > 10 || (name[0] == '0' && name.size() > 1))
        return -1;
    long v = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return -1;
        // Builds the decimal value one digit at a time; ten digits at most, so "9999999999" is the
        // largest value reached before the range check below.
        v = v * 10 + (c - '0');
    }
    // Keeps only values below 2^31 - 1, so "2147483646" is an index but "2147483647" is not, and
    // length() can add one and still fit in an int.
    return v < 0x7fffffffL ? v : -1;
}

/* "Array" or "Object": DISPID_VALUE constructs (or, called, makes) a new
 * entity of its kind. */
class ScriptConstructor final : public IScriptDispatchEx {
public:
    int init(ScriptEntity::Kind kind)
    {
        kind_ = kind;
        return 0;
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                          VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>,
                          VoIfc<VOTYPE_IID_ISCRIPTDISPATCHEX, IScriptDispatchEx>>(this, iid, out);
    }
    HRESULT GetIDsOfNames(const char *const *, int, DISPID *) override { return DISP_E_UNKNOWNNAME; }
    HRESULT GetDispID(const char *, int, DISPID *) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, int flags, ScriptParams *params, ScriptValue *result) override
    {
        return InvokeEx(id, flags, params, result);
    }
    // Takes no arguments into account, so a construct with arguments still gives an empty entity.
    // Each call makes a new entity; setDispatch takes the result's own reference and `made` drops
    // the creation reference on return.
    HRESULT InvokeEx(DISPID id, int flags, ScriptParams *, ScriptValue *result) override
    {
        if (id != DISPID_VALUE || !(flags & (DISPATCH_CONSTRUCT | DISPATCH_METHOD)) || !result)
            return E_FAIL;
        VoRef<ScriptEntity> made;
        // Any failure of ScriptEntity__new is reported to the page as E_OUTOFMEMORY.
        if (ScriptEntity__new(made.out(), kind_) < 0)
            return E_OUTOFMEMORY;
        result->setDispatch(made.get());
        return S_OK;
    }
    virtual ~ScriptConstructor() = default;

private:
    ScriptEntity::Kind kind_ = ScriptEntity::OBJECT;
};

// The global's only two member numbers; they are fixed, not made on demand.
enum { SCRIPT_DISPID_ARRAY = 1, SCRIPT_DISPID_OBJECT = 2 };

/* A document's script object: its two constructors, made once. */
class ScriptGlobal final : public IScriptDispatchEx {
public:
    // Makes both constructors once, so every read of "Array" or "Object" hands out the same
    // constructor object; when the first make fails the second is not tried and its code is
    // returned.
    int init()
    {
        int rc = vo__make(array_.out(), ScriptEntity::ARRAY);
        if (rc == 0)
            rc = vo__make(object_.out(), ScriptEntity::OBJECT);
        return rc;
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                          VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>,
                          VoIfc<VOTYPE_IID_ISCRIPTDISPATCHEX, IScriptDispatchEx>>(this, iid, out);
    }
    HRESULT GetIDsOfNames(const char *const *names, int count, DISPID *ids) override
    {
        if (count < 1 || !names || !ids)
            return E_INVALIDARG;
        return GetDispID(names[0], 0, ids);
    }
    // fdex is ignored: no name is ever made here, and anything other than the two names is
    // DISP_E_UNKNOWNNAME.
    HRESULT GetDispID(const char *name, int, DISPID *id) override
    {
        if (!name || !id)
            return E_INVALIDARG;
        if (!strcmp(name, "Array"))
            *id = SCRIPT_DISPID_ARRAY;
        else if (!strcmp(name, "Object"))
            *id = SCRIPT_DISPID_OBJECT;
        else
            return DISP_E_UNKNOWNNAME;
        return S_OK;
    }
    HRESULT Invoke(DISPID id, int flags, ScriptParams *params, ScriptValue *result) override
    {
        return InvokeEx(id, flags, params, result);
    }
    // Only property reads succeed; calling "Array" through the global itself is E_FAIL, the
    // constructor must be read first and then invoked.
    HRESULT InvokeEx(DISPID id, int flags, ScriptParams *, ScriptValue *result) override
    {
        if (!(flags & DISPATCH_PROPERTYGET) || !result)
            return E_FAIL;
        if (id == SCRIPT_DISPID_ARRAY)
            result->setDispatch(array_.get());
        else if (id == SCRIPT_DISPID_OBJECT)
            result->setDispatch(object_.get());
        else
            return DISP_E_MEMBERNOTFOUND;
        return S_OK;
    }
    virtual ~ScriptGlobal() = default;

private:
    VoRef<ScriptConstructor> array_;
    VoRef<ScriptConstructor> object_;
};

} // namespace

int ScriptEntity::init(Kind kind)
{
    kind_ = kind;
    return 0;
}

int ScriptEntity::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                      VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>,
                      VoIfc<VOTYPE_IID_ISCRIPTDISPATCHEX, IScriptDispatchEx>,
                      VoIfc<VOTYPE_IID_SCRIPTENTITY, ScriptEntity>>(this, iid, out);
}

// Linear scan in making order; names are unique because GetDispID appends a name only after this
// scan misses it.
int ScriptEntity::indexOf(const char *name) const
{
    for (size_t i = 0; i < props_.size(); i++)
        if (props_[i].first == name)
            return (int)i;
    return -1;
}

// Names that are not indexes give -1 and never raise `top`, so gaps count: properties "0", "5" and
// "x" give top 5 and length 6, and an array with no index property gives 0.
int ScriptEntity::length() const
{
    if (kind_ != ARRAY)
        return 0;
    long top = -1;
    for (const auto &p : props_) {
        long i = indexValue(p.first);
        if (i > top)
            top = i;
    }
    return (int)(top + 1);
}

const ScriptValue *ScriptEntity::find(const std::string &name) const
{
    int i = indexOf(name.c_str());
    return i < 0 ? nullptr : &props_[(size_t)i].second;
}

HRESULT ScriptEntity::GetIDsOfNames(const char *const *names, int count, DISPID *ids)
{
    if (count < 1 || !names || !ids)
        return E_INVALIDARG;
    return GetDispID(names[0], 0, ids);
}

HRESULT ScriptEntity::GetDispID(const char *name, int fdex, DISPID *id)
{
    if (!name || !id)
        return E_INVALIDARG;
    // Checked before the properties, so on an array "length" always resolves to the fixed number
    // and never becomes a stored property; an object may store a property of that name.
    if (kind_ == ARRAY && !strcmp(name, "length")) {
        *id = SCRIPTENTITY_DISPID_LENGTH;
        return S_OK;
    }
    int i = indexOf(name);
    if (i < 0) {
        if (!(fdex & SCRIPT_FDEX_NAME_ENSURE))
            return DISP_E_UNKNOWNNAME;
        // Past the cap no property is made, even with SCRIPT_FDEX_NAME_ENSURE.
        if (props_.size() >= SCRIPTENTITY_MAX_PROPERTIES)
            return E_OUTOFMEMORY;
        props_.emplace_back(name, ScriptValue());
        i = (int)props_.size() - 1;
    }
    *id = i + 1;
    return S_OK;
}

HRESULT ScriptEntity::Invoke(DISPID id, int flags, ScriptParams *params, ScriptValue *result)
{
    // "length" is read-only: a put on it fails with E_FAIL.
    if (kind_ == ARRAY && id == SCRIPTENTITY_DISPID_LENGTH) {
        if (!(flags & DISPATCH_PROPERTYGET) || !result)
            return E_FAIL;
        result->setInt(length());
        return S_OK;
    }
    if (id < 1 || (size_t)id > props_.size())
        return DISP_E_MEMBERNOTFOUND;
    ScriptValue &slot = props_[(size_t)id - 1].second;
    // A put wins when the flags ask for both put and get. args[0] is the last argument, which for
    // a put is the value being stored.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        if (!params || params->count < 1 || !params->args)
            return DISP_E_BADPARAMCOUNT;
        slot = params->args[0];
        return S_OK;
    }
    if ((flags & DISPATCH_PROPERTYGET) && result) {
        *result = slot;
        return S_OK;
    }
    return E_FAIL;
}

HRESULT ScriptEntity::put(const std::string &name, const ScriptValue &value)
{
    DISPID id;
    HRESULT hr = GetDispID(name.c_str(), SCRIPT_FDEX_NAME_ENSURE, &id);
    if (scriptvalue__failed(hr))
        return hr;
    // On an array, putting "length" resolves to the fixed number and is refused rather than
    // stored.
    if (id == SCRIPTENTITY_DISPID_LENGTH)
        return E_FAIL;
    props_[(size_t)id - 1].second = value;
    return S_OK;
}

int ScriptEntity__new(ScriptEntity **out, ScriptEntity::Kind kind)
{
    return vo__make(out, kind);
}

ScriptEntity *ScriptEntity__from(IScriptDispatch *object)
{
    if (!object)
        return nullptr;
    VoRef<ScriptEntity> e;
    // The query's reference is dropped when `e` goes out of scope; the pointer returned is only
    // borrowed.
    if (e.query(object, VOTYPE_IID_SCRIPTENTITY) < 0)
        return nullptr;
    return e.get(); /* the caller's reference on object keeps it alive */
}

int scriptentity__newScript(IScriptDispatchEx **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<ScriptGlobal> g;
    int rc = vo__make(g.out());
    if (rc < 0)
        return rc;
    *out = g.release();
    return 0;
}
