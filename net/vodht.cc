/* Content names and the name hash. */
#include "net/vodht.h"

#include <stdio.h>
#include <string.h>

#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brutil.h"
#include "core/voobj.h"

#define TAG "VODHT"

namespace {

/* Field offsets from the record's start. */
const int FILE_SPACE_OFF = VODHT_HDR_SIZE;
// 56: the parent field begins right after the 48-byte space field, which begins after the 8-byte
// header.
const int FILE_PARENT_OFF = FILE_SPACE_OFF + VODHT_FILE_SPACE_WIDTH;
const int FILE_NAME_OFF = FILE_PARENT_OFF + VODHT_FILE_PARENT_WIDTH; /* 128 */
const int PATH_SPACE_OFF = VODHT_HDR_SIZE;
const int PATH_PATH_OFF = PATH_SPACE_OFF + VODHT_PATH_SPACE_WIDTH; /* 56 */
const int TEXT_OFF = VODHT_HDR_SIZE;

struct Prefix {
    const char *text;
    int len;
    int type;
};
// VoDHT__cnameType takes the first entry whose text begins the name; no entry's text begins
// another's, so the order does not change the result. CHUNK is recognised here, but
// VoDHT__parseCName rejects it.
const Prefix kPrefixes[] = {
    {"FILE:", 5, VODHT_CNAME_FILE},     {"PATH:", 5, VODHT_CNAME_PATH},
    {"SPACE:", 6, VODHT_CNAME_SPACE},   {"NODE:", 5, VODHT_CNAME_NODE},
    {"USER:", 5, VODHT_CNAME_USER},     {"NGROUP:", 7, VODHT_CNAME_NGROUP},
    {"NDISK:", 6, VODHT_CNAME_NDISK},   {"CHUNK:", 6, VODHT_CNAME_CHUNK},
    {"RULE:", 5, VODHT_CNAME_RULE},     {"MAP:", 4, VODHT_CNAME_MAP},
};

// A NULL text counts as 0 bytes whatever length says; a negative length means up to the
// terminator.
int textLength(const char *text, int length)
{
    if (!text)
        return 0;
    return length < 0 ? (int)strlen(text) : length;
}

/* Copies n bytes into a field of `width` bytes at `off`, never past `limit`
 * (the caller's record size); the field is already cleared, so the text is
 * terminated by keeping one byte free. */
void copyField(char *rec, int limit, int off, int width, const char *src, int n)
{
    // Example: width 48 and n = 60 copies 47 bytes, and byte 47 of the field stays 0 as the
    // terminator. A field reaching past limit shrinks to what is left of the record, and a field
    // starting at or past limit gets nothing.
    int room = width;
    if (off + room > limit)
        room = limit - off;
    if (room <= 0)
        return;
    if (n > room - 1)
        n = room - 1;
    if (n > 0)
        memcpy(rec + off, src, (size_t)n);
}

// The accessors hand back pointers into the caller's record, valid only while it lives and only
// for the type that laid it out.
const char *cut(const char *rec, int off) { return rec + off; }

// 0 for a type with no entry, so the whole text would be copied.
int prefixLength(int type)
{
    for (const Prefix &p : kPrefixes)
        if (p.type == type)
            return p.len;
    return 0;
}

/* Record size of the one-text types. */
int oneTextRecord(int type)
{
    // Each size is the 8-byte header plus the text field: 264 keeps up to 255 text bytes, 56 keeps
    // up to 47.
    switch (type) {
    case VODHT_CNAME_USER:
    case VODHT_CNAME_SPACE:
    case VODHT_CNAME_MAP:
        return VODHT_TEXT256_RECORD;
    case VODHT_CNAME_NODE:
    case VODHT_CNAME_NGROUP:
    case VODHT_CNAME_NDISK:
    case VODHT_CNAME_RULE:
        return VODHT_TEXT48_RECORD;
    default:
        return 0;
    }
}

// NGROUP and NDISK fall through to the NODE line.
const char *oneTextLog(int type)
{
    switch (type) {
    case VODHT_CNAME_USER: return "PARSED USER CNAME '%s' --> USERKEY '%s'\n";
    case VODHT_CNAME_SPACE: return "PARSED SPACE CNAME '%s' --> SPACE_UNAME '%s'\n";
    case VODHT_CNAME_RULE: return "PARSED RULE CNAME '%s' --> RULEID '%s'\n";
    case VODHT_CNAME_MAP: return "PARSED MAP CNAME '%s' --> MAPID '%s'\n";
    default: return "PARSED NODE CNAME '%s' --> NODEID '%s'\n";
    }
}

/* Finds c in [p, p + n); the index or -1. */
int findChar(const char *p, int n, char c)
{
    // A non-positive n searches nothing and gives -1.
    const void *hit = memchr(p, c, (size_t)(n > 0 ? n : 0));
    return hit ? (int)((const char *)hit - p) : -1;
}

/* A NUL-terminated copy of the text for log lines, bounded. */
struct LogText {
    // Log lines show at most 511 bytes of the name, even when the parsed name is longer.
    char buf[512];
    LogText(const char *t, int n)
    {
        if (n > (int)sizeof(buf) - 1)
            n = (int)sizeof(buf) - 1;
        memcpy(buf, t, (size_t)(n > 0 ? n : 0));
        buf[n > 0 ? n : 0] = 0;
    }
};

// Example "FILE:[abc][def]x.jpg" (20 bytes): close1 = 3 so the space is "abc" and pos = 10;
// text[10] is '[' so the parent is "def" and pos = 15; the name is "x.jpg" (5 bytes). With a
// single bracket group that group is the space and the parent stays empty.
int parseFile(VoDHT_cname_s *out, int outSize, const char *text, int len)
{
    /* "FILE:[space]" then optionally "[parent]", then the name. */
    if (len <= 5 || len < 6 || text[5] != '[')
        return BRERR_INVAL;
    int spaceStart = 6;
    int close1 = findChar(text + spaceStart, len - spaceStart, ']');
    if (close1 < 0)
        return BRERR_INVAL;
    int spaceLen = close1;
    int pos = spaceStart + close1 + 1;
    int parentStart = pos, parentLen = 0;
    if (pos < len && text[pos] == '[') {
        parentStart = pos + 1;
        int close2 = findChar(text + parentStart, len - parentStart, ']');
        if (close2 < 0)
            return BRERR_INVAL;
        parentLen = close2;
        pos = parentStart + close2 + 1;
    }
    int nameLen = len - pos;
    // The size asked covers the name field and its terminator, so even an empty name asks 129
    // bytes. Example: name "x.jpg" asks 128 + 1 + 5 = 134. Names longer than 383 bytes are capped
    // at the 512-byte record.
    int need = FILE_NAME_OFF + 1 + nameLen;
    if (need > VODHT_FILE_RECORD)
        need = VODHT_FILE_RECORD;
    if (!out)
        return need;
    if (outSize < need)
        return BRERR_NOSPACE;
    char *rec = (char *)out;
    // Only the bytes of the size asked are cleared and written, so a buffer of exactly that size
    // is enough. Space and parent texts longer than their fields lose their ends.
    memset(rec, 0, (size_t)need);
    out->type = VODHT_CNAME_FILE;
    copyField(rec, need, FILE_SPACE_OFF, VODHT_FILE_SPACE_WIDTH, text + spaceStart, spaceLen);
    copyField(rec, need, FILE_PARENT_OFF, VODHT_FILE_PARENT_WIDTH, text + parentStart, parentLen);
    copyField(rec, need, FILE_NAME_OFF, VODHT_FILE_RECORD - FILE_NAME_OFF, text + pos, nameLen);
    // Counted from what was kept, so a cut name gives the cut length. In the example this is 134.
    out->length = (int16_t)(FILE_NAME_OFF + 1 + (int)strlen(rec + FILE_NAME_OFF));
    LogText t(text, len);
    brlog(TAG, BRLOG_VERBOSE5, "PARSED FILE CNAME '%s' --> SPACE_HASH '%s' PARENT_HASH '%s' NAME '%s'\n",
          t.buf, rec + FILE_SPACE_OFF, rec + FILE_PARENT_OFF, rec + FILE_NAME_OFF);
    return 0;
}

// Example "PATH:[h]/a/b" (12 bytes): close1 = 1, pos = 8, the path is "/a/b" and 56 + 1 + 4 = 61
// bytes are asked.
int parsePath(VoDHT_cname_s *out, int outSize, const char *text, int len)
{
    if (len < 6 || text[5] != '[')
        return BRERR_INVAL;
    int close1 = findChar(text + 6, len - 6, ']');
    if (close1 < 0)
        return BRERR_INVAL;
    int pos = 6 + close1 + 1;
    int pathLen = len - pos;
    int need = PATH_PATH_OFF + 1 + pathLen;
    if (need > VODHT_PATH_RECORD)
        need = VODHT_PATH_RECORD;
    if (!out)
        return need;
    if (outSize < need)
        return BRERR_NOSPACE;
    char *rec = (char *)out;
    memset(rec, 0, (size_t)need);
    out->type = VODHT_CNAME_PATH;
    copyField(rec, need, PATH_SPACE_OFF, VODHT_PATH_SPACE_WIDTH, text + 6, close1);
    copyField(rec, need, PATH_PATH_OFF, VODHT_PATH_RECORD - PATH_PATH_OFF, text + pos, pathLen);
    out->length = (int16_t)(PATH_PATH_OFF + 1 + (int)strlen(rec + PATH_PATH_OFF));
    LogText t(text, len);
    brlog(TAG, BRLOG_VERBOSE5, "PARSED PATH CNAME '%s' --> SPACE_HASH '%s' PATH '%s'\n", t.buf,
          rec + PATH_SPACE_OFF, rec + PATH_PATH_OFF);
    return 0;
}

// The size asked depends only on the type, not on the text; the text after the prefix is cut to
// fit the record less one terminator byte.
int parseOneText(VoDHT_cname_s *out, int outSize, int type, const char *text, int len)
{
    int need = oneTextRecord(type);
    if (!out)
        return need;
    if (outSize < need)
        return BRERR_NOSPACE;
    int plen = prefixLength(type);
    char *rec = (char *)out;
    memset(rec, 0, (size_t)need);
    out->type = type;
    copyField(rec, need, TEXT_OFF, need - TEXT_OFF, text + plen, len - plen);
    // Unlike the FILE and PATH records, this count leaves out the terminator.
    out->length = (int16_t)(TEXT_OFF + (int)strlen(rec + TEXT_OFF));
    LogText t(text, len);
    brlog(TAG, BRLOG_VERBOSE5, oneTextLog(type), t.buf, rec + TEXT_OFF);
    return 0;
}

/* snprintf into out of the size asked; the shared frame of the serialisers. */
int emit(char *out, int outSize, int sizeAsked, const char *fmt, const char *a, const char *b,
         const char *c)
{
    if (!out)
        return sizeAsked;
    if (outSize < sizeAsked)
        return BRERR_NOSPACE;
    int n = snprintf(out, (size_t)outSize, fmt, a, b, c);
    return n < 0 ? BRERR_UNSPECIFIED : n;
}

// extra is added to the text's length to give the size asked; each caller's value covers its
// prefix and the terminator.
int serializeOne(char *out, int outSize, const char *prefix, int extra, const char *text)
{
    if (!text)
        return BRERR_INVAL;
    return emit(out, outSize, (int)strlen(text) + extra, "%s%s%s", prefix, text, "");
}

} // namespace

const char *VoDHT__fileSpaceHash(const VoDHT_cname_s *r) { return cut((const char *)r, FILE_SPACE_OFF); }
const char *VoDHT__fileParentHash(const VoDHT_cname_s *r) { return cut((const char *)r, FILE_PARENT_OFF); }
const char *VoDHT__fileName(const VoDHT_cname_s *r) { return cut((const char *)r, FILE_NAME_OFF); }
const char *VoDHT__pathSpaceHash(const VoDHT_cname_s *r) { return cut((const char *)r, PATH_SPACE_OFF); }
const char *VoDHT__pathPath(const VoDHT_cname_s *r) { return cut((const char *)r, PATH_PATH_OFF); }
const char *VoDHT__text(const VoDHT_cname_s *r) { return cut((const char *)r, TEXT_OFF); }

// 20 SHA-1 bytes encode to 28 Base64 characters ending in one '='; NOPAD drops that '=' for 27.
// The answer is 32, the buffer size, not the count of characters.
int VoDHT__hashName(const char *text, int length, char *out, int outSize, int noPadding)
{
    if (!out)
        return VODHT_HASH_SIZE;
    if (outSize < VODHT_HASH_SIZE)
        return BRERR_NOSPACE;
    // Clearing the whole buffer first leaves the encoding terminated.
    memset(out, 0, (size_t)outSize);
    int n = textLength(text, length);
    uint8_t digest[BRCRYPTO_SHA1_SIZE];
    // A NULL or empty text hashes as the empty string.
    int rc = brcrypto__sha1(n ? text : "", n, digest, sizeof(digest));
    if (rc < 0)
        return rc;
    rc = brbase64__encode(digest, sizeof(digest), out, outSize,
                          BRBASE64_ALT | (noPadding ? BRBASE64_NOPAD : 0));
    if (rc < 0)
        return rc;
    return VODHT_HASH_SIZE;
}

int VoDHT__cnameType(const char *text, int length)
{
    int n = textLength(text, length);
    // Every prefix is at least 4 bytes, so "MAP:" alone is NONE while "MAP:x" is MAP.
    if (n <= 4)
        return VODHT_CNAME_NONE;
    for (const Prefix &p : kPrefixes)
        if (n >= p.len && memcmp(text, p.text, (size_t)p.len) == 0)
            return p.type;
    return VODHT_CNAME_NONE;
}

int VoDHT__parseCName(VoDHT_cname_s *out, int outSize, const char *text, int length)
{
    // The length is settled once here and then handed to the type check and to the parsers.
    int len = textLength(text, length);
    int type = VoDHT__cnameType(text, len);
    switch (type) {
    case VODHT_CNAME_FILE:
        return parseFile(out, outSize, text, len);
    case VODHT_CNAME_PATH:
        return parsePath(out, outSize, text, len);
    case VODHT_CNAME_USER:
    case VODHT_CNAME_SPACE:
    case VODHT_CNAME_NODE:
    case VODHT_CNAME_NGROUP:
    case VODHT_CNAME_NDISK:
    case VODHT_CNAME_RULE:
    case VODHT_CNAME_MAP:
        return parseOneText(out, outSize, type, text, len);
    default:
        return BRERR_INVAL;
    }
}

int VoDHT__serializeCName(char *out, unsigned outSize, const VoDHT_cname_s *name)
{
    // The record is not read; every call gives BRERR_UNSUPPORTED.
    return BRERR_UNSUPPORTED;
}

int VoDHT__serializeFileCName(char *out, int outSize, const char *spaceHash,
                              const char *parentHash, const char *name)
{
    if (!name)
        return BRERR_INVAL;
    // The size is the name plus 5 for "FILE:" and 1 for the terminator, plus 2 for the brackets of
    // each hash given. Example: space "s", no parent, name "a" asks 7 + 3 = 10 and writes
    // "FILE:[s]a", answering 9.
    int size = (int)strlen(name) + 6;
    if (spaceHash)
        size += (int)strlen(spaceHash) + 2;
    if (parentHash)
        size += (int)strlen(parentHash) + 2;
    if (spaceHash && parentHash)
        return emit(out, outSize, size, "FILE:[%s][%s]%s", spaceHash, parentHash, name);
    // Only one hash given: it takes the single bracket group, which a parse reads back as the
    // space hash.
    if (spaceHash || parentHash)
        return emit(out, outSize, size, "FILE:[%s]%s%s", spaceHash ? spaceHash : parentHash, name, "");
    return emit(out, outSize, size, "FILE:%s%s%s", name, "", "");
}

int VoDHT__serializePathCName(char *out, int outSize, const char *spaceHash, const char *path)
{
    if (!spaceHash || !path)
        return BRERR_INVAL;
    // 8 covers "PATH:[" (6), "]" and the terminator.
    return emit(out, outSize, (int)(strlen(spaceHash) + strlen(path)) + 8, "PATH:[%s]%s%s",
                spaceHash, path, "");
}

int VoDHT__serializeUserCName(char *out, int outSize, const char *t) { return serializeOne(out, outSize, "USER:", 6, t); }
int VoDHT__serializeSpaceCName(char *out, int outSize, const char *t) { return serializeOne(out, outSize, "SPACE:", 9, t); }
int VoDHT__serializeNodeCName(char *out, int outSize, const char *t) { return serializeOne(out, outSize, "NODE:", 9, t); }
int VoDHT__serializeNGroupCName(char *out, int outSize, const char *t) { return serializeOne(out, outSize, "NGROUP:", 9, t); }
int VoDHT__serializeNDiskCName(char *out, int outSize, const char *t) { return serializeOne(out, outSize, "NDISK:", 7, t); }
int VoDHT__serializeRuleCName(char *out, int outSize, const char *t) { return serializeOne(out, outSize, "RULE:", 6, t); }
int VoDHT__serializeMapCName(char *out, int outSize, const char *t) { return serializeOne(out, outSize, "MAP:", 6, t); }
