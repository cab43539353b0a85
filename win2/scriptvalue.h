/* Script values and the dispatch interfaces through which the pages and the
 * application call each other's objects by name.
 *
 * A page's objects and ours meet as IScriptDispatch: a name is turned into a
 * number once (GetIDsOfNames), then the number is invoked as a method or a
 * property read or write (Invoke). Script objects that grow names on demand
 * (arrays, plain objects) also answer IScriptDispatchEx: GetDispID with
 * SCRIPT_FDEX_NAME_ENSURE makes the name, InvokeEx puts, gets or constructs.
 * Values travel as ScriptValue: empty, null, bool, int, double, string
 * (UTF-8) or an object (IScriptDispatch, referenced).
 *
 * These operations answer HRESULT codes, not brerr codes: S_OK (0) or
 * S_FALSE (1) for success, the negative E_* and DISP_E_* codes below for
 * failure; the page sees a failure as a thrown error carrying the code.
 * Arguments arrive in ScriptParams in reverse order: the last argument
 * first, as the page's engine stores them.
 *
 * Threads: every object behind these interfaces is used on the main thread
 * only. */
#ifndef WIN2_SCRIPTVALUE_H
#define WIN2_SCRIPTVALUE_H

#include <stdint.h>

#include <functional>
#include <string>

#include "core/voobj.h"

typedef int32_t HRESULT;
typedef int32_t DISPID;

/* Result codes of the dispatch interfaces (the values pages know). */
enum : HRESULT {
    S_OK = 0,
    S_FALSE = 1,
    E_PENDING = (HRESULT)0x8000000A,     /* the method answers later (ScriptLater) */
    E_NOTIMPL = (HRESULT)0x80004001,
    E_NOINTERFACE = (HRESULT)0x80004002,
    E_ABORT = (HRESULT)0x80004004,       /* a call its method dropped unanswered */
    E_FAIL = (HRESULT)0x80004005,
    E_HANDLE = (HRESULT)0x80070006,      /* an object handle the document no longer holds */
    E_OUTOFMEMORY = (HRESULT)0x8007000E,
    E_INVALIDARG = (HRESULT)0x80070057,
    DISP_E_MEMBERNOTFOUND = (HRESULT)0x80020003,
    DISP_E_TYPEMISMATCH = (HRESULT)0x80020005,
    DISP_E_UNKNOWNNAME = (HRESULT)0x80020006,
    DISP_E_BADPARAMCOUNT = (HRESULT)0x8002000E,
};

static inline bool scriptvalue__failed(HRESULT hr) { return hr < 0; }

/* Invoke flags (bits). */
enum {
    DISPATCH_METHOD = 0x1,
    DISPATCH_PROPERTYGET = 0x2,
    DISPATCH_PROPERTYPUT = 0x4,
    DISPATCH_PROPERTYPUTREF = 0x8,
    DISPATCH_CONSTRUCT = 0x4000,
};

/* Special member numbers. */
enum : DISPID {
    DISPID_VALUE = 0,        /* the object itself (a call of the object, a constructor) */
    DISPID_UNKNOWN = -1,
    DISPID_PROPERTYPUT = -3, /* the name of the value argument of a put */
};

/* GetDispID flags. Names are always compared case-sensitively. */
enum {
    SCRIPT_FDEX_NAME_CASE_SENSITIVE = 0x1,
    SCRIPT_FDEX_NAME_ENSURE = 0x2,
};

/* Value types (the page engine's numbers). */
enum ScriptValueType {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_INT = 22,
};

#define VOTYPE_IID_ISCRIPTDISPATCH   (0x30000000 | 0x0601)
#define VOTYPE_IID_ISCRIPTDISPATCHEX (0x30000000 | 0x0602)

struct IScriptDispatch;

/* One script value. Copying copies the text and takes a new reference on
 * the object; the value owns both. */
class ScriptValue {
public:
    ScriptValue() = default;
    ScriptValue(const ScriptValue &o) { copyFrom(o); }
    ScriptValue(ScriptValue &&o) noexcept { moveFrom(o); }
    ScriptValue &operator=(const ScriptValue &o);
    ScriptValue &operator=(ScriptValue &&o) noexcept;
    ~ScriptValue() { clear(); }

    int type() const { return type_; }
    void clear();
    void setNull() { clear(); type_ = VT_NULL; }
    void setBool(bool b) { clear(); type_ = VT_BOOL; b_ = b; }
    void setInt(int32_t i) { clear(); type_ = VT_INT; i_ = i; }
    void setDouble(double d) { clear(); type_ = VT_R8; d_ = d; }
    void setString(const char *text, size_t length);
    void setString(const std::string &text) { setString(text.data(), text.size()); }
    /* Takes a new reference on `object`; NULL makes the value null. */
    void setDispatch(IScriptDispatch *object);

    bool boolValue() const { return b_; }
    int32_t intValue() const { return i_; }
    double doubleValue() const { return d_; }
    const std::string &stringValue() const { return s_; }
    /* The object (the value's reference; NULL unless VT_DISPATCH). */
    IScriptDispatch *dispatchValue() const { return type_ == VT_DISPATCH ? disp_ : nullptr; }

private:
    void copyFrom(const ScriptValue &o);
    void moveFrom(ScriptValue &o);

    int type_ = VT_EMPTY;
    union {
        int32_t i_ = 0;
        bool b_;
        double d_;
        IScriptDispatch *disp_;
    };
    std::string s_;
};

/* The answer of a call that its method gives after Invoke has returned: a
 * call that waits for the user (a folder dialog) while the main thread
 * goes on. A caller that can wait offers one in ScriptParams::later; a
 * method that answers later keeps a reference, returns E_PENDING, and
 * calls answer() once, on the main thread. One released unanswered
 * answers E_ABORT by itself, so the caller always hears back; a second
 * answer is ignored. */
struct ScriptLater : IVoObj {
    /* hr and, for a success, the value (NULL: empty). */
    virtual void answer(HRESULT hr, const ScriptValue *value) = 0;
    /* False once the page that called is gone (its document released, its
     * window's browser closed or replaced): nobody reads the answer. */
    virtual bool stillWanted() const = 0;
};

/* The arguments of a call, the last one first. `named` lists the member
 * numbers of the first `namedCount` arguments (a put names its value
 * DISPID_PROPERTYPUT). */
struct ScriptParams {
    ScriptValue *args = nullptr;
    int count = 0;
    const DISPID *named = nullptr;
    int namedCount = 0;
    ScriptLater *later = nullptr; /* NULL: the caller cannot wait for a later answer */
};

struct IScriptDispatch : IVoObj {
    /* Resolves names[0] (UTF-8) to ids[0]; further names are the object's to
     * resolve or leave. DISP_E_UNKNOWNNAME when the object has no such name. */
    virtual HRESULT GetIDsOfNames(const char *const *names, int count, DISPID *ids) = 0;
    /* Runs member `id` as the DISPATCH_* flags say. `params` and `result`
     * may be NULL (no arguments, no result wanted). */
    virtual HRESULT Invoke(DISPID id, int flags, ScriptParams *params, ScriptValue *result) = 0;
    /* The plain properties (texts, numbers, booleans, null), as a read now
     * would give them: `put(name, value)` for each. The bridge sends them
     * with the object's handle, so that a page reads them without a request
     * each (win2/uibridge.h). An object that gives any promises that no
     * read of any of its properties changes anything. Most objects have
     * none. */
    virtual void snapshot(const std::function<void(const char *name, const ScriptValue &value)> &put)
    {
        (void)put;
    }
};

struct IScriptDispatchEx : IScriptDispatch {
    /* Resolves one name; with SCRIPT_FDEX_NAME_ENSURE a missing name is made.
     * DISP_E_UNKNOWNNAME when it is missing and not to be made. */
    virtual HRESULT GetDispID(const char *name, int fdex, DISPID *id) = 0;
    /* Invoke, plus DISPATCH_CONSTRUCT of a constructor (DISPID_VALUE). */
    virtual HRESULT InvokeEx(DISPID id, int flags, ScriptParams *params, ScriptValue *result) = 0;
};

/* The names of the four call flags for the invoke log lines: "METHOD ",
 * "PROPERTYGET ", "PROPERTYPUT ", "PROPERTYPUTREF" when the bit is set, ""
 * when not. */
const char *scriptvalue__flagText(int flags, int bit);

#endif
