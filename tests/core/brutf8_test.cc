#include "core/brutf8.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/voobj.h"

namespace {

std::string utf8(const std::vector<uint32_t> &cps)
{
    std::string s(cps.size() * 4 + 1, '\0');
    int n = brutf8__encodeSeq(s.data(), cps.data(), (int)cps.size(), (int)s.size());
    s.resize(n < 0 ? 0 : n);
    return s;
}

std::string nfc(const std::string &in, int *rc = nullptr)
{
    std::vector<char> out(in.size() * 4 + 16);
    int n = brutf8__toNFC(in.data(), (int)in.size(), out.data(), (int)out.size());
    if (rc)
        *rc = n;
    return n < 0 ? std::string("ERROR") : std::string(out.data(), n);
}

std::string decomposed(const std::string &in)
{
    std::vector<char> out(in.size() * 4 + 16);
    int n = brutf8__decompose(in.data(), (int)in.size(), out.data(), (int)out.size());
    return n < 0 ? std::string("ERROR") : std::string(out.data(), n);
}

std::vector<uint32_t> hexcps(const std::string &field)
{
    std::vector<uint32_t> v;
    std::istringstream is(field);
    std::string h;
    while (is >> h)
        v.push_back((uint32_t)std::stoul(h, nullptr, 16));
    return v;
}

/* Reads the Unicode data files, plain or bzip2-compressed. */
FILE *openUcd(const std::string &name, bool *piped)
{
    std::string path = "/usr/share/unicode/" + name;
    *piped = false;
    if (FILE *f = fopen(path.c_str(), "r"))
        return f;
    *piped = true;
    return popen(("bzip2 -dc '" + path + ".bz2' 2>/dev/null").c_str(), "r");
}

void closeUcd(FILE *f, bool piped)
{
    if (piped)
        pclose(f);
    else
        fclose(f);
}

std::vector<std::string> ucdLines(const std::string &name)
{
    bool piped;
    FILE *f = openUcd(name, &piped);
    std::vector<std::string> lines;
    if (!f)
        return lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, f))
        lines.emplace_back(buf);
    closeUcd(f, piped);
    return lines;
}

bool hangul(uint32_t c)
{
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
           (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF);
}

} // namespace

TEST(BrUtf8, DecodeRejectsEveryMalformedForm)
{
    struct {
        std::string bytes;
        int rc;
        uint32_t cp;
    } cases[] = {
        {"A", 1, 'A'},
        {"\xc3\xa9", 2, 0xE9},
        {"\xe2\x82\xac", 3, 0x20AC},
        {"\xf0\x9f\x98\x80", 4, 0x1F600},
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"\xef\xbb\xbf", 3, 0xFEFF},
        {"\x80", -6, 0},                 /* continuation byte */
        {"\xc0\xaf", -6, 0},             /* overlong '/' */
        {"\xc1\xbf", -6, 0},             /* overlong */
        {"\xc0\x80", -6, 0},             /* overlong NUL */
        {"\xe0\x80\xaf", -6, 0},         /* overlong '/' in three bytes */
        {"\xf0\x80\x80\xaf", -6, 0},     /* overlong '/' in four bytes */
        {"\xed\xa0\x80", -6, 0},         /* surrogate */
        {"\xed\xbf\xbf", -6, 0},         /* surrogate */
        {"\xf4\x90\x80\x80", -6, 0},     /* above U+10FFFF */
        {"\xf5\x80\x80\x80", -6, 0},
        {"\xf8\x88\x80\x80\x80", -6, 0}, /* five-byte form */
        {"\xfe", -6, 0},
        {"\xff", -6, 0},
        {"\xc3\x41", -6, 0}, /* not a continuation byte */
    };
    for (auto &c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(brutf8__decode((const uint8_t *)c.bytes.data(), (int)c.bytes.size(), &cp), c.rc)
            << c.bytes;
        if (c.rc > 0) {
            EXPECT_EQ(cp, c.cp);
            EXPECT_EQ(brutf8__decode((const uint8_t *)c.bytes.data(), -1, nullptr), c.rc);
        }
    }
    /* A sequence cut by the length, and one cut by a terminator. */
    EXPECT_EQ(brutf8__decode((const uint8_t *)"\xe2\x82\xac", 2, nullptr), BRERR_RANGE);
    EXPECT_EQ(brutf8__decode((const uint8_t *)"\xe2\x82", -1, nullptr), BRERR_INVAL);
    EXPECT_EQ(brutf8__decode((const uint8_t *)"x", 0, nullptr), BRERR_RANGE);
}

TEST(BrUtf8, EncodeDropsTheByteOrderMarkAndRefusesNonCharacters)
{
    char b[8] = {0};
    EXPECT_EQ(brutf8__encode(sizeof b, b, 0x20AC), 3);
    EXPECT_STREQ(b, "\xe2\x82\xac");
    EXPECT_EQ(brutf8__encode(sizeof b, b, 0xFEFF), 0);
    EXPECT_EQ(brutf8__encode(sizeof b, b, 0x110000), BRERR_INVAL);
    EXPECT_EQ(brutf8__encode(sizeof b, b, 0xD800), BRERR_INVAL);
    memset(b, 0, sizeof b);
    EXPECT_EQ(brutf8__encode(2, b, 0x20AC), 3); /* does not fit: nothing written */
    EXPECT_EQ(b[0], 0);

    const uint32_t seq[] = {'a', 0x20AC, 'b', 0x1F600};
    EXPECT_EQ(brutf8__encodeSeq(nullptr, seq, 4, 0), 9);
    memset(b, 0, sizeof b);
    EXPECT_EQ(brutf8__encodeSeq(b, seq, 4, 4), 9);
    EXPECT_STREQ(b, "a\xe2\x82\xac"); /* stops at the first that does not fit */
    const uint32_t bad[] = {'a', 0x110000, 'b'};
    EXPECT_EQ(brutf8__encodeSeq(b, bad, 3, 8), BRERR_INVAL);
}

TEST(BrUtf8, PutWritesEveryLengthAndKeepsTheByteOrderMark)
{
    static const struct {
        uint32_t cp;
        const char *utf8;
    } cases[] = {{0x41, "A"},
                 {0x7F, "\x7f"},
                 {0x80, "\xc2\x80"},
                 {0x7FF, "\xdf\xbf"},
                 {0x800, "\xe0\xa0\x80"},
                 {0xFEFF, "\xef\xbb\xbf"},
                 {0xFFFF, "\xef\xbf\xbf"},
                 {0x10000, "\xf0\x90\x80\x80"},
                 {0x10FFFF, "\xf4\x8f\xbf\xbf"}};
    for (const auto &c : cases) {
        char b[5] = {0};
        EXPECT_EQ(brutf8__put(b, c.cp), (int)strlen(c.utf8)) << std::hex << c.cp;
        EXPECT_STREQ(b, c.utf8) << std::hex << c.cp;
    }
}

TEST(BrUtf8, TableLookups)
{
    EXPECT_EQ(brutf8__combiningClass(0x0301), 230);
    EXPECT_EQ(brutf8__combiningClass(0x0323), 220);
    EXPECT_EQ(brutf8__combiningClass(0x0F71), 129);
    EXPECT_EQ(brutf8__combiningClass('a'), 0);
    EXPECT_EQ(brutf8__combiningClass(0x1D165), 0); /* beyond the plane: a starter */
    EXPECT_EQ(brutf8__findDecomposition(0x00E9), 0x00650301u);
    EXPECT_EQ(brutf8__findDecomposition(0x0340), 0x0300u);
    EXPECT_EQ(brutf8__findDecomposition(0xFA6C), 0x242EEu); /* single target beyond the BMP */
    EXPECT_EQ(brutf8__findDecomposition(0xAC00), 0u);       /* Hangul is not in the table */
    EXPECT_EQ(brutf8__findComposition('e', 0x0301), 0x00E9u);
    EXPECT_EQ(brutf8__findComposition(0x09C7, 0x09BE), 0x09CBu);
    /* A singleton's target is no pair. */
    EXPECT_EQ(brutf8__findComposition(0x0002, 0x42EE), 0u);
    EXPECT_EQ(brutf8__findComposition('e', 0x10301), 0u);
}

TEST(BrUtf8, ComposesTheDocumentedCases)
{
    struct {
        std::vector<uint32_t> in, out;
    } cases[] = {
        {{'e', 0x0301}, {0x00E9}},
        {{0x00E9}, {0x00E9}},
        {{'A', 0x0323, 0x0302}, {0x1EAC}},
        {{'A', 0x0302, 0x0323}, {0x00C2, 0x0323}}, /* marks are not reordered */
        {{0x0915, 0x093C}, {0x0958}},              /* exclusions compose too */
        {{0x0340}, {0x0300}},
        {{0xFEFF, 'a', 'b'}, {'a', 'b'}},
        {{0x09C7, 0x09BE}, {0x09CB}}, /* two starters */
        {{0x0B47, 0x0B3E, 0x0B47, 0x0B56}, {0x0B4B, 0x0B48}},
        {{0x1B05, 0x1B35}, {0x1B06}},
        {{0x0301, 'e', 0x0301}, {0x0301, 0x00E9}}, /* a leading mark stays */
        {{0x03B1, 0x0313, 0x0301, 0x0345}, {0x1F84}},
        {{0x212B}, {0x00C5}}, /* Angstrom sign: singleton, then composed */
        {{'a', 0x1D165, 'b'}, {'a', 0x1D165, 'b'}},
        {{0xAC00, 0x1100, 0x1161}, {0xAC00, 0x1100, 0x1161}}, /* no Hangul */
        {{0x0344}, {0x0308, 0x0301}}, /* leading marks of a decomposition stay */
    };
    for (auto &c : cases)
        EXPECT_EQ(nfc(utf8(c.in)), utf8(c.out)) << utf8(c.in);
}

TEST(BrUtf8, AsciiPassesThroughAndSizesAreReported)
{
    char out[16];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(brutf8__toNFC("plain/name.txt", -1, out, sizeof out), 14);
    EXPECT_STREQ(out, "plain/name.txt");
    EXPECT_EQ(brutf8__toNFC("", -1, out, sizeof out), 0);
    EXPECT_EQ(brutf8__toNFC("abcdef", 3, out, sizeof out), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(brutf8__toNFC("0123456789abcdefXYZ", -1, out, sizeof out), 19);
    EXPECT_EQ(brutf8__toNFC("e\xcc\x81", -1, nullptr, 0), 3); /* measures */

    /* A decomposed text that does not fit answers its full length and stays
     * decomposed. */
    std::string in = utf8({'e', 0x0301, 'e', 0x0301, 'e', 0x0301}); /* 9 bytes */
    char small[9];
    EXPECT_EQ(brutf8__toNFC(in.c_str(), -1, small, sizeof small), 9);
    EXPECT_EQ(std::string(small, 9), in);
    char fits[10];
    EXPECT_EQ(brutf8__toNFC(in.c_str(), -1, fits, sizeof fits), 6);
    EXPECT_STREQ(fits, "\xc3\xa9\xc3\xa9\xc3\xa9");
    /* A precomposed text grows when decomposed: the decomposed length counts. */
    EXPECT_EQ(brutf8__toNFC("\xc3\xa9", -1, small, 3), 3);
}

TEST(BrUtf8, InvalidInputStopsWithTheTextBeforeItWritten)
{
    char out[32];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(brutf8__toNFC("ab\xff" "cd", -1, out, sizeof out), BRERR_INVAL);
    EXPECT_STREQ(out, "ab");
    memset(out, 'x', sizeof out);
    EXPECT_EQ(brutf8__toNFC("e\xcc\x81z\xc0\xaf", -1, out, sizeof out), BRERR_INVAL);
    EXPECT_STREQ(out, "e\xcc\x81z"); /* decomposed, never composed */
    EXPECT_EQ(brutf8__toNFC("ok\xe2\x82", 4, out, sizeof out), BRERR_RANGE);
    EXPECT_EQ(brutf8__toNFC(nullptr, -1, out, sizeof out), BRERR_INVAL);
}

TEST(BrUtf8, LongSegmentsGrowTheBuffer)
{
    /* A starter with far more marks than a small buffer holds. */
    std::vector<uint32_t> in = {'a'};
    for (int i = 0; i < 500; i++)
        in.push_back(i % 2 ? 0x0323 : 0x0301);
    std::string got = nfc(utf8(in));
    /* a takes the first acute (U+00E1), which takes nothing more. */
    std::vector<uint32_t> rest(in.begin() + 2, in.end());
    EXPECT_EQ(got, utf8({0x00E1}) + utf8(rest));

    std::string marks;
    for (int i = 0; i < BRUTF8_MAX_SEGMENT; i++)
        marks += "\xcc\x81";
    int rc = 0;
    nfc("a" + marks, &rc);
    EXPECT_EQ(rc, BRERR_TOOMANY);
}

TEST(BrUtf8, AgreesWithNormalizationTestWhereItsRulesApply)
{
    /* The UCD's combining classes and full composition exclusions decide
     * which lines this composition covers: BMP only, no Hangul, every mark
     * in its table, no two marks of one class in a segment (no blocking),
     * and no excluded composite in the result. */
    std::map<uint32_t, int> ccc;
    for (auto &l : ucdLines("UnicodeData.txt")) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        std::string x;
        while (std::getline(ss, x, ';'))
            f.push_back(x);
        if (f.size() > 3 && f[3] != "0")
            ccc[(uint32_t)std::stoul(f[0], nullptr, 16)] = std::stoi(f[3]);
    }
    ASSERT_GT(ccc.size(), 800u);
    std::set<uint32_t> excluded;
    for (auto &l : ucdLines("DerivedNormalizationProps.txt")) {
        if (l.find("; Full_Composition_Exclusion") == std::string::npos)
            continue;
        unsigned a, b;
        if (sscanf(l.c_str(), "%x..%x", &a, &b) != 2)
            b = a = (unsigned)std::stoul(l, nullptr, 16);
        for (unsigned c = a; c <= b; c++)
            excluded.insert(c);
    }
    ASSERT_GT(excluded.size(), 1000u);

    auto lines = ucdLines("NormalizationTest.txt");
    ASSERT_GT(lines.size(), 10000u) << "NormalizationTest.txt of unicode-data is missing";
    int covered = 0, from_source = 0;
    for (auto &l : lines) {
        if (l.empty() || l[0] == '#' || l[0] == '@')
            continue;
        std::vector<std::string> f;
        std::stringstream ss(l);
        std::string x;
        while (std::getline(ss, x, ';'))
            f.push_back(x);
        if (f.size() < 5)
            continue;
        auto c1 = hexcps(f[0]), c2 = hexcps(f[1]), c3 = hexcps(f[2]);
        bool ok = true;
        for (auto *v : {&c1, &c2, &c3})
            for (uint32_t c : *v)
                ok = ok && c <= 0xFFFF && !hangul(c);
        std::set<int> classes;
        for (uint32_t c : c3) {
            int k = ccc.count(c) ? ccc[c] : 0;
            if (k == 0) {
                classes.clear();
                continue;
            }
            ok = ok && brutf8__combiningClass(c) == k && classes.insert(k).second;
        }
        if (!ok)
            continue;
        std::string got = nfc(utf8(c3));
        bool has_excluded = false;
        for (size_t i = 0; i < got.size();) {
            uint32_t cp = 0;
            int n = brutf8__decode((const uint8_t *)got.data() + i, (int)(got.size() - i), &cp);
            ASSERT_GT(n, 0);
            has_excluded = has_excluded || excluded.count(cp);
            i += n;
        }
        if (has_excluded)
            continue;
        covered++;
        EXPECT_EQ(got, utf8(c2)) << l;
        /* From the source column too, when its decomposition is already in
         * canonical order (this composition does not reorder). */
        if (decomposed(utf8(c1)) == utf8(c3)) {
            from_source++;
            EXPECT_EQ(nfc(utf8(c1)), utf8(c2)) << l;
        }
    }
    EXPECT_GT(covered, 2000);
    EXPECT_GT(from_source, 2000);
    printf("NormalizationTest lines covered: %d (%d from the source column)\n", covered,
           from_source);
}

TEST(BrUtf8, MalformedInputNeverYieldsSlashOrNul)
{
    /* Every 3-byte sequence over the bytes that matter (overlong forms of
     * '/' and NUL among them), after a composable pair: the result is an
     * error or text free of '/' and NUL, and what was written before an
     * error is too. */
    const uint8_t bytes[] = {0x41, 0x7f, 0x80, 0x81, 0xaf, 0xbf, 0xc0, 0xc1, 0xc2, 0xcc,
                             0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xf8, 0xfc,
                             0xfe, 0xff};
    int nb = sizeof bytes, errors = 0;
    for (int a = 0; a < nb; a++)
        for (int b = 0; b < nb; b++)
            for (int c = 0; c < nb; c++) {
                char in[] = {'e', '\xcc', '\x81', (char)bytes[a], (char)bytes[b], (char)bytes[c]};
                char out[64];
                memset(out, 0, sizeof out);
                int n = brutf8__toNFC(in, sizeof in, out, sizeof out - 1);
                if (n < 0) {
                    errors++;
                    n = (int)strlen(out);
                }
                ASSERT_LT(n, (int)sizeof out);
                EXPECT_EQ(memchr(out, '/', n), nullptr);
                EXPECT_EQ(memchr(out, 0, n), nullptr);
            }
    EXPECT_GT(errors, 0);
}
