/*
 * Runs a byte-at-a-time state machine that builds a value tree from JSON-like text fed in pieces.
 * A fixed stack of Entry slots holds the open containers and the token or string being read. Each
 * slot's state names the byte it expects next; push opens a child slot, and popState closes it,
 * storing its value into the map or list below. Keys and scalar text are allocated in the root
 * map's arena, nested maps come from root_->createChild, and arrays are VoListIterator objects of
 * IVoObj. VoJSONParser__parse and the stream readers drive feed, which leaves a cut token's bytes
 * unconsumed so that more input can be appended.
 */
#include "core/vojson.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brutf8.h"
#include "core/voiter.h"
#include "core/vostr.h"

#define TAG "VOJSON"

static inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bare tokens take only these bytes, so a '-', '.' or '+' ends a token, or is refused where a
// value should start.
static inline bool isToken(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static inline bool isQuote(char c) { return c == '"' || c == '\''; }

const char *VoJSONParser::stateName(int state)
{
    // Indexed by the VOJSON_* enum in order, so a new state must be added to both at the same
    // position.
    static const char *const names[] = {"TOP",        "MAPSTART",   "MAPKEY",   "MAPKEYSEP",
                                        "MAPVAL",     "MAPSEP",     "ARRAYSTART", "ARRAYVAL",
                                        "ARRAYSEP",   "TOKEN",      "QSTRING",  "FINISHED"};
    if (state < 0 || state > VOJSON_FINISHED)
        return "UNKNOWN";
    return names[state];
}

/* ---- string escapes ---- */

static int hex4(const char *s)
{
    int v = 0;
    for (int i = 0; i < 4; i++) {
        int d = brstr__hexValue(s[i]); /* also stops at the terminator */
        if (d < 0)
            return -1;
        // Example: "00e9" gives ((0*16+0)*16+14)*16+9 = 233.
        v = v * 16 + d;
    }
    return v;
}

/* Decodes in place: every escape is at least as long as what it becomes. */
static void decodeEscapes(char *s)
{
    // Text without a backslash is left as it is. Otherwise reading (r) and writing (w) both start
    // at the first backslash, and w never gets ahead of r.
    char *r = strchr(s, '\\');
    if (!r)
        return;
    char *w = r;
    while (*r) {
        if (*r != '\\') {
            *w++ = *r++;
            continue;
        }
        char c = r[1];
        char simple = 0;
        switch (c) {
        case '"': simple = '"'; break;
        case '\'': simple = '\''; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        default: break;
        }
        if (simple) {
            *w++ = simple;
            r += 2;
            continue;
        }
        int cp = c == 'u' ? hex4(r + 2) : -1;
        if (cp < 0) {
            *w++ = *r++; /* not an escape we know: keep it as written */
            continue;
        }
        r += 6;
        unsigned code = (unsigned)cp;
        if (code >= 0xd800 && code <= 0xdbff) {
            int lo = (r[0] == '\\' && r[1] == 'u') ? hex4(r + 2) : -1;
            if (lo >= 0xdc00 && lo <= 0xdfff) {
                code = 0x10000 + ((code - 0xd800) << 10) + ((unsigned)lo - 0xdc00);
                r += 6;
            } else {
                // r is not advanced here, so whatever follows the unpaired high surrogate is
                // decoded on its own.
                code = 0xfffd;
            }
        } else if ((code >= 0xdc00 && code <= 0xdfff) || code == 0) {
            code = 0xfffd; /* lone low surrogate; NUL would cut the text */
        }
        // UTF-8 needs at most three bytes for a value below 0x10000, against six escape bytes,
        // which keeps w behind r.
        w += brutf8__put(w, code);
    }
    *w = 0;
}

/* ---- the machine ---- */

void VoJSONParser::clearEntry(Entry &e)
{
    /* Entry 0 borrows the root; deeper containers hold the parser's
     * reference until they are stored in their parent. A slot is text or an
     * object by its votype, so the reference is given back by hand here, in
     * push and in popState. */
    if (&e != &stack_[0] && e.value && votype__isObject((uint32_t)e.votype))
        static_cast<IVoObj *>(e.value)->dnref();
    // The zeroed entry also drops its key and reads as state 0, VOJSON_TOP.
    e = Entry{};
}

void VoJSONParser::reset()
{
    // Slots above 0 are released from the top down. Slot 0 only borrows the root, which
    // root_.reset() then gives back.
    for (int i = depth_; i > 0; i--)
        clearEntry(stack_[i]);
    stack_[0] = Entry{};
    depth_ = 0;
    quote_ = 0;
    root_.reset();
}

int VoJSONParser::init(VoMap *root)
{
    // Resetting first lets init be called again on a used parser without leaving open containers
    // of the previous tree held.
    reset();
    if (root) {
        root_ = VoRef<VoMap>::retain(root);
    } else if (VoMap__new(root_.out(), nullptr, 1024, 1024, nullptr) < 0) {
        return BRERR_NOMEM;
    }
    /* Insertion order cannot be switched on for a map that has entries. */
    if (root_->count() == 0)
        root_->setFlags(root_->getFlags() | VOMAP_ORDERED);
    return 0;
}

int VoJSONParser::fail(int code, const char *what, const char *buf, int at)
{
    unsigned char c = (unsigned char)buf[at];
    /* Outside bytes go into a log line: keep it printable. */
    char shown = (c >= 0x20 && c < 0x7f) ? (char)c : '?';
    int state = stack_[depth_].state;
    brlog(TAG, BRLOG_WARNING, "%s IN STATE %d - '%s': '%c' @ %d\n", what, depth_,
          stateName(state), shown, at);
    return code;
}

int VoJSONParser::push(int state, int votype, void *value, const char *buf, int at)
{
    // The last slot is never filled, so depth_ stops at VOJSON_STACK - 1 = 31. A container passed
    // in is released here, because no slot will own it.
    if (depth_ >= VOJSON_STACK - 1) {
        if (value && votype__isObject((uint32_t)votype))
            static_cast<IVoObj *>(value)->dnref();
        return fail(BRERR_NOMEM, "DEPTH EXCEEDED", buf, at);
    }
    depth_++;
    // The key starts NULL. A token or string slot starts with a NULL value, which is filled when
    // its text ends.
    stack_[depth_] = Entry{state, nullptr, votype, value};
    return 0;
}

int VoJSONParser::popState()
{
    // Closing the root object marks slot 0 FINISHED, and feed then accepts only whitespace.
    if (depth_ == 0) {
        stack_[0].state = VOJSON_FINISHED;
        return 0;
    }
    // The child is copied out and its slot cleared before the parent is touched, so a later reset
    // cannot release it a second time.
    Entry child = stack_[depth_];
    stack_[depth_] = Entry{};
    depth_--;
    Entry &parent = stack_[depth_];
    bool isText = (uint32_t)child.votype == VOTYPE_CSTR;
    int rc = 0;
    switch (parent.state) {
    // The parent was set to MAPKEYSEP before the text was pushed, so this text is the key. It
    // waits in the parent until the value closes.
    case VOJSON_MAPKEYSEP:
        BRASSERT(isText);
        parent.key = static_cast<const char *>(child.value);
        return 0;
    case VOJSON_MAPSEP: {
        // A parent in MAPSEP means its value has just ended. The parent moved to MAPSEP before
        // pushing the value.
        auto *map = static_cast<VoMap *>(parent.value);
        /* Key and text already live in the tree's arena. */
        rc = map->set(parent.key, child.votype, child.value, VOMAP_SET_NOCOPY);
        parent.key = nullptr;
        break;
    }
    case VOJSON_ARRAYSEP: {
        auto *list = static_cast<VoListIterator *>(parent.value);
        // List elements are objects, so text is wrapped in a VoStrSA over the root's arena. s
        // keeps the creation reference, and append takes its own.
        if (isText) {
            VoRef<VoStrSA> s;
            rc = VoStrSA__new(s.out(), root_->arena(), static_cast<const char *>(child.value), -1);
            if (rc == 0)
                rc = list->append(static_cast<IVoStr *>(s.get()));
        } else {
            rc = list->append(static_cast<IVoObj *>(child.value));
        }
        break;
    }
    default:
        BRASSERT(!"closing an entry under a parent that takes no value");
    }
    // The reference the parser took at push is given back. Text lives in the arena and needs no
    // release.
    if (!isText && child.value)
        static_cast<IVoObj *>(child.value)->dnref();
    return rc < 0 ? BRERR_NOMEM : 0;
}

int VoJSONParser::feed(char *buf, int *length)
{
    if (!buf || !length || *length < 0)
        return BRERR_INVAL;
    if (!root_)
        return BRERR_BADSTATE;
    const int len = *length;
    int i = 0;
    int consumed = -1; /* set when the machine stops early */
    int rc = 0;
    int tokStart = 0; /* a cut token or string restarts at the buffer's start */

    while (i < len && rc == 0) {
        // top is fetched again on each pass, because push and popState change depth_.
        Entry &top = stack_[depth_];
        const int at = i;
        char c = buf[i];
        switch (top.state) {
        case VOJSON_TOP:
            if (isWs(c)) {
                i++;
            } else if (c == '{') {
                // The root map goes straight into slot 0 in state MAPKEY without passing through
                // MAPSTART, so the next non-space byte must begin a key.
                top = Entry{VOJSON_MAPKEY, nullptr, (int)VOTYPE_IID_IVOMAP, root_.get()};
                i++;
            } else {
                rc = fail(BRERR_INVAL, "BAD CHARACTER", buf, i);
            }
            break;
        case VOJSON_MAPSTART:
        case VOJSON_ARRAYSTART:
            if (isWs(c)) {
                i++;
            } else if (c == '}' || c == ']') {
                if (top.state == VOJSON_ARRAYSTART)
                    static_cast<VoListIterator *>(top.value)->reset();
                i++;
                rc = popState();
            } else {
                // Any other byte is not consumed here. The loop sees it again in MAPKEY or
                // ARRAYVAL.
                top.state = top.state == VOJSON_MAPSTART ? VOJSON_MAPKEY : VOJSON_ARRAYVAL;
            }
            break;
        case VOJSON_MAPKEY:
            if (isWs(c)) {
                i++;
            } else if (isQuote(c)) {
                // The parent moves on before the push, so popState finds it waiting for ':' and
                // takes the text as the key.
                top.state = VOJSON_MAPKEYSEP;
                quote_ = c;
                i++;
                // tokStart marks the first byte inside the quotes, so the quote is not part of the
                // text.
                tokStart = i;
                rc = push(VOJSON_QSTRING, (int)VOTYPE_CSTR, nullptr, buf, i - 1);
            } else if (isToken(c)) {
                top.state = VOJSON_MAPKEYSEP;
                tokStart = i;
                rc = push(VOJSON_TOKEN, (int)VOTYPE_CSTR, nullptr, buf, i);
            } else {
                rc = fail(BRERR_INVAL, "BAD CHARACTER", buf, i);
            }
            break;
        case VOJSON_MAPKEYSEP:
            if (isWs(c)) {
                i++;
            } else if (c == ':') {
                top.state = VOJSON_MAPVAL;
                i++;
            } else if (c == '}') {
                // A key followed by '}' closes the map with no value stored for that key.
                top.key = nullptr;
                i++;
                rc = popState();
            } else {
                rc = fail(BRERR_INVAL, "BAD CHARACTER", buf, i);
            }
            break;
        case VOJSON_MAPVAL:
        case VOJSON_ARRAYVAL: {
            if (isWs(c)) {
                i++;
                break;
            }
            // This is where the parent goes once the value closes: after a map value it expects
            // ',' or '}', and after an array value ',' or ']'.
            int after = top.state == VOJSON_MAPVAL ? VOJSON_MAPSEP : VOJSON_ARRAYSEP;
            if (isQuote(c)) {
                top.state = after;
                quote_ = c;
                i++;
                tokStart = i;
                rc = push(VOJSON_QSTRING, (int)VOTYPE_CSTR, nullptr, buf, i - 1);
            } else if (isToken(c)) {
                top.state = after;
                tokStart = i;
                rc = push(VOJSON_TOKEN, (int)VOTYPE_CSTR, nullptr, buf, i);
            } else if (c == '[') {
                top.state = after;
                VoListIterator *list = nullptr;
                // At the depth limit no list is made. push is then called with NULL and reports
                // DEPTH EXCEEDED.
                rc = depth_ >= VOJSON_STACK - 1
                         ? 0
                         : VoListIterator__new(&list, nullptr, (int)VOTYPE_IID_IVOOBJ, 0, nullptr);
                if (rc == 0)
                    rc = push(VOJSON_ARRAYSTART, (int)VOTYPE_IID_IVOITER,
                              static_cast<IVoIter *>(list), buf, i);
                // i moves past the bracket even when push failed. consumed is taken from at,
                // though, so the bracket stays unconsumed.
                i++;
            } else if (c == '{') {
                top.state = after;
                VoMap *child = depth_ >= VOJSON_STACK - 1 ? nullptr : root_->createChild(nullptr);
                if (depth_ < VOJSON_STACK - 1 && !child)
                    rc = BRERR_NOMEM;
                else
                    rc = push(VOJSON_MAPSTART, (int)VOTYPE_IID_IVOMAP,
                              child ? static_cast<IVoMap *>(child) : nullptr, buf, i);
                i++;
            } else {
                rc = fail(BRERR_INVAL, "BAD CHARACTER", buf, i);
            }
            break;
        }
        case VOJSON_MAPSEP:
            if (isWs(c)) {
                i++;
            } else if (c == ',') {
                top.state = VOJSON_MAPKEY;
                i++;
            } else if (c == '}') {
                i++;
                rc = popState();
            } else {
                rc = fail(BRERR_INVAL, "BAD CHARACTER", buf, i);
            }
            break;
        case VOJSON_ARRAYSEP:
            if (isWs(c)) {
                i++;
            } else if (c == ',') {
                top.state = VOJSON_ARRAYVAL;
                i++;
            } else if (c == ']') {
                static_cast<VoListIterator *>(top.value)->reset();
                i++;
                rc = popState();
            } else {
                rc = fail(BRERR_INVAL, "BAD CHARACTER", buf, i);
            }
            break;
        case VOJSON_TOKEN: {
            int j = i;
            // A token ends at the first byte outside the token set, and that byte is left for the
            // parent state.
            while (j < len && isToken(buf[j]))
                j++;
            // Even a finished token at the very end waits. Example: "{a:b" fed alone returns
            // BRERR_AGAIN with only "b" left in the buffer.
            if (j == len) {
                i = len; /* cut: the whole token stays for the next feed */
                break;
            }
            char *text = root_->arena()->allocString(buf + tokStart, j - tokStart);
            if (!text) {
                rc = BRERR_NOMEM;
                break;
            }
            top.value = text;
            i = j;
            rc = popState();
            break;
        }
        case VOJSON_QSTRING: {
            int j = i;
            // A backslash skips the byte after it, so an escaped quote does not end the string.
            // The raw span between the quotes is copied, then decoded.
            while (j < len && buf[j] != quote_) {
                if (buf[j] == '\\')
                    j++;
                j++;
            }
            // j can pass len by one when the last byte is a backslash, and both cases wait for
            // more input.
            if (j >= len) {
                i = len;
                break;
            }
            char *text = root_->arena()->allocString(buf + tokStart, j - tokStart);
            if (!text) {
                rc = BRERR_NOMEM;
                break;
            }
            decodeEscapes(text);
            top.value = text;
            // i moves past the closing quote.
            i = j + 1;
            rc = popState();
            break;
        }
        case VOJSON_FINISHED:
            if (isWs(c))
                i++;
            else
                rc = BRERR_BADSTATE;
            break;
        default:
            rc = BRERR_BADSTATE;
            break;
        }
        if (rc < 0)
            consumed = at; /* the byte that failed stays unconsumed */
    }
    // Only a clean pass checks for a cut. An open token or string hands back its bytes from
    // tokStart, and BRERR_AGAIN asks for more input.
    if (rc == 0) {
        int s = stack_[depth_].state;
        if (s == VOJSON_TOKEN || s == VOJSON_QSTRING) {
            rc = BRERR_AGAIN;
            consumed = tokStart;
        } else {
            consumed = len;
        }
    }
    int rest = len - consumed;
    // Example: 10 bytes with string text starting at byte 6 give consumed 6 and rest 4, and bytes
    // 6 to 9 move to 0 to 3. consumed 0 needs no move.
    if (rest > 0 && consumed > 0)
        memmove(buf, buf + consumed, (size_t)rest);
    *length = rest;
    return rc;
}

/* ---- whole texts and streams ---- */

int VoJSONParser__parse(VoMap **out, const char *text, int length)
{
    if (out)
        *out = nullptr;
    if (!text || length < 0)
        return BRERR_INVAL;
    // At least one byte is allocated so malloc is never asked for zero. An empty text then feeds
    // zero bytes and returns 0 with an empty root.
    char *copy = static_cast<char *>(malloc(length > 0 ? (size_t)length : 1));
    if (!copy)
        return BRERR_NOMEM;
    // A copy is needed because feed moves the unconsumed tail within the buffer it is given.
    memcpy(copy, text, (size_t)length);
    VoJSONParser p;
    int rc = p.init(nullptr);
    int rest = length;
    if (rc == 0)
        rc = p.feed(copy, &rest);
    free(copy);
    if (rc < 0)
        return rc;
    if (out)
        *out = vo__retain(p.root());
    // feed succeeds only with everything consumed, so rest is 0 here and the result equals length.
    return length - rest;
}

static int parseStream(VoMap **out, IVoStream *in, bool whole)
{
    if (out)
        *out = nullptr;
    if (!in)
        return BRERR_INVAL;
    VoJSONParser p;
    int rc = p.init(nullptr);
    if (rc < 0)
        return rc;
    char *buf = static_cast<char *>(malloc(VOJSON_STREAM_BUFFER));
    if (!buf)
        return BRERR_NOMEM;
    // held counts the bytes in buf: the unconsumed tail of the last feed plus the newest read.
    int held = 0;
    int last = 0;
    bool readFailed = false; /* a read's own code stands as it is */
    for (;;) {
        // A buffer filled by one unconsumed tail cannot make progress, for example a string longer
        // than 4096 bytes.
        if (held == VOJSON_STREAM_BUFFER) {
            brlog(TAG, BRLOG_WARNING, "NOT ENOUGH BUFFER ROOM TO PARSE: %d\n",
                  VOJSON_STREAM_BUFFER);
            last = BRERR_NOSPACE;
            break;
        }
        int n = in->read(buf + held, (unsigned)(VOJSON_STREAM_BUFFER - held));
        if (n < 0) {
            last = n;
            readFailed = true;
            break;
        }
        if (n == 0)
            break; /* the end: the last feed's result stands */
        held += n;
        // feed moves its tail to the front and sets held to the tail's length, so the next read
        // lands right after it.
        last = p.feed(buf, &held);
        // BRERR_AGAIN only means a token was cut, so reading goes on.
        if (last < 0 && last != BRERR_AGAIN)
            break;
    }
    free(buf);
    // A whole text must end in FINISHED, so a clean end or a cut token before that point is
    // refused. A read error or a machine error keeps its own code.
    if (whole && !readFailed && (last == 0 || last == BRERR_AGAIN) &&
        p.state() != VOJSON_FINISHED) {
        brlog(TAG, BRLOG_WARNING, "TEXT ENDS BEFORE ITS OBJECT DOES: %s\n",
              VoJSONParser::stateName(p.state()));
        last = BRERR_INVAL;
    }
    if (last < 0)
        return last;
    if (out)
        *out = vo__retain(p.root());
    return 0;
}

int VoJSONParser__parseStream(VoMap **out, IVoStream *in)
{
    return parseStream(out, in, false);
}

int VoJSONParser__parseStreamWhole(VoMap **out, IVoStream *in)
{
    return parseStream(out, in, true);
}
