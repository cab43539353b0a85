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
                out += hex[*p >> 4];
                out += hex[*p & 15];
            } else {
                out += (char)*p;
            }
        }
    }
    out += '"';
}

/* The source's object as a std::string; -19 when memory runs out. */
static int referenceText(IZeClientTaskReference *ref, std::string &out)
{
    try {
        out = "{\"taskRefID\":";
        zeclienttask__appendJSONString(out, ref->getTaskRefID());
        out += ',';
        IVoStr *s = ref->getTaskRefClass();
        if (s) {
            out += "\"taskRefClass\":";
            zeclienttask__appendJSONString(out, s->text());
            out += ',';
            s->dnref();
        }
        s = ref->getTaskRefName();
        if (s) {
            out += "\"taskRefName\":";
            zeclienttask__appendJSONString(out, s->text());
            out += ',';
            s->dnref();
        }
        out += "\"taskRefURIs\":[";
        IVoIter *it = nullptr;
        if (ref->getURIs(&it) == 0) {
            int t = -1;
            void *v = nullptr;
            bool first = true;
            while (it->next(&t, &v) == 0) {
                char *text = zeclienttask__uriText(static_cast<IVoObj *>(v));
                static_cast<IVoObj *>(v)->dnref();
                if (!first)
                    out += ',';
                first = false;
                zeclienttask__appendJSONString(out, text ? text : "");
                free(text);
                t = -1;
            }
            it->dnref();
        }
        out += "]}";
    } catch (...) {
        return BRERR_NOMEM;
    }
    return 0;
}

int zeclienttask__referenceToJSON(IZeClientTaskReference *ref, char *buf, int size)
{
    std::string text;
    int rc = referenceText(ref, text);
    if (size > 0)
        buf[0] = 0;
    if (rc < 0)
        return rc;
    if ((int64_t)text.size() >= size)
        return BRERR_NOSPACE;
    memcpy(buf, text.c_str(), text.size() + 1);
    return (int)text.size();
}

/* The parsed value under `key` as interface `iid`, or NULL. */
static void *getAs(IVoObj *map, const char *key, unsigned iid)
{
    void *ifc = nullptr;
    if (!map || map->getifc(VOTYPE_IID_IVOMAP, &ifc) != 0)
        return nullptr;
    IVoMap *m = static_cast<IVoMap *>(ifc);
    int t = (int)iid;
    void *v = nullptr;
    if (m->get(key, &t, &v) != 0 || !votype__isObject((votype)t))
        v = nullptr;
    m->dnref();
    return v;
}

/* A parsed list from its start: iterators of the parsed tree are shared. */
static VoListIterator *getList(IVoObj *map, const char *key)
{
    VoListIterator *it = static_cast<VoListIterator *>(getAs(map, key, VOTYPE_IID_VOLISTITERATOR));
    if (it)
        it->reset();
    return it;
}

/* Product URI first, else a URL; NULL for neither. */
static IVoURI *parseURI(const char *text)
{
    IVoQBURI *q = nullptr;
    if (text && strncmp(text, "file:", 5) != 0 && VoQBURI__parse(&q, text) == 0 && q)
        return q;
    vo__release(q);
    IVoURL *u = nullptr;
    if (text && *text && VoURL__new(&u, text) == 0 && u)
        return u;
    vo__release(u);
    return nullptr;
}

int ZeClientTaskReference__newFromJSON(ZeClientTaskReference **out, IVoObj *map)
{
    *out = nullptr;
    void *ifc = nullptr;
    if (!map || map->getifc(VOTYPE_IID_IVOMAP, &ifc) != 0)
        return BRERR_INVAL;
    IVoMap *m = static_cast<IVoMap *>(ifc);
    ZeClientTaskReference *ref = nullptr;
    int rc = ZeClientTaskReference__new(&ref, m->getString("taskRefID"), m->getString("taskRefClass"),
                                        m->getString("taskRefName"), 1);
    VoListIterator *uris = rc == 0 ? getList(m, "taskRefURIs") : nullptr;
    if (uris) {
        int t = -1;
        void *v = nullptr;
        while (uris->next(&t, &v) == 0) {
            IVoObj *o = static_cast<IVoObj *>(v);
            void *s = nullptr;
            if (o && o->getifc(VOTYPE_IID_IVOSTR, &s) == 0) {
                IVoURI *u = parseURI(static_cast<IVoStr *>(s)->text());
                if (u) {
                    ref->addURI(u);
                    u->dnref();
                }
                static_cast<IVoStr *>(s)->dnref();
            }
            vo__release(o);
            t = -1;
        }
        uris->dnref();
    }
    m->dnref();
    *out = ref;
    return rc;
}

/* Appends `piece` to a document that must stay below the cap with its
 * closing "]}"; false (nothing appended) when it does not fit. */
static bool appendEntry(std::string &doc, const std::string &piece, bool &first)
{
    size_t need = doc.size() + (first ? 0 : 1) + piece.size() + 2;
    if (need > ZECLIENTTASKSTORE_DOC_MAX - 1)
        return false;
    if (!first)
        doc += ',';
    doc += piece;
    first = false;
    return true;
}

std::string zeclienttaskstore__userSourcesText(const std::vector<IZeClientTaskReference *> &sources)
{
    std::string doc = "{\"userSources\":[";
    bool first = true;
    for (IZeClientTaskReference *r : sources) {
        void *ifc = nullptr;
        if (r->getifc(VOTYPE_IID_ZECLIENTTASKREFERENCE, &ifc) != 0)
            continue;
        ZeClientTaskReference *ref = static_cast<ZeClientTaskReference *>(
            static_cast<IZeClientTaskReferenceMutable *>(ifc));
        std::string piece;
        if (ref->persist() && referenceText(ref, piece) == 0) {
            if (piece.size() >= ZECLIENTTASKSTORE_SOURCE_MAX || !appendEntry(doc, piece, first))
                brlog("TASKQ", BRLOG_WARNING, "    Source[%s] -- too large to save\n", ref->getTaskRefID());
        }
        ref->dnref();
    }
    doc += "]}";
    return doc;
}

std::string zeclienttaskstore__autoImportsText(const std::vector<IZeClientTask *> &tasks)
{
    std::string doc = "{\"autoImports\":[";
    bool first = true;
    for (IZeClientTask *task : tasks) {
        IZeClientTaskReference *src = nullptr;
        IVoURI *dest = nullptr;
        std::string srcText, piece;
        if (task->getTaskSource(&src) == 0 && task->getTaskDestination(&dest) == 0 &&
            referenceText(src, srcText) == 0 && srcText.size() < ZECLIENTTASKSTORE_SOURCE_MAX) {
            char nums[160];
            snprintf(nums, sizeof nums, ",\"taskClass\":\"%d\",\"taskFlags\":\"%d\",\"taskState\":\"%d\"",
                     task->getTaskClass(), task->getTaskFlags(), task->getTaskState());
            char *d = zeclienttask__uriText(dest);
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
        vo__release(src);
        vo__release(dest);
    }
    doc += "]}";
    return doc;
}

int zeclienttaskstore__write(VoProperties *props, const char *key, const std::string &text)
{
    VoProperties *p = props;
    if (!p && VoProperties__getGlobal(&p) != 0)
        return 0;
    if (props)
        p->upref();
    int rc = p->setString(key, text.c_str());
    if (rc < 0)
        brlog("TASKQ", BRLOG_WARNING, "Saving '%s' failed: %d\n", key, rc);
    p->dnref();
    return rc;
}

int zeclienttaskstore__readList(VoProperties *props, const char *key, const char *listName,
                                IVoIter **out)
{
    VoProperties *p = props;
    if (!p && VoProperties__getGlobal(&p) != 0)
        return BRERR_NOENT;
    if (props)
        p->upref();
    char *buf = static_cast<char *>(malloc(ZECLIENTTASKSTORE_DOC_MAX));
    int rc = buf ? p->getString(key, buf, ZECLIENTTASKSTORE_DOC_MAX) : BRERR_NOMEM;
    p->dnref();
    VoMap *root = nullptr;
    if (rc >= 0) {
        buf[ZECLIENTTASKSTORE_DOC_MAX - 1] = 0;
        rc = VoJSONParser__parse(&root, buf, (int)strlen(buf));
    }
    free(buf);
    if (rc < 0)
        return rc;
    VoListIterator *list = getList(static_cast<IVoMap *>(root), listName);
    root->dnref();
    if (!list)
        return BRERR_NOENT;
    *out = list;
    return 0;
}

ZeClientAutoImportEntry::~ZeClientAutoImportEntry()
{
    vo__release(srcRef);
    vo__release(dest);
}

static int number(const char *text)
{
    return text ? (int)brstrtol(text, nullptr, 0) : 0;
}

int zeclienttaskstore__parseAutoImport(IVoObj *element, ZeClientAutoImportEntry *out)
{
    void *ifc = nullptr;
    if (!element || element->getifc(VOTYPE_IID_IVOMAP, &ifc) != 0)
        return BRERR_INVAL;
    IVoMap *m = static_cast<IVoMap *>(ifc);
    const char *id = m->getString("taskID");
    const char *cls = m->getString("taskClass");
    IVoMap *src = static_cast<IVoMap *>(getAs(m, "taskSrcRef", VOTYPE_IID_IVOMAP));
    int rc = (id && cls && src) ? 0 : BRERR_INVAL;
    if (rc == 0) {
        const char *d = m->getString("taskDestURI");
        IVoQBURI *q = nullptr;
        if (d && VoQBURI__parse(&q, d) == 0 && q)
            out->dest = q;
        else
            vo__release(q);
        IVoMap *older = out->dest ? nullptr
                                  : static_cast<IVoMap *>(getAs(m, "taskDestRef", VOTYPE_IID_IVOMAP));
        if (older) {
            ZeClientTaskReference *r = nullptr;
            if (ZeClientTaskReference__newFromJSON(&r, older) == 0 && r) {
                IVoIter *uris = nullptr;
                int t = -1;
                void *v = nullptr;
                if (r->getURIs(&uris) == 0 && uris->next(&t, &v) == 0) {
                    void *qi = nullptr;
                    if (static_cast<IVoObj *>(v)->getifc(VOTYPE_IID_IVOQBURI, &qi) == 0)
                        out->dest = static_cast<IVoQBURI *>(qi);
                    static_cast<IVoObj *>(v)->dnref();
                }
                vo__release(uris);
            }
            vo__release(r);
            older->dnref();
        }
        if (!out->dest)
            rc = BRERR_INVAL;
    }
    if (rc == 0) {
        try {
            out->id = id;
        } catch (...) {
            rc = BRERR_NOMEM;
        }
        out->cls = number(cls);
        out->flags = number(m->getString("taskFlags"));
        out->state = number(m->getString("taskState"));
        out->srcRef = src;
        src = nullptr;
    }
    vo__release(src);
    m->dnref();
    return rc;
}
