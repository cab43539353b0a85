/* Script values of the codebase's objects: records as objects whose schema
 * entries are properties, lists as script arrays, the drive settings
 * snapshot, and the system's name for getOSVersion. */
#include <stdio.h>
#include <string.h>

#include "core/brlog.h"
#include "win2/qbbrowserscript.h"

#define TAG QBBROWSERSCRIPT_TAG

namespace {

/* `length` bytes of `text` cut back to the start of a character. */
size_t utf8Cut(const char *text, size_t length)
{
    // Steps back while the byte at `length` is a UTF-8 continuation byte, so the cut falls just
    // before a lead byte; `text` must hold at least `length` + 1 bytes. With é at bytes 99 and 100
    // (0xC3 0xA9) and `length` 100, byte 100 is a continuation byte, so the result is 99 and the
    // half character is dropped.
    while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80)
        length--;
    return length;
}

/* The record's schema entry `index` when it is a text or a list within
 * the reachable entries, else NULL. */
const VoRPCProperty *entryAt(IVoRPCSerializable *record, int index)
{
    // The entries end at the first one with a NULL name.
    const VoRPCProperty *props = record->getProperties(nullptr);
    if (!props || index < 0 || index >= QBBROWSERSCRIPT_DISPID_ENTRIES)
        return nullptr;
    // Walks the entries before `index`, so an index past the terminating entry gives NULL instead
    // of reading beyond the array.
    for (int i = 0; i < index; i++)
        if (!props[i].name)
            return nullptr;
    return props[index].name ? &props[index] : nullptr;
}

/* The drive settings' names, DISPID_ENABLED on. */
const char *const kDriveNames[] = {"enabled", "multidrive", "showsharedwithme", "firstdriveletter"};

bool exposed(int votype)
{
    // Only text entries and lists are visible to the page; the cast matches how VOTYPE_CSTR is
    // compared everywhere in this file.
    return (unsigned)votype == VOTYPE_CSTR || votype == VOTYPE_IID_IVOITER;
}

/* The record's text entry `index` as a script text of at most
 * QBBROWSERSCRIPT_TEXT_MAX bytes, cut at a character; left as it is (null)
 * when the record has none. */
void readText(IVoRPCSerializable *record, int index, ScriptValue *out)
{
    /* A few bytes more than are kept, to see where the last kept character
     * ends. */
    char buf[QBBROWSERSCRIPT_TEXT_MAX + 8] = "";
    // On failure `out` keeps whatever the caller set, usually null.
    if (record->getPropertyString(index, buf, sizeof buf) < 0)
        return;
    // Bounded by the buffer, so a text the record filled without a terminator is still measured
    // inside it.
    size_t len = strnlen(buf, sizeof buf - 1);
    if (len > QBBROWSERSCRIPT_TEXT_MAX)
        len = utf8Cut(buf, QBBROWSERSCRIPT_TEXT_MAX);
    out->setString(buf, len);
}

} // namespace

/* ---- records ------------------------------------------------------------------------ */

int QBBrowserScriptSerializableWrapper::init(QBBrowserScript *script, IVoRPCSerializable *record)
{
    if (!script || !record)
        return BRERR_INVAL;
    // Both are retained, so the wrapper keeps the script and the record alive for as long as the
    // page holds it.
    script_ = VoRef<QBBrowserScript>::retain(script);
    record_ = VoRef<IVoRPCSerializable>::retain(record);
    return 0;
}

int QBBrowserScriptSerializableWrapper::getifc(unsigned iid, void **out)
{
    // Answers IVoObj and IScriptDispatch only.
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                      VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>>(this, iid, out);
}

// Each name maps to QBBROWSERSCRIPT_DISPID_FIRST plus the index of the first visible entry of that
// name. With entries "id" (text), "count" (plain) and "name" (text), "name" gives FIRST + 2, while
// "count" fails the whole call.
HRESULT QBBrowserScriptSerializableWrapper::GetIDsOfNames(const char *const *names, int count,
                                                          DISPID *ids)
{
    if (!names || !ids || count < 1)
        return E_INVALIDARG;
    const VoRPCProperty *props = record_->getProperties(nullptr);
    for (int n = 0; n < count; n++) {
        int found = -1;
        for (int i = 0; props && names[n] && i < QBBROWSERSCRIPT_DISPID_ENTRIES && props[i].name;
             i++)
            if (exposed(props[i].votype) && strcmp(props[i].name, names[n]) == 0) {
                found = i;
                break;
            }
        // One unknown name fails the whole call, even when the earlier names were found.
        if (found < 0)
            return E_FAIL;
        ids[n] = QBBROWSERSCRIPT_DISPID_FIRST + found;
    }
    return S_OK;
}

// Only property reads are served; calls and writes fail.
HRESULT QBBrowserScriptSerializableWrapper::Invoke(DISPID id, int flags, ScriptParams *,
                                                   ScriptValue *result)
{
    if (!(flags & DISPATCH_PROPERTYGET) || !result)
        return E_FAIL;
    if (id == DISPID_VALUE) {
        // Reading the object itself gives the wrapper back.
        result->setDispatch(this);
        return S_OK;
    }
    // Reverses the mapping made in GetIDsOfNames; entryAt and exposed reject ids that mapping
    // never gives out.
    int index = id - QBBROWSERSCRIPT_DISPID_FIRST;
    const VoRPCProperty *entry = entryAt(record_.get(), index);
    if (!entry || !exposed(entry->votype))
        return E_FAIL;
    // Null first, so every early return below leaves the page null instead of a stale value.
    result->setNull();
    if ((unsigned)entry->votype == VOTYPE_CSTR) {
        readText(record_.get(), index, result);
        return S_OK;
    }
    int votype = -1;
    void *value = nullptr;
    if (record_->getPropertyValue(index, &votype, &value) < 0 || !value)
        return S_OK;
    // A plain value is left as null.
    if (votype & VOTYPE_PLAIN)
        return S_OK; /* nothing to release: a plain value is no object */
    // Built without retain, so `held` takes the reference the getter handed over and drops it on
    // return.
    VoRef<IVoObj> held(static_cast<IVoObj *>(value));
    VoRef<IVoIter> items;
    // Only iterators become arrays; any other object stays null.
    if (items.query(held.get(), VOTYPE_IID_IVOITER) >= 0)
        createJSArray(script_.get(), result, items.get(), wrapVoObj);
    return S_OK;
}

// Hands each text entry over once, under its name; lists are left out.
void QBBrowserScriptSerializableWrapper::snapshot(
    const std::function<void(const char *, const ScriptValue &)> &put)
{
    const VoRPCProperty *props = record_->getProperties(nullptr);
    for (int i = 0; props && i < QBBROWSERSCRIPT_DISPID_ENTRIES && props[i].name; i++) {
        if ((unsigned)props[i].votype != VOTYPE_CSTR)
            continue;
        /* A name is the first entry of it that a read resolves to. */
        bool shadowed = false;
        // An earlier visible entry of the same name, a list included, shadows this one, just as
        // GetIDsOfNames resolves names to the first match.
        for (int j = 0; j < i && !shadowed; j++)
            shadowed = exposed(props[j].votype) && strcmp(props[j].name, props[i].name) == 0;
        if (shadowed)
            continue;
        ScriptValue text;
        text.setNull();
        readText(record_.get(), i, &text);
        put(props[i].name, text);
    }
}

/* ---- the drive settings ----------------------------------------------------------- */

int QBBrowserDriveInfoSnapshot::init(QBFSManager *drives)
{
    // Without a drive manager the snapshot keeps the values it was constructed with, and init
    // still succeeds.
    if (!drives)
        return 0;
    enabled_ = drives->isDriveEnabled() != 0;
    multi_ = drives->isMultiDrive() != 0;
    shared_ = drives->isShowSharedWithMe() != 0;
    int letter = drives->getFirstDriveLetter();
    // Only a letter from 1 to 127 is taken; any other value leaves letter_ as it was.
    if (letter > 0 && letter < 0x80)
        letter_[0] = (char)letter;
    return 0;
}

int QBBrowserDriveInfoSnapshot::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                      VoIfc<VOTYPE_IID_ISCRIPTDISPATCH, IScriptDispatch>>(this, iid, out);
}

// Looks up only the first name. The id is DISPID_ENABLED plus the position in kDriveNames, so the
// ids must follow DISPID_ENABLED in that array's order.
HRESULT QBBrowserDriveInfoSnapshot::GetIDsOfNames(const char *const *names, int count, DISPID *ids)
{
    if (!names || !ids || count < 1 || !names[0])
        return E_INVALIDARG;
    for (int i = 0; i < (int)(sizeof kDriveNames / sizeof kDriveNames[0]); i++)
        if (strcmp(names[0], kDriveNames[i]) == 0) {
            ids[0] = DISPID_ENABLED + i;
            return S_OK;
        }
    return DISP_E_UNKNOWNNAME;
}

HRESULT QBBrowserDriveInfoSnapshot::Invoke(DISPID id, int flags, ScriptParams *,
                                           ScriptValue *result)
{
    if (!(flags & DISPATCH_PROPERTYGET) || !result)
        return E_FAIL;
    switch (id) {
    case DISPID_VALUE: result->setString("---DRIVE INFO---"); return S_OK;
    case DISPID_ENABLED: result->setBool(enabled_); return S_OK;
    case DISPID_MULTIDRIVE: result->setBool(multi_); return S_OK;
    case DISPID_SHOWSHARED: result->setBool(shared_); return S_OK;
    // Exactly one byte, read from letter_.
    case DISPID_FIRSTLETTER: result->setString(letter_, 1); return S_OK;
    default: return E_FAIL;
    }
}

void QBBrowserDriveInfoSnapshot::snapshot(
    const std::function<void(const char *, const ScriptValue &)> &put)
{
    for (int i = 0; i < (int)(sizeof kDriveNames / sizeof kDriveNames[0]); i++) {
        ScriptValue value;
        // Reads go through Invoke, so the snapshot and the page's property reads always agree.
        if (Invoke(DISPID_ENABLED + i, DISPATCH_PROPERTYGET, nullptr, &value) == S_OK)
            put(kDriveNames[i], value);
    }
}

/* ---- values and arrays ------------------------------------------------------------ */

HRESULT wrapVoObj(QBBrowserScript *script, int votype, void *value, ScriptValue *out)
{
    brlog(TAG, BRLOG_VERBOSE2, "wrapVoObj:  - Base type match? 0x%x\n", (unsigned)votype);
    // Plain values are refused; createJSArray then leaves that index unset.
    if ((unsigned)votype & VOTYPE_PLAIN) {
        brlog(TAG, BRLOG_ERROR, "wrapVoObj:  - Primitives are not objects! 0x%x\n",
              (unsigned)votype);
        return E_FAIL;
    }
    IVoObj *obj = static_cast<IVoObj *>(value);
    // A null object or destination counts as success and sets nothing.
    if (!obj || !out)
        return S_OK;
    VoRef<IVoRPCSerializable> record;
    // Records are tried before lists: a serializable record becomes a property object.
    if (record.query(obj, VOTYPE_IID_IVORPCSERIALIZABLE) >= 0) {
        const char *name = record->getTypeName();
        brlog(TAG, BRLOG_VERBOSE2, "wrapVoObj:  - It is a serializable: '%s'\n",
              name ? name : "");
        VoRef<QBBrowserScriptSerializableWrapper> w;
        if (vo__make(w.out(), script, record.get()) < 0)
            return E_OUTOFMEMORY;
        out->setDispatch(w.get());
        return S_OK;
    }
    VoRef<IVoIter> items;
    // Iterators become nested arrays, and the named-argument name is used only for the log. An
    // object that is neither leaves `out` untouched.
    if (items.query(obj, VOTYPE_IID_IVOITER) >= 0) {
        VoRef<IVoNamedArgument> named;
        const char *name = named.query(obj, VOTYPE_IID_IVONAMEDARGUMENT) >= 0 ? named->name() : "";
        brlog(TAG, BRLOG_VERBOSE, "wrapVoObj:  - It is a nested iterator: '%s'\n", name ? name : "");
        createJSArray(script, out, items.get(), wrapVoObj);
    }
    return S_OK;
}

/* Puts `value` at `index` of `array`: the engine's own two steps. */
static HRESULT putIndex(IScriptDispatchEx *array, unsigned index, ScriptValue *value)
{
    char name[16];
    snprintf(name, sizeof name, "%u", index);
    DISPID id;
    // SCRIPT_FDEX_NAME_ENSURE creates the index property if it is missing; only then can it be
    // written.
    HRESULT hr = array->GetDispID(name, SCRIPT_FDEX_NAME_ENSURE, &id);
    if (scriptvalue__failed(hr)) {
        brlog(TAG, BRLOG_WARNING, "createJSArray: Failed to create index @ '%s'!", name);
        return hr;
    }
    // The property write is passed as a single named DISPID_PROPERTYPUT argument.
    static const DISPID put = DISPID_PROPERTYPUT;
    ScriptParams p;
    p.args = value;
    p.count = 1;
    p.named = &put;
    p.namedCount = 1;
    hr = array->InvokeEx(id, DISPATCH_PROPERTYPUT, &p, nullptr);
    if (scriptvalue__failed(hr))
        brlog(TAG, BRLOG_WARNING, "createJSArray: Failed to set @ '%s' - %u!", name,
              (unsigned)hr);
    return hr;
}

HRESULT createJSArray(QBBrowserScript *script, ScriptValue *out, IVoIter *items,
                      qbbrowserscript_wrap_fn wrap)
{
    if (!script || !out || !items || !wrap)
        return E_INVALIDARG;
    // Script arrays come from the host, so without a host no list can be made.
    if (!script->host())
        return E_FAIL;
    VoRef<IScriptDispatchEx> array;
    HRESULT hr = script->host()->createJSArray(array.out());
    if (scriptvalue__failed(hr))
        return hr;
    /* A list is bounded by what a script array holds. */
    for (unsigned index = 0; index < SCRIPTENTITY_MAX_PROPERTIES; index++) {
        int votype = -1;
        void *value = nullptr;
        // The iterator's failure marks the end of the list.
        if (items->next(&votype, &value) < 0)
            break;
        brlog(TAG, BRLOG_VERBOSE2, "createJSArray: Wrapping index %u:\n", index);
        bool plain = ((unsigned)votype & VOTYPE_PLAIN) != 0;
        // Plain values are not objects, so they are not held.
        VoRef<IVoObj> held(plain ? nullptr : static_cast<IVoObj *>(value));
        ScriptValue item;
        VoRef<IVoStr> str;
        // String objects are copied as text directly instead of being passed to `wrap`.
        if (votype == VOTYPE_IID_IVOSTR && held && str.query(held.get(), VOTYPE_IID_IVOSTR) >= 0 &&
            str->text()) {
            /* Each task's sources at every refresh of the main page: verbose only. */
            brlog(TAG, BRLOG_VERBOSE, "createJSArray: Wrapping string myself: '%.*s'\n",
                  QBBROWSERSCRIPT_TEXT_MAX, str->text());
            item.setString(str->text(), strlen(str->text()));
            hr = S_OK;
        } else {
            hr = wrap(script, votype, value, &item);
        }
        // An item that could not be wrapped is not put, and the loop goes on to the next one.
        if (!scriptvalue__failed(hr))
            hr = putIndex(array.get(), index, &item);
    }
    // Only the status of the last step decides whether the array is returned.
    if (scriptvalue__failed(hr))
        return hr;
    // The array is attached only on success; otherwise `out` is untouched.
    out->setDispatch(array.get());
    return S_OK;
}

/* ---- the system's name ------------------------------------------------------------- */

int qbbrowserscript__osName(const char *path, std::string *out)
{
    // An explicit path is the only file read; otherwise the two default files are tried in order.
    const char *const files[] = {path ? path : "/etc/os-release", path ? nullptr : "/usr/lib/os-release"};
    for (const char *file : files) {
        if (!file)
            continue;
        // "e" opens the file close-on-exec in glibc.
        FILE *f = fopen(file, "re");
        if (!f)
            continue;
        char line[1024];
        int found = BRERR_NOENT;
        /* A bounded read: the first 256 lines at most. */
        for (int n = 0; found < 0 && n < 256 && fgets(line, sizeof line, f); n++) {
            // 12 is the length of "PRETTY_NAME=".
            if (strncmp(line, "PRETTY_NAME=", 12) != 0)
                continue;
            std::string v(line + 12);
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
                v.pop_back();
            // Quotes are removed only as a matching pair around the whole value.
            if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
                v = v.substr(1, v.size() - 2);
            std::string clean;
            for (size_t i = 0; i < v.size(); i++) {
                // A backslash is dropped and the next character kept, so PRETTY_NAME="My OS \"1\""
                // gives My OS "1"; a trailing backslash stays.
                if (v[i] == '\\' && i + 1 < v.size())
                    i++;
                // Control characters and DEL are dropped.
                if ((unsigned char)v[i] >= 0x20 && v[i] != 0x7f)
                    clean += v[i];
            }
            // Cut back to a whole character, as in readText; clean.c_str() supplies the byte that
            // utf8Cut reads at the limit.
            if (clean.size() > QBBROWSERSCRIPT_OS_MAX)
                clean.resize(utf8Cut(clean.c_str(), QBBROWSERSCRIPT_OS_MAX));
            // A value left empty keeps the search going on the lines that follow.
            if (!clean.empty()) {
                *out = clean;
                found = (int)clean.size();
            }
        }
        fclose(f);
        // A file with no usable name falls through to the next default file.
        if (found >= 0)
            return found;
    }
    // The return is the name's length in bytes, or BRERR_NOENT when no file gave one.
    return BRERR_NOENT;
}
