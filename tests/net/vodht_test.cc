/*
 * Checks the DHT name helpers: the hash of a name against SHA-1 and base64 computed by a separate
 * Python process, the type code read from a name's prefix, parsing names into a record whose
 * fields are cut to fit, and the writers that build names back. Functions that fill a buffer are
 * called three ways: with a null buffer to learn the size they need, with one byte too few to get
 * BRERR_NOSPACE, and with enough room.
 */
#include "net/vodht.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

/* The expected hash computed independently: Python's hashlib and base64
 * with the '_' '-' alphabet. */
std::string pythonHash(const std::string &text, bool pad)
{
    // The text goes to Python through a file rather than the command line, so embedded NUL bytes
    // such as in "a\0b" reach the hash intact.
    TempDir dir;
    std::string in = dir.file("in"), outp = dir.file("out");
    FILE *f = fopen(in.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // The second argument chooses whether the trailing '=' padding stays. The result is redirected
    // to a file and read back below.
    std::string cmd = "/usr/bin/python3 -c \"import sys,hashlib,base64;"
                      "d=hashlib.sha1(open(sys.argv[1],'rb').read()).digest();"
                      "s=base64.b64encode(d,altchars=b'_-').decode();"
                      "print(s if sys.argv[2]=='1' else s.rstrip('='),end='')\" " +
                      in + (pad ? " 1" : " 0") + " > " + outp;
    EXPECT_EQ(system(cmd.c_str()), 0);
    // A 20-byte SHA-1 digest is 28 base64 characters, so 63 readable bytes of a zeroed buffer hold
    // the whole answer and still leave a terminator.
    char buf[64] = {0};
    f = fopen(outp.c_str(), "rb");
    // If the command left no output file, an empty string comes back and the caller's comparison
    // fails.
    size_t n = f ? fread(buf, 1, sizeof(buf) - 1, f) : 0;
    if (f)
        fclose(f);
    return std::string(buf, n);
}

TEST(VoDHT, HashMatchesIndependentSha1Base64)
{
    // The cases cover empty input, plain text, a NUL that only the explicit length keeps, and
    // input longer than one 64-byte SHA-1 block.
    for (std::string text : {std::string(""), std::string("iTunes CD 0A0B0C"),
                             std::string("a\0b", 3), std::string(300, 'x')}) {
        char out[32];
        // The return value is 32 in both modes: the buffer size the caller must provide, not the
        // string length. Flag 0 gives 28 characters with the '=' padding, and flag 1 gives 27
        // without it.
        EXPECT_EQ(VoDHT__hashName(text.data(), (int)text.size(), out, sizeof(out), 0), 32);
        EXPECT_EQ(std::string(out), pythonHash(text, true));
        EXPECT_EQ(strlen(out), 28u);
        EXPECT_EQ(VoDHT__hashName(text.data(), (int)text.size(), out, sizeof(out), 1), 32);
        EXPECT_EQ(std::string(out), pythonHash(text, false));
        EXPECT_EQ(strlen(out), 27u);
    }
    /* SHA-1 of nothing: "/" (63) becomes "-". */
    char out[32];
    // A length of -1 makes the function measure the text itself up to its terminator.
    VoDHT__hashName("", -1, out, 32, 0);
    EXPECT_STREQ(out, "2jmj7l5rSw0yVb-vlWAYkK-YBwk=");
}

TEST(VoDHT, HashBufferSizes)
{
    // A null buffer of size 0 is a size query and reports 32.
    EXPECT_EQ(VoDHT__hashName("x", -1, nullptr, 0, 0), 32);
    char out[32];
    // The 'Z' fill shows that a buffer that is too small is left untouched, not partly written.
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(VoDHT__hashName("x", -1, out, 31, 0), BRERR_NOSPACE);
    for (char c : out)
        EXPECT_EQ(c, 'Z');
}

TEST(VoDHT, Types)
{
    struct {
        const char *text;
        int type;
    } cases[] = {
        {"FILE:[a]b", 1}, {"PATH:[a]/b", 3}, {"SPACE:x", 4}, {"NODE:1", 5},
        {"USER:u", 6}, {"NGROUP:g", 7}, {"NDISK:d", 8}, {"CHUNK:c", 9},
        {"RULE:r", 10}, {"MAP:m", 11}, {"NODE", 0}, {"MAP:", 0}, {"file:[a]b", 0},
        {"OTHER:x", 0}, {"", 0},
    };
    // The type code comes from the upper-case prefix up to its colon. A missing colon, an empty
    // value after the colon, a lower-case prefix or an unknown prefix all give 0.
    for (auto &c : cases)
        EXPECT_EQ(VoDHT__cnameType(c.text, -1), c.type) << c.text;
    /* The length bounds the text. */
    EXPECT_EQ(VoDHT__cnameType("NODE:123", 4), 0);
}

TEST(VoDHT, ParseFileNames)
{
    alignas(8) char buf[512];
    // The record is laid over a raw byte buffer, and alignas(8) keeps the struct's fields aligned.
    auto *r = (VoDHT_cname_s *)buf;
    const char *both = "FILE:[SPACEHASH][PARENTHASH]photo.jpg";
    // A FILE record needs 129 bytes plus the name's length: "photo.jpg" has 9 characters, so 138.
    EXPECT_EQ(VoDHT__parseCName(nullptr, 0, both, -1), 129 + 9);
    EXPECT_EQ(VoDHT__parseCName(r, 129 + 8, both, -1), BRERR_NOSPACE);
    ASSERT_EQ(VoDHT__parseCName(r, sizeof(buf), both, -1), 0);
    EXPECT_EQ(r->type, 1);
    EXPECT_EQ(r->length, 129 + 9);
    EXPECT_STREQ(VoDHT__fileSpaceHash(r), "SPACEHASH");
    EXPECT_STREQ(VoDHT__fileParentHash(r), "PARENTHASH");
    EXPECT_STREQ(VoDHT__fileName(r), "photo.jpg");

    // A single bracketed hash is taken as the space hash, and the parent hash then reads as empty.
    ASSERT_EQ(VoDHT__parseCName(r, sizeof(buf), "FILE:[S]name", -1), 0);
    EXPECT_STREQ(VoDHT__fileSpaceHash(r), "S");
    EXPECT_STREQ(VoDHT__fileParentHash(r), "");
    EXPECT_STREQ(VoDHT__fileName(r), "name");

    // A FILE name must open a bracket after the colon, and each bracket it opens must be closed.
    for (const char *bad : {"FILE:name", "FILE:[nohashend", "FILE:[a][noparentend", "FILE:"})
        EXPECT_EQ(VoDHT__parseCName(r, sizeof(buf), bad, -1), BRERR_INVAL) << bad;
}

TEST(VoDHT, ParseLongFieldsAreCut)
{
    alignas(8) char buf[4096];
    auto *r = (VoDHT_cname_s *)buf;
    std::string longHash(200, 'h'), longName(1000, 'n');
    std::string text = "FILE:[" + longHash + "][" + longHash + "]" + longName;
    // The size query reports 512 although the text is far longer: a FILE record is capped at 512
    // bytes and its long fields are cut to fit.
    EXPECT_EQ(VoDHT__parseCName(nullptr, 0, text.c_str(), -1), 512);
    // The 0x5a fill lets the last check below prove that nothing was written past byte 511.
    memset(buf, 0x5a, sizeof(buf));
    ASSERT_EQ(VoDHT__parseCName(r, 512, text.c_str(), -1), 0);
    // The cut lengths are 47, 71 and 383. With their terminators that is 48 + 72 + 384 = 504
    // bytes, so the first 8 bytes of the 512 lie before the fields.
    EXPECT_EQ(strlen(VoDHT__fileSpaceHash(r)), 47u);
    EXPECT_EQ(strlen(VoDHT__fileParentHash(r)), 71u);
    EXPECT_EQ(strlen(VoDHT__fileName(r)), 383u);
    EXPECT_EQ((unsigned char)buf[512], 0x5a); /* nothing past the record */

    std::string path = "PATH:[" + longHash + "]" + std::string(5000, 'p');
    // A PATH record is capped at 4096 bytes. Its space hash keeps 47 characters, as in FILE, and
    // the path gets what is left after 56 bytes and a terminator: 4096 - 56 - 1 = 4039.
    EXPECT_EQ(VoDHT__parseCName(nullptr, 0, path.c_str(), -1), 4096);
    ASSERT_EQ(VoDHT__parseCName(r, 4096, path.c_str(), -1), 0);
    EXPECT_EQ(strlen(VoDHT__pathSpaceHash(r)), 47u);
    EXPECT_EQ(strlen(VoDHT__pathPath(r)), 4096u - 56 - 1);
}

TEST(VoDHT, ParseOtherTypes)
{
    alignas(8) char buf[300];
    auto *r = (VoDHT_cname_s *)buf;
    ASSERT_EQ(VoDHT__parseCName(r, sizeof(buf), "PATH:[sp]/a/b", -1), 0);
    EXPECT_EQ(r->type, 3);
    EXPECT_STREQ(VoDHT__pathSpaceHash(r), "sp");
    EXPECT_STREQ(VoDHT__pathPath(r), "/a/b");
    EXPECT_EQ(VoDHT__parseCName(r, sizeof(buf), "PATH:/a/b", -1), BRERR_INVAL);
    EXPECT_EQ(VoDHT__parseCName(r, sizeof(buf), "PATH:[sp/a/b", -1), BRERR_INVAL);

    struct {
        const char *text;
        int type, size;
        const char *value;
    } cases[] = {
        {"USER:key1", 6, 264, "key1"},   {"SPACE:music", 4, 264, "music"},
        {"MAP:m7", 11, 264, "m7"},       {"NODE:42", 5, 56, "42"},
        {"NGROUP:g", 7, 56, "g"},        {"NDISK:d9", 8, 56, "d9"},
        {"RULE:r1", 10, 56, "r1"},
    };
    for (auto &c : cases) {
        // The needed sizes fall into two groups: 264 bytes for USER, SPACE and MAP, and 56 bytes
        // for NODE, NGROUP, NDISK and RULE.
        EXPECT_EQ(VoDHT__parseCName(nullptr, 0, c.text, -1), c.size) << c.text;
        EXPECT_EQ(VoDHT__parseCName(r, c.size - 1, c.text, -1), BRERR_NOSPACE) << c.text;
        ASSERT_EQ(VoDHT__parseCName(r, c.size, c.text, -1), 0) << c.text;
        EXPECT_EQ(r->type, c.type);
        EXPECT_STREQ(VoDHT__text(r), c.value);
    }
    /* A 56-byte record keeps at most 47 bytes of text. */
    std::string node = "NODE:" + std::string(100, '7');
    ASSERT_EQ(VoDHT__parseCName(r, 56, node.c_str(), -1), 0);
    EXPECT_EQ(strlen(VoDHT__text(r)), 47u);

    // CHUNK has a type code of its own, yet parsing a CHUNK name is refused.
    EXPECT_EQ(VoDHT__cnameType("CHUNK:abc", -1), 9);
    EXPECT_EQ(VoDHT__parseCName(r, sizeof(buf), "CHUNK:abc", -1), BRERR_INVAL);
    EXPECT_EQ(VoDHT__parseCName(r, sizeof(buf), "NODE", -1), BRERR_INVAL);
    // The generic serializer reports BRERR_UNSUPPORTED for the record as it stands after the
    // failed parses.
    EXPECT_EQ(VoDHT__serializeCName((char *)buf, sizeof(buf), r), BRERR_UNSUPPORTED);
}

TEST(VoDHT, Serializers)
{
    char out[128];
    // A size query counts the terminator (13 bytes), while a real write returns the string length
    // (12).
    EXPECT_EQ(VoDHT__serializeFileCName(nullptr, 0, "S", "P", "n"), 1 + 6 + 3 + 3);
    EXPECT_EQ(VoDHT__serializeFileCName(out, sizeof(out), "S", "P", "n"), 12);
    EXPECT_STREQ(out, "FILE:[S][P]n");
    // A null hash drops its bracket pair. With only the parent given, it lands in the first pair
    // and would parse back as the space hash.
    EXPECT_GT(VoDHT__serializeFileCName(out, sizeof(out), nullptr, "P", "n"), 0);
    EXPECT_STREQ(out, "FILE:[P]n");
    EXPECT_GT(VoDHT__serializeFileCName(out, sizeof(out), nullptr, nullptr, "n"), 0);
    EXPECT_STREQ(out, "FILE:n");
    // 9 bytes is short of the 13 this name needs.
    EXPECT_EQ(VoDHT__serializeFileCName(out, 9, "S", "P", "n"), BRERR_NOSPACE);
    // 12 = "PATH:" 5 + "[ab]" 4 + "/x" 2 + the terminator.
    EXPECT_EQ(VoDHT__serializePathCName(nullptr, 0, "ab", "/x"), 12);
    EXPECT_GT(VoDHT__serializePathCName(out, sizeof(out), "ab", "/x"), 0);
    EXPECT_STREQ(out, "PATH:[ab]/x");

    struct {
        int (*fn)(char *, int, const char *);
        int size;
        const char *expect;
    } one[] = {
        {VoDHT__serializeUserCName, 3 + 6, "USER:abc"},
        {VoDHT__serializeSpaceCName, 3 + 9, "SPACE:abc"},
        {VoDHT__serializeNodeCName, 3 + 9, "NODE:abc"},
        {VoDHT__serializeNGroupCName, 3 + 9, "NGROUP:abc"},
        {VoDHT__serializeNDiskCName, 3 + 7, "NDISK:abc"},
        {VoDHT__serializeRuleCName, 3 + 6, "RULE:abc"},
        {VoDHT__serializeMapCName, 3 + 6, "MAP:abc"},
    };
    // Each size is the prefix with its colon, plus the 3 value bytes and the terminator. For
    // example, "USER:" gives 5 + 3 + 1 = 9.
    for (auto &c : one) {
        EXPECT_EQ(c.fn(nullptr, 0, "abc"), c.size) << c.expect;
        EXPECT_EQ(c.fn(out, c.size - 1, "abc"), BRERR_NOSPACE) << c.expect;
        EXPECT_EQ(c.fn(out, c.size, "abc"), (int)strlen(c.expect));
        EXPECT_STREQ(out, c.expect);
    }
    /* Written names parse back. */
    alignas(8) char rec[512];
    // The name contains a space, and it comes back from parsing unchanged.
    VoDHT__serializeFileCName(out, sizeof(out), "S", "P", "my file");
    ASSERT_EQ(VoDHT__parseCName((VoDHT_cname_s *)rec, sizeof(rec), out, -1), 0);
    EXPECT_STREQ(VoDHT__fileName((VoDHT_cname_s *)rec), "my file");
}

} // namespace
