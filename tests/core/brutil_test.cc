/*
 * Tests small utility routines: hex and GUID text, hexdumps to the log or a callback, a
 * header-block parser fed in pieces, Internet checksums, calendar arithmetic and strptime, Base64,
 * and UTF-8 lead-byte lengths. Results are checked against fixed vectors, a checksum worked out by
 * hand, the C library's timegm, and Python's base64 module run through pythonEach. The header
 * tests share the Parsed record and the kOps callbacks. These log each event as a string, can stop
 * on a chosen header, and tell the parser how many body bytes they took.
 */
#include "core/brutil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

TEST(BrHex, EncodeDecodeAndGuids)
{
    const uint8_t data[] = {0x00, 0xab, 0xff, 0x10};
    char buf[16];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(brhex__encode(buf, sizeof buf, data, 4), 0);
    EXPECT_STREQ(buf, "00abff10");
    /* pairs only while a terminator still fits */
    memset(buf, 'X', sizeof buf);
    // In 8 bytes, three pairs and a terminator fit (6+1); four pairs would need 9.
    brhex__encode(buf, 8, data, 4);
    EXPECT_STREQ(buf, "00abff");
    // One pair plus a terminator needs 3 bytes, so a size of 2 leaves an empty string.
    brhex__encode(buf, 2, data, 4);
    EXPECT_STREQ(buf, "");

    uint8_t out[8];
    // Dashes are skipped and hex digits may be either case, so "00-AB-ff" gives 3 bytes.
    EXPECT_EQ(brhex__decode(out, 8, "00-AB-ff"), 3);
    EXPECT_EQ(out[1], 0xab);
    // Decoding stops when the output is full and returns the 2 bytes written. A non-hex digit or
    // an odd digit count gives -1.
    EXPECT_EQ(brhex__decode(out, 2, "0102030405"), 2);
    EXPECT_EQ(brhex__decode(out, 8, "01zz"), -1);
    EXPECT_EQ(brhex__decode(out, 8, "012"), -1);

    const char *text = "00112233-4455-6677-8899-aabbccddeeff";
    uint8_t g[16];
    ASSERT_EQ(brutil__parseGUID(g, text), 0);
    char s[40];
    EXPECT_EQ(brutil__formatGUID(s, sizeof s, g, 0), 36);
    EXPECT_STREQ(s, text);
    // A flag of 1 drops the dashes: 32 characters instead of 36.
    EXPECT_EQ(brutil__formatGUID(s, sizeof s, g, 1), 32);
    EXPECT_STREQ(s, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(brutil__parseGUID(g, "00112233445566778899AABBCCDDEEFF"), 0);
    /* short or bad input is refused */
    EXPECT_EQ(brutil__parseGUID(g, "00112233"), -1);
    EXPECT_EQ(brutil__parseGUID(g, "00112233445566778899aabbccddeef"), -1);
    EXPECT_EQ(brutil__parseGUID(g, ""), -1);
    EXPECT_EQ(brutil__parseGUID(g, "0011223344556677889gaabbccddeeff"), -1);

    // Only the first bytes differ (1 versus 2); the rest are zero.
    uint8_t a[16] = {1}, b[16] = {2};
    EXPECT_LT(brutil__compareId16(a, b), 0);
    EXPECT_GT(brutil__compareId16(b, a), 0);
    EXPECT_EQ(brutil__compareId16(a, a), 0);
    uint8_t h[16];
    for (int i = 0; i < 16; i++)
        h[i] = (uint8_t)(i + 1);
    uint32_t w[4];
    // The hash is expected to equal the wrapping sum of the four 32-bit words, read in host byte
    // order.
    memcpy(w, h, 16);
    EXPECT_EQ(brutil__hashId16(h), w[0] + w[1] + w[2] + w[3]);
}

TEST(BrHexdump, LinesToLogAndCallback)
{
    std::string data = "0123456789abcdef<%>\x01\xff";
    {
        LogCapture log;
        // Sixteen bytes per line, with addresses starting at the given 0x100, so the second line
        // is 0x110. Bytes that are not printable, and '%', show as '.'.
        brhexdump("TEST", 2, (const uint8_t *)data.data(), (int)data.size(), 0x100);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "TEST|2|00000100: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef\n");
        // A short last line is padded with three spaces per missing byte: 5 bytes leave 11 slots.
        EXPECT_EQ(lines[1], "TEST|2|00000110: 3c 25 3e 01 ff " + std::string(11 * 3, ' ') + "  <.>..\n");
    }
    {
        // Nothing is captured when dumping at level 8 while capturing at BRLOG_ERROR.
        LogCapture log(BRLOG_ERROR);
        brhexdump("TEST", 8, (const uint8_t *)data.data(), (int)data.size(), 0);
        EXPECT_TRUE(log.lines().empty());
    }
    std::vector<std::string> got;
    auto cb = [](void *user, const char *line, int n) {
        static_cast<std::vector<std::string> *>(user)->push_back(std::string(line, (size_t)n));
        return 7;
    };
    // The callback variant with a final argument of 1 writes '<' and '>' as HTML entities, and the
    // callback's answer 7 becomes the result.
    EXPECT_EQ(brhexdump__toCallback((const uint8_t *)data.data() + 16, 3, 0, cb, &got, 1), 7);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "00000000: 3c 25 3e " + std::string(13 * 3, ' ') + "  &lt;.&gt;\n");
}

namespace {

struct Parsed {
    std::vector<std::string> events;
    // Event indexes count the first line as 0, so stopAt 1 is the first header.
    int stopAt = -1; /* header index that answers 99 */
    int bodyTake = 0;
};

int onFirst(brheaders_s *, char *line, void *u)
{
    static_cast<Parsed *>(u)->events.push_back(std::string("first:") + line);
    return 0;
}
int onHeader(brheaders_s *, char *name, char *value, void *u)
{
    auto *p = static_cast<Parsed *>(u);
    p->events.push_back(std::string(name) + (value ? "=" + std::string(value) : " (no colon)"));
    // A nonzero answer ends the parse and becomes its result.
    return (int)p->events.size() - 1 == p->stopAt ? 99 : 0;
}
int onBody(brheaders_s *, char *data, int, int *length, void *u)
{
    auto *p = static_cast<Parsed *>(u);
    p->events.push_back("body:" + std::string(data, (size_t)*length));
    *length = std::min(*length, p->bodyTake);
    return 0;
}

const brheaders_ops_s kOps = {onFirst, onHeader, onBody};

} // namespace

TEST(BrHeaders, ParsesBlocksFedInPieces)
{
    // Line ends mix CRLF, bare LF and bare CR. The value's leading spaces are trimmed, a line with
    // no colon passes a null value, and a value splits at the first colon only.
    const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length:  5\r\nX-Flag\nA: b: c\rEnd: 1\r\n\r\nhello";
    /* feed the block one byte at a time and all at once: same events */
    for (size_t step : {(size_t)1, (size_t)7, wire.size()}) {
        brheaders_s st;
        brheaders__init(&st);
        Parsed p;
        p.bodyTake = 2;
        char buf[128];
        int len = 0;
        int rc = BRERR_AGAIN;
        for (size_t off = 0; off < wire.size() && rc == BRERR_AGAIN; off += step) {
            size_t n = std::min(step, wire.size() - off);
            memcpy(buf + len, wire.data() + off, n);
            len += (int)n;
            // BRERR_AGAIN asks for more data. The parser keeps any unused bytes at the front of
            // buf and updates len, so the next piece is appended at buf + len.
            rc = brheaders__parse(&st, buf, sizeof buf, &len, &kOps, &p);
        }
        EXPECT_EQ(rc, 0) << step;
        std::vector<std::string> want = {"first:HTTP/1.1 200 OK", "Content-Length=5", "X-Flag (no colon)", "A=b: c", "End=1"};
        ASSERT_GE(p.events.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(p.events.begin(), p.events.begin() + 5), want) << step;
        /* the body callback saw the rest; what it took is gone */
        EXPECT_EQ(p.events.back().substr(0, 5), "body:");
        if (step == wire.size()) {
            EXPECT_EQ(p.events.back(), "body:hello");
            // Of "hello", the body callback took 2, leaving "llo" at the front. The byte after it
            // must be 0xA5, not the 'P' that was there before.
            EXPECT_EQ(len, 3);
            EXPECT_EQ(std::string(buf, 3), "llo");
            EXPECT_EQ((uint8_t)buf[3], 0xA5);
        }
    }
}

TEST(BrHeaders, StopsOnCallbackAnswers)
{
    brheaders_s st;
    brheaders__init(&st);
    Parsed p;
    p.stopAt = 1;
    char buf[64];
    std::string wire = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n";
    memcpy(buf, wire.data(), wire.size());
    int len = (int)wire.size();
    // The header "A: 1" answers 99, which ends the parse; only the unparsed "B: 2\r\n" remains in
    // the buffer.
    EXPECT_EQ(brheaders__parse(&st, buf, sizeof buf, &len, &kOps, &p), 99);
    EXPECT_EQ(std::string(buf, (size_t)len), "B: 2\r\n");

    brheaders__init(&st);
    brheaders_ops_s refuse = kOps;
    refuse.firstLine = [](brheaders_s *, char *, void *) -> int { return BRERR_INVAL; };
    len = (int)wire.size();
    memcpy(buf, wire.data(), wire.size());
    // An error from the first-line callback is returned as is.
    EXPECT_EQ(brheaders__parse(&st, buf, sizeof buf, &len, &refuse, &p), BRERR_INVAL);
}

TEST(BrHeaders, FullBufferWithoutALineIsAnError)
{
    brheaders_s st;
    brheaders__init(&st);
    Parsed p;
    char buf[16];
    memcpy(buf, "0123456789abcdef", 16);
    int len = 16;
    // A full 16-byte buffer with no line end can never hold a complete line.
    EXPECT_EQ(brheaders__parse(&st, buf, sizeof buf, &len, &kOps, &p), BRERR_NOSPACE);
    /* a full buffer that ends with a lone CR can never see its LF either */
    memcpy(buf, "first\r\nlongline\r", 16);
    len = 16;
    // "first\r\n" is consumed, leaving the 9 bytes "longline\r", and there is still room for its
    // LF.
    EXPECT_EQ(brheaders__parse(&st, buf, sizeof buf, &len, &kOps, &p), BRERR_AGAIN);
    EXPECT_EQ(len, 9);
    memcpy(buf, "abcdefghijklmno\r", 16);
    len = 16;
    EXPECT_EQ(brheaders__parse(&st, buf, sizeof buf, &len, &kOps, &p), BRERR_NOSPACE);
    // A buffer size smaller than the held length of 16 is refused.
    EXPECT_EQ(brheaders__parse(&st, buf, 8, &len, &kOps, &p), BRERR_INVAL);
}

TEST(BrNet, ChecksumsMatchKnownPackets)
{
    /* RFC 1071 example words */
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The RFC 1071 words sum to 0xddf2, and the checksum is its complement.
    EXPECT_EQ(brnet__checksum(words, 8), (uint16_t)~0xddf2);
    /* an IPv4 header with its checksum field set verifies to 0 */
    uint8_t ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xb8, 0x61,
                    0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(brnet__checksum(ip, 20), 0);
    ip[10] = ip[11] = 0;
    EXPECT_EQ(brnet__checksum(ip, 20), 0xb861);
    const uint8_t odd[] = {0x01};
    // An odd last byte counts as the high byte of a word: 0x0100.
    EXPECT_EQ(brnet__checksum(odd, 1), (uint16_t)~0x0100);

    /* UDP over IPv4, odd payload: 10.0.0.1:1234 -> 10.0.0.2:80, "abc" */
    std::vector<uint8_t> pkt = {0x45, 0, 0, 31, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                                0x04, 0xd2, 0x00, 0x50, 0x00, 0x0b, 0x00, 0x00, 'a', 'b', 'c'};
    /* reference: sum of pseudo-header and segment words, computed by hand */
    uint32_t acc = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 17 + 11;
    acc += 0x04d2 + 0x0050 + 0x000b + 0x0000 + 0x6162 + 0x6300;
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    uint16_t want = (uint16_t)~acc;
    std::vector<uint8_t> exact(pkt); /* exactly as long as the packet: nothing written past it */
    EXPECT_EQ(brnet__checksumPseudo(exact.data(), (int)exact.size()), want);
    // The UDP checksum field sits at offsets 26 and 27 (20 IP header bytes plus 6). With the
    // checksum stored there, the packet verifies to 0.
    exact[26] = (uint8_t)(want >> 8);
    exact[27] = (uint8_t)want;
    EXPECT_EQ(brnet__checksumPseudo(exact.data(), (int)exact.size()), 0);
    // A length of 20 is shorter than the IP total length of 31, so the answer is 0.
    EXPECT_EQ(brnet__checksumPseudo(pkt.data(), 20), 0) << "total length beyond the data";
    // 0x65 gives version 6, so the answer is 0.
    pkt[0] = 0x65;
    EXPECT_EQ(brnet__checksumPseudo(pkt.data(), (int)pkt.size()), 0) << "not IPv4";
}

TEST(BrTime, CalendarAgreesWithTimegm)
{
    EXPECT_TRUE(brtime__isLeap(2000));
    EXPECT_FALSE(brtime__isLeap(1900));
    EXPECT_TRUE(brtime__isLeap(2012));
    // The year range is half open: 1972 to 1996 are the 7 leap years in [1970, 2000).
    EXPECT_EQ(brtime__leapDays(1970, 2000), 7);
    EXPECT_EQ(brtime__leapDays(2000, 2001), 1);
    EXPECT_EQ(brtime__leapDays(1900, 1901), 0);
    EXPECT_EQ(brtime__dayOfYear(1, 0, 2012), 0);
    // Arguments are day, zero-based month and year, and the result is zero-based: 1 March 2012 is
    // 31+29 = 60.
    EXPECT_EQ(brtime__dayOfYear(1, 2, 2012), 60);
    EXPECT_EQ(brtime__dayOfYear(1, 2, 2011), 59);
    EXPECT_EQ(brtime__dayOfYear(31, 11, 2012), 365);

    struct tm a = {}, b = {};
    a.tm_year = 112;
    a.tm_mon = 1;
    a.tm_mday = 29;
    b.tm_year = 112;
    b.tm_mon = 2;
    b.tm_mday = 1;
    // 29 February to 1 March 2012 is exactly one day in milliseconds.
    EXPECT_EQ(brtime__tmToEpochMs(&b) - brtime__tmToEpochMs(&a), 86400000);

    std::mt19937 rng(3);
    for (int i = 0; i < 5000; i++) {
        struct tm t = {};
        // Days stop at 28 so that every month is valid. timegm gets a copy because it may
        // normalise its argument.
        t.tm_year = (int)(rng() % 800) - 300; /* 1600 .. 2399 */
        t.tm_mon = (int)(rng() % 12);
        t.tm_mday = 1 + (int)(rng() % 28);
        t.tm_hour = (int)(rng() % 24);
        t.tm_min = (int)(rng() % 60);
        t.tm_sec = (int)(rng() % 60);
        struct tm copy = t;
        EXPECT_EQ(brtime__tmToEpochMs(&t), (int64_t)timegm(&copy) * 1000)
            << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-" << t.tm_mday;
    }
}

TEST(BrTime, Strptime)
{
    struct tm t = {};
    const char *text = "2012-02-29T13:45:07Z";
    char *end = brtime__strptime(text, "%Y-%m-%dT%H:%M:%S", &t);
    ASSERT_NE(end, nullptr);
    // The return value points just past the last character consumed.
    EXPECT_STREQ(end, "Z");
    EXPECT_EQ(t.tm_year, 112);
    EXPECT_EQ(t.tm_mday, 29);
    struct tm y = {};
    ASSERT_NE(brtime__strptime("68", "%y", &y), nullptr);
    // Two-digit years 68 and below map to 20xx, and 69 and above to 19xx.
    EXPECT_EQ(y.tm_year + 1900, 2068);
    ASSERT_NE(brtime__strptime("69", "%y", &y), nullptr);
    EXPECT_EQ(y.tm_year + 1900, 1969);
    EXPECT_EQ(brtime__strptime("x", "%Y", &y), nullptr);
    ASSERT_NE(brtime__strptime("2020-01-02 03:04", "%F %R", &y), nullptr);
    EXPECT_EQ(y.tm_min, 4);
}

TEST(BrTimeDeathTest, NamedDirectivesEndTheProcess)
{
    struct tm t = {};
    // The name directives %a and %Eb end the process rather than fail.
    EXPECT_DEATH(brtime__strptime("Mon", "%a", &t), "");
    EXPECT_DEATH(brtime__strptime("Jan", "%Eb", &t), "");
}

TEST(BrBase64, Rfc4648Vectors)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"ab", "YWI="},
    };
    for (auto &c : cases) {
        char buf[32];
        int n = (int)strlen(c.in);
        EXPECT_EQ(brbase64__encode((const uint8_t *)c.in, n, buf, sizeof buf, 0), (int)strlen(c.out));
        EXPECT_STREQ(buf, c.out);
        uint8_t dec[32];
        // A length of -1 reads to the terminator.
        EXPECT_EQ(brbase64__decode(c.out, -1, dec, sizeof dec), n);
        EXPECT_EQ(std::string((char *)dec, (size_t)n), c.in);
    }
    char buf[8];
    EXPECT_EQ(brbase64__encode((const uint8_t *)"ab", 2, buf, sizeof buf, BRBASE64_NOPAD), 3);
    EXPECT_STREQ(buf, "YWI");
    // A null output only measures, giving the padded length 4.
    EXPECT_EQ(brbase64__encode((const uint8_t *)"ab", 2, nullptr, 0, 0), 4);
    // Three characters plus a terminator need 4 bytes.
    EXPECT_EQ(brbase64__encode((const uint8_t *)"ab", 2, buf, 3, BRBASE64_NOPAD), BRERR_NOSPACE);
    const uint8_t fb[] = {0xFB, 0xFF};
    brbase64__encode(fb, 2, buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "+/8=");
    // BRBASE64_ALT uses '_' and '-' in place of '+' and '/'.
    brbase64__encode(fb, 2, buf, sizeof buf, BRBASE64_ALT);
    EXPECT_STREQ(buf, "_-8=");

    uint8_t dec[8];
    // Decoding accepts unpadded input and the ALT alphabet.
    EXPECT_EQ(brbase64__decode("YWI", -1, dec, sizeof dec), 2);
    EXPECT_EQ(brbase64__decode("_-8=", -1, dec, sizeof dec), 2);
    EXPECT_EQ(dec[0], 0xFB);
    EXPECT_EQ(brbase64__decode("YWJj", -1, nullptr, 0), 3);
    EXPECT_EQ(brbase64__decode("YWJj", -1, dec, 2), BRERR_NOSPACE);
    LogCapture log;
    EXPECT_EQ(brbase64__decode("YW*j", -1, dec, sizeof dec), BRERR_INVAL);
    // A bad character is logged with its offset; a non-ASCII byte is refused too.
    EXPECT_TRUE(log.contains("BASE64|1|Illegal Base 64 character '*' (0x2a) at offset 2"));
    EXPECT_EQ(brbase64__decode("YW\xc3j", -1, dec, sizeof dec), BRERR_INVAL);
}

TEST(BrBase64, AgreesWithPython)
{
    std::mt19937 rng(5);
    std::vector<std::string> inputs;
    for (int i = 0; i < 200; i++) {
        std::string s(rng() % 70, 0);
        for (auto &c : s)
            c = (char)(rng() % 256);
        inputs.push_back(s);
    }
    // Each line of Python output holds the standard and the ALT encoding, separated by a space.
    auto want = pythonEach("for b in ins:\n    print(base64.b64encode(b).decode(), base64.b64encode(b, altchars=b'_-').decode())", inputs);
    for (size_t i = 0; i < inputs.size() && i < want.size(); i++) {
        std::string std_ = want[i].substr(0, want[i].find(' '));
        std::string alt = want[i].substr(want[i].find(' ') + 1);
        std::vector<char> buf(inputs[i].size() * 2 + 8);
        const uint8_t *d = (const uint8_t *)inputs[i].data();
        int n = (int)inputs[i].size();
        EXPECT_EQ(brbase64__encode(d, n, buf.data(), (int)buf.size(), 0), (int)std_.size());
        EXPECT_EQ(std::string(buf.data()), std_);
        brbase64__encode(d, n, buf.data(), (int)buf.size(), BRBASE64_ALT);
        EXPECT_EQ(std::string(buf.data()), alt);
        std::vector<uint8_t> back(inputs[i].size() + 1);
        EXPECT_EQ(brbase64__decode(alt.c_str(), -1, back.data(), (int)back.size()), n);
        EXPECT_EQ(std::string((char *)back.data(), (size_t)n), inputs[i]);
    }
}

TEST(BrUtf8, SequenceLengths)
{
    struct {
        unsigned char c;
        int n;
    } cases[] = {{'a', 1}, {0x80, -1}, {0xbf, -1}, {0xc3, 2}, {0xe2, 3}, {0xf0, 4},
                 {0xf8, 5}, {0xfc, 6}, {0xfd, 6}, {0xfe, 1}, {0xff, 1}, {0, 1}};
    for (auto &c : cases) {
        char s[2] = {(char)c.c, 0};
        EXPECT_EQ(brutf8__seqLength(s), c.n) << (int)c.c;
    }
}
