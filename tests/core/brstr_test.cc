/*
 * Tests the string, URL and Unicode helpers from core/brstr.h, mostly through tables of input and
 * expected output. Each case checks both the return value, usually the full length the result
 * needs, and what actually landed in a fixed buffer, so the truncation rules are pinned down.
 * Several tests compare against Python's urllib and codecs through pythonEach, which runs a loop
 * over generated inputs and returns one printed line per input. LogCapture is used where the
 * expected log lines are part of what the caller relies on.
 */
#include "core/brstr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

// Reads the two-digit hex pairs Python prints into raw bytes; a lone trailing digit is dropped
// because the loop needs i + 1 inside the string, so "41424" gives "AB".
std::string unhex(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        o += (char)std::stoi(s.substr(i, 2), nullptr, 16);
    return o;
}

// The fixed seed makes every run see the same inputs.
std::vector<std::string> randomStrings(int count, int maxLen, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> v;
    for (int i = 0; i < count; i++) {
        // Lengths run from 0 to maxLen inclusive, so empty strings are included.
        std::string s(rng() % (maxLen + 1), 0);
        for (auto &c : s)
            c = (char)(rng() % 4 == 0 ? " +%/:-._~a"[rng() % 10] : rng() % 256);
        v.push_back(s);
    }
    return v;
}

// Python writes uppercase hex after '%', while most encoder modes write lowercase, so only the two
// digits after each '%' are lowered; a '%' within the last two characters is left as is.
std::string lowerEscapes(std::string s)
{
    for (size_t i = 0; i < s.size(); i++)
        if (s[i] == '%' && i + 2 < s.size()) {
            s[i + 1] = (char)tolower(s[i + 1]);
            s[i + 2] = (char)tolower(s[i + 2]);
        }
    return s;
}

} // namespace

TEST(BrStrNumbers, Parsing)
{
    // consumed is how far end must move past text; 0 means nothing was taken, as with strtoul when
    // there are no digits.
    struct {
        const char *text;
        int base;
        uint32_t value;
        int consumed;
    } cases[] = {
        {" 0x1F", 0, 31, 5},        {"010", 0, 0, 0},         {"99999999999", 10, 1410065407u, 10},
        {"4294967295", 0, 4294967295u, 10}, {"ff", 16, 255, 2}, {"0XfFz", 16, 255, 4},
        {"123456789a", 16, 0x12345678, 8}, {"12", 8, 0, 0},     {"abc", 10, 0, 0},
        {"\t\n 42 ", 0, 42, 5},     {"0", 0, 0, 1},           {"0x", 0, 0, 0},
    };
    for (auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(brstrtoul(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    char *end;
    // Leading spaces and the sign are consumed, and end stops at the first non-digit.
    EXPECT_EQ(brstrtol(" -42x", &end, 0), -42);
    EXPECT_EQ(*end, 'x');
    EXPECT_EQ(brstrtol("+0x10", nullptr, 0), 16);
    // A bare sign has no digits, so end goes back to the start of the text.
    EXPECT_EQ(brstrtol("-", &end, 0), 0);
    EXPECT_STREQ(end, "-");
    EXPECT_EQ(brstrtoull("18446744073709551615", nullptr, 10), UINT64_MAX);
    // The input has seventeen hex digits; parsing stops after sixteen, which fill 64 bits, so the
    // last '1' is left at end.
    EXPECT_EQ(brstrtoull("0x123456789abcdef01", &end, 0), 0x123456789abcdef0ull);
    EXPECT_STREQ(end, "1");
    EXPECT_EQ(brstrtoll("-9223372036854775808", nullptr, 10), INT64_MIN);
}

TEST(BrStrNumbers, Formatting)
{
    LogCapture log;
    struct {
        uint32_t v;
        int width, radix;
        char fill;
        const char *text;
    } cases[] = {
        {42, 5, 10, '0', "00042"}, {42, 5, 10, 0, "42"},        {42, 1, 10, '0', "2"},
        {0x1A, 4, 16, '0', "001a"}, {0x1A, 1, 16, '0', "a"},    {0, 0, 16, 0, "0"},
        {4294967295u, 0, 10, 0, "4294967295"}, {7, 3, 10, ' ', "  7"}, {0xdeadbeef, 0, 16, 0, "deadbeef"},
    };
    for (auto &c : cases) {
        char buf[32];
        // Filling with 'X' first means EXPECT_STREQ only passes if the formatter wrote its own
        // terminator.
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(brultostr(c.v, buf, c.width, c.radix, c.fill), (int)strlen(c.text));
        EXPECT_STREQ(buf, c.text);
    }
    char buf[32];
    // Radix 8 is refused with BRERR_UNSUPPORTED and a log line, not formatted.
    EXPECT_EQ(brultostr(1, buf, 4, 8, '0'), BRERR_UNSUPPORTED);
    EXPECT_TRUE(log.contains("BRSTR|2|TODO: Implement radix 8 in brultostr"));
    EXPECT_EQ(brulltostr(UINT64_MAX, buf, 0, 10, 0), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    // Even with width 7 and fill '0', the 16-bit formatter writes the five digits unpadded.
    EXPECT_EQ(brustostr(65535, buf, 7, 10, '0'), 5);
    EXPECT_STREQ(buf, "65535");
    EXPECT_EQ(brustostr(1, buf, 2, 2, '0'), -1);
    EXPECT_TRUE(log.contains("BRSTR|2|TODO: Implement radix 2 in brustostr"));

    // -7 formats as "-7", so the length is 2.
    EXPECT_EQ(brstr__formatInt(buf, sizeof buf, -7), 2);
    EXPECT_EQ(brstr__formatDouble(buf, sizeof buf, 2.5), 4);
    EXPECT_STREQ(buf, "2.50");
    const uint8_t id[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
    char idText[40];
    // Sixteen bytes give 32 lowercase hex digits, so size 33 is the smallest buffer that also
    // holds the terminator.
    EXPECT_EQ(brstr__formatId16(idText, 33, id), 32);
    EXPECT_STREQ(idText, "000102030405060708090a0b0c0d0eff");
    // One byte short gives -1, yet the buffer still holds 31 digits and a terminator.
    EXPECT_EQ(brstr__formatId16(idText, 32, id), -1);
    EXPECT_EQ(strlen(idText), 31u);
}

TEST(BrStrBounded, AlwaysTerminatedWithinTheSize)
{
    char buf[16];
    struct {
        const char *text;
        int length, size, result;
        const char *stored;
    } copies[] = {
        {"hello", -1, 5, 5, "hell"}, {"hello", -1, 6, 5, "hello"}, {"hello", 3, 8, 3, "hel"},
        {"", -1, 1, 0, ""},          {"hello", -1, 1, 5, ""},
    };
    for (auto &c : copies) {
        memset(buf, 'X', sizeof buf);
        // The copy returns the source length (or the given length), not the stored one: "hello"
        // into 5 bytes returns 5 but stores "hell".
        EXPECT_EQ(brstr__copy(buf, c.size, c.text, c.length), c.result);
        EXPECT_STREQ(buf, c.stored);
        // The byte at index size must keep its 'X', proving nothing was written past the given
        // size.
        EXPECT_EQ(buf[c.size], 'X') << "wrote past size";
    }
    // A null destination with size 0 only measures.
    EXPECT_EQ(brstr__copy(nullptr, 0, "abc", -1), 3);
    EXPECT_EQ(brstr__copy(buf, 8, nullptr, -1), 0);

    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(brstr__format(buf, 5, "%s", "abcd"), 4);
    EXPECT_STREQ(buf, "abcd");
    // Unlike brstr__copy, format returns -1 on truncation, though the buffer still holds the first
    // size - 1 characters, terminated.
    EXPECT_EQ(brstr__format(buf, 5, "%s", "abcde"), -1);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(brstr__format(buf, 5, "%s%d", "abcdef", 12345), -1);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 'X');
    std::string longText(1000, 'z');
    // A null buffer of size 0 gives the full length, here 1000, which lets a caller size a buffer
    // first.
    EXPECT_EQ(brstr__format(nullptr, 0, "%s", longText.c_str()), 1000);

    char cat[8] = "ab";
    EXPECT_EQ(brstrlcat(cat, 8, "cdefghij"), cat);
    // Only seven characters fit in 8 bytes, so the append stops at 'g' and the pointer to dst is
    // still returned.
    EXPECT_STREQ(cat, "abcdefg");
    EXPECT_EQ(brstrlcat(cat, 8, "x"), cat);
    EXPECT_STREQ(cat, "abcdefg");
    char full[4] = {'a', 'b', 'c', 'd'};
    // With no terminator inside the four bytes there is nothing to append to, so the result is
    // null.
    EXPECT_EQ(brstrlcat(full, 4, "x"), nullptr);
}

TEST(BrStrCompare, CaseTrimAndSearch)
{
    EXPECT_EQ(brstrcasecmp("Hello", "hELLO"), 0);
    EXPECT_LT(brstrcasecmp("a", "B"), 0);
    // The result is the difference of the first differing bytes; against the terminator, that is
    // 'b' itself.
    EXPECT_EQ(brstrcasecmp("ab", "a"), 'b');
    EXPECT_EQ(brstrncasecmp("abcX", "ABCy", 3), 0);
    EXPECT_EQ(brstrncasecmp("x", "y", 0), 0);
    // A null string sorts before any string.
    EXPECT_LT(brstrcasecmp(nullptr, "a"), 0);

    char t1[] = "  \t hi there \r\n";
    // Trimming works in place and returns a pointer into the same buffer; tab, CR and LF count as
    // space.
    EXPECT_STREQ(brstr__trim(t1), "hi there");
    char t2[] = "   ";
    EXPECT_STREQ(brstr__trim(t2), "");
    char t3[] = "x";
    EXPECT_STREQ(brstr__trim(t3), "x");

    // Lengths are explicit, so a match may end on the haystack's last byte, and NUL bytes are
    // ordinary data.
    const char *hay = "xxabc";
    EXPECT_EQ(brmemmem(hay, 5, "abc", 3), hay + 2) << "a match ending at the last byte";
    const char *hay2 = "xxabcx";
    EXPECT_EQ(brmemmem(hay2, 6, "abc", 3), hay2 + 2);
    const char *same = "abc";
    EXPECT_EQ(brmemmem(same, 3, "abc", 3), same);
    EXPECT_EQ(brmemmem(same, 2, "abc", 3), nullptr);
    EXPECT_EQ(brmemmem(same, 3, "abd", 3), nullptr);
    const char bin[] = {'\0', 'a', '\0', 'b'};
    EXPECT_EQ(brmemmem(bin, 4, "\0b", 2), bin + 2);

    // The count stops at the 0 unit, so two units give 2.
    const uint16_t u[] = {'a', 0x4e2d, 0};
    EXPECT_EQ(brstr__utf16Length(u), 2);
}

TEST(BrStrEscape, CAndDisplay)
{
    const uint8_t src[] = {'a', 0, '\n', '\r', '\\', 0x7f, 0xc3, '~'};
    char buf[64];
    // Each byte takes a fixed width: 1 if printable, 2 for a named escape such as \n or \\, 4 for
    // \xNN; 0x7f and 0xc3 both take the \xNN form, for 18 in all.
    EXPECT_EQ(brstr__escapeC(buf, sizeof buf, src, 8), 1 + 2 + 2 + 2 + 2 + 4 + 4 + 1);
    EXPECT_STREQ(buf, "a\\0\\n\\r\\\\\\x7f\\xc3~");
    /* escapes are whole or absent */
    EXPECT_EQ(brstr__escapeC(buf, 4, src, 8), 18);
    // Size 4 holds "a\0" and its terminator; with size 3 the two-character "\0" no longer fits, so
    // only "a" is kept, while the return stays at 18.
    EXPECT_STREQ(buf, "a\\0");
    EXPECT_EQ(brstr__escapeC(buf, 3, src, 8), 18);
    EXPECT_STREQ(buf, "a");

    /* The log copy escapes control bytes only; UTF-8, tab and backslash stay. */
    const char c[] = "a\r\n\x1b[2J\t\\\x7f\xc3\xa9";
    // Twelve input bytes become 20 characters: CR, LF, 0x1b and 0x7f are escaped, while tab, the
    // backslash and the two-byte UTF-8 character are copied unchanged.
    EXPECT_EQ(brstr__escapeControls(buf, sizeof buf, c, (int)sizeof c - 1), 20);
    EXPECT_STREQ(buf, "a\\r\\n\\x1b[2J\t\\\\x7f\xc3\xa9");
    // Size 6 holds "a\r\n" plus the terminator; at size 5 the "\n" would not fit, so it is dropped
    // whole.
    EXPECT_EQ(brstr__escapeControls(buf, 6, c, (int)sizeof c - 1), 20);
    EXPECT_STREQ(buf, "a\\r\\n");
    EXPECT_EQ(brstr__escapeControls(buf, 5, c, (int)sizeof c - 1), 20);
    EXPECT_STREQ(buf, "a\\r");

    const uint8_t d[] = {'5', '%', '<', 'b', '>', '&', 0x01, 0xff};
    EXPECT_EQ(brstr__escapeDisplay(buf, sizeof buf, d, 8, 0), 0);
    // With the last argument 0, '%' and bytes outside printable ASCII become '.', and the markup
    // characters pass through.
    EXPECT_STREQ(buf, "5.<b>&..");
    brstr__escapeDisplay(buf, sizeof buf, d, 8, 1);
    EXPECT_STREQ(buf, "5.&lt;b&gt;&amp;..");
    // "&lt;" would need four more characters plus the terminator, more than 6 allows, so output
    // stops at "5.".
    brstr__escapeDisplay(buf, 6, d, 8, 1);
    EXPECT_STREQ(buf, "5.");
}

/* What a reader could take for a line's end, whichever way it splits
 * lines or decodes bytes, is escaped; readable text in any script is not. */
TEST(BrStrEscape, LogCopyEscapesEveryLineBreakAndNoText)
{
    // Each case's out is both the expected text and, through its length, the expected return
    // value.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"NEL\xc2\x85x", "NEL\\u0085x"},
        {"CSI\xc2\x9b" "2J", "CSI\\u009b2J"},
        {"C1 \xc2\x80 \xc2\x9f", "C1 \\u0080 \\u009f"},
        {"LS\xe2\x80\xa8PS\xe2\x80\xa9", "LS\\u2028PS\\u2029"},
        {"raw\x85\x9b", "raw\\x85\\x9b"},
        {"cut\xe2\x80", "cut\\xe2\\x80"},
        {"overlong\xc0\x8a", "overlong\\xc0\\x8a"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"VT\vFF\f", "VT\\x0bFF\\x0c"},
        {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd7\xa9 \xf0\x9f\x93\x81 \xc2\xa0\xe2\x80\xa7",
         "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd7\xa9 \xf0\x9f\x93\x81 \xc2\xa0\xe2\x80\xa7"},
    };
    for (const Case &c : cases) {
        char buf[128];
        int need = brstr__escapeControls(buf, sizeof buf, c.in, (int)strlen(c.in));
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_EQ(need, (int)strlen(c.out)) << c.in;
    }
    /* An escape, or a character, is written whole or not at all. */
    char buf[8];
    EXPECT_EQ(brstr__escapeControls(buf, 6, "ab\xc2\x85", 4), 8);
    EXPECT_STREQ(buf, "ab");
    // The three-byte character fits the count of 5 but not the buffer with its terminator, so it
    // is not split.
    EXPECT_EQ(brstr__escapeControls(buf, 5, "ab\xe6\x97\xa5", 5), 5);
    EXPECT_STREQ(buf, "ab");
}

// Empty fields from leading, doubled or trailing separators are dropped, so "/a//b/" splits into
// exactly two parts.
TEST(BrStrSplit, FirstSeparatorDecides)
{
    char a[] = "/a//b/";
    char *parts[4];
    EXPECT_EQ(brstr__splitPath(a, parts, 4, "\\/"), 2);
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "b");
    char b[] = "a\\b/c";
    // Once backslash is the separator for this string, the '/' stays inside "b/c".
    EXPECT_EQ(brstr__splitPath(b, parts, 4, "\\/"), 2);
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "b/c");
    char c[] = "x/y/z";
    // With room for only two parts, the text is still cut after "y", so the second part is not
    // "y/z".
    EXPECT_EQ(brstr__splitPath(c, parts, 2, "/"), 2);
    EXPECT_STREQ(parts[1], "y");
}

// Flags 0 keep '/', ':', '~', '_', '-' and '.' and write lowercase escapes; 1 turns space into
// '+'; 2 also escapes '/' in uppercase; 4 escapes '/', '.' and '-'.
TEST(BrUrl, EncodeTable)
{
    struct {
        const char *in;
        int flags;
        const char *out;
    } cases[] = {
        {"a b/c", 0, "a%20b/c"},       {"a b/c", 1, "a+b/c"},  {"a b/c", 4, "a%20b%2fc"},
        {"a b/c", 2, "a%20b%2Fc"},     {"~x_y-z.w:1", 0, "~x_y-z.w:1"}, {"a.b-c", 4, "a%2eb%2dc"},
        {"\xc3\xa9+", 0, "%c3%a9%2b"}, {"", 0, ""},
    };
    for (auto &c : cases) {
        char buf[64];
        EXPECT_EQ(brurl__encodeStr(c.in, buf, sizeof buf, c.flags), (int)strlen(c.out)) << c.in;
        EXPECT_STREQ(buf, c.out);
        // A null buffer with size 0 measures; a length of -1 reads up to the terminator.
        EXPECT_EQ(brurl__encode(c.in, -1, nullptr, 0, c.flags), (int)strlen(c.out));
    }
    char small[6];
    // "a b c" needs 9 characters, but only whole escapes are stored: "a%20b" fills 5 of the 6
    // bytes and the next "%20" does not fit.
    EXPECT_EQ(brurl__encodeStr("a b c", small, sizeof small, 0), 9);
    EXPECT_STREQ(small, "a%20b");
    EXPECT_EQ(brurl__needsEncoding("abc/-.:09%_~", -1), 0);
    EXPECT_EQ(brurl__needsEncoding("a b", -1), 1);
    // Only the first byte is examined, so the space is not seen.
    EXPECT_EQ(brurl__needsEncoding("a b", 1), 0);
}

TEST(BrUrl, DecodeTable)
{
    char buf[32];
    // '+' becomes a space, and escapes are read in either case.
    EXPECT_EQ(brurl__decodeStr("a%20b+c%2F%2f", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "a b c//");
    // A bad hex digit gives a negative result, with the text decoded before it left in the buffer.
    EXPECT_LT(brurl__decodeStr("a%2x", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(brurl__decodeStr("ab%x1", buf, sizeof buf), BRERR_NOENT);
    EXPECT_EQ(brurl__decodeStr("ab%", buf, sizeof buf), BRERR_NOENT);
    EXPECT_EQ(brurl__decodeStr("abcdef", buf, 4), 6);
    EXPECT_STREQ(buf, "abc");
    // A length of 4 limits decoding to "a%41", giving "aA".
    EXPECT_EQ(brurl__decode("a%41bc", 4, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "aA");
}

// Every encode and decode step is traced, quoting the input, so BRURL_QUIET is what keeps text
// such as a token out of the log.
TEST(BrUrl, TraceAndQuietMode)
{
    LogCapture log;
    char buf[32];
    brurl__encodeStr("a b", buf, sizeof buf, 0);
    EXPECT_TRUE(log.contains("VOURL|18|Encoding URL Path 'a b'"));
    EXPECT_TRUE(log.contains("VOURL|18|    NON-ESCAPED RANGE: 'a'"));
    EXPECT_TRUE(log.contains("VOURL|18|    CHARACTER CONVERSION: 0x20 '' --> '%20'"));
    EXPECT_TRUE(log.contains("VOURL|18|    THERE IS ROOM AT END OF BUFFER - SETTING TERMINATING CHAR"));
    EXPECT_TRUE(log.contains("VOURL|18|   -- ENCODE RESULT: 'a%20b'"));
    brurl__encodeStr("abcdef", buf, 3, 0);
    EXPECT_TRUE(log.contains("BUFFER WAS INSUFFICIENT - SETTING TERMINATING CHAR"));
    brurl__decodeStr("x+y", buf, sizeof buf);
    EXPECT_TRUE(log.contains("VOURL|18|   -- DECODE RESULT: 'x y'"));
    log.clear();
    brurl__encode("secret token", -1, buf, sizeof buf, BRURL_QUIET);
    brurl__decodeEx("secret%20token", -1, buf, sizeof buf, BRURL_QUIET);
    EXPECT_TRUE(log.lines().empty());
}

TEST(BrUrl, AgreesWithPythonUrllib)
{
    auto inputs = randomStrings(300, 40, 7);
    struct {
        int flags;
        const char *py;
        bool lower;
    } modes[] = {
        {0, "print(urllib.parse.quote(b, safe='/:'))", true},
        {1, "print(urllib.parse.quote_plus(b, safe='/:'))", true},
        {2, "print(urllib.parse.quote(b, safe=''))", false},
        {4, "print(urllib.parse.quote(b, safe=':').replace('-', '%2d').replace('.', '%2e'))", true},
    };
    for (auto &m : modes) {
        auto want = pythonEach(std::string("for b in ins:\n    ") + m.py, inputs);
        for (size_t i = 0; i < inputs.size() && i < want.size(); i++) {
            // Three bytes per input byte covers the case where every byte is escaped; the extra
            // byte is for the terminator.
            std::vector<char> buf(inputs[i].size() * 3 + 1);
            int n = brurl__encode(inputs[i].data(), (int)inputs[i].size(), buf.data(), (int)buf.size(), m.flags);
            std::string got(buf.data(), (size_t)n);
            // Mode 2 is compared as Python writes it, because that mode writes uppercase escapes.
            EXPECT_EQ(got, m.lower ? lowerEscapes(want[i]) : want[i]) << "flags " << m.flags;
            /* and back */
            std::vector<char> back(inputs[i].size() + 1);
            // Decoding must give back the original bytes and length, NUL bytes included.
            EXPECT_EQ(brurl__decode(got.data(), n, back.data(), (int)back.size()), (int)inputs[i].size());
            EXPECT_EQ(std::string(back.data(), inputs[i].size()), inputs[i]);
        }
    }
    /* Python's reading of '+' and escapes, on text made to be valid */
    auto encoded = inputs;
    // Encoding the inputs first guarantees that every escape in the text given to the decoder is
    // valid.
    for (auto &s : encoded) {
        std::vector<char> buf(s.size() * 3 + 1);
        int n = brurl__encode(s.data(), (int)s.size(), buf.data(), (int)buf.size(), BRURL_PLUS | BRURL_UNRESERVED);
        s.assign(buf.data(), (size_t)n);
    }
    // Python prints the decoded bytes as hex so NUL and line-break bytes survive line-based
    // output.
    auto want = pythonEach("for b in ins:\n    print(urllib.parse.unquote_to_bytes(b.replace(b'+', b' ')).hex())", encoded);
    for (size_t i = 0; i < encoded.size() && i < want.size(); i++) {
        std::vector<char> out(encoded[i].size() + 1);
        int n = brurl__decode(encoded[i].data(), (int)encoded[i].size(), out.data(), (int)out.size());
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(out.data(), (size_t)n), unhex(want[i]));
    }
}

// A leading 0xFEFF is dropped, a surrogate pair becomes one four-byte sequence, and each unpaired
// surrogate becomes U+FFFD.
TEST(BrUnicode, Utf16ToUtf8)
{
    struct {
        std::vector<uint16_t> in;
        std::string out;
    } cases[] = {
        {{'a', 0x7f, 0x80, 0x7ff, 0x800, 0xffff}, "a\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {{0xFEFF, 'x'}, "x"},
        {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},           /* a pair is one character */
        {{0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf"},
        {{0xD83D, 'a'}, "\xef\xbf\xbd" "a"},             /* lone high surrogate */
        {{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"},  /* reversed pair */
        {{'z', 0xD800}, "z\xef\xbf\xbd"},                 /* high surrogate at the end */
    };
    for (auto &c : cases) {
        char buf[32];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(brstr__utf16ToUtf8(c.in.data(), (int)c.in.size(), buf, sizeof buf), (int)c.out.size());
        EXPECT_EQ(std::string(buf), c.out);
    }
    const uint16_t z[] = {'h', 'i', 0, 'x'};
    char buf[8];
    // A count of -1 stops at the first 0 unit.
    EXPECT_EQ(brstr__utf16ToUtf8(z, -1, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "hi");
    /* only whole sequences, always terminated */
    const uint16_t e[] = {'a', 0x20AC, 'b'};
    memset(buf, 'X', sizeof buf);
    // 'a' plus the three-byte character needs 4 bytes, 5 with the terminator, so a buffer of 4
    // keeps only "a" and the return is still 5.
    EXPECT_EQ(brstr__utf16ToUtf8(e, 3, buf, 4), 5);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(brstr__utf16ToUtf8(e, 3, nullptr, 0), 5);

    LogCapture log;
    const uint16_t swapped[] = {0xFFFE, 'a'};
    memset(buf, 'X', sizeof buf);
    // A leading 0xFFFE makes the converter refuse the input: it returns 0, leaves the buffer
    // untouched and logs.
    EXPECT_EQ(brstr__utf16ToUtf8(swapped, 2, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_TRUE(log.contains("BRSTR|2|ACK: Incoming UTF-16 string not host-order!"));
}

TEST(BrUnicode, Utf16AgreesWithPython)
{
    std::mt19937 rng(11);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; i++) {
        std::u32string s;
        int n = (int)(rng() % 20);
        for (int k = 0; k < n; k++) {
            uint32_t r = rng() % 4;
            uint32_t cp = r == 0 ? rng() % 0x80 : r == 1 ? rng() % 0x800 : r == 2 ? rng() % 0x10000 : 0x10000 + rng() % 0x100000;
            // NUL would end std::string(buf.data()) early, Python cannot encode surrogates, and a
            // leading 0xFEFF or 0xFFFE is handled specially, so each is replaced by 'q'.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || (k == 0 && (cp == 0xFEFF || cp == 0xFFFE)))
                cp = 'q';
            s += (char32_t)cp;
        }
        // The raw char32_t bytes are read as UTF-32-LE by Python, which matches their memory
        // layout on a little-endian host.
        std::string utf32((const char *)s.data(), s.size() * 4);
        texts.push_back(utf32);
    }
    auto want = pythonEach("for b in ins:\n    t = b.decode('utf-32-le')\n    print(t.encode('utf-16-le').hex() + ' ' + t.encode('utf-8').hex())", texts);
    for (auto &w : want) {
        std::string u16 = unhex(w.substr(0, w.find(' ')));
        std::string u8 = unhex(w.substr(w.find(' ') + 1));
        std::vector<uint16_t> units(u16.size() / 2);
        if (!u16.empty())
            memcpy(units.data(), u16.data(), u16.size());
        std::vector<char> buf(u8.size() + 1);
        EXPECT_EQ(brstr__utf16ToUtf8(units.data(), (int)units.size(), buf.data(), (int)buf.size()), (int)u8.size());
        EXPECT_EQ(std::string(buf.data()), u8);
    }
}

TEST(BrUnicode, Utf8ToUcs2)
{
    LogCapture log;
    uint16_t out[16];
    // The count includes the terminator: three characters give 4.
    EXPECT_EQ(brstr__utf8ToUcs2("a\xc3\xa9\xe2\x82\xac", -1, out, 16), 4);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0xe9);
    EXPECT_EQ(out[2], 0x20ac);
    EXPECT_EQ(out[3], 0);

    // A stray continuation byte is taken as the Latin-1 character of the same value.
    EXPECT_EQ(brstr__utf8ToUcs2("\xa9x", -1, out, 16), 3);
    EXPECT_EQ(out[0], 0xa9);
    EXPECT_TRUE(log.contains("UTF8|2|Invalid UTF-8 Sequence -- Assuming ISO Latin-1 character at offset 0x0 -- 0xa9!"));

    EXPECT_EQ(brstr__utf8ToUcs2("ab\xe2\x82", -1, out, 16), 3);
    EXPECT_TRUE(log.contains("UTF8|1|Invalid UTF-8 Sequence -- Truncated UTF-8 Buffer at offset 0x2!"));
    EXPECT_TRUE(log.contains("UTF8|1|00000000: 61 62 e2 82"));
    // The return is 2 here, 'a' plus the terminator.
    EXPECT_EQ(brstr__utf8ToUcs2("a\xc3z", -1, out, 16), 2);

    EXPECT_EQ(brstr__utf8ToUcs2("a\xf0\x9f\x98\x80", -1, out, 16), 2);
    EXPECT_TRUE(log.contains("can't be represented in UCS-2 at offset 0x1!"));

    // The overlong two-byte form is still decoded, here to '/', and a warning is logged.
    EXPECT_EQ(brstr__utf8ToUcs2("\xc0\xaf", -1, out, 16), 2);
    EXPECT_EQ(out[0], '/');
    EXPECT_TRUE(log.contains("UTF8|2|Overlong encoding of UTF-8 Sequence at offset 0x0 -- 0x2f!"));

    /* bounded by count */
    out[2] = 0x5555;
    // The return is the number of units the whole string needs, 7, while only 2 are written, so
    // out[2] keeps its marker.
    EXPECT_EQ(brstr__utf8ToUcs2("abcdef", -1, out, 2), 7);
    EXPECT_EQ(out[2], 0x5555);
}

TEST(BrUnicode, Latin1AgreesWithPython)
{
    std::string all;
    for (int i = 1; i < 256; i++)
        all += (char)i;
    auto want = pythonEach("for b in ins:\n    print(b.decode('latin-1').encode('utf-8').hex())", {all});
    std::vector<char> buf(600);
    int n = brstr__latin1ToUtf8((const uint8_t *)all.data(), (int)all.size(), buf.data(), (int)buf.size());
    ASSERT_EQ(want.size(), 1u);
    // The return counts the terminator, one more than the UTF-8 byte count.
    EXPECT_EQ(n, (int)unhex(want[0]).size() + 1);
    EXPECT_EQ(std::string(buf.data()), unhex(want[0]));

    LogCapture log;
    char small[4];
    // 'a' plus the two-byte 0xe9 fills all 3 bytes, leaving no room for the terminator, which is
    // logged.
    EXPECT_EQ(brstr__latin1ToUtf8((const uint8_t *)"a\xe9", -1, small, 3), 3);
    EXPECT_TRUE(log.contains("UTF8|1|No more room for null-terminator!"));
    EXPECT_EQ(brstr__latin1ToUtf8((const uint8_t *)"ab\xe9", -1, small, 3), 3);
    EXPECT_TRUE(log.contains("UTF8|1|No more room converting Latin-1 to UTF-8!"));
    // With 4 bytes the two-byte character fits; only the four content bytes are checked.
    EXPECT_EQ(brstr__latin1ToUtf8((const uint8_t *)"ab\xe9", -1, small, 4), 4);
    EXPECT_EQ(memcmp(small, "ab\xc3\xa9", 4), 0);
}

// The stubs do nothing: the int form returns 0 and the unsupported one returns BRERR_INVAL.
TEST(BrStrMisc, Stubs)
{
    brstr__noop();
    EXPECT_EQ(brstr__noopInt(), 0);
    EXPECT_EQ(brstr__unsupported(), BRERR_INVAL);
}
