/* RPC values: path links, the JSON and XML value writers, the request
 * envelope and the per-request context. */
#include "net/vorpc.h"

#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <new>
#include <string>

#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/brutf8.h"
#include "net/brxml.h"
#include "net/vopktmessage.h"

// TAG marks value-writer errors; TAG_SRV marks the server-side messages, which are the nameless
// XML tag warning and the query-argument trace.
#define TAG "VORPC"
#define TAG_SRV "RPCSRV"

/* ---- path link ---------------------------------------------------------- */

VoRPCPath::VoRPCPath(IVoObj *object, IVoRPCPath *parent)
    : object_(VoRef<IVoObj>::retain(object)), parent_(VoRef<IVoRPCPath>::retain(parent))
{
}

// Destroying the link drops the references held by object_ and parent_. The writers rely on this
// when a link leaves their scope.
VoRPCPath::~VoRPCPath() = default;

// The count is kept so the link can be passed around like any IVoObj, but its memory belongs to
// the writer's stack frame.
int VoRPCPath::upref() { return refs_.up(); }
/* The link lives on its writer's stack: the count never deletes it. */
int VoRPCPath::dnref() { return refs_.down(); }
int VoRPCPath::getifc(unsigned iid, void **out)
{
    // Only IVoObj is listed in the table given to vo__getifc.
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

// Hands out a new reference that the caller must release; a link built with a NULL object gives
// NULL.
IVoObj *VoRPCPath::getObject() { return vo__retain(object_.get()); }

// Also a new reference. The outermost link, built with a NULL parent, gives NULL, and that ends a
// walk up the chain.
IVoRPCPath *VoRPCPath::getParent() { return vo__retain(parent_.get()); }

/* ---- stream helpers ----------------------------------------------------- */

static int put(IVoStream *out, const char *bytes, int64_t n)
{
    // Writes until all n bytes are accepted, so a stream that takes only part of a buffer is
    // called again for the rest.
    int64_t done = 0;
    while (done < n) {
        // Each write call is capped at INT_MAX bytes because the count goes out unsigned and comes
        // back as int. Example: 3221225472 bytes go out as 2147483647 and then 1073741825.
        int64_t step = n - done > INT_MAX ? INT_MAX : n - done;
        int w = out->write(bytes + done, (unsigned)step);
        // A negative result is the stream's own error code and is passed on. A write of 0 bytes
        // would loop forever, so it becomes BRERR_IO.
        if (w <= 0)
            return w < 0 ? w : BRERR_IO;
        done += w;
    }
    return 0;
}

// The text must be NUL-terminated, since its length comes from strlen.
static int putText(IVoStream *out, const char *text) { return put(out, text, (int64_t)strlen(text)); }

static int tooDeep(int depth)
{
    // Depth 0 is the outermost value, so levels up to VORPC_MAX_DEPTH are written. The next level
    // fails with BRERR_TOOMANY, logged only at the level that failed.
    if (depth <= VORPC_MAX_DEPTH)
        return 0;
    brlog(TAG, BRLOG_ERROR, "Value nested deeper than %d; not written\n", VORPC_MAX_DEPTH);
    return BRERR_TOOMANY;
}

// Only VOTYPE_CSTR counts as text; such a value is a char pointer held in the value word.
static bool isString(int t) { return (uint32_t)t == VOTYPE_CSTR; }
static bool isObject(int t) { return votype__isObject((votype)t); }
// Callers write anything that is neither string, number nor object as VORPC_UNSUPPORTED.
static bool isNumber(int t) { return votype__isNumber((votype)t); }

/* Numbers sit in the value word; INT32 is a signed 32-bit value. */
static void numberText(int t, void *v, char *buf, int size)
{
    // For INT32 the word is cut to 32 bits before printing, so a word holding 0xFFFFFFFF prints
    // -1. Every other number type prints the whole word as a signed intptr_t.
    if ((uint32_t)t == VOTYPE_INT32)
        snprintf(buf, (size_t)size, "%d", (int32_t)(intptr_t)v);
    else
        snprintf(buf, (size_t)size, "%" PRIdPTR, (intptr_t)v);
}

// A stack buffer is tried first, so a short property costs one call and one exact-size allocation.
char *VoRPCPath__propertyString(IVoRPCSerializable *obj, int index, int *length)
{
    char buf[VORPC_PROPERTY_BUF];
    // The return is the full text length, so n >= sizeof buf means the text did not fit. Even n
    // equal to 512 still lacks room for the terminator.
    int n = obj->getPropertyString(index, buf, sizeof buf);
    char *text = nullptr;
    // Empty and absent both give NULL, and *length is left untouched.
    if (n <= 0)
        return nullptr;
    // Example: a 20-byte text returns 20, so 21 bytes are allocated and the 20 bytes plus
    // terminator are copied.
    if (n < (int)sizeof buf) {
        text = static_cast<char *>(malloc((size_t)n + 1));
        if (text) {
            memcpy(text, buf, (size_t)n);
            text[n] = 0;
        }
    } else if (n > VORPC_MAX_PROPERTY) {
        // A text longer than 16 MiB is logged and dropped rather than allocated.
        brlog(TAG, BRLOG_ERROR, "Property %d of %d bytes is too long; left out\n", index, n);
    } else {
        /* Asked again with room for the whole text instead of cutting it. */
        text = static_cast<char *>(malloc((size_t)n + 1));
        // Example: if the first call answered 700, a 701-byte buffer is allocated and the property
        // is asked again with size 701.
        int m = text ? obj->getPropertyString(index, text, n + 1) : 0;
        if (m <= 0) {
            free(text);
            text = nullptr;
        } else {
            // The second answer can differ from the first, so the smaller is kept. Terminating at
            // n keeps the write inside the n + 1 bytes allocated.
            n = m < n ? m : n;
            text[n] = 0;
        }
    }
    // The length is reported only when a text is returned.
    if (text && length)
        *length = n;
    return text;
}

/* ---- JSON --------------------------------------------------------------- */

int VoRPCPath__writeJSONString(IVoStream *out, const char *text, int length)
{
    // A NULL text is written as the JSON literal null, not as an empty string.
    if (!text)
        return putText(out, "null");
    if (length < 0)
        length = (int)strlen(text);
    int rc = putText(out, "\"");
    // run marks the first byte not yet written. Plain bytes go out in one put per run instead of
    // one per byte.
    int run = 0;
    for (int i = 0; rc == 0 && i < length; i++) {
        // The byte is read as unsigned so values 0x80 and above compare as large and reach the
        // UTF-8 branch.
        unsigned char c = (unsigned char)text[i];
        char esc[8];
        // Each escaped byte sets esc and then flushes the run before it. Trace for a"b: 'a' is
        // skipped; at the quote "a" is written, then the escape, and run becomes 2; the final put
        // writes "b".
        if (c == '"' || c == '\\')
            snprintf(esc, sizeof esc, "\\%c", c);
        else if (c == '\n')
            snprintf(esc, sizeof esc, "\\n");
        else if (c == '\r')
            snprintf(esc, sizeof esc, "\\r");
        else if (c == '\t')
            snprintf(esc, sizeof esc, "\\t");
        else if (c < 0x20)
            snprintf(esc, sizeof esc, "\\u%04x", c);
        else if (c < 0x80)
            continue;
        else {
            /* Valid UTF-8 goes as is; a byte that starts no character
             * becomes U+FFFD, so the text stays valid JSON. */
            int n = brutf8__decode((const uint8_t *)text + i, length - i, nullptr);
            // n is the byte length of one valid character. i jumps past its continuation bytes,
            // which stay in the run.
            if (n > 0) {
                i += n - 1;
                continue;
            }
            // Only the one byte is replaced; the byte after it is examined afresh.
            snprintf(esc, sizeof esc, "\\ufffd");
        }
        rc = put(out, text + run, i - run);
        if (rc == 0)
            rc = putText(out, esc);
        // The escaped byte itself is kept out of the next run.
        run = i + 1;
    }
    // Flushes the plain bytes after the last escape; with no escapes, this is the whole text.
    if (rc == 0)
        rc = put(out, text + run, length - run);
    if (rc == 0)
        rc = putText(out, "\"");
    return rc;
}

// A NULL flag turns comma handling off, for values written on their own.
static int comma(IVoStream *out, int *first)
{
    if (!first)
        return 0;
    // The first member clears the flag and writes nothing; every later member is preceded by a
    // comma.
    if (*first) {
        *first = 0;
        return 0;
    }
    return putText(out, ",");
}

/* "name": with the comma rule. */
static int jsonKey(IVoStream *out, int *first, const char *name)
{
    // Every object member goes through here, so the comma, quoted key and colon always come in
    // this order.
    int rc = comma(out, first);
    if (rc == 0)
        rc = VoRPCPath__writeJSONString(out, name, -1);
    if (rc == 0)
        rc = putText(out, ":");
    return rc;
}

/* A plain value (string, number, or another plain type written as the
 * unsupported marker). */
static int jsonPlain(IVoStream *out, int t, void *v)
{
    // Plain values are never objects; the callers have already split those off.
    if (isString(t))
        return VoRPCPath__writeJSONString(out, static_cast<const char *>(v), -1);
    if (isNumber(t)) {
        char num[32];
        numberText(t, v, num, sizeof num);
        return putText(out, num);
    }
    // Any other non-object type is written as the VORPC_UNSUPPORTED marker string.
    return VoRPCPath__writeJSONString(out, VORPC_UNSUPPORTED, -1);
}

int VoRPCPath__writeJSON(IVoStream *out, IVoObj *value, const char *name, int *first,
                         IVoRPCPath *path, int depth)
{
    // The depth check runs before the comma, so a value that is too deep writes nothing at all.
    int rc = tooDeep(depth);
    if (rc == 0)
        rc = comma(out, first);
    if (rc < 0)
        return rc;
    // A NULL value still takes its slot: "name": null inside an object, or null in an array.
    if (!value) {
        if (!name)
            return putText(out, "null");
        rc = VoRPCPath__writeJSONString(out, name, -1);
        return rc < 0 ? rc : putText(out, ": null");
    }
    if (name) {
        rc = VoRPCPath__writeJSONString(out, name, -1);
        if (rc == 0)
            rc = putText(out, ":");
        if (rc < 0)
            return rc;
    }
    // The interfaces are tried in this order and the first match wins, so an object that is both
    // serialisable and a map is written as its properties. Each query's reference is released at
    // the end of its if statement.
    if (VoRef<IVoRPCSerializable> obj; obj.query(value, VOTYPE_IID_IVORPCSERIALIZABLE) == 0)
        return VoRPCPath__writeJSONObject(out, obj.get(), path, depth);
    if (VoRef<IVoRPCArgumentValue> arg; arg.query(value, VOTYPE_IID_IVORPCARGUMENTVALUE) == 0)
        return VoRPCPath__writeJSONArgValue(out, arg.get(), path, depth);
    if (VoRef<IVoStr> str; str.query(value, VOTYPE_IID_IVOSTR) == 0)
        return VoRPCPath__writeJSONString(out, str->text(), -1);
    if (VoRef<IVoMap> map; map.query(value, VOTYPE_IID_IVOMAP) == 0)
        return VoRPCPath__writeJSONMap(out, map.get(), path, depth);
    if (VoRef<IVoIter> list; list.query(value, VOTYPE_IID_IVOITER) == 0)
        return VoRPCPath__writeJSONList(out, list.get(), path, depth);
    // Any other object becomes the VORPC_OPAQUE marker string.
    return VoRPCPath__writeJSONString(out, VORPC_OPAQUE, -1);
}

// Writes the map's entries that have string keys as one JSON object; nested values get depth + 1.
int VoRPCPath__writeJSONMap(IVoStream *out, IVoMap *map, IVoRPCPath *path, int depth)
{
    int rc = tooDeep(depth);
    if (rc == 0)
        rc = putText(out, "{");
    if (rc < 0)
        return rc;
    // The link lives on this stack frame and is passed to each nested value, so a serialisable
    // object inside the map can reach the map through its path.
    VoRPCPath link(map, path);
    VoRef<IVoIter> keys;
    int first = 1;
    // If the map gives no key iterator, the result is just {}.
    if (map->iterate(keys.out()) == 0) {
        int kt = -1;
        void *k = nullptr;
        while (rc == 0 && keys->next(&kt, &k) == 0) {
            const char *key = static_cast<const char *>(k);
            int vt = -1;
            void *v = nullptr;
            // A key that is not text, or whose lookup fails, is skipped with no output and no
            // comma.
            if (!isString(kt) || map->get(key, &vt, &v) != 0) {
                // kt is reset before each next, so the type of the previous key is never read
                // again.
                kt = -1;
                continue;
            }
            if (isObject(vt)) {
                // item adopts v without retain, so the reference in v is released when item leaves
                // scope.
                VoRef<IVoObj> item(static_cast<IVoObj *>(v));
                rc = VoRPCPath__writeJSON(out, item.get(), key, &first, &link, depth + 1);
            } else {
                rc = jsonKey(out, &first, key);
                if (rc == 0)
                    rc = jsonPlain(out, vt, v);
            }
            kt = -1;
        }
    }
    // The closing brace is written only when every member succeeded.
    return rc < 0 ? rc : putText(out, "}");
}

int VoRPCPath__writeJSONList(IVoStream *out, IVoIter *list, IVoRPCPath *path, int depth)
{
    int rc = tooDeep(depth);
    if (rc == 0)
        rc = putText(out, "[");
    if (rc < 0)
        return rc;
    // This link plays the same role as in the map writer, with the list as its object.
    VoRPCPath link(list, path);
    int first = 1;
    for (;;) {
        int types[32];
        void *vals[32];
        // Types are preset to -1, so a slot that nextN leaves unset reads as a non-object and is
        // never released as one.
        for (int &t : types)
            t = -1;
        // Items arrive in batches of up to 32; zero or a negative answer ends the list.
        int n = list->nextN(types, vals, 32);
        if (n <= 0)
            break;
        for (int i = 0; i < n; i++) {
            if (isObject(types[i])) {
                // Every object in a batch is adopted and released even after a failure. That is
                // why rc is tested inside the branch instead of breaking out of the loop.
                VoRef<IVoObj> item(static_cast<IVoObj *>(vals[i]));
                if (rc == 0)
                    rc = VoRPCPath__writeJSON(out, item.get(), nullptr, &first, &link, depth + 1);
            } else if (rc == 0) {
                rc = comma(out, &first);
                if (rc == 0)
                    rc = jsonPlain(out, types[i], vals[i]);
            }
        }
        // Stops after the batch in which a write failed, without writing the closing bracket.
        if (rc < 0)
            return rc;
    }
    return putText(out, "]");
}

int VoRPCPath__writeJSONObject(IVoStream *out, IVoRPCSerializable *obj, IVoRPCPath *path,
                               int depth)
{
    int rc = tooDeep(depth);
    if (rc == 0)
        rc = putText(out, "{");
    if (rc < 0)
        return rc;
    VoRPCPath link(obj, path);
    // The property table may depend on the path, so the link must exist before the table is asked
    // for. A NULL table writes {}.
    const VoRPCProperty *props = obj->getProperties(&link);
    int first = 1;
    // The table ends at the first entry with a NULL name.
    for (int i = 0; rc == 0 && props && props[i].name; i++) {
        int t = props[i].votype;
        if (isString(t)) {
            int len = 0;
            // An empty or absent string property is left out entirely, key included.
            char *text = VoRPCPath__propertyString(obj, i, &len);
            if (text) {
                rc = jsonKey(out, &first, props[i].name);
                if (rc == 0)
                    rc = VoRPCPath__writeJSONString(out, text, len);
                free(text);
            }
        } else if (!isObject(t)) {
            rc = jsonKey(out, &first, props[i].name);
            if (rc == 0)
                rc = VoRPCPath__writeJSONString(out, VORPC_UNSUPPORTED, -1);
        } else {
            int vt = -1;
            void *v = nullptr;
            // A property with no value is skipped; continue still moves i to the next table entry.
            if (obj->getPropertyValue(i, &vt, &v) != 0)
                continue;
            // The actual vt, not the declared type, decides whether the value is written as an
            // object or as a plain value.
            if (isObject(vt)) {
                VoRef<IVoObj> item(static_cast<IVoObj *>(v));
                rc = VoRPCPath__writeJSON(out, item.get(), props[i].name, &first, &link,
                                          depth + 1);
            } else {
                rc = jsonKey(out, &first, props[i].name);
                if (rc == 0)
                    rc = jsonPlain(out, vt, v);
            }
        }
    }
    return rc < 0 ? rc : putText(out, "}");
}

int VoRPCPath__writeJSONArgValue(IVoStream *out, IVoRPCArgumentValue *value, IVoRPCPath *path,
                                 int depth)
{
    int vt = -1;
    void *v = nullptr;
    /* The value stays owned by the argument object. */
    if (value->getValue(&vt, &v) != 0)
        return VoRPCPath__writeJSONString(out, VORPC_AVERROR, -1);
    // The value has no name and a NULL first flag: it stands alone, so any key or comma is up to
    // the caller.
    if (isObject(vt))
        return VoRPCPath__writeJSON(out, static_cast<IVoObj *>(v), nullptr, nullptr, path,
                                    depth + 1);
    // A failing getValue has already been written above as the VORPC_AVERROR string.
    return jsonPlain(out, vt, v);
}

/* ---- XML ---------------------------------------------------------------- */

static int xmlWriter(void *context, const char *bytes, int length)
{
    // Adapts put to the brxml writer callback; the context is the target stream.
    return put(static_cast<IVoStream *>(context), bytes, length);
}

static int xmlText(IVoStream *out, const char *text)
{
    // A NULL text writes nothing, which leaves an empty element.
    return text ? brxml_escapeToWriter(text, xmlWriter, out) : 0;
}

static const char *tagName(const char *name)
{
    if (name)
        return name;
    // The fallback name is logged each time it is used.
    brlog(TAG_SRV, BRLOG_WARNING, "XML TAG WITHOUT NAME -- USING 'item'\n");
    return "item";
}

/* "<name" + attributes + ">" (or "/>" when `empty`). */
static int xmlOpen(IVoStream *out, const char *name, const char *attrs, bool empty)
{
    // The name goes through the name escaper, but attrs are written exactly as given. Callers must
    // pass ready-made attribute text that starts with a space.
    int rc = putText(out, "<");
    if (rc == 0)
        rc = brxml_escapeNameToWriter(name, xmlWriter, out);
    if (rc == 0 && attrs)
        rc = putText(out, attrs);
    if (rc == 0)
        rc = putText(out, empty ? "/>" : ">");
    return rc;
}

static int xmlClose(IVoStream *out, const char *name)
{
    int rc = putText(out, "</");
    if (rc == 0)
        rc = brxml_escapeNameToWriter(name, xmlWriter, out);
    if (rc == 0)
        rc = putText(out, ">");
    return rc;
}

/* <name>text</name>, or only the text without a name. */
static int xmlPlainText(IVoStream *out, const char *name, const char *text)
{
    // Without a name the value gets no element of its own; this is how nameless list items become
    // bare text.
    if (!name)
        return xmlText(out, text);
    int rc = xmlOpen(out, name, nullptr, false);
    if (rc == 0)
        rc = xmlText(out, text);
    if (rc == 0)
        rc = xmlClose(out, name);
    return rc;
}

/* A plain value as the plain text form: strings, numbers, else the
 * unsupported marker. */
static int xmlPlain(IVoStream *out, const char *name, int t, void *v)
{
    if (isString(t))
        return xmlPlainText(out, name, static_cast<const char *>(v));
    if (isNumber(t)) {
        char num[32];
        numberText(t, v, num, sizeof num);
        return xmlPlainText(out, name, num);
    }
    return xmlPlainText(out, name, VORPC_UNSUPPORTED);
}

int VoRPCPath__writeXMLValue(IVoStream *out, const char *name, IVoObj *value, int,
                             IVoRPCPath *path, int depth)
{
    // The element at this level keeps depth; the writers nested inside it get depth + 1.
    int rc = tooDeep(depth);
    if (rc < 0)
        return rc;
    // A NULL value becomes an empty element such as <name/>.
    if (!value)
        return xmlOpen(out, tagName(name), nullptr, true);
    if (VoRef<IVoRPCSerializable> s; s.query(value, VOTYPE_IID_IVORPCSERIALIZABLE) == 0) {
        // The element name is the given name, else the object's type name, else "item".
        const char *n = tagName(name ? name : s->getTypeName());
        rc = xmlOpen(out, n, nullptr, false);
        if (rc == 0)
            rc = VoRPCPath__writeXMLObject(out, s.get(), path, depth + 1);
        if (rc == 0)
            rc = xmlClose(out, n);
        return rc;
    }
    /* The value outlives this call, so its name may be used after release. */
    if (VoRef<IVoNamedArgument> named;
        !name && named.query(value, VOTYPE_IID_IVONAMEDARGUMENT) == 0)
        name = named->name();
    // An argument value gets one element. Inside it, an object is written with no name of its own,
    // and a plain value is written as bare text.
    if (VoRef<IVoRPCArgumentValue> av; av.query(value, VOTYPE_IID_IVORPCARGUMENTVALUE) == 0) {
        const char *n = tagName(name);
        int vt = -1;
        void *v = nullptr;
        rc = xmlOpen(out, n, nullptr, false);
        if (rc == 0) {
            if (av->getValue(&vt, &v) != 0)
                rc = xmlText(out, VORPC_AVERROR);
            else if (isObject(vt))
                rc = VoRPCPath__writeXMLValue(out, nullptr, static_cast<IVoObj *>(v), 0, path,
                                              depth + 1);
            else
                rc = xmlPlain(out, nullptr, vt, v);
        }
        if (rc == 0)
            rc = xmlClose(out, n);
        return rc;
    }
    // Both references exist at this scope so that the branch below can tell which query matched.
    VoRef<IVoMap> map;
    VoRef<IVoIter> list;
    // The list is queried only when the map query fails, so a value that is both is written as a
    // map.
    if (map.query(value, VOTYPE_IID_IVOMAP) == 0 || list.query(value, VOTYPE_IID_IVOITER) == 0) {
        const char *n = tagName(name);
        rc = xmlOpen(out, n, nullptr, false);
        if (rc == 0)
            rc = map ? VoRPCPath__writeXMLMap(out, map.get(), path, depth + 1)
                     : VoRPCPath__writeXMLList(out, list.get(), nullptr, path, depth + 1);
        if (rc == 0)
            rc = xmlClose(out, n);
        return rc;
    }
    // A string without a name becomes bare escaped text.
    if (VoRef<IVoStr> str; str.query(value, VOTYPE_IID_IVOSTR) == 0)
        return xmlPlainText(out, name, str->text());
    // Any other object always gets an element, named "item" when no name is known.
    return xmlPlainText(out, tagName(name), VORPC_OPAQUE);
}

int VoRPCPath__writeXMLMap(IVoStream *out, IVoMap *map, IVoRPCPath *path, int depth)
{
    int rc = tooDeep(depth);
    if (rc < 0)
        return rc;
    VoRPCPath link(map, path);
    VoRef<IVoIter> keys;
    // With no key iterator, nothing is written and the result is 0.
    if (map->iterate(keys.out()) != 0)
        return 0;
    // kt is preset to VOTYPE_CSTR before the first next and reset after each entry.
    int kt = (int)VOTYPE_CSTR;
    void *k = nullptr;
    while (rc == 0 && keys->next(&kt, &k) == 0) {
        const char *key = static_cast<const char *>(k);
        int vt = -1;
        void *v = nullptr;
        // An entry whose lookup fails is skipped. Each key becomes an element name, escaped as an
        // XML name.
        if (map->get(key, &vt, &v) == 0) {
            if (isObject(vt)) {
                // Adopted as in the JSON map writer, so one reference is released for each object
                // entry.
                VoRef<IVoObj> item(static_cast<IVoObj *>(v));
                rc = VoRPCPath__writeXMLValue(out, key, item.get(), 0, &link, depth + 1);
            } else {
                rc = xmlPlain(out, key, vt, v);
            }
        }
        kt = (int)VOTYPE_CSTR;
    }
    return rc;
}

int VoRPCPath__writeXMLList(IVoStream *out, IVoIter *list, const char *itemName,
                            IVoRPCPath *path, int depth)
{
    int rc = tooDeep(depth);
    if (rc < 0)
        return rc;
    VoRPCPath link(list, path);
    // With no item name given, a list that is also a named argument names each of its items after
    // itself.
    if (VoRef<IVoNamedArgument> named;
        !itemName && named.query(list, VOTYPE_IID_IVONAMEDARGUMENT) == 0)
        itemName = named->name();
    for (;;) {
        int types[32];
        void *vals[32];
        for (int &t : types)
            t = -1;
        // Items are read in batches of up to 32, with types preset to -1, as in the JSON list
        // writer.
        int n = list->nextN(types, vals, 32);
        if (n <= 0)
            break;
        for (int i = 0; i < n; i++) {
            if (isObject(types[i])) {
                VoRef<IVoObj> item(static_cast<IVoObj *>(vals[i]));
                // As in the JSON list writer, the remaining objects of a failing batch are still
                // released, and the loop ends after that batch.
                if (rc == 0)
                    rc = VoRPCPath__writeXMLValue(out, itemName, item.get(), 0, &link, depth + 1);
            } else if (rc == 0) {
                rc = xmlPlain(out, itemName, types[i], vals[i]);
            }
        }
        if (rc < 0)
            break;
    }
    // No enclosing element is written; the caller writes the element around the items.
    return rc;
}

int VoRPCPath__writeXMLObject(IVoStream *out, IVoRPCSerializable *obj, IVoRPCPath *path,
                              int depth)
{
    int rc = tooDeep(depth);
    if (rc < 0)
        return rc;
    VoRPCPath link(obj, path);
    // The link must exist before the table is asked for; a NULL or empty table writes nothing and
    // returns 0.
    const VoRPCProperty *props = obj->getProperties(&link);
    for (int i = 0; rc == 0 && props && props[i].name; i++) {
        const char *name = props[i].name;
        int t = props[i].votype;
        if (isString(t)) {
            char *text = VoRPCPath__propertyString(obj, i, nullptr);
            // A string property always gets an element with this attribute, even when empty or
            // absent, whereas the JSON writer leaves it out. An absent text gives an element with
            // no content.
            rc = xmlOpen(out, name, " xsi:type=\"xsd:string\"", false);
            if (rc == 0)
                rc = xmlText(out, text);
            if (rc == 0)
                rc = xmlClose(out, name);
            free(text);
        } else if (!isObject(t)) {
            // A declared type that is neither string nor object gets VORPC_UNSUPPORTED as its
            // element text.
            rc = xmlPlainText(out, name, VORPC_UNSUPPORTED);
        } else {
            int vt = -1;
            void *v = nullptr;
            // A property with no value is left out.
            if (obj->getPropertyValue(i, &vt, &v) != 0)
                continue;
            if (isObject(vt)) {
                VoRef<IVoObj> item(static_cast<IVoObj *>(v));
                rc = VoRPCPath__writeXMLValue(out, name, item.get(), 0, &link, depth + 1);
            } else {
                rc = xmlPlain(out, name, vt, v);
            }
        }
    }
    return rc;
}

/* ---- envelope ----------------------------------------------------------- */

int VoRPCEnvelope__new(VoRPCEnvelope **out)
{
    *out = nullptr;
    // The VoRef owns the new envelope until the end, so every failure path below destroys it.
    VoRef<VoRPCEnvelope> e(new (std::nothrow) VoRPCEnvelope());
    if (!e)
        return BRERR_NOMEM;
    e->arena_ = new (std::nothrow) VoStringAllocator(1024, 1024);
    // A failure to create the arena or the map returns BRERR_NOMEM. The destructor copes with a
    // NULL arena and with an arena whose map was never made.
    if (!e->arena_ || VoMap__newOnArena(e->args_.out(), nullptr, e->arena_, nullptr) != 0)
        return BRERR_NOMEM;
    // VOMAP_ORDERED is added to the map's existing flags rather than replacing them.
    e->args_->setFlags(e->args_->getFlags() | VOMAP_ORDERED);
    *out = e.release();
    return 0;
}

VoRPCEnvelope::~VoRPCEnvelope()
{
    args_.reset(); /* the map lives on the arena: it goes first */
    // The arena is NULL when creating it failed.
    if (arena_)
        arena_->sadnref();
}

int VoRPCEnvelope::getifc(unsigned iid, void **out)
{
    // Both the IVoObj and the IVoMap query give the envelope itself, so it can be passed wherever
    // a map is expected.
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOMAP, IVoMap>>(this, iid, out);
}

int VoRPCEnvelope::setMethod(const char *name)
{
    // Example: a 63-character name fits, with its terminator, in the 64-byte buffer, but 64
    // characters are refused. A NULL name gets the same code.
    if (!name || strlen(name) >= sizeof method_)
        return BRERR_NAMETOOLONG;
    strcpy(method_, name);
    return 0;
}

// The map interface and the argument accessors below all forward to the same args_ map.
int VoRPCEnvelope::get(const char *key, int *votype, void **out) { return args_->get(key, votype, out); }
const char *VoRPCEnvelope::getString(const char *key) { return args_->getString(key); }
int VoRPCEnvelope::iterate(IVoIter **keys) { return args_->iterate(keys); }
const char *VoRPCEnvelope::getArg(const char *key) { return args_->getString(key); }
int VoRPCEnvelope::iterateArgs(IVoIter **keys) { return args_->iterate(keys); }

// An absent key gives -1, and so does a stored value of "-1".
int VoRPCEnvelope::getInt(const char *key)
{
    const char *s = getString(key);
    // The unsigned result is cast to int.
    return s ? (int)brstrtoul(s, nullptr, 0) : -1;
}

int64_t VoRPCEnvelope::getInt64(const char *key)
{
    const char *s = getString(key);
    return s ? (int64_t)brstrtoull(s, nullptr, 0) : -1;
}

int64_t VoRPCEnvelope::getDate(const char *key)
{
    const char *s = getString(key);
    if (!s)
        return 0;
    unsigned y, mo, d, h, mi, se;
    // Exactly six unsigned fields with these separators are needed; any other text, such as a
    // plain number, falls back to getInt64.
    if (sscanf(s, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &se) != 6)
        return getInt64(key);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = (int)y - 1900;
    tm.tm_mon = (int)mo - 1;
    tm.tm_mday = (int)d;
    tm.tm_hour = (int)h;
    tm.tm_min = (int)mi;
    tm.tm_sec = (int)se;
    tm.tm_isdst = -1; /* the C library decides whether daylight saving applies */
    // mktime reads the fields as local time and gives seconds; multiplying by 1000 gives
    // milliseconds.
    return (int64_t)mktime(&tm) * 1000;
}

IVoObj *VoRPCEnvelope::getObject(const char *key)
{
    void *obj = nullptr;
    // Returns the value as an IVoObj only when getAs succeeds, otherwise NULL.
    return args_->getAs(key, VOTYPE_IID_IVOOBJ, &obj) == 0 ? static_cast<IVoObj *>(obj) : nullptr;
}

int VoRPCEnvelope::setObject(const char *key, IVoObj *obj)
{
    // The value is stored with the IVoObj interface id as its type.
    return args_->set(key, (int)VOTYPE_IID_IVOOBJ, obj, 0);
}

int VoRPCEnvelope::setString(const char *key, const char *value)
{
    return args_->setString(key, value, 0);
}

int VoRPCEnvelope::replaceString(const char *key, const char *value)
{
    // Any earlier entry is removed first, so the key ends up holding only the new text.
    args_->remove(key);
    return setString(key, value);
}

// Returns a new reference to the argument map for the caller.
IVoMap *VoRPCEnvelope::getMap() { return vo__retain(args_.get()); }

int VoRPCEnvelope::getArgAs(const char *key, unsigned iid, void **out)
{
    return args_->getAs(key, iid, out);
}

int VoRPCEnvelope__newFromQuery(VoRPCEnvelope **out, const char *query)
{
    // On failure *out is NULL; a NULL query gives an empty envelope and 0.
    int rc = VoRPCEnvelope__new(out);
    if (rc < 0 || !query)
        return rc;
    const char *p = query;
    // Walks the pieces between '&'. Example: a=1&b&c=x%20y stores a as "1" and c as "x y", and
    // skips b because it has no '='.
    while (*p) {
        const char *end = strchr(p, '&');
        if (!end)
            end = p + strlen(p);
        // '=' is searched for only within the current piece, and only the first one splits it. So
        // k=a=b stores k as "a=b".
        const char *eq = static_cast<const char *>(memchr(p, '=', (size_t)(end - p)));
        if (eq) {
            std::string name(p, (size_t)(eq - p));
            std::string raw(eq + 1, (size_t)(end - eq - 1));
            /* Decoding never lengthens the text; quietly, since values may
             * be secrets. */
            std::string value(raw.size() + 1, '\0');
            int n = brurl__decodeEx(raw.data(), (int)raw.size(), value.data(), (int)value.size(),
                                    BRURL_QUIET);
            // A value whose name looks secret is masked in the trace log.
            bool secret = brsecret__isSecretName(name.data(), name.size());
            // A decode result of 0 or less, which includes an empty value, stores the raw text
            // instead.
            if (n > 0) {
                value.resize((size_t)n);
                (*out)->setString(name.c_str(), value.c_str());
                brlog(TAG_SRV, BRLOG_VERBOSE, "    -- '%.*s' -> '%s'\n", (int)name.size(),
                      name.data(), secret ? "********" : value.c_str());
            } else {
                (*out)->setString(name.c_str(), raw.c_str());
                // For a secret name, the field width 8 prints exactly the eight asterisks.
                brlog(TAG_SRV, BRLOG_VERBOSE, "    -- '%.*s' -> '%.*s'\n", (int)name.size(),
                      name.data(), secret ? 8 : (int)raw.size(), secret ? "********" : raw.data());
            }
        }
        // Steps over the '&', or stays on the terminator at the end of the query.
        p = *end ? end + 1 : end;
    }
    return 0;
}

/* ---- request context ---------------------------------------------------- */

static brtls *g_slot = nullptr;
// g_slotOnce makes the key creation run once; g_slotRc keeps its result for every later call.
static std::once_flag g_slotOnce;
static int g_slotRc = 0;

/* The slot's destructor, called by the thread layer with the reference
 * VoRPCContext__setCurrent handed to the slot. */
static void releaseContext(void *value) { static_cast<VoRPCContext *>(value)->dnref(); }

int VoRPCContext__initSlot(void)
{
    std::call_once(g_slotOnce, [] {
        brtls *key = nullptr;
        // releaseContext becomes the slot's destructor for the values left in it.
        g_slotRc = brtls__newKey(&key, releaseContext);
        // The key is stored with release ordering, so a thread that loads it with acquire sees a
        // fully created key. On failure g_slot stays NULL.
        if (g_slotRc >= 0)
            __atomic_store_n(&g_slot, key, __ATOMIC_RELEASE);
    });
    // Later calls return the stored result again without retrying.
    return g_slotRc < 0 ? g_slotRc : 0;
}

int VoRPCContext__setCurrent(VoRPCContext *ctx)
{
    // Unless initSlot has succeeded, there is no key and nothing can be set.
    brtls *key = __atomic_load_n(&g_slot, __ATOMIC_ACQUIRE);
    if (!key)
        return BRERR_NOENT;
    /* The slot keeps one reference: setting what it holds changes nothing
     * (the slot does not release a value set over itself). */
    if (brtls__get(key) == ctx)
        return 0;
    // ctx may be NULL; that stores NULL and clears the thread's context.
    VoRef<VoRPCContext> held = VoRef<VoRPCContext>::retain(ctx);
    // If storing fails, held drops the reference it took.
    int rc = brtls__set(key, held.get());
    if (rc < 0)
        return rc;
    /* The slot owns the reference now; its destructor releases it. */
    held.release();
    return 0;
}

int VoRPCContext__getCurrent(VoRPCContext **out)
{
    *out = nullptr;
    brtls *key = __atomic_load_n(&g_slot, __ATOMIC_ACQUIRE);
    // A thread that never set a context, or has cleared it, gets BRERR_NOENT.
    auto *ctx = key ? static_cast<VoRPCContext *>(brtls__get(key)) : nullptr;
    if (!ctx)
        return BRERR_NOENT;
    *out = vo__retain(ctx);
    return 0;
}

int VoRPCContext__new(VoRPCContext **out, IVoObj *client, IVoObj *request, IVoObj *response,
                      VoRPCEnvelope *requestEnv, VoRPCEnvelope *responseEnv, unsigned flags,
                      IVoObj *server)
{
    *out = nullptr;
    // c owns the context until it is released to the caller, so a failed map creation destroys the
    // half-built context.
    VoRef<VoRPCContext> c(new (std::nothrow) VoRPCContext());
    if (!c)
        return BRERR_NOMEM;
    // The property map is made before any references are taken.
    if (VoMap__new(c->props_.out(), nullptr, 128, 1024, nullptr) != 0)
        return BRERR_NOMEM;
    // Each object passed in gets its own reference; NULL arguments stay NULL.
    c->client_ = VoRef<IVoObj>::retain(client);
    c->request_ = VoRef<IVoObj>::retain(request);
    c->response_ = VoRef<IVoObj>::retain(response);
    c->requestEnv_ = VoRef<VoRPCEnvelope>::retain(requestEnv);
    c->responseEnv_ = VoRef<VoRPCEnvelope>::retain(responseEnv);
    c->server_ = VoRef<IVoObj>::retain(server);
    // The flags are kept as the value that encoding() returns.
    c->encoding_ = flags;
    *out = c.release();
    return 0;
}

VoRPCContext::~VoRPCContext() = default;

int VoRPCContext::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

// Always returns 0: a missing object gives NULL in *out, not an error.
static int handOut(IVoObj *obj, IVoObj **out)
{
    *out = vo__retain(obj);
    return 0;
}

int VoRPCContext::getRequest(IVoObj **out) { return handOut(request_.get(), out); }
int VoRPCContext::getClient(IVoObj **out) { return handOut(client_.get(), out); }
// Only the response getter accepts a NULL out; it then returns 0 and writes nothing.
int VoRPCContext::getResponse(IVoObj **out) { return out ? handOut(response_.get(), out) : 0; }

int VoRPCContext::getRequestEnvelope(VoRPCEnvelope **out)
{
    *out = vo__retain(requestEnv_.get());
    // Unlike handOut, a missing envelope is reported as BRERR_NOENT.
    return *out ? 0 : BRERR_NOENT;
}

int VoRPCContext::getResponseEnvelope(VoRPCEnvelope **out)
{
    *out = vo__retain(responseEnv_.get());
    return *out ? 0 : BRERR_NOENT;
}

int VoRPCContext::getProperty(const char *key, int *votype, void **value)
{
    // Forwards to the per-request property map made in VoRPCContext__new.
    return props_->get(key, votype, value);
}

int VoRPCContext::setProperty(const char *key, int votype, void *value)
{
    return props_->set(key, votype, value, 0);
}

// Returns a new reference, or NULL when the context was made without a server.
IVoObj *VoRPCContext::getServerObject() { return vo__retain(server_.get()); }
