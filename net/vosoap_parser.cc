/* The SOAP reply parser: reply XML to result-map trees, and their dump to
 * the log with secrets masked. */
#include "net/vosoap.h"

#include <limits.h>
#include <new>
#include <utility>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/vostr.h"
#include "net/vorpc.h"

#define TAG "BRCMND"
#define TRACE VOCMD_TRACE_LEVEL

// Set on a level once it has a child element or a stored value; endElement stores an empty value
// for any level that ends without it.
#define LEVEL_CONTENT 0x1u
// Set when a start tag carries xsi:type starting with xsd:string; flushText then keeps the text's
// surrounding blanks.
#define LEVEL_TYPED 0x2u
#define LEVEL_SECRET 0x4u /* the element or one around it is named as a secret */

// Entry types for values that hold a child map or a child list, as opposed to VOTYPE_CSTR text
// values.
static const int kMapType = (int)VOTYPE_IID_IVOMAP;
static const int kListType = (int)VOTYPE_IID_IVOITER;

// Drops a namespace prefix up to the first colon: "soap:Body" gives "Body", and a name without a
// colon comes back unchanged.
static const char *stripPrefix(const char *name)
{
    const char *colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

static bool isFault(const char *name)
{
    // Compared after stripPrefix, so a prefixed fault element matches too; either name opens fault
    // mode in startElement.
    return strcmp(name, "ZeError") == 0 || strcmp(name, "DarrenoError") == 0;
}

/* Session tokens, passwords and the like never reach the log: the values of
 * elements and arguments so named show as a mask. */
static bool isSecret(const char *name)
{
    // A null name is never secret; otherwise the whole name is checked by brsecret__isSecretName.
    return name && brsecret__isSecretName(name, strlen(name));
}

// Goes through the map or list interface base so the IVoObj pointer is the one that interface
// carries.
static IVoObj *asObj(VoMap *m) { return static_cast<IVoObj *>(static_cast<IVoMap *>(m)); }
static IVoObj *asObj(VoListIterator *l) { return static_cast<IVoObj *>(static_cast<IVoIter *>(l)); }


VoCommandParserCore::VoCommandParserCore()
{
    // The tokenizer is initialized here so that initParser and reset can always free it first.
    brxml_initParser(&xml_);
    op_[0] = 0;
}

VoCommandParserCore::~VoCommandParserCore() { reset(); }

// Binds the parser to one reply; result must have an arena, and a parser already bound answers
// BRERR_BADSTATE until reset. An absent operation becomes empty, and isResponse then matches only
// elements named response or result.
int VoCommandParserCore::initParser(const char *operation, VoMap *result, const VoSoapType *kinds,
                                    const VoCommandParserDataFilter *filter)
{
    if (!result || !result->arena())
        return BRERR_INVAL;
    if (result_)
        return BRERR_BADSTATE;
    brxml_freeParser(&xml_);
    brxml_initParser(&xml_);
    // The length is clamped so isResponse never compares more than VOCMD_MAX_OPNAME characters of
    // a name.
    opLength_ = brstr__copy(op_, sizeof op_, operation ? operation : "", -1);
    if (opLength_ > VOCMD_MAX_OPNAME)
        opLength_ = VOCMD_MAX_OPNAME;
    // The result and its arena each get a reference here; reset drops both.
    result_ = VoRef<VoMap>::retain(result);
    arena_ = result->arena();
    arena_->saupref();
    kinds_ = kinds;
    filter_ = filter;
    return 0;
}

void VoCommandParserCore::releaseLevels()
{
    // Resetting each Level drops the map and list references it held.
    for (Level &l : levels_)
        l = Level{};
    depth_ = 0;
}

void VoCommandParserCore::reset()
{
    // The dump runs before anything is released, since it walks result_; the tree is walked only
    // when the dump level would be logged.
    if (result_) {
        brlog(TAG, VOCMD_DUMP_LEVEL, "Full Response Arguments (MAP-MODE):\n");
        if (brlog__wouldLog(VOCMD_DUMP_LEVEL))
            dumpMap(result_.get(), 0, false);
    }
    releaseLevels();
    result_.reset();
    if (arena_) {
        arena_->sadnref();
        arena_ = nullptr;
    }
    free(text_);
    text_ = nullptr;
    // Zero sizes make gatherText regrow the text buffer from 256 bytes for the next reply.
    textLength_ = textSize_ = 0;
    textCut_ = false;
    full_ = false;
    brxml_freeParser(&xml_);
    // Re-initialized so a later initParser finds the tokenizer ready.
    brxml_initParser(&xml_);
    collecting_ = inFault_ = elements_ = ignored_ = 0;
    op_[0] = 0;
    opLength_ = 0;
    kinds_ = nullptr;
    filter_ = nullptr;
}

// Feeds window[0..*fill) to the tokenizer, moves what it did not consume to the front and shrinks
// *fill to that tail for the caller to extend. Example: *fill 100 and 80 bytes consumed leaves the
// last 20 bytes at the front and *fill 20.
int VoCommandParserCore::parse(char *window, int *fill)
{
    if (!window || !fill || *fill < 0)
        return BRERR_INVAL;
    if (!result_)
        return BRERR_BADSTATE;
    // Static so the table outlives each call; the parser itself travels as the callback context.
    static const brxml_callbacks_s cb = {onDocument, onDocumentEnd, onStart,
                                         onEnd,      onCharacters,  nullptr};
    int used = *fill;
    // Once the arena is full nothing is tokenized and used stays *fill, so the whole window is
    // dropped.
    int rc = full_ ? 0 : brxml_parse(&xml_, window, &used, &cb, this);
    memmove(window, window + used, (size_t)(*fill - used));
    *fill -= used;
    // A tokenizer error passes through; a clean pass that filled the arena answers BRERR_NOSPACE.
    return rc == 0 && full_ ? BRERR_NOSPACE : rc;
}

int VoCommandParserCore::finish() const
{
    /* Only the document's own last end tag says the reply is all there:
     * a reply cut between two elements is well-formed up to the cut. A
     * stray end tag is tolerated, but it cannot close what is open. */
    if (!xml_.ended || collecting_ || inFault_ || depth_ > 0 || ignored_ > 0) {
        brlog(TAG, BRLOG_WARNING, "Reply ends before its document does (%d open)\n",
              xml_.depth);
        return BRERR_EOF;
    }
    return 0;
}

bool VoCommandParserCore::arenaFull()
{
    // Sticky: after the arena grows past VOCMD_MAX_ARENA, full_ stays set until reset, it is
    // logged once, and element, text and value input is ignored.
    if (!full_ && arena_->totalSize() > VOCMD_MAX_ARENA) {
        brlog(TAG, BRLOG_ERROR, "Reply larger than %d bytes of results: the rest is ignored\n",
              VOCMD_MAX_ARENA);
        full_ = true;
    }
    return full_;
}

/* ---- tokenizer callbacks ---- */

void VoCommandParserCore::onDocument(brxml_parser_s *, void *) { brlog(TAG, TRACE, "DOCUMENT-START\n"); }
void VoCommandParserCore::onDocumentEnd(brxml_parser_s *, void *) { brlog(TAG, TRACE, "DOCUMENT-END\n"); }

// Static trampolines for the tokenizer: ctx is the parser handed to brxml_parse in parse.
void VoCommandParserCore::onStart(brxml_parser_s *, void *ctx, const char *name, const char **attrs)
{
    static_cast<VoCommandParserCore *>(ctx)->startElement(name, attrs);
}

void VoCommandParserCore::onEnd(brxml_parser_s *, void *ctx, const char *name)
{
    static_cast<VoCommandParserCore *>(ctx)->endElement(name);
}

void VoCommandParserCore::onCharacters(brxml_parser_s *, void *ctx, const char *text, int length)
{
    static_cast<VoCommandParserCore *>(ctx)->gatherText(text, length);
}

int VoCommandParserCore::store(VoCommandParserCore *parser, const char *text, int length)
{
    // Handed to the data filter as its way back: the filter calls it with the text to store into
    // the open element.
    return parser ? parser->addValue(text, length) : BRERR_INVAL;
}

/* ---- element rules ---- */

bool VoCommandParserCore::isResponse(const char *name) const
{
    // The operation name is compared case-sensitively and the suffix case-insensitively: with op
    // "Login", "Login", "LoginRESPONSE" and "Loginresult" match, while "loginResponse" and
    // "LoginFoo" do not.
    if (strncmp(name, op_, (size_t)opLength_) != 0)
        return false;
    const char *rest = name + opLength_;
    return !*rest || brstrcasecmp(rest, "response") == 0 || brstrcasecmp(rest, "result") == 0;
}

bool VoCommandParserCore::isListName(const char *name) const
{
    // Without a kinds table only "messages" and "features" are lists; with one, only names listed
    // with VOSOAPTYPE_LIST are, and the table ends at a null name.
    if (!kinds_)
        return strcmp(name, "messages") == 0 || strcmp(name, "features") == 0;
    for (const VoSoapType *k = kinds_; k->name; k++)
        if (strcmp(k->name, name) == 0)
            return k->kind == VOSOAPTYPE_LIST;
    return false;
}

/* The nearest enclosing level that holds a list or a map, or -1 (the level
 * is a direct child of the response element). */
int VoCommandParserCore::containerOf(int level) const
{
    // Levels that hold only text have neither a list nor a map and are skipped.
    for (int k = level - 1; k >= 0; k--)
        if (levels_[k].list || levels_[k].map)
            return k;
    return -1;
}

/* A new reference to an entry's value as an object: the object itself, or
 * a string object over a text. NULL when memory runs out. */
IVoObj *VoCommandParserCore::entryObject(VoMapEntry *e)
{
    // Object entries get an added reference; C-string entries are wrapped in a new arena string
    // object; entries of any other type also give NULL.
    if (votype__isObject((votype)e->votype))
        return vo__retain(static_cast<IVoObj *>(e->value));
    if ((votype)e->votype == VOTYPE_CSTR) {
        VoStrSA *s = nullptr;
        if (VoStrSA__new(&s, arena_, static_cast<const char *>(e->value), -1) == 0)
            return static_cast<IVoStr *>(s);
    }
    return nullptr;
}

/* Replaces the entry that stands for `level` in its container (or in the
 * result map) with `value`, where that entry still is `old` (or absent). */
int VoCommandParserCore::setOwnEntry(int level, int type, IVoObj *value, IVoObj *old)
{
    const char *name = levels_[level].name;
    int c = containerOf(level);
    // In a list container the node is found by pointer identity with old; if no node holds old,
    // the answer is BRERR_NOENT.
    if (c >= 0 && levels_[c].list) {
        for (brlist_node_s *n = levels_[c].list->list()->head; n; n = n->next) {
            if (n->value == old) {
                VoRef<IVoObj> gone(old); /* the reference the list node held */
                n->value = vo__retain(value);
                return 0;
            }
        }
        return BRERR_NOENT;
    }
    VoMap *map = c >= 0 ? levels_[c].map.get() : result_.get();
    VoMapEntry *e = map->findEntry(name);
    // A text entry is refused, and an entry holding an object other than old answers BRERR_EXISTS.
    if (e && !votype__isObject((votype)e->votype)) {
        brlog(TAG, BRLOG_WARNING, "Found Primitive at %d: %s, Is this bad XML?\n", level, name);
        return BRERR_INVAL;
    }
    if (e && e->value != old)
        return BRERR_EXISTS;
    return map->set(name, type, value, 0);
}

/* `level` becomes a list holder over [first, second]; its own entry becomes
 * the list. */
int VoCommandParserCore::convertToList(int level, IVoObj *first, IVoObj *second)
{
    // Called on the container level when a second child of the same name arrives. Example:
    // <a><item/>…<item/></a> turns the entry for a from a map into the list [first item, second
    // item].
    Level &L = levels_[level];
    VoRef<VoListIterator> list;
    int rc = VoListIterator__new(list.out(), nullptr, (int)VOTYPE_IID_IVOOBJ, 0, nullptr);
    if (rc < 0)
        return rc;
    if ((rc = list->append(first)) < 0 || (rc = list->append(second)) < 0)
        return rc;
    // L.list is set before setOwnEntry so containerOf now sees the level as a list; L.map stays,
    // but every caller checks list first, so later children are appended.
    L.list = std::move(list);
    rc = setOwnEntry(level, kListType, asObj(L.list.get()), L.map ? asObj(L.map.get()) : nullptr);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "  -- LIST-CONVERT of %d %s not attached: %d\n", level, L.name, rc);
    return 0;
}

/* Gives `level` its child container (a list for a list element, else a
 * map) and attaches it to the enclosing container. */
int VoCommandParserCore::openContainer(int p)
{
    // Runs when the first child of level p starts, so every level with children gets exactly one
    // container.
    Level &P = levels_[p];
    IVoObj *own = nullptr;
    int votype;
    if (isListName(P.name)) {
        int rc = VoListIterator__new(P.list.out(), nullptr, (int)VOTYPE_IID_IVOOBJ, 0, nullptr);
        if (rc < 0)
            return rc;
        if (kinds_)
            brlog(TAG, TRACE, "  -- SPECIAL LIST-CONVERT: %d %s {%s}\n", p, P.name, P.name);
        else
            brlog(TAG, TRACE, "  -- SPECIAL LIST-CONVERT: %d %s [%s]\n", p, P.name, P.name);
        own = asObj(P.list.get());
        votype = kListType;
    } else {
        P.map.reset(result_->createChild(nullptr));
        if (!P.map)
            return BRERR_NOMEM;
        own = asObj(P.map.get());
        votype = kMapType;
    }

    // Level 0 is a direct child of the response element and attaches straight to the result map.
    if (p == 0) {
        brlog(TAG, TRACE, "  -- ADD MAP: %d %s -> %d %s\n", p, P.name, 0, "ROOT");
        return result_->set(P.name, votype, own, 0);
    }
    int c = containerOf(p);
    if (c < 0)
        return result_->set(P.name, votype, own, 0);
    Level &C = levels_[c];
    if (C.list) {
        brlog(TAG, TRACE, "  -- ADD MAP: %d %s -> LIST: %d %s\n", p, P.name, c, C.name);
        return C.list->append(own);
    }
    // A same-named sibling already in the map is merged into a list; only a map-valued entry can
    // be, and anything else is refused.
    VoMapEntry *e = C.map->findEntry(P.name);
    if (!e) {
        brlog(TAG, TRACE, "  -- ADD MAP: %d %s -> %d %s\n", p, P.name, c, C.name);
        return C.map->set(P.name, votype, own, 0);
    }
    if (e->votype != kMapType) {
        brlog(TAG, BRLOG_ERROR, "At Key[%s] Not a Map!\n", P.name);
        return BRERR_INVAL;
    }
    brlog(TAG, TRACE, "  -- ADD MAP: %d %s -> LIST-CONVERT: %d %s\n", p, P.name, c, C.name);
    VoRef<IVoObj> first(entryObject(e));
    return first ? convertToList(c, first.get(), own) : BRERR_NOMEM;
}

void VoCommandParserCore::startElement(const char *rawName, const char **attrs)
{
    if (arenaFull())
        return;
    elements_++;
    const char *name = stripPrefix(rawName);
    brlog(TAG, TRACE, "START-ELEMENT: <%s>\n", name);
    // Until the response or fault element opens, elements are only checked for those names; that
    // element itself gets no level, so its children are level 0.
    if (!collecting_ && !inFault_) {
        if (isFault(name))
            inFault_ = 1;
        else if (isResponse(name))
            collecting_ = 1;
        return;
    }
    // Past VOCMD_MAX_DEPTH, or inside an ignored element, starts are counted in ignored_ so
    // endElement can absorb their end tags; the warning appears once per ignored run.
    if (ignored_ > 0 || depth_ >= VOCMD_MAX_DEPTH) {
        if (ignored_++ == 0)
            brlog(TAG, BRLOG_WARNING,
                  "WOW That is a deeply nested xml fragment. You will need to increase the size "
                  "of the names array\n");
        return;
    }
    int d = depth_;
    if (d > 0) {
        // A child start means the parent's text so far is stored first, and the parent needs a
        // container for the child.
        flushText();
        Level &P = levels_[d - 1];
        if (!P.map && !P.list) {
            int rc = openContainer(d - 1);
            if (rc < 0)
                brlog(TAG, BRLOG_WARNING, "  -- container of %s not attached: %d\n", P.name, rc);
        }
        // The parent now has content, so its end will not add an empty value.
        P.flags |= LEVEL_CONTENT;
    }
    Level &L = levels_[d];
    // Clears whatever an earlier sibling left at this depth.
    L = Level{};
    // The name is copied into the arena because it becomes a map key in the result tree.
    L.name = arena_->allocString(name, -1);
    if (!L.name) {
        brlog(TAG, BRLOG_ERROR, "Out of memory for element <%s>\n", name);
        // ignored_ set to 1 makes this element's subtree and end tag be absorbed.
        ignored_ = 1;
        return;
    }
    // Secrecy is inherited: in <password><v>x</v></password>, x is masked because its parent is.
    if (isSecret(name) || (d > 0 && (levels_[d - 1].flags & LEVEL_SECRET)))
        L.flags |= LEVEL_SECRET;
    // Attributes come as null-terminated name/value pairs; only the first 10 characters of the
    // value are compared.
    for (const char **a = attrs; a && a[0]; a += 2)
        if (strcmp(a[0], "xsi:type") == 0 && strncmp(a[1], "xsd:string", 10) == 0)
            L.flags |= LEVEL_TYPED;
    depth_++;
    brlog(TAG, TRACE, "  -- ADD NAME[%d]: %s\n", d, L.name);
}

void VoCommandParserCore::endElement(const char *rawName)
{
    const char *name = stripPrefix(rawName);
    brlog(TAG, TRACE, "END-ELEMENT:   <%s>\n", name);
    if ((!collecting_ && !inFault_) || full_)
        return;
    // The end of an ignored element only unwinds the count.
    if (ignored_ > 0) {
        ignored_--;
        return;
    }
    // With no open level, this end tag can only close the response or fault element; any other is
    // logged.
    if (depth_ == 0) {
        if (collecting_ && isResponse(name))
            collecting_ = 0;
        else if (inFault_ && isFault(name))
            inFault_ = 0;
        else
            brlog(TAG, BRLOG_WARNING, " -- ACK We are in element: <%s> but end tag is <%s>\n",
                  collecting_ ? op_ : "ZeError", name);
        return;
    }
    Level &C = levels_[depth_ - 1];
    // A mismatched end tag is dropped and the level stays open, which later makes finish report
    // the reply as cut.
    if (strcmp(name, C.name) != 0) {
        brlog(TAG, BRLOG_WARNING, " -- ACK We are in element: <%s> but end tag is <%s>\n", C.name, name);
        return;
    }
    flushText();
    // An element with neither children nor text stores "": <token/> gives token -> "".
    if (!(C.flags & LEVEL_CONTENT)) {
        brlog(TAG, TRACE, "  -- ADD EMPTY VALUE\n");
        addValue("", 0);
    }
    C.flags = 0;
    // Rewinds the list's iterator before the level drops its reference.
    if (C.list) {
        C.list->reset();
        brlog(TAG, TRACE, "  -- ITER-RESET: '%s' {%s}\n", C.name, C.name);
    }
    // Only the level's references go; the tree keeps its own through the container entries.
    C.map.reset();
    C.list.reset();
    depth_--;
}

/* ---- text ---- */

void VoCommandParserCore::gatherText(const char *text, int length)
{
    // Text is kept only inside an open level of the response or fault, and never once the arena is
    // full.
    if ((!collecting_ && !inFault_) || ignored_ > 0 || depth_ == 0 || length <= 0 || full_)
        return;
    // Each element's text is capped at VOCMD_MAX_TEXT: with 10 bytes of room left and a 30-byte
    // chunk, 10 are kept and the rest is dropped.
    if (textLength_ + length > VOCMD_MAX_TEXT) {
        if (!textCut_)
            brlog(TAG, BRLOG_WARNING, "Text of <%s> longer than %d bytes: the rest is dropped\n",
                  levels_[depth_ - 1].name, VOCMD_MAX_TEXT);
        textCut_ = true;
        length = VOCMD_MAX_TEXT - textLength_;
        if (length <= 0)
            return;
    }
    if (textLength_ + length + 1 > textSize_) {
        // Starts at 256 and doubles until the text and a terminator fit: 300 bytes needed gives
        // 512. That terminator byte is what flushText writes into.
        int size = textSize_ ? textSize_ : 256;
        while (size < textLength_ + length + 1)
            size *= 2;
        char *grown = static_cast<char *>(realloc(text_, (size_t)size));
        // On failure the chunk is dropped and the old buffer stays.
        if (!grown) {
            brlog(TAG, BRLOG_ERROR, "Out of memory for the text of <%s>\n", levels_[depth_ - 1].name);
            return;
        }
        text_ = grown;
        textSize_ = size;
    }
    memcpy(text_ + textLength_, text, (size_t)length);
    textLength_ += length;
}

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Stores the open element's gathered text: trimmed unless typed
 * xsd:string, entities decoded (kept as written when the text is no valid
 * XML), then through the data filter or addValue. */
void VoCommandParserCore::flushText()
{
    if (depth_ == 0 || textLength_ == 0) {
        // The buffer is emptied even when nothing is stored, and textCut_ is cleared so the next
        // element warns on its own.
        textLength_ = 0;
        textCut_ = false;
        return;
    }
    Level &C = levels_[depth_ - 1];
    char *t = text_;
    int n = textLength_;
    textLength_ = 0;
    textCut_ = false;
    // Untyped text is trimmed: "  42 \n" becomes "42"; xsd:string text keeps its blanks.
    if (!(C.flags & LEVEL_TYPED)) {
        while (n > 0 && isBlank(*t)) {
            t++;
            n--;
        }
        while (n > 0 && isBlank(t[n - 1]))
            n--;
    }
    // Blank-only text stores nothing, so such an element gets "" at its end tag.
    if (n == 0)
        return;
    t[n] = 0;
    brlog(TAG, TRACE, "CHARACTERS:      '%s'\n", (C.flags & LEVEL_SECRET) ? VOSOAP_MASK : t);
    int len = n;
    // Decodes in place and updates len.
    if (brxml_unescape(t, &len, 0) < 0)
        len = n; /* the decoder left the text as written */
    // With a filter, storing is up to its callback through store; without one the text goes to
    // addValue directly.
    if (filter_ && filter_->callback)
        filter_->callback(this, t, len, store, filter_->user);
    else
        addValue(t, len);
}

// Stores text as the open element's value in its container: the result map at level 0, appended to
// a list, or set in a map.
int VoCommandParserCore::addValue(const char *text, int length)
{
    if (!result_ || depth_ == 0)
        return BRERR_BADSTATE;
    if (!text || length < 0)
        return BRERR_INVAL;
    if (arenaFull())
        return BRERR_NOSPACE;
    int ci = depth_ - 1;
    Level &C = levels_[ci];
    // Marked as having content even if the store below fails, so no empty value is added at the
    // end tag.
    C.flags |= LEVEL_CONTENT;
    // The arena copy is stored with VOMAP_SET_NOCOPY, so the map points at it rather than copying
    // again.
    char *copy = arena_->allocString(text, length);
    if (!copy)
        return BRERR_NOMEM;
    int c = containerOf(ci);
    if (c < 0) {
        brlog(TAG, BRLOG_DEBUG, "    -- '%s' -> '%s'\n", C.name,
              (C.flags & LEVEL_SECRET) ? VOSOAP_MASK : copy);
        return result_->set(C.name, (int)VOTYPE_CSTR, copy, VOMAP_SET_NOCOPY);
    }
    Level &K = levels_[c];
    // List items have no names, so the text goes in as an arena string object.
    if (K.list) {
        VoRef<VoStrSA> s;
        int rc = VoStrSA__new(s.out(), arena_, copy, length);
        if (rc < 0)
            return rc;
        return K.list->append(static_cast<IVoStr *>(s.get()));
    }
    VoMapEntry *e = K.map->findEntry(C.name);
    if (!e) {
        brlog(TAG, BRLOG_DEBUG, "    -- '%s' -> '%s'\n", C.name,
              (C.flags & LEVEL_SECRET) ? VOSOAP_MASK : copy);
        return K.map->set(C.name, (int)VOTYPE_CSTR, copy, VOMAP_SET_NOCOPY);
    }
    // A repeated name directly under level 0 is refused and the first value kept.
    if (c == 0) {
        brlog(TAG, BRLOG_WARNING, "  -- ADD VALUE: %d %s -> ROOT CAN'T BE LIST\n", ci, C.name);
        return BRERR_EXISTS;
    }
    // Example: in <r><tags><t>a</t><t>b</t></tags></r>, the second t turns r's entry tags from the
    // map {t: a} into the list [a, b].
    brlog(TAG, BRLOG_VERBOSE2, "  -- ADD VALUE: %d %s -> LIST-CONVERT: %d %s\n", ci, C.name, c, K.name);
    VoRef<IVoObj> first(entryObject(e));
    VoRef<VoStrSA> second;
    int rc = first ? VoStrSA__new(second.out(), arena_, copy, length) : BRERR_NOMEM;
    if (rc == 0)
        rc = convertToList(c, first.get(), static_cast<IVoStr *>(second.get()));
    return rc;
}

/* ---- dump ---- */

static const char *indent(char *buf, int depth)
{
    // Three spaces per depth, capped at 255 so the indent and its terminator fit the 256-byte
    // buffers.
    int n = depth * 3 < 255 ? depth * 3 : 255;
    memset(buf, ' ', (size_t)n);
    buf[n] = 0;
    return buf;
}

void VoCommandParserCore::dumpMap(VoMap *map, int depth, bool secret)
{
    char ind[256];
    indent(ind, depth);
    void *pos = nullptr;
    for (VoMapEntry *e = map->firstEntry(&pos); e; e = map->nextEntry(&pos)) {
        // A value is masked when its own key is secret or any entry above it was.
        bool hide = secret || isSecret(e->key);
        if ((votype)e->votype == VOTYPE_CSTR) {
            brlog(TAG, VOCMD_DUMP_LEVEL, "%s  -- [%s] -> [%s]\n", ind, e->key,
                  hide ? "XXXXXXXXXXXX" : static_cast<const char *>(e->value));
            continue;
        }
        brlog(TAG, VOCMD_DUMP_LEVEL, "%s  -- [%s] -> {0x%x} %p\n", ind, e->key, (unsigned)e->votype,
              e->value);
        // Objects print as type and pointer; recursion stops at VOOBJ_DUMP_MAX_DEPTH.
        if (depth + 1 >= VOOBJ_DUMP_MAX_DEPTH || !e->value)
            continue;
        auto *o = static_cast<IVoObj *>(e->value);
        VoRef<IVoMap> m;
        VoRef<IVoIter> l;
        // The entry's type picks which interface to query; the references taken are released at
        // the end of each pass.
        if (e->votype == kMapType && m.query(o, VOTYPE_IID_VOMAP) == 0)
            dumpMap(static_cast<VoMap *>(m.get()), depth + 1, hide);
        else if (e->votype == kListType && l.query(o, VOTYPE_IID_VOLISTITERATOR) == 0)
            dumpList(static_cast<VoListIterator *>(l.get()), depth + 1, hide);
    }
}

void VoCommandParserCore::dumpList(VoListIterator *list, int depth, bool secret)
{
    char ind[256];
    indent(ind, depth);
    int index = 0;
    // The index counts every node, so printed indexes match list positions.
    for (brlist_node_s *n = list->list() ? list->list()->head : nullptr; n; n = n->next, index++) {
        auto *o = static_cast<IVoObj *>(n->value);
        // String items print as text; an item without text prints as empty. Items have no keys, so
        // only inherited secrecy masks them.
        if (VoRef<IVoStr> s; o && s.query(o, VOTYPE_IID_IVOSTR) == 0) {
            brlog(TAG, VOCMD_DUMP_LEVEL, "%s  -- [%d] -> [%s]\n", ind, index,
                  secret ? "XXXXXXXXXXXX" : (s->text() ? s->text() : ""));
            continue;
        }
        brlog(TAG, VOCMD_DUMP_LEVEL, "%s  -- [%d] -> {0x%x} %p\n", ind, index,
              (unsigned)list->elementType(), (void *)o);
        if (!o || depth + 1 >= VOOBJ_DUMP_MAX_DEPTH)
            continue;
        VoRef<IVoMap> m;
        VoRef<IVoIter> l;
        // Non-string items are recursed into as a map or a list, whichever query succeeds.
        if (m.query(o, VOTYPE_IID_VOMAP) == 0)
            dumpMap(static_cast<VoMap *>(m.get()), depth + 1, secret);
        else if (l.query(o, VOTYPE_IID_VOLISTITERATOR) == 0)
            dumpList(static_cast<VoListIterator *>(l.get()), depth + 1, secret);
    }
}

/* ---- whole streams ---- */

int VoCommandParserCore__parseStream(const char *operation, const VoSoapType *kinds,
                                     IVoStream *stream, VoMap *result)
{
    if (!stream || !result)
        return BRERR_INVAL;
    // One parser and one window per call; reading ends when the stream gives nothing, parse fails,
    // or the window is full of bytes the tokenizer will not consume.
    auto *parser = new (std::nothrow) VoCommandParserCore();
    char *window = static_cast<char *>(malloc(VOCMD_WINDOW));
    long long consumed = 0;
    int rc = parser && window ? parser->initParser(operation, result, kinds, nullptr) : BRERR_NOMEM;
    int fill = 0;
    while (rc == 0) {
        if (fill >= VOCMD_WINDOW) {
            brlog(TAG, BRLOG_WARNING, "+++ No Space to put data -- Throwing it away!\n");
            break;
        }
        int got = stream->read(window + fill, (unsigned)(VOCMD_WINDOW - fill));
        if (got <= 0)
            break;
        // Guards against a stream reporting more than it was asked for.
        if (got > VOCMD_WINDOW - fill)
            got = VOCMD_WINDOW - fill;
        fill += got;
        int before = fill;
        // Parse errors end the loop but are not returned; the caller gets the count of bytes
        // consumed.
        int prc = parser->parse(window, &fill);
        consumed += before - fill;
        if (prc < 0)
            break;
    }
    // Deleting the parser runs reset, which dumps the tree and drops the parser's references;
    // result keeps the parsed values.
    delete parser;
    free(window);
    if (rc < 0)
        return rc;
    // Only a setup failure returns an error; the consumed count is clamped to INT_MAX.
    return consumed > INT_MAX ? INT_MAX : (int)consumed;
}
