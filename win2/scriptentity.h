/* Script objects the application makes for the pages: arrays and plain
 * objects, and the script object of a document that constructs them.
 *
 * The pages' own engine runs in another process, so an array or object the
 * application builds for a page (a list of tasks, say) lives here as a
 * ScriptEntity and is sent to the page as a JSON array or object when a
 * call returns it; an array the page passes in arrives as one. It answers
 * the engine's interface: GetDispID with SCRIPT_FDEX_NAME_ENSURE makes a
 * property, InvokeEx puts and gets it; an array also answers "length" (one
 * more than its largest index). Properties keep the order they were made
 * in and are numbered from 1 in that order.
 *
 * The document's script object (scriptentity__newScript) knows the two
 * constructors "Array" and "Object": a property read gives the
 * constructor, DISPATCH_CONSTRUCT of DISPID_VALUE on it a new entity.
 *
 * Threads: main thread only. */
#ifndef WIN2_SCRIPTENTITY_H
#define WIN2_SCRIPTENTITY_H

#include <string>
#include <utility>
#include <vector>

#include "win2/scriptvalue.h"

#define VOTYPE_IID_SCRIPTENTITY (0x30000000 | 0x0603)

#define SCRIPTENTITY_MAX_PROPERTIES 65536     /* more is E_OUTOFMEMORY */
#define SCRIPTENTITY_DISPID_LENGTH 0x7fff0000 /* "length" of an array */

class ScriptEntity final : public IScriptDispatchEx {
public:
    enum Kind { ARRAY, OBJECT };

    ScriptEntity() = default;
    /* 0 always (the kind is all there is to set). */
    int init(Kind kind);

    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj, IScriptDispatch, IScriptDispatchEx, and VOTYPE_IID_SCRIPTENTITY
     * (the ScriptEntity itself). */
    int getifc(unsigned iid, void **out) override;

    HRESULT GetIDsOfNames(const char *const *names, int count, DISPID *ids) override;
    /* PROPERTYGET with a result copies the value (VT_EMPTY for a property
     * made but never put); PROPERTYPUT or PROPERTYPUTREF with an argument
     * stores args[0]. DISP_E_MEMBERNOTFOUND for a number no property has,
     * DISP_E_BADPARAMCOUNT for a put without a value, E_FAIL for anything
     * else. */
    HRESULT Invoke(DISPID id, int flags, ScriptParams *params, ScriptValue *result) override;
    HRESULT GetDispID(const char *name, int fdex, DISPID *id) override;
    HRESULT InvokeEx(DISPID id, int flags, ScriptParams *params, ScriptValue *result) override
    {
        return Invoke(id, flags, params, result);
    }

    bool isArray() const { return kind_ == ARRAY; }
    /* An array's length: one more than its largest index (a property named
     * by a decimal number without leading zeros below 2^31 - 1), else 0. */
    int length() const;
    /* The value of property `name`, NULL when there is none. */
    const ScriptValue *find(const std::string &name) const;
    const std::vector<std::pair<std::string, ScriptValue>> &properties() const { return props_; }

    /* Puts `value` under `name`, making the property when needed (the
     * engine's GetDispID-then-InvokeEx in one step, for the application's
     * own code). S_OK or E_OUTOFMEMORY past the cap. */
    HRESULT put(const std::string &name, const ScriptValue &value);

    virtual ~ScriptEntity() = default;

private:
    int indexOf(const char *name) const;

    Kind kind_ = OBJECT;
    std::vector<std::pair<std::string, ScriptValue>> props_;
};

/* A new empty entity: 0, or BRERR_NOMEM. */
int ScriptEntity__new(ScriptEntity **out, ScriptEntity::Kind kind);
/* The entity behind `object`, or NULL when it is no ScriptEntity (no
 * reference taken). */
ScriptEntity *ScriptEntity__from(IScriptDispatch *object);

/* A document's script object with the constructors "Array" and "Object":
 * 0, or BRERR_NOMEM. */
int scriptentity__newScript(IScriptDispatchEx **out);

#endif
