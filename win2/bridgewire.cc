/* Strict JSON reading and writing for the script bridge. */
#include "win2/bridgewire.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/brutf8.h"
#include "core/voobj.h"
#include "win2/scriptvalue.h"

namespace {

// Recursive-descent reader over a length-bounded buffer, so no terminating NUL is needed. p_
// advances as input is consumed, and every failure is BRERR_INVAL, possibly with the output partly
// filled.
class Reader {
public:
    Reader(const char *text, size_t length) : p_(text), end_(text + length) {}

    // The buffer must hold exactly one value with optional whitespace around it; "1 2" reads 1 and
    // then fails on the leftover "2".
    int document(WireValue *out)
    {
        skipSpace();
        int rc = value(out, 0);
        if (rc < 0)
            return rc;
        skipSpace();
        return p_ == end_ ? 0 : BRERR_INVAL;
    }

private:
    void skipSpace()
    {
        // Only the four JSON whitespace characters are skipped; any other byte, such as a form
        // feed, ends the skip.
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            p_++;
    }
    // Matches only when enough bytes remain, so a text cut to "tru" fails instead of reading past
    // end_.
    bool literal(const char *word)
    {
        size_t n = strlen(word);
        if ((size_t)(end_ - p_) < n || memcmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    // nodes_ counts every value in the document, so BRIDGEWIRE_NODES_MAX bounds the size of the
    // whole tree. depth rises only on entering a container and bounds nesting.
    int value(WireValue *out, int depth)
    {
        if (++nodes_ > BRIDGEWIRE_NODES_MAX || p_ >= end_)
            return BRERR_INVAL;
        switch (*p_) {
        case '{': return object(out, depth + 1);
        case '[': return array(out, depth + 1);
        case '"':
            out->kind = WireValue::STRING;
            return string(&out->s);
        case 't':
            out->kind = WireValue::BOOL;
            out->b = true;
            return literal("true") ? 0 : BRERR_INVAL;
        case 'f':
            out->kind = WireValue::BOOL;
            out->b = false;
            return literal("false") ? 0 : BRERR_INVAL;
        case 'n':
            out->kind = WireValue::NUL;
            return literal("null") ? 0 : BRERR_INVAL;
        // Anything unrecognised goes to number, which rejects a byte that cannot start a number.
        default: return number(out);
        }
    }

    /* Steps over the opening bracket of a container; true (and past `close`)
     * when the container is empty. */
    bool enter(char close)
    {
        // p_ sits on the opening bracket. For "[ ]" this returns true with p_ after the ']'.
        p_++;
        skipSpace();
        if (p_ < end_ && *p_ == close) {
            p_++;
            return true;
        }
        return false;
    }

    /* After a member or item: 1 past the closing `close`, 0 past a ',',
     * BRERR_INVAL for anything else or the end of the text. */
    int nextItem(char close)
    {
        // For "[1,2]", after 1 the ',' gives 0 and the loop reads 2; then ']' gives 1, which
        // callers turn into success. A trailing ',' before ']' fails, because the next value read
        // starts at ']'.
        skipSpace();
        if (p_ >= end_)
            return BRERR_INVAL;
        char c = *p_++;
        if (c == close)
            return 1;
        return c == ',' ? 0 : BRERR_INVAL;
    }

    // Members keep their text order, a key must be a string, and a name seen before rejects the
    // whole object.
    int object(WireValue *out, int depth)
    {
        if (depth > BRIDGEWIRE_DEPTH_MAX)
            return BRERR_INVAL;
        out->kind = WireValue::OBJECT;
        if (enter('}'))
            return 0;
        for (;;) {
            skipSpace();
            std::string key;
            if (p_ >= end_ || *p_ != '"' || string(&key) < 0)
                return BRERR_INVAL;
            if (out->member(key.c_str()))
                return BRERR_INVAL; /* a repeated name is ambiguous */
            skipSpace();
            if (p_ >= end_ || *p_++ != ':')
                return BRERR_INVAL;
            skipSpace();
            // The member is appended before its value is read, so the value is parsed in place and
            // no subtree is copied.
            out->members.push_back(WireMember{std::move(key), WireValue()});
            int rc = value(&out->members.back().value, depth);
            if (rc < 0)
                return rc;
            rc = nextItem('}');
            // rc > 0 means '}' closed the object; a negative rc is an error.
            if (rc != 0)
                return rc > 0 ? 0 : rc;
        }
    }

    int array(WireValue *out, int depth)
    {
        if (depth > BRIDGEWIRE_DEPTH_MAX)
            return BRERR_INVAL;
        out->kind = WireValue::ARRAY;
        if (enter(']'))
            return 0;
        for (;;) {
            skipSpace();
            // Items are also appended first and parsed in place.
            out->items.emplace_back();
            int rc = value(&out->items.back(), depth);
            if (rc < 0)
                return rc;
            rc = nextItem(']');
            if (rc != 0)
                return rc > 0 ? 0 : rc;
        }
    }

    // Reads exactly four hex digits of either case; "00e9" gives 0xe9. Fewer than four bytes left
    // is an error.
    int hex4(uint32_t *cp)
    {
        if (end_ - p_ < 4)
            return BRERR_INVAL;
        uint32_t v = 0;
        for (int k = 0; k < 4; k++) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= (uint32_t)(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= (uint32_t)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= (uint32_t)(c - 'A' + 10);
            else
                return BRERR_INVAL;
        }
        *cp = v;
        return 0;
    }

    // Called with p_ on the opening quote. Raw bytes are checked with brutf8__decode and copied as
    // they are, escapes are re-encoded with brutf8__put, and raw bytes below 0x20 are refused.
    int string(std::string *out)
    {
        p_++; /* the opening quote */
        for (;;) {
            if (p_ >= end_)
                return BRERR_INVAL;
            unsigned char c = (unsigned char)*p_;
            if (c == '"') {
                p_++;
                return 0;
            }
            if (c < 0x20)
                return BRERR_INVAL;
            if (c != '\\') {
                uint32_t cp;
                // The decoder sees at most four bytes and never more than remain, so a sequence
                // cut at end_ fails instead of being read past the buffer.
                int n = brutf8__decode((const uint8_t *)p_, (int)(end_ - p_ < 4 ? end_ - p_ : 4),
                                       &cp);
                if (n <= 0)
                    return BRERR_INVAL;
                out->append(p_, (size_t)n);
                p_ += n;
                continue;
            }
            if (++p_ >= end_)
                return BRERR_INVAL;
            char e = *p_++;
            uint32_t cp = 0;
            switch (e) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                if (hex4(&cp) < 0)
                    return BRERR_INVAL;
                if (cp >= 0xdc00 && cp <= 0xdfff)
                    return BRERR_INVAL; /* a low surrogate first */
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    uint32_t low;
                    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u')
                        return BRERR_INVAL;
                    p_ += 2;
                    if (hex4(&low) < 0 || low < 0xdc00 || low > 0xdfff)
                        return BRERR_INVAL;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                break;
            }
            default: return BRERR_INVAL;
            }
            if (cp == 0)
                return BRERR_INVAL; /* names and texts are C strings further on */
            char buf[4];
            out->append(buf, (size_t)brutf8__put(buf, cp));
        }
    }

    // Scans the JSON number grammar first, then converts only the scanned text. A leading zero
    // ends the integer part, so "01" reads 0 and leaves "1" for the caller to reject.
    int number(WireValue *out)
    {
        const char *start = p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '-')
            p_++;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9')
            return BRERR_INVAL;
        if (*p_ == '0')
            p_++;
        else
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                p_++;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            p_++;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9')
                return BRERR_INVAL;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                p_++;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            p_++;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                p_++;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9')
                return BRERR_INVAL;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                p_++;
        }
        size_t n = (size_t)(p_ - start);
        // Texts longer than 64 characters are refused, which lets the 65-byte buffer hold any
        // accepted one with its terminator.
        if (n > 64)
            return BRERR_INVAL;
        char buf[65];
        memcpy(buf, start, n);
        buf[n] = 0;
        // Integral texts that fit int32 become INT. Others, such as "3000000000", "1.5" or "1e2",
        // fall through and become DOUBLE.
        if (integral) {
            errno = 0;
            long long v = strtoll(buf, nullptr, 10);
            if (errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
                out->kind = WireValue::INT;
                out->i = (int32_t)v;
                return 0;
            }
        }
        double d = strtod(buf, nullptr);
        // A value that overflows a double, such as "1e999", comes back infinite and is refused.
        if (!isfinite(d))
            return BRERR_INVAL;
        out->kind = WireValue::DOUBLE;
        out->d = d;
        return 0;
    }

    const char *p_;
    const char *end_;
    int nodes_ = 0;
};

/* A value as the page may pass it: plain JSON, or an object of exactly one
 * member "$h" (a handle number), "$o" (an object) or "$u". */
bool argumentShape(const WireValue &v)
{
    // Arrays are checked item by item, and strings, numbers, booleans and null pass. An object
    // must be a single-member tag: {"$h": 3} passes, while {"$h": -1} and {"a": 1} fail. {"$u": x}
    // passes whatever x is, and {"$o": {...}} passes when each member value passes in turn.
    if (v.kind == WireValue::ARRAY) {
        for (const WireValue &item : v.items)
            if (!argumentShape(item))
                return false;
        return true;
    }
    if (v.kind != WireValue::OBJECT)
        return true;
    if (v.members.size() != 1)
        return false;
    const std::string &tag = v.members[0].name;
    const WireValue &inner = v.members[0].value;
    if (tag == "$h")
        return inner.kind == WireValue::INT && inner.i >= 0;
    if (tag == "$u")
        return true;
    if (tag != "$o" || inner.kind != WireValue::OBJECT)
        return false;
    for (const WireMember &m : inner.members)
        if (!argumentShape(m.value))
            return false;
    return true;
}

/* A member name as a page may ask for it. */
bool nameShape(const WireValue &v)
{
    // A non-empty string of at most BRIDGEWIRE_NAME_MAX bytes.
    return v.kind == WireValue::STRING && !v.s.empty() && v.s.size() <= BRIDGEWIRE_NAME_MAX;
}

// Sets *out only for an INT member; a DOUBLE such as 1.5 or 3e9 fails.
bool intMember(const WireValue &req, const char *name, int32_t *out)
{
    const WireValue *v = req.member(name);
    if (!v || v->kind != WireValue::INT)
        return false;
    *out = v->i;
    return true;
}

/* The member `name` of req when it is an array of 1 to `most` items, else
 * NULL. */
const WireValue *listMember(const WireValue &req, const char *name, size_t most)
{
    // An empty array is refused, as is one longer than `most`.
    const WireValue *v = req.member(name);
    if (!v || v->kind != WireValue::ARRAY || v->items.empty() || v->items.size() > most)
        return nullptr;
    return v;
}

} // namespace

// Linear scan by name. The reader rejects repeated names, so the first match is the only one.
const WireValue *WireValue::member(const char *name) const
{
    for (const WireMember &m : members)
        if (m.name == name)
            return &m.value;
    return nullptr;
}

// out is reset first, so after a failure it holds whatever partial tree the reader built.
int bridgewire__parse(const char *text, size_t length, WireValue *out)
{
    if (!text || !out)
        return BRERR_INVAL;
    *out = WireValue();
    Reader r(text, length);
    return r.document(out);
}

// "op" decides which members are required, and each is checked for kind and range. Since repeated
// names are refused, the final count check means no extra member. The counts are: open 1 (op
// alone), close 2 (adds doc), release 3 (adds handles), names and get 4 (add target and names or
// name), and invoke 6 (adds target, id, flags and args).
int bridgewire__parseRequest(const char *text, size_t length, BridgeRequest *out)
{
    if (!out)
        return BRERR_INVAL;
    WireValue req;
    if (bridgewire__parse(text, length, &req) < 0 || req.kind != WireValue::OBJECT)
        return BRERR_INVAL;
    const WireValue *op = req.member("op");
    if (!op || op->kind != WireValue::STRING)
        return BRERR_INVAL;
    *out = BridgeRequest();
    size_t expected;
    if (op->s == "open") {
        out->op = BridgeRequest::OPEN;
        expected = 1;
    } else {
        int32_t doc;
        // Every operation but open needs a positive integer "doc".
        if (!intMember(req, "doc", &doc) || doc < 1)
            return BRERR_INVAL;
        out->doc = doc;
        if (op->s == "close") {
            out->op = BridgeRequest::CLOSE;
            expected = 2;
        } else if (op->s == "release") {
            out->op = BridgeRequest::RELEASE;
            const WireValue *list = listMember(req, "handles", BRIDGEWIRE_RELEASE_MAX);
            if (!list)
                return BRERR_INVAL;
            for (const WireValue &pair : list->items) {
                // Each release entry must be a pair of positive integers, such as [[1,5],[1,6]].
                if (pair.kind != WireValue::ARRAY || pair.items.size() != 2 ||
                    pair.items[0].kind != WireValue::INT || pair.items[1].kind != WireValue::INT ||
                    pair.items[0].i < 1 || pair.items[1].i < 1)
                    return BRERR_INVAL;
                out->releases.push_back({pair.items[0].i, pair.items[1].i});
            }
            expected = 3;
        } else {
            // target may be 0, unlike doc.
            if (!intMember(req, "target", &out->target) || out->target < 0)
                return BRERR_INVAL;
            if (op->s == "names") {
                out->op = BridgeRequest::NAMES;
                const WireValue *names = listMember(req, "names", BRIDGEWIRE_NAMES_MAX);
                if (!names)
                    return BRERR_INVAL;
                for (const WireValue &n : names->items) {
                    if (!nameShape(n))
                        return BRERR_INVAL;
                    out->names.push_back(n.s);
                }
                expected = 4;
            } else if (op->s == "get") {
                out->op = BridgeRequest::GET;
                const WireValue *name = req.member("name");
                if (!name || !nameShape(*name))
                    return BRERR_INVAL;
                out->names.push_back(name->s);
                expected = 4;
            } else if (op->s == "invoke") {
                out->op = BridgeRequest::INVOKE;
                int32_t flags;
                const int known = DISPATCH_METHOD | DISPATCH_PROPERTYGET |
                                  DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF;
                // flags must be positive and use no bit outside the four DISPATCH values combined
                // in known.
                if (!intMember(req, "id", &out->id) || !intMember(req, "flags", &flags) ||
                    flags <= 0 || (flags & ~known))
                    return BRERR_INVAL;
                out->flags = flags;
                // The const_cast is on req, a local discarded afterwards, so the args list can be
                // moved out rather than copied.
                WireValue *args = const_cast<WireValue *>(req.member("args"));
                if (!args || args->kind != WireValue::ARRAY ||
                    args->items.size() > BRIDGEWIRE_ARGS_MAX)
                    return BRERR_INVAL;
                for (const WireValue &a : args->items)
                    if (!argumentShape(a))
                        return BRERR_INVAL;
                out->args = std::move(args->items);
                expected = 6;
            } else {
                return BRERR_INVAL;
            }
        }
    }
    /* Strict: no member beyond those the operation takes. */
    return req.members.size() == expected ? 0 : BRERR_INVAL;
}

void bridgewire__appendString(std::string *out, const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    out->push_back('"');
    for (unsigned char c : text) {
        switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out->append("\\u00");
                out->push_back(hex[c >> 4]);
                out->push_back(hex[c & 15]);
            } else {
                out->push_back((char)c);
            }
        }
    }
    out->push_back('"');
}

void bridgewire__appendInt(std::string *out, int64_t value)
{
    char buf[32];
    // 32 bytes hold any 64-bit decimal, which is at most 20 characters with its sign.
    snprintf(buf, sizeof buf, "%lld", (long long)value);
    out->append(buf);
}

void bridgewire__appendDouble(std::string *out, double value)
{
    // JSON has no form for NaN or infinity, so either is written as null.
    if (!isfinite(value)) {
        out->append("null");
        return;
    }
    char buf[40];
    // %.17g gives enough digits for strtod to read back the same double that was written.
    snprintf(buf, sizeof buf, "%.17g", value);
    out->append(buf);
}
