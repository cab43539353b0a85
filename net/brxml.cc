/* XML escaping, entity decoding and the piecewise tokenizer. */
#include "net/brxml.h"

#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brutf8.h"
#include "core/voobj.h"

/* ---- escaping ---------------------------------------------------------- */

/* The replacement of one byte, or NULL when the byte is written as it is. */
static const char *escapeOf(unsigned char c, int names)
{
    // Each byte maps to at most one piece. "\n" and "\r" are written as they are, while every
    // other control byte below 0x20, tab included, becomes "_" in both modes. Only the space
    // depends on the mode: "_" for names, itself otherwise.
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#x27;";
    case '\n':
    case '\r': return nullptr;
    case ' ': return names ? "_" : nullptr;
    default: return c < 0x20 ? "_" : nullptr;
    }
}

int brxml_escape(const char *text, void *context, brxml_writer_fn writer, char *buffer, int size,
                 int names)
{
    if (!text) {
        brlog("BRXML", BRLOG_ERROR, "NOT ESCAPING NULL STRING\n");
        return BRERR_UNSPECIFIED;
    }
    if (writer) {
        // Writer mode hands over one piece per input byte, either its replacement or the byte
        // itself, so "a<b" makes three calls: "a", "&lt;" and "b".
        for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
            const char *rep = escapeOf(*p, names);
            int rc = rep ? writer(context, rep, (int)strlen(rep)) : writer(context, (const char *)p, 1);
            if (rc < 0)
                return rc;
        }
        return 0;
    }
    if (!buffer || size < 1)
        return BRERR_UNSPECIFIED;
    int len = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        const char *rep = escapeOf(*p, names);
        int n = rep ? (int)strlen(rep) : 1;
        // A piece is copied only if it and the terminator still fit. With size 5, "a&b" keeps "a"
        // (len 1), but "&amp;" needs 1 + 5 >= 5, so the buffer ends as "a" and the call fails.
        if (len + n >= size) {
            buffer[len] = 0;
            return BRERR_UNSPECIFIED;
        }
        if (rep)
            memcpy(buffer + len, rep, (size_t)n);
        else
            buffer[len] = (char)*p;
        len += n;
    }
    buffer[len] = 0;
    return len;
}

int brxml_escapeToWriter(const char *text, brxml_writer_fn writer, void *context)
{
    return brxml_escape(text, context, writer, nullptr, 0, 0);
}

int brxml_escapeNameToWriter(const char *text, brxml_writer_fn writer, void *context)
{
    return brxml_escape(text, context, writer, nullptr, 0, 1);
}

int brxml_escapeToBuffer(const char *text, char *buffer, int size)
{
    return brxml_escape(text, nullptr, nullptr, buffer, size, 0);
}

int brxml_escapeNameToBuffer(const char *text, char *buffer, int size)
{
    return brxml_escape(text, nullptr, nullptr, buffer, size, 1);
}

/* ---- entity decoding --------------------------------------------------- */

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* The reference opened by the "&" at `at` ends at the returned index: its
 * ";", the next "&" (the earlier one then stands for itself) or `n`. -1
 * when a blank comes first: the text is no valid XML. */
static int referenceEnd(const char *text, int at, int n)
{
    int j = at + 1;
    // The scan stops at the first ";" or "&" after the "&". A blank before either is refused even
    // when no ";" follows at all, so "a & b" fails.
    while (j < n && text[j] != ';' && text[j] != '&') {
        if (isBlank(text[j]))
            return -1;
        j++;
    }
    return j;
}

/* The code point of "#123" or "#x7b" (without "&" and ";"), or -1 when the
 * body is malformed or the value is none that may be written: 0, a
 * surrogate, or beyond U+10FFFF. */
static long numericReference(const char *body, int length)
{
    // Only a lowercase "x" selects hexadecimal. "#x7b" reads base 16 from index 2 and gives 0x7B,
    // while "#123" reads base 10 from index 1. A lone "#" or "#x" has no digits and is refused.
    int base = 10, i = 1;
    if (length >= 2 && body[1] == 'x') {
        base = 16;
        i = 2;
    }
    if (i >= length)
        return -1;
    long value = 0;
    for (; i < length; i++) {
        int d = base == 16 ? brstr__hexValue(body[i]) : (body[i] >= '0' && body[i] <= '9' ? body[i] - '0' : -1);
        if (d < 0)
            return -1;
        value = value * base + d;
        // Checking after every digit keeps long digit strings from overflowing the value: it is
        // refused as soon as it passes 0x10FFFF.
        if (value > 0x10FFFF)
            return -1;
    }
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF))
        return -1;
    return value;
}

static void logUnhandled(const char *ref, int length, int offset)
{
    char shown[40];
    brstr__escapeDisplay(shown, sizeof shown, (const uint8_t *)ref, length < 32 ? length : 32, 0);
    brlog("BRXML", BRLOG_WARNING, "UNHANDLED ESCAPE SEQUENCE: %d at %s\n", offset, shown);
}

int brxml_unescape(char *text, int *length, int flags)
{
    static const struct {
        const char *name;
        int length;
        char value;
    } named[] = {{"amp", 3, '&'}, {"apos", 4, '\''}, {"quot", 4, '"'}, {"lt", 2, '<'}, {"gt", 2, '>'}};

    if (!text || !length || *length < 0)
        return BRERR_UNSPECIFIED;
    const int n = *length;
    /* First pass: refuse the whole text before touching it, so a failure
     * leaves the caller its original bytes and length. */
    for (int i = 0; i < n; i++) {
        if (text[i] != '&')
            continue;
        int j = referenceEnd(text, i, n);
        if (j < 0)
            return BRERR_UNSPECIFIED;
        // Resumes at the ";" or "&" that ended the reference, so an "&" found there is checked as
        // the start of a reference of its own.
        i = j - 1;
    }

    // Second pass: every decoded form is no longer than what it replaces, so w never passes r and
    // the text can be rewritten front to back in the same buffer.
    int r = 0, w = 0;
    while (r < n) {
        if (text[r] != '&') {
            text[w++] = text[r++];
            continue;
        }
        int j = referenceEnd(text, r, n);
        if (j >= n || text[j] != ';') {
            /* No ";" before the next "&" or the end: the "&" and what
             * follows stand as written. */
            memmove(text + w, text + r, (size_t)(j - r));
            w += j - r;
            // r stops on the "&" that ended the scan (or at the end), so that "&" is tried as a
            // new reference in the next round.
            r = j;
            continue;
        }
        const char *body = text + r + 1;
        int bodyLength = j - r - 1;
        int decoded = 0;
        // Names are compared at their exact length, so "&amp;" decodes but "&ampx;" does not;
        // "&lt;" (body length 2) gives "<".
        for (const auto &e : named) {
            if (bodyLength == e.length && memcmp(body, e.name, (size_t)e.length) == 0) {
                text[w++] = e.value;
                decoded = 1;
                break;
            }
        }
        if (!decoded && bodyLength > 0 && body[0] == '#') {
            long cp = numericReference(body, bodyLength);
            // A valid number is written as UTF-8, for example "&#233;" (6 bytes) becomes a 2-byte
            // sequence.
            if (cp > 0) {
                char utf8[4];
                int k = brutf8__put(utf8, (uint32_t)cp);
                memcpy(text + w, utf8, (size_t)k); /* k <= j - r + 1: never overtakes r */
                w += k;
                decoded = 1;
            }
        }
        // Anything left undecoded, such as "&nbsp;" or "&#0;", is logged and copied through with
        // its ";".
        if (!decoded) {
            logUnhandled(text + r, j - r + 1, r);
            memmove(text + w, text + r, (size_t)(j - r + 1));
            w += j - r + 1;
        }
        r = j + 1;
    }
    // When nothing shrank, w equals the original length, so this terminator lands one byte past
    // the text. That is why the caller must give room for *length + 1 bytes.
    text[w] = 0;
    *length = w;
    return 0;
}

/* ---- tokenizer --------------------------------------------------------- */

void brxml_initParser(brxml_parser_s *state)
{
    if (state)
        memset(state, 0, sizeof *state);
}

void brxml_freeParser(brxml_parser_s *state)
{
    if (!state)
        return;
    // Only the stream window goes; started, ended, depth and the root name are kept.
    free(state->buffer);
    state->buffer = nullptr;
    state->bufferSize = 0;
    state->fill = 0;
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static void logBadInput(const char *bytes, int length)
{
    char shown[40];
    brstr__escapeDisplay(shown, sizeof shown, (const uint8_t *)bytes, length < 32 ? length : 32, 0);
    brlog("XML", BRLOG_ERROR, "Bad XML input: %.*s!\n", (int)strlen(shown), shown);
}

/* Index of the ">" that ends the tag starting at `from`, or -1 when it is
 * not within the bytes yet. A ">" inside a quoted attribute value does not
 * end the tag. */
static int startTagEnd(const char *b, int from, int n)
{
    // A quote opens a value only right after "=" (blanks may sit between). A stray quote elsewhere
    // does not hide a later ">", and in <a title="x>y"> the first ">" lies inside the value, so
    // the tag ends at the second.
    char quote = 0;
    bool afterEquals = false;
    for (int i = from; i < n; i++) {
        char c = b[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '>')
            return i;
        if (c == '=') {
            afterEquals = true;
        } else if (afterEquals && (c == '"' || c == '\'')) {
            quote = c;
            afterEquals = false;
        } else if (!isSpace(c)) {
            afterEquals = false;
        }
    }
    return -1;
}

static int findByte(const char *b, int from, int n, char c)
{
    const void *p = from < n ? memchr(b + from, c, (size_t)(n - from)) : nullptr;
    return p ? (int)((const char *)p - b) : -1;
}

/* A start tag's body (between "<" and ">"), split in place into the name
 * and attribute pairs. */
static int splitStartTag(char *tag, int length, const char **attrs, bool *selfClosing)
{
    *selfClosing = length > 0 && tag[length - 1] == '/';
    // A trailing "/" marks an empty element and is cut off before the name is read, so "br/"
    // yields the name "br".
    if (*selfClosing)
        tag[--length] = 0;
    int i = 0;
    while (i < length && !isSpace(tag[i]))
        i++;
    if (i == 0)
        return BRERR_UNSUPPORTED;
    if (i < length)
        tag[i++] = 0;
    int kept = 0;
    while (i < length) {
        while (i < length && isSpace(tag[i]))
            i++;
        if (i >= length)
            break;
        // Each attribute is split in place: its name ends at a blank or "=".
        char *name = tag + i;
        while (i < length && !isSpace(tag[i]) && tag[i] != '=')
            i++;
        // The name is terminated only after the "=" test below, because in "a=1" the byte at
        // nameEnd is that very "=".
        int nameEnd = i;
        while (i < length && isSpace(tag[i]))
            i++;
        const char *value = "";
        if (i < length && tag[i] == '=') {
            i++;
            while (i < length && isSpace(tag[i]))
                i++;
            // Quoted values run to the matching quote and may hold blanks, while unquoted ones
            // stop at the first blank. In a="x y" b, a gets "x y" and b an empty value.
            if (i < length && (tag[i] == '"' || tag[i] == '\'')) {
                char q = tag[i++];
                value = tag + i;
                while (i < length && tag[i] != q)
                    i++;
            } else {
                value = tag + i;
                while (i < length && !isSpace(tag[i]))
                    i++;
            }
            if (i < length)
                tag[i++] = 0; /* the closing quote or the blank after the value */
        }
        tag[nameEnd] = 0; /* before the value: its "=" or a blank */
        // Pairs with an empty name, as in ="x", are dropped, and so is every one after the 49th.
        // The array holds 49 pairs plus the NULL.
        if (name[0] && kept < BRXML_MAX_ATTRIBUTES) {
            attrs[2 * kept] = name;
            attrs[2 * kept + 1] = value;
            kept++;
        }
    }
    attrs[2 * kept] = nullptr;
    return 0;
}

/* Handles the complete tag at b[at..gt] ("<" to ">"). */
static int handleTag(brxml_parser_s *st, const char *b, int at, int gt, const brxml_callbacks_s *cb,
                     void *ctx)
{
    // End tags drop trailing blanks ("</a >" is "a") and are refused before the first start tag. A
    // start tag must begin directly with its name.
    bool isEnd = b[at + 1] == '/';
    int from = at + (isEnd ? 2 : 1);
    int length = gt - from;
    if (isEnd) {
        while (length > 0 && isSpace(b[from + length - 1]))
            length--;
        if (length == 0 || !st->started || isSpace(b[from])) {
            logBadInput(b + at, gt - at + 1);
            return BRERR_UNSUPPORTED;
        }
    } else if (length == 0 || isSpace(b[from]) || b[from] == '/') {
        logBadInput(b + at, gt - at + 1);
        return BRERR_UNSUPPORTED;
    }
    if (memchr(b + from, 0, (size_t)length)) { /* no XML; names would be cut */
        logBadInput(b + at, gt - at + 1);
        return BRERR_UNSUPPORTED;
    }

    char small[256];
    // Bodies under 256 bytes are copied to the stack and longer ones to the heap. The copy is what
    // gets split and handed to the callbacks, so the fed bytes stay untouched.
    char *tag = length < (int)sizeof small ? small : (char *)malloc((size_t)length + 1);
    if (!tag)
        return BRERR_NOMEM;
    memcpy(tag, b + from, (size_t)length);
    tag[length] = 0;

    int rc = 0;
    if (isEnd) {
        if (cb && cb->endElement)
            cb->endElement(st, ctx, tag);
        // Depth never goes below zero. The document ends only when depth is back at 0 and the end
        // tag names the root, compared by full length first because rootName may be cut.
        if (st->depth > 0)
            st->depth--;
        if (st->depth == 0 && length == st->rootLength && length < BRXML_ROOTNAME_MAX &&
            strcmp(tag, st->rootName) == 0) {
            st->ended = 1;
            if (cb && cb->documentEnd)
                cb->documentEnd(st, ctx);
        }
    } else {
        const char *attrs[2 * BRXML_MAX_ATTRIBUTES + 1];
        bool selfClosing = false;
        rc = splitStartTag(tag, length, attrs, &selfClosing);
        if (rc < 0) {
            logBadInput(b + at, gt - at + 1);
        } else {
            // The first start tag both starts the document and fixes the root whose end tag will
            // end it.
            if (!st->started) {
                st->started = 1;
                st->rootLength = (int)strlen(tag);
                brstr__copy(st->rootName, sizeof st->rootName, tag, -1);
                if (cb && cb->documentStart)
                    cb->documentStart(st, ctx);
            }
            st->depth++;
            if (cb && cb->startElement)
                cb->startElement(st, ctx, tag, attrs);
            // A self-closing tag is reported as a start followed at once by an end. As the root,
            // "<a/>" alone starts and ends the document.
            if (selfClosing) {
                if (cb && cb->endElement)
                    cb->endElement(st, ctx, tag);
                st->depth--;
                if (st->depth == 0) {
                    st->ended = 1;
                    if (cb && cb->documentEnd)
                        cb->documentEnd(st, ctx);
                }
            }
        }
    }
    if (tag != small)
        free(tag);
    return rc;
}

int brxml_parse(brxml_parser_s *st, const char *b, int *count, const brxml_callbacks_s *cb, void *ctx)
{
    if (!st || !count || *count < 0 || (!b && *count > 0))
        return BRERR_INVAL;
    const int n = *count;
    int pos = 0, rc = 0;
    // Each incomplete construct breaks out with pos still on its "<", so it stays unconsumed and
    // comes again with the next bytes.
    while (pos < n && !st->ended) {
        // Before the root, only blanks, comments, declarations and processing instructions may
        // come. Any other byte there fails the whole parse.
        if (!st->started) {
            while (pos < n && isSpace(b[pos]))
                pos++;
            if (pos == n)
                break;
            if (b[pos] != '<') {
                logBadInput(b + pos, n - pos);
                rc = BRERR_UNSUPPORTED;
                break;
            }
        }
        if (b[pos] != '<') {
            int lt = findByte(b, pos, n, '<');
            int end = lt < 0 ? n : lt;
            if (cb && cb->characters)
                cb->characters(st, ctx, b + pos, end - pos);
            pos = end;
            continue;
        }
        // A lone "<" at the end cannot be classified yet and is left for the next call.
        if (pos + 1 >= n)
            break;
        char kind = b[pos + 1];
        int gt;
        if (kind == '!' || kind == '?') {
            static const char open[] = "<!--";
            // Only the bytes present are compared with "<!--", so "<!-" at the end of a piece
            // waits instead of being taken for a declaration.
            int avail = n - pos < 4 ? n - pos : 4;
            if (kind == '!' && memcmp(b + pos, open, (size_t)avail) == 0) {
                if (avail < 4)
                    break; /* cannot tell a comment yet */
                const void *close = brmemmem(b + pos + 4, n - pos - 4, "-->", 3);
                if (!close)
                    break;
                pos = (int)((const char *)close - b) + 3;
                continue;
            }
            gt = findByte(b, pos, n, '>');
            if (gt < 0)
                break;
            pos = gt + 1;
            continue;
        }
        // End tags are cut at the first ">", while start tags need the quote-aware scan.
        gt = kind == '/' ? findByte(b, pos, n, '>') : startTagEnd(b, pos + 1, n);
        if (gt < 0)
            break;
        rc = handleTag(st, b, pos, gt, cb, ctx);
        if (rc < 0)
            break;
        pos = gt + 1;
    }
    if (rc == 0 && st->ended)
        pos = n; /* what follows the document is ignored */
    *count = pos;
    return rc;
}

int brxml_parseStream(brxml_parser_s *st, brxml_read_fn read, void *readContext,
                      const brxml_callbacks_s *cb, void *ctx)
{
    if (!st || !read)
        return BRERR_INVAL;
    if (!st->buffer) {
        st->buffer = (char *)malloc(BRXML_STREAM_BUFFER);
        if (!st->buffer)
            return BRERR_NOMEM;
        st->bufferSize = BRXML_STREAM_BUFFER;
        st->fill = 0;
    }
    int rc = 0;
    for (;;) {
        // A full window means the parse consumed none of its 4096 bytes, so a tag longer than the
        // window can never complete.
        if (st->fill >= st->bufferSize) {
            brlog("XML", BRLOG_ERROR, "Tag larger than %d bytes!\n", st->bufferSize);
            rc = BRERR_NOSPACE;
            break;
        }
        // The read is offered only the free tail of the window, after the bytes the last parse
        // left unconsumed.
        int got = read(readContext, st->buffer + st->fill, st->bufferSize - st->fill);
        if (got <= 0) {
            rc = got < 0 ? got : 0;
            break;
        }
        if (got > st->bufferSize - st->fill)
            got = st->bufferSize - st->fill;
        st->fill += got;
        int used = st->fill;
        rc = brxml_parse(st, st->buffer, &used, cb, ctx);
        // The unconsumed tail, an unfinished tag, moves to the front so the next read can complete
        // it. Once the root has closed, every piece is consumed whole and reading goes on until
        // the input ends.
        memmove(st->buffer, st->buffer + used, (size_t)(st->fill - used));
        st->fill -= used;
        if (rc < 0)
            break;
    }
    if (!st->keepBuffer)
        brxml_freeParser(st);
    return rc;
}
