/* Script values: copy, move and release of the one owned text and object. */
#include "win2/scriptvalue.h"

ScriptValue &ScriptValue::operator=(const ScriptValue &o)
{
    // Without this check clear() would drop the held object's reference and empty the text before
    // copying from the value itself.
    if (this != &o) {
        clear();
        copyFrom(o);
    }
    return *this;
}

ScriptValue &ScriptValue::operator=(ScriptValue &&o) noexcept
{
    if (this != &o) {
        clear();
        moveFrom(o);
    }
    return *this;
}

void ScriptValue::clear()
{
    // The union shares storage, so disp_ is released only when the type says an object is held.
    if (type_ == VT_DISPATCH && disp_)
        disp_->dnref();
    type_ = VT_EMPTY;
    i_ = 0;
    s_.clear();
}

void ScriptValue::setString(const char *text, size_t length)
{
    clear();
    type_ = VT_BSTR;
    // A NULL text gives an empty string whatever `length` says.
    s_.assign(text ? text : "", text ? length : 0);
}

void ScriptValue::setDispatch(IScriptDispatch *object)
{
    if (!object) {
        setNull();
        return;
    }
    object->upref(); /* before clear: the object may be the one held */
    clear();
    type_ = VT_DISPATCH;
    disp_ = object;
}

void ScriptValue::copyFrom(const ScriptValue &o)
{
    type_ = o.type_;
    s_ = o.s_;
    switch (type_) {
    case VT_BOOL: b_ = o.b_; break;
    case VT_INT: i_ = o.i_; break;
    case VT_R8: d_ = o.d_; break;
    // The text is copied for every type; an object gets a new reference of its own.
    case VT_DISPATCH: disp_ = vo__retain(o.disp_); break;
    default: i_ = 0; break;
    }
}

void ScriptValue::moveFrom(ScriptValue &o)
{
    type_ = o.type_;
    s_ = std::move(o.s_);
    switch (type_) {
    case VT_BOOL: b_ = o.b_; break;
    case VT_INT: i_ = o.i_; break;
    case VT_R8: d_ = o.d_; break;
    // The reference passes over without a new one; the source is reset to VT_EMPTY so its clear()
    // or destructor does not release it.
    case VT_DISPATCH: disp_ = o.disp_; break;
    default: i_ = 0; break;
    }
    o.type_ = VT_EMPTY;
    o.i_ = 0;
    o.s_.clear();
}

const char *scriptvalue__flagText(int flags, int bit)
{
    if (!(flags & bit))
        return "";
    // Matches a single bit only; a `bit` holding several flags gives "".
    switch (bit) {
    case DISPATCH_METHOD: return "METHOD ";
    case DISPATCH_PROPERTYGET: return "PROPERTYGET ";
    case DISPATCH_PROPERTYPUT: return "PROPERTYPUT ";
    case DISPATCH_PROPERTYPUTREF: return "PROPERTYPUTREF";
    default: return "";
    }
}
