/* A test object standing in for the application's bridge: methods that
 * answer each kind of value, read an array argument the way the bridge's
 * methods do ("length", then "0", "1", ...), and record every call. */
#ifndef TESTS_WIN2_BRIDGETEST_H
#define TESTS_WIN2_BRIDGETEST_H

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "win2/browserhost.h"

namespace bridgetest {

// The order matters: the tests register these methods in this order and take a method's number as
// its index plus one, so "ping" (index 11) answers as 12.
static const char *const kMethods[] = {"getNumber", "getDouble", "getString", "getTrue",
                                       "getNull",   "getNothing", "getArray", "getObject",
                                       "sum",       "echo",      "getChild", "ping",
                                       "getRecord", "getRecords"};
// Derived from the array's size, so adding a name to kMethods updates the count (14 here).
static const int kMethodCount = (int)(sizeof kMethods / sizeof kMethods[0]);
// Carries non-ASCII bytes, a quoted word and a newline, so a reply can only match the expected
// text if every one of them is escaped.
static const char kString[] = "h\xc3\xa9llo \"q\"\n";

/* An object that is no script entity: the page reaches it by handle. */
class Child final : public IScriptDispatch {
public:
    int init() { return 0; }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                          VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>>(this, iid, out);
    }
    // Only the first name is looked at; count below 1 is refused before names[0] is read, and the
    // one known name always gets 1000.
    HRESULT GetIDsOfNames(const char *const *names, int count, DISPID *ids) override
    {
        if (count < 1 || std::string(names[0]) != "name")
            return DISP_E_UNKNOWNNAME;
        ids[0] = 1000;
        return S_OK;
    }
    // Succeeds only for a property read of 1000 with a result slot; a call, a put or a missing
    // slot gives E_FAIL.
    HRESULT Invoke(DISPID id, int flags, ScriptParams *, ScriptValue *result) override
    {
        if (id != 1000 || !(flags & DISPATCH_PROPERTYGET) || !result)
            return E_FAIL;
        result->setString("child-object");
        return S_OK;
    }
    virtual ~Child() = default;
};

/* What the records of one handler share: the name they read (the test
 * may change it) and how many reads reached them. */
struct RecordState {
    // Guards name and reads, which Record::Invoke and Record::snapshot touch under this lock.
    std::mutex mu;
    std::string name = "record";
    int reads = 0;
};

/* A record as the application hands them to pages: texts and numbers that
 * travel with its handle (its snapshot: "name", "size", "none"), and an
 * object read when asked for ("child"). Every read is counted. */
class Record final : public IScriptDispatch {
public:
    // NAME is 1, so the values run 1 to 4; GetIDsOfNames hands out NAME + i in kNames order, which
    // is why "size" resolves to 2 and "child" to 4.
    enum : DISPID { NAME = 1, SIZE, NONE, CHILD };
    int init(RecordState *state)
    {
        state_ = state;
        return 0;
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                          VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>>(this, iid, out);
    }
    HRESULT GetIDsOfNames(const char *const *names, int count, DISPID *ids) override
    {
        static const char *const kNames[] = {"name", "size", "none", "child"};
        // count >= 1 sits in the loop condition so that names[0] is never read when no name was
        // passed.
        for (int i = 0; count >= 1 && i < 4; i++)
            if (std::string(names[0]) == kNames[i]) {
                ids[0] = NAME + i;
                return S_OK;
            }
        return DISP_E_UNKNOWNNAME;
    }
    // Every property read through here bumps reads under the lock; reads made by snapshot do not,
    // so a fresh record's snapshot leaves reads at 0.
    HRESULT Invoke(DISPID id, int flags, ScriptParams *, ScriptValue *result) override
    {
        if (!(flags & DISPATCH_PROPERTYGET) || !result)
            return E_FAIL;
        std::lock_guard<std::mutex> g(state_->mu);
        state_->reads++;
        return read(id, result);
    }
    // Sends only the three plain fields, read under the lock at the moment of the call; "child" is
    // left out and must be asked for, which makes a new Child.
    void snapshot(const std::function<void(const char *, const ScriptValue &)> &put) override
    {
        std::lock_guard<std::mutex> g(state_->mu);
        static const char *const kPlain[] = {"name", "size", "none"};
        for (int i = 0; i < 3; i++) {
            ScriptValue v;
            read(NAME + i, &v);
            put(kPlain[i], v);
        }
    }
    virtual ~Record() = default;

private:
    // Shared by Invoke and snapshot; the caller must already hold state_->mu.
    HRESULT read(DISPID id, ScriptValue *result)
    {
        switch (id) {
        case NAME: result->setString(state_->name); return S_OK;
        case SIZE: result->setInt(7); return S_OK;
        case NONE: result->setNull(); return S_OK;
        // Each read makes a new Child, so two reads of "child" answer two different objects.
        case CHILD: {
            VoRef<Child> c;
            if (vo__make(c.out()) < 0)
                return E_OUTOFMEMORY;
            result->setDispatch(c.get());
            return S_OK;
        }
        default: return E_FAIL;
        }
    }
    // Not owned: points at the handler's RecordState, which must outlive every record made from
    // it.
    RecordState *state_ = nullptr;
};

// One handler behind every bridge method; Invoke picks the behaviour by the entry's name and
// records each call first.
class Handler final : public IBrowserHostNameMethod {
public:
    // Must be set before getArray, getObject or getRecords run, since they build their values
    // through it.
    BrowserHost *host = nullptr; /* for createJSEntity */
    RecordState records;

    // entry lets a test check that two routes reached the same table entry; args is -1 when no
    // params were passed.
    struct Call {
        std::string name;
        const BrowserHostEntry *entry;
        int args;
    };
    // Returns a copy taken under the lock, so the caller can read it while calls continue.
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }

    HRESULT Invoke(const BrowserHostEntry *entry, int flags, ScriptParams *params,
                   ScriptValue *result) override
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            // Recorded before dispatch, so calls that fail, and names this handler does not know,
            // still appear.
            calls_.push_back(Call{entry->name, entry, params ? params->count : -1});
        }
        const std::string &n = entry->name;
        ScriptValue scratch;
        // scratch lets every branch write a result even when the caller passed no slot.
        ScriptValue *r = result ? result : &scratch;
        if (n == "getNumber")
            r->setInt(42);
        else if (n == "getDouble")
            r->setDouble(2.5);
        else if (n == "getString")
            r->setString(kString);
        else if (n == "getTrue")
            r->setBool(true);
        else if (n == "getNull")
            r->setNull();
        else if (n == "getNothing")
            r->clear();
        else if (n == "getArray")
            return makeArray(r);
        else if (n == "getObject")
            return makeObject(r);
        else if (n == "sum")
            return sum(params, r);
        else if (n == "echo") {
            // echo takes exactly one argument and hands it back unchanged.
            if (!params || params->count != 1)
                return DISP_E_BADPARAMCOUNT;
            *r = params->args[0];
        } else if (n == "getChild") {
            VoRef<Child> c;
            if (vo__make(c.out()) < 0)
                return E_OUTOFMEMORY;
            r->setDispatch(c.get());
        } else if (n == "getRecord") {
            VoRef<Record> record;
            if (vo__make(record.out(), &records) < 0)
                return E_OUTOFMEMORY;
            r->setDispatch(record.get());
        } else if (n == "getRecords") {
            return makeRecords(params, r);
        }
        return S_OK;
    }

    /* An array of as many records as the one argument says. */
    HRESULT makeRecords(ScriptParams *params, ScriptValue *r)
    {
        // Any shape other than one int argument, wrong type included, is reported as a bad count.
        if (!params || params->count != 1 || params->args[0].type() != VT_INT)
            return DISP_E_BADPARAMCOUNT;
        VoRef<IScriptDispatchEx> array;
        HRESULT hr = host->createJSArray(array.out());
        // Stops at the first failed put; a count of 0 or below yields an empty array.
        for (int i = 0; hr == S_OK && i < params->args[0].intValue(); i++) {
            VoRef<Record> record;
            if (vo__make(record.out(), &records) < 0)
                return E_OUTOFMEMORY;
            ScriptValue v;
            v.setDispatch(record.get());
            hr = put(array.get(), std::to_string(i).c_str(), v);
        }
        // Covers both a failed createJSArray and a failed put; the partial array is not returned.
        if (hr != S_OK)
            return hr;
        r->setDispatch(array.get());
        return S_OK;
    }

    /* [1, "two", [3]] built the way the bridge builds its lists. */
    HRESULT makeArray(ScriptValue *r)
    {
        VoRef<IScriptDispatchEx> array, inner;
        // The inner array is created only if the outer one was, and both exist before anything is
        // filled.
        HRESULT hr = host->createJSArray(array.out());
        if (hr == S_OK)
            hr = host->createJSArray(inner.out());
        if (hr != S_OK)
            return hr;
        // The puts below ignore their results; only creation failures are reported.
        ScriptValue three;
        three.setInt(3);
        put(inner.get(), "0", three);
        ScriptValue v;
        v.setInt(1);
        put(array.get(), "0", v);
        v.setString("two");
        put(array.get(), "1", v);
        v.setDispatch(inner.get());
        put(array.get(), "2", v);
        r->setDispatch(array.get());
        return S_OK;
    }

    /* {"a": 1, "b": "x"}. */
    HRESULT makeObject(ScriptValue *r)
    {
        VoRef<IScriptDispatchEx> object;
        HRESULT hr = host->createJSObject(object.out());
        if (hr != S_OK)
            return hr;
        ScriptValue v;
        v.setInt(1);
        put(object.get(), "a", v);
        v.setString("x");
        put(object.get(), "b", v);
        r->setDispatch(object.get());
        return S_OK;
    }

    // Takes value by copy so p.args can point at it for the whole InvokeEx call.
    static HRESULT put(IScriptDispatchEx *object, const char *name, ScriptValue value)
    {
        DISPID id;
        // SCRIPT_FDEX_NAME_ENSURE creates the name if it is absent, so "0", "1", ... can be added
        // in turn.
        HRESULT hr = object->GetDispID(name, SCRIPT_FDEX_NAME_ENSURE, &id);
        if (hr != S_OK)
            return hr;
        // static so the pointer stored in p.named stays valid; the one named argument marks the
        // single argument as the value being put.
        static const DISPID named = DISPID_PROPERTYPUT;
        ScriptParams p;
        p.args = &value;
        p.count = 1;
        p.named = &named;
        p.namedCount = 1;
        return object->InvokeEx(id, DISPATCH_PROPERTYPUT, &p, nullptr);
    }

    /* The page's array read through "length" and "%d". */
    static HRESULT sum(ScriptParams *params, ScriptValue *r)
    {
        if (!params || params->count != 1)
            return DISP_E_BADPARAMCOUNT;
        IScriptDispatch *d = params->args[0].dispatchValue();
        VoRef<IScriptDispatchEx> array;
        // The argument must be a dispatch object that also answers IScriptDispatchEx; a string
        // such as "1,2" gives DISP_E_TYPEMISMATCH.
        if (!d || array.query(d, VOTYPE_IID_ISCRIPTDISPATCHEX) < 0)
            return DISP_E_TYPEMISMATCH;
        DISPID id;
        ScriptValue length;
        // "length" is looked up case-sensitively and must come back as an int, or the whole sum
        // fails.
        if (array->GetDispID("length", SCRIPT_FDEX_NAME_CASE_SENSITIVE, &id) != S_OK ||
            array->InvokeEx(id, DISPATCH_PROPERTYGET, nullptr, &length) != S_OK ||
            length.type() != VT_INT)
            return E_FAIL;
        int total = 0;
        // For [1,2,39], length is 3, items "0", "1" and "2" are read and the total is 42; for []
        // the loop never runs and the answer is 0.
        for (int i = 0; i < length.intValue(); i++) {
            char name[16];
            // 16 bytes hold the decimal text of any int.
            snprintf(name, sizeof name, "%d", i);
            ScriptValue item;
            // Any missing or non-int item fails the whole call rather than being skipped.
            if (array->GetDispID(name, 0, &id) != S_OK ||
                array->InvokeEx(id, DISPATCH_PROPERTYGET, nullptr, &item) != S_OK ||
                item.type() != VT_INT)
                return E_FAIL;
            total += item.intValue();
        }
        r->setInt(total);
        return S_OK;
    }

private:
    // mutable so that the const calls() can still lock it.
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

} // namespace bridgetest

#endif
