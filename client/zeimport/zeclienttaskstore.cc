/* Task persistence: the "usersources" and "autoimports" documents. */
#include "client/zeimport/zeclienttaskstore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/vojson.h"
#include "net/voqburi.h"

void zeclienttask__appendJSONString(std::string &out, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Reading through unsigned char keeps bytes from 0x80 up above 0x20, so they are copied rather
    // than escaped as control bytes.
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (*p < 0x20) {
                out += "\\u00";
                // High nibble, then low nibble: 0x07 writes "0" then "7".
                out += hex[*p >> 4];
                out += hex[*p & 15];
            } else {
                out += (char)*p;
            }
        }
    }
    out += '"';
}

/* The source's object as a std::string. */
static void referenceText(IZeClientTaskReference *ref, std::string &out)
{
    // Builds the object with taskRefID first. taskRefClass and taskRefName follow only when the
    // reference returns them. taskRefURIs comes last, and it is an empty array when getURIs fails.
    out = "{\"taskRefID\":";
    zeclienttask__appendJSONString(out, ref->getTaskRefID());
    out += ',';
    // The same holder is reused for the name below; reset releases the class string before taking
    // the name.
    VoRef<IVoStr> s(ref->getTaskRefClass());
    if (s) {
        out += "\"taskRefClass\":";
        zeclienttask__appendJSONString(out, s->text());
        out += ',';
    }
    s.reset(ref->getTaskRefName());
    if (s) {
        out += "\"taskRefName\":";
        zeclienttask__appendJSONString(out, s->text());
        out += ',';
    }
    out += "\"taskRefURIs\":[";
    VoRef<IVoIter> it;
    if (ref->getURIs(it.out()) == 0) {
        int t = -1;
        void *v = nullptr;
        bool first = true;
        // t is set back to -1 before every call, as it is before the first, because next writes
        // the element's type into it.
        while (it->next(&t, &v) == 0) {
            VoRef<IVoObj> uri(static_cast<IVoObj *>(v)); /* next gave a reference */
            // The URI text is heap memory freed right after use; a URI without text is written as
            // "".
            char *text = zeclienttask__uriText(uri.get());
            if (!first)
                out += ',';
            first = false;
            zeclienttask__appendJSONString(out, text ? text : "");
            free(text);
            t = -1;
        }
    }
    out += "]}";
}

// Returns the text's length without the terminator, or BRERR_NOSPACE when the text and its
// terminator do not fit. Whenever size is positive, buf is emptied first, so a failure leaves it
// as "". A 10-byte text needs size 11; size 10 fails.
int zeclienttask__referenceToJSON(IZeClientTaskReference *ref, char *buf, int size)
{
    std::string text;
    referenceText(ref, text);
    if (size > 0)
        buf[0] = 0;
    // The signed comparison makes a zero or negative size fail rather than wrap.
    if ((int64_t)text.size() >= size)
        return BRERR_NOSPACE;
    memcpy(buf, text.c_str(), text.size() + 1);
    return (int)text.size();
}

/* The parsed value under `key` as interface `iid`, or NULL. */
static void *getAs(IVoObj *map, const char *key, unsigned iid)
{
    // Answers NULL when `map` is not a map. Callers adopt the returned pointer as a reference.
    VoRef<IVoMap> m;
    if (m.query(map, VOTYPE_IID_IVOMAP) != 0)
        return nullptr;
    int t = (int)iid;
    void *v = nullptr;
    // The requested iid travels in t. A value of non-object type, such as a plain C string, yields
    // NULL instead of a pointer of the wrong kind.
    if (m->get(key, &t, &v) != 0 || !votype__isObject((votype)t))
        v = nullptr;
    return v;
}

/* A parsed list from its start: iterators of the parsed tree are shared. */
static VoListIterator *getList(IVoObj *map, const char *key)
{
    // The parsed tree hands out the same iterator object each time, so without the rewind a list
    // walked earlier would already be at its end.
    VoListIterator *it = static_cast<VoListIterator *>(getAs(map, key, VOTYPE_IID_VOLISTITERATOR));
    if (it)
        it->reset();
    return it;
}

/* Product URI first, else a URL; NULL for neither. */
static IVoURI *parseURI(const char *text)
{
    VoRef<IVoQBURI> q;
    // Text starting with "file:" skips the product-URI parser and goes straight to URL parsing.
    // Empty or NULL text yields NULL.
    if (text && strncmp(text, "file:", 5) != 0 && VoQBURI__parse(q.out(), text) == 0 && q)
        return q.release();
    VoRef<IVoURL> u;
    if (text && *text && VoURL__new(u.out(), text) == 0 && u)
        return u.release();
    return nullptr;
}

// A non-map answers BRERR_INVAL. The reference is made with persist set. Missing keys pass NULL to
// the constructor, whose failure is returned as is. URI elements that are not strings or do not
// parse are skipped silently, and a missing list leaves the reference with no URIs.
int ZeClientTaskReference__newFromJSON(ZeClientTaskReference **out, IVoObj *map)
{
    *out = nullptr;
    VoRef<IVoMap> m;
    if (m.query(map, VOTYPE_IID_IVOMAP) != 0)
        return BRERR_INVAL;
    VoRef<ZeClientTaskReference> ref;
    int rc = ZeClientTaskReference__new(ref.out(), m->getString("taskRefID"),
                                        m->getString("taskRefClass"), m->getString("taskRefName"), 1);
    if (rc < 0)
        return rc;
    VoRef<VoListIterator> uris(getList(m.get(), "taskRefURIs"));
    if (uris) {
        int t = -1;
        void *v = nullptr;
        while (uris->next(&t, &v) == 0) {
            VoRef<IVoObj> o(static_cast<IVoObj *>(v)); /* next gave a reference */
            VoRef<IVoStr> s;
            if (o && s.query(o.get(), VOTYPE_IID_IVOSTR) == 0) {
                VoRef<IVoURI> u(parseURI(s->text()));
                if (u)
                    ref->addURI(u.get());
            }
            t = -1;
        }
    }
    *out = ref.release();
    return 0;
}

/* Appends `piece` to a document that must stay below the cap with its
 * closing "]}"; false (nothing appended) when it does not fit. */
static bool appendEntry(std::string &doc, const std::string &piece, bool &first)
{
    // need counts the comma (not before the first entry), the piece and the two closing bytes
    // "]}". It must stay at most DOC_MAX-1 so the terminator fits too. With a 100-byte doc, a
    // non-first 50-byte piece needs 153.
    size_t need = doc.size() + (first ? 0 : 1) + piece.size() + 2;
    // A refusal leaves both doc and `first` untouched, so later smaller entries can still fit.
    if (need > ZECLIENTTASKSTORE_DOC_MAX - 1)
        return false;
    if (!first)
        doc += ',';
    doc += piece;
    first = false;
    return true;
}

// Writes only sources that are this module's ZeClientTaskReference and have persist set. Each
// oversized source is logged and left out, and the rest still follow.
std::string zeclienttaskstore__userSourcesText(
    const std::vector<VoRef<IZeClientTaskReference>> &sources)
{
    std::string doc = "{\"userSources\":[";
    bool first = true;
    for (const VoRef<IZeClientTaskReference> &r : sources) {
        VoRef<IZeClientTaskReferenceMutable> own;
        // References made elsewhere, which do not answer this interface, are skipped.
        if (own.query(r.get(), VOTYPE_IID_ZECLIENTTASKREFERENCE) != 0)
            continue;
        auto *ref = static_cast<ZeClientTaskReference *>(own.get());
        if (!ref->persist())
            continue;
        std::string piece;
        referenceText(ref, piece);
        // A single source of SOURCE_MAX bytes or more is refused even when the whole document
        // would still have room for it.
        if (piece.size() >= ZECLIENTTASKSTORE_SOURCE_MAX || !appendEntry(doc, piece, first))
            brlog("TASKQ", BRLOG_WARNING, "    Source[%s] -- too large to save\n", ref->getTaskRefID());
    }
    doc += "]}";
    return doc;
}

// Each task with both a source and a destination becomes one entry: its id, class, flags and
// state, its source object and its destination text. A task lacking either is skipped without a
// log. The kept entries follow verbatim.
std::string zeclienttaskstore__autoImportsText(const std::vector<VoRef<IZeClientTask>> &tasks,
                                               const std::vector<std::string> &kept)
{
    std::string doc = "{\"autoImports\":[";
    bool first = true;
    for (const VoRef<IZeClientTask> &task : tasks) {
        VoRef<IZeClientTaskReference> src;
        VoRef<IVoURI> dest;
        std::string srcText, piece;
        // srcText is filled only when both getters succeed; the check below then relies on src and
        // dest being set.
        if (task->getTaskSource(src.out()) == 0 && task->getTaskDestination(dest.out()) == 0)
            referenceText(src.get(), srcText);
        if (src && dest && srcText.size() < ZECLIENTTASKSTORE_SOURCE_MAX) {
            char nums[160];
            // The three numbers are written as quoted decimal strings, and the reader turns them
            // back with number(). 160 bytes holds the field names and three ints.
            snprintf(nums, sizeof nums, ",\"taskClass\":\"%d\",\"taskFlags\":\"%d\",\"taskState\":\"%d\"",
                     task->getTaskClass(), task->getTaskFlags(), task->getTaskState());
            char *d = zeclienttask__uriText(dest.get());
            piece = "{\"taskID\":";
            zeclienttask__appendJSONString(piece, task->getTaskID());
            piece += nums;
            piece += ",\"taskSrcRef\":";
            piece += srcText;
            piece += ",\"taskDestURI\":";
            zeclienttask__appendJSONString(piece, d ? d : "");
            piece += '}';
            free(d);
            if (!appendEntry(doc, piece, first))
                brlog("TASKQ", BRLOG_WARNING, "    Task[%s] -- too large to save\n", task->getTaskID());
        } else if (src && dest) {
            brlog("TASKQ", BRLOG_WARNING, "    Task[%s] -- too large to save\n", task->getTaskID());
        }
    }
    // Kept entries come after every task entry, so when the cap is near they are the ones left
    // out.
    for (const std::string &entry : kept)
        if (!appendEntry(doc, entry, first))
            brlog("TASKQ", BRLOG_WARNING, "    Kept entry -- too large to save\n");
    doc += "]}";
    return doc;
}

// Declared ahead because valueTextAt, mapText and listText call each other recursively.
static int valueTextAt(IVoObj *value, std::string &out, int depth);
static int number(const char *text);

// Writes entries in the map's own order. C-string values are quoted, and object values recurse one
// level deeper. Any other value type fails with BRERR_INVAL, leaving `out` partly written.
static int mapText(VoMap *map, std::string &out, int depth)
{
    out += '{';
    bool first = true;
    void *pos = nullptr;
    for (VoMapEntry *e = map->firstEntry(&pos); e; e = map->nextEntry(&pos)) {
        if (!first)
            out += ',';
        first = false;
        zeclienttask__appendJSONString(out, e->key);
        out += ':';
        if ((uint32_t)e->votype == VOTYPE_CSTR)
            zeclienttask__appendJSONString(out, static_cast<const char *>(e->value));
        else if (!votype__isObject((votype)e->votype) ||
                 valueTextAt(static_cast<IVoObj *>(e->value), out, depth + 1) < 0)
            return BRERR_INVAL;
    }
    out += '}';
    return 0;
}

// One element type applies to the whole list. Nodes are followed from the head, so the shared
// iterator's position is neither used nor moved.
static int listText(VoListIterator *list, std::string &out, int depth)
{
    out += '[';
    int t = list->elementType();
    brlist_s *l = list->list();
    for (brlist_node_s *n = l ? l->head : nullptr; n; n = n->next) {
        // A comma goes before every node except the head.
        if (n != l->head)
            out += ',';
        if ((uint32_t)t == VOTYPE_CSTR)
            zeclienttask__appendJSONString(out, static_cast<const char *>(n->value));
        else if (!votype__isObject((votype)t) ||
                 valueTextAt(static_cast<IVoObj *>(n->value), out, depth + 1) < 0)
            return BRERR_INVAL;
    }
    out += ']';
    return 0;
}

/* Walks the tree by its nodes, never by the shared iterators' positions. */
static int valueTextAt(IVoObj *value, std::string &out, int depth)
{
    // NULL fails, and so does nesting deeper than VOJSON_STACK, which bounds the recursion.
    if (!value || depth > VOJSON_STACK)
        return BRERR_INVAL;
    VoRef<VoMap> map;
    // Tried in this order: map, list, string. Any other object is BRERR_INVAL.
    if (map.query(value, VOTYPE_IID_VOMAP) == 0)
        return mapText(map.get(), out, depth);
    VoRef<VoListIterator> list;
    if (list.query(value, VOTYPE_IID_VOLISTITERATOR) == 0)
        return listText(list.get(), out, depth);
    VoRef<IVoStr> s;
    if (s.query(value, VOTYPE_IID_IVOSTR) == 0) {
        zeclienttask__appendJSONString(out, s->text());
        return 0;
    }
    return BRERR_INVAL;
}

// Builds into a scratch string and appends only on success, so a failure leaves `out` unchanged.
int zeclienttaskstore__valueText(IVoObj *value, std::string &out)
{
    std::string text;
    int rc = valueTextAt(value, text, 0);
    if (rc == 0)
        out += text;
    return rc;
}

/* props itself, else the process-wide settings (a new reference either
 * way); empty when there are none. */
static VoRef<VoProperties> settingsOf(VoProperties *props)
{
    // retain adds a reference for the caller. A failure to get the global settings yields an empty
    // holder.
    if (props)
        return VoRef<VoProperties>::retain(props);
    VoRef<VoProperties> global;
    if (VoProperties__getGlobal(global.out()) != 0)
        global.reset();
    return global;
}

// Rewrites every taskState value so that transient states compare equal to the state a restore
// gives them. Preparing, running and finished become pending; canceling becomes canceled. Two
// documents that differ only by a task having moved from running to finished therefore have the
// same restore form.
std::string zeclienttaskstore__restoreForm(const std::string &doc)
{
    /* The writer escapes every quote inside a text, so this pattern is
     * only ever a state field. */
    static const char kField[] = "\"taskState\":\"";
    std::string out;
    size_t at = 0;
    for (size_t f; (f = doc.find(kField, at)) != std::string::npos;) {
        // value is the first byte after the opening quote, and end is the closing quote. The text
        // is copied up to value, then the normalized number is written, and copying resumes at the
        // closing quote.
        size_t value = f + sizeof kField - 1;
        size_t end = doc.find('"', value);
        // A field without a closing quote stops the rewrite, and the rest is copied verbatim.
        if (end == std::string::npos)
            break;
        // The value is written back in decimal through to_string, so a hex value such as "0x2"
        // comes out as "2".
        int state = number(doc.substr(value, end - value).c_str());
        if (state == ZECLIENTTASK_PREPARING || state == ZECLIENTTASK_RUNNING ||
            state == ZECLIENTTASK_FINISHED)
            state = ZECLIENTTASK_PENDING;
        else if (state == ZECLIENTTASK_CANCELING)
            state = ZECLIENTTASK_CANCELED;
        out.append(doc, at, value - at);
        out += std::to_string(state);
        at = end;
    }
    out.append(doc, at, std::string::npos);
    return out;
}

// Without any settings this answers 0 as if written. A store failure is logged with its key and
// returned.
int zeclienttaskstore__write(VoProperties *props, const char *key, const std::string &text)
{
    VoRef<VoProperties> p = settingsOf(props);
    if (!p)
        return 0;
    int rc = p->setString(key, text.c_str());
    if (rc < 0)
        brlog("TASKQ", BRLOG_WARNING, "Saving '%s' failed: %d\n", key, rc);
    return rc;
}

// Reads at most DOC_MAX bytes, parses them, and hands out the named list rewound. No settings, or
// no such list, gives BRERR_NOENT; read, allocation or parse failures return their code. *out is
// set only on success.
int zeclienttaskstore__readList(VoProperties *props, const char *key, const char *listName,
                                IVoIter **out)
{
    VoRef<VoProperties> p = settingsOf(props);
    if (!p)
        return BRERR_NOENT;
    char *buf = static_cast<char *>(malloc(ZECLIENTTASKSTORE_DOC_MAX));
    int rc = buf ? p->getString(key, buf, ZECLIENTTASKSTORE_DOC_MAX) : BRERR_NOMEM;
    // The settings reference is dropped before parsing starts.
    p.reset();
    VoRef<VoMap> root;
    if (rc >= 0) {
        // The forced terminator bounds strlen when the stored value filled the whole buffer.
        buf[ZECLIENTTASKSTORE_DOC_MAX - 1] = 0;
        rc = VoJSONParser__parse(root.out(), buf, (int)strlen(buf));
    }
    free(buf);
    if (rc < 0)
        return rc;
    // The list pointer from getAs is a reference, and it passes to the caller through *out.
    VoListIterator *list = getList(static_cast<IVoMap *>(root.get()), listName);
    if (!list)
        return BRERR_NOENT;
    *out = list;
    return 0;
}

// NULL reads as 0. Base 0 also accepts hex and octal prefixes.
static int number(const char *text)
{
    return text ? (int)brstrtol(text, nullptr, 0) : 0;
}

/* The first URI of an older entry's "taskDestRef" source, when it is a
 * product URI (new reference), else NULL. */
static IVoURI *olderDestination(IVoMap *m)
{
    // Handles entries that name their destination as a "taskDestRef" source object. Only the first
    // URI is looked at, and only a product URI is accepted.
    VoRef<IVoMap> older(static_cast<IVoMap *>(getAs(m, "taskDestRef", VOTYPE_IID_IVOMAP)));
    VoRef<ZeClientTaskReference> r;
    if (!older || ZeClientTaskReference__newFromJSON(r.out(), older.get()) != 0)
        return nullptr;
    VoRef<IVoIter> uris;
    int t = -1;
    void *v = nullptr;
    if (r->getURIs(uris.out()) != 0 || uris->next(&t, &v) != 0)
        return nullptr;
    VoRef<IVoObj> first(static_cast<IVoObj *>(v)); /* next gave a reference */
    VoRef<IVoQBURI> q;
    // When the query fails q stays empty, so release gives NULL.
    q.query(first.get(), VOTYPE_IID_IVOQBURI);
    return q.release();
}

// Requires a taskID, a taskClass and a taskSrcRef map, plus a destination parsed from taskDestURI
// or, failing that, from the older form; otherwise BRERR_INVAL. out->dest is overwritten even for
// an entry then rejected; the other fields are set only on success.
int zeclienttaskstore__parseAutoImport(IVoObj *element, ZeClientAutoImportEntry *out)
{
    VoRef<IVoMap> m;
    if (m.query(element, VOTYPE_IID_IVOMAP) != 0)
        return BRERR_INVAL;
    const char *id = m->getString("taskID");
    const char *cls = m->getString("taskClass");
    VoRef<IVoObj> src(static_cast<IVoMap *>(getAs(m.get(), "taskSrcRef", VOTYPE_IID_IVOMAP)));
    if (!id || !cls || !src)
        return BRERR_INVAL;
    const char *d = m->getString("taskDestURI");
    VoRef<IVoQBURI> q;
    // A taskDestURI that is not a product URI, such as a plain URL, falls back to the older form.
    if (d && VoQBURI__parse(q.out(), d) == 0 && q)
        out->dest.reset(q.release());
    else
        out->dest.reset(olderDestination(m.get()));
    if (!out->dest)
        return BRERR_INVAL;
    out->id = id;
    out->cls = number(cls);
    // Missing taskFlags or taskState read as 0.
    out->flags = number(m->getString("taskFlags"));
    out->state = number(m->getString("taskState"));
    out->srcRef = std::move(src);
    return 0;
}
