/*
 * Checks the crypto layer against published test vectors and against the digests the `openssl`
 * command-line tool prints. The areas covered are the init counter, one-shot and incremental
 * digests, HMAC-SHA1, random bytes, GUIDs, memdup, and the parsing of 70-character session tokens.
 * Small helpers turn bytes into hex text, run the tool on temporary files, and swap in a failing
 * random source for one scope. Several tests use `LogCapture` to check which log lines appear, and
 * also which lines must never appear.
 */
#include "core/brcrypto_openssl.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "core/brmem.h"
#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

// Each byte becomes two lowercase hex digits; `b` holds those two digits plus the terminating NUL
// that `snprintf` needs.
std::string hex(const uint8_t *p, int n)
{
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Reads the text in pairs and stops when fewer than two characters remain, so an odd trailing
// digit is dropped.
std::string unhex(const char *h)
{
    std::string s;
    for (; h[0] && h[1]; h += 2)
        s += (char)std::stoi(std::string(h, 2), nullptr, 16);
    return s;
}

/* The digest that the openssl command prints for a file. */
std::string opensslDgst(const std::string &args, const std::string &file)
{
    // `-r` makes the tool print the digest, a space, then the file name, so the text before the
    // first space is the digest. If the tool fails or prints nothing, the result is an empty
    // string and the caller's comparison fails.
    std::string cmd = "openssl dgst " + args + " -r '" + file + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "popen failed";
    char line[512] = {0};
    if (!fgets(line, sizeof line, p))
        line[0] = 0;
    pclose(p);
    std::string s(line);
    return s.substr(0, s.find(' '));
}

void writeFile(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    // A fatal assertion here returns only from this helper, not from the calling test.
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Installs a replacement random source for one scope and resets it to `nullptr` on destruction,
// even when an assertion ends the test early.
struct RandomGuard {
    explicit RandomGuard(brcrypto_rand_fn fn) { brcrypto__setRandomSource(fn); }
    ~RandomGuard() { brcrypto__setRandomSource(nullptr); }
};

// Writes non-zero bytes and then reports failure, so the tests can check that the library wipes
// whatever a failed generator left behind.
int failingRand(unsigned char *buf, int n)
{
    memset(buf, 0x77, (size_t)n);
    return 0;
}

/* Session tokens use the alphabet with '_' for 62 and '-' for 63. */
const char *k_token = "LwECAxAREhMUFRYXGBkaGxwdHh-u7u7uAQIDBAUGBwigoaKjpKWmp6ipqqusra6vsLGysw";

} // namespace

TEST(BrCrypto, InitIsCountedAndHandsOutOneContext)
{
    int base = brcrypto__initCount();
    brcrypto_t *a = nullptr, *b = nullptr;
    // Two inits must hand out the same context and raise the count by one each. Each cleanup
    // lowers it by one, and cleanup of `nullptr` must leave it unchanged.
    ASSERT_EQ(brcrypto__init(&a), 0);
    ASSERT_EQ(brcrypto__init(&b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(brcrypto__initCount(), base + 2);
    brcrypto__cleanup(a);
    EXPECT_EQ(brcrypto__initCount(), base + 1);
    brcrypto__cleanup(b);
    EXPECT_EQ(brcrypto__initCount(), base);
    brcrypto__cleanup(nullptr);
    /* The library stays usable after the last clean-up. */
    uint8_t d[20];
    EXPECT_EQ(brcrypto__sha1("abc", 3, d, sizeof d), 20);
}

TEST(BrCrypto, OneShotDigestsMatchTheStandardsAndTheOpensslTool)
{
    uint8_t d[32];
    // A `nullptr` output with size 0 asks only for the digest length. A 16-byte buffer is too
    // small for the 20 bytes of SHA-1, and a negative input length is refused.
    EXPECT_EQ(brcrypto__sha1("abc", 3, nullptr, 0), 20);
    EXPECT_EQ(brcrypto__sha1("abc", 3, d, 16), BRERR_NOSPACE);
    // Filling with `0xee` first proves that the 12 bytes past the digest in the 32-byte buffer are
    // cleared by the call.
    memset(d, 0xee, sizeof d);
    ASSERT_EQ(brcrypto__sha1("abc", 3, d, sizeof d), 20);
    EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d"); /* FIPS 180 */
    EXPECT_EQ(hex(d + 20, 12), std::string(24, '0'));                   /* rest zeroed */
    EXPECT_EQ(brcrypto__md5("abc", 3, nullptr, 0), 16);
    EXPECT_EQ(brcrypto__md5("abc", 3, d, 15), BRERR_NOSPACE);
    ASSERT_EQ(brcrypto__md5("abc", 3, d, 16), 16);
    EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72"); /* RFC 1321 */
    EXPECT_EQ(brcrypto__sha1("abc", -1, d, 20), BRERR_INVAL);

    TempDir dir;
    std::string data;
    // The pattern is `i*7 + (i>>8)` truncated to a `char`, so the bytes do not repeat with a short
    // period.
    for (int i = 0; i < 100000; i++)
        data += (char)(i * 7 + (i >> 8));
    // The lengths are empty, one byte, exactly one 64-byte block, and 100000 bytes, and each file
    // holds the same prefix that is hashed in memory.
    for (size_t len : {(size_t)0, (size_t)1, (size_t)64, data.size()}) {
        std::string f = dir.file("in" + std::to_string(len));
        writeFile(f, data.substr(0, len));
        ASSERT_EQ(brcrypto__sha1(data.data(), (int)len, d, 20), 20);
        EXPECT_EQ(hex(d, 20), opensslDgst("-sha1", f)) << len;
        ASSERT_EQ(brcrypto__md5(data.data(), (int)len, d, 16), 16);
        EXPECT_EQ(hex(d, 16), opensslDgst("-md5", f)) << len;
    }
}

TEST(BrCrypto, DigestsByNameInPieces)
{
    TempDir dir;
    std::string data(70000, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i % 251);
    std::string f = dir.file("pieces");
    writeFile(f, data);

    LogCapture cap;
    struct {
        const char *name, *tool, *shortName;
    } cases[] = {{"sha1", "-sha1", "SHA1"}, {"md5", "-md5", "MD5"}, {"SHA256", "-sha256", "SHA256"}};
    for (auto &c : cases) {
        brcrypto_digest *dg = nullptr;
        ASSERT_EQ(brcrypto__newDigest(&dg, c.name), 0) << c.name;
        EXPECT_TRUE(cap.contains(std::string("BRCRYPT|32|New digest context '") + c.name +
                                 "' -> '" + c.shortName + "'"));
        uint8_t out[BRCRYPTO_MAX_DIGEST_SIZE];
        EXPECT_EQ(brcrypto__digestFinal(dg, out, nullptr), BRERR_INVAL); /* nothing yet */
        // Chunks of 9999 bytes give seven full updates (69993 bytes) and a last update of 7 bytes.
        // That is why the log line reads `7/70000`.
        for (size_t off = 0; off < data.size(); off += 9999) {
            size_t n = std::min<size_t>(9999, data.size() - off);
            ASSERT_EQ(brcrypto__digestUpdate(dg, data.data() + off, (int)n), 0);
        }
        EXPECT_TRUE(cap.contains("Digested (7/70000) bytes with '" + std::string(c.shortName)));
        unsigned len = 0;
        int n = brcrypto__digestFinal(dg, out, &len);
        ASSERT_GT(n, 0);
        // The return value and the length written through the pointer must agree.
        EXPECT_EQ((unsigned)n, len);
        EXPECT_EQ(hex(out, n), opensslDgst(c.tool, f)) << c.name;
        EXPECT_EQ(brcrypto__freeDigest(dg), 0);
    }

    // Seeded with a non-null pointer, so the check below shows that a failed lookup clears it to
    // `nullptr`.
    brcrypto_digest *dg = (brcrypto_digest *)&cap;
    EXPECT_EQ(brcrypto__newDigest(&dg, "no-such-digest"), BRERR_NOENT);
    EXPECT_EQ(dg, nullptr);
    EXPECT_TRUE(cap.contains("BRCRYPT|1|Unknown digest 'no-such-digest'\n"));
}

TEST(BrCrypto, HmacSha1Rfc2202Vectors)
{
    struct {
        std::string key, data;
        const char *mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    LogCapture cap;
    for (auto &c : cases) {
        uint8_t out[20];
        // Each case is an RFC 2202 key, data and MAC. The fifth case compares the full 20 bytes,
        // not the truncated form.
        ASSERT_EQ(brcrypto__hmacSha1(c.key.data(), (int)c.key.size(), c.data.data(),
                                     (int)c.data.size(), out),
                  20);
        EXPECT_EQ(hex(out, 20), c.mac);
    }
    // The first case's data, `"Hi There"`, is 8 bytes long, which the debug line reports.
    EXPECT_TRUE(cap.contains("BRCRYPT|16|HMAC-SHA1ing 8 bytes...\n"));

    /* Empty key and empty data against the openssl tool. */
    TempDir dir;
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("msg"), "message");
    uint8_t out[20];
    // A `nullptr` key of length 0 must act as the empty key, and `nullptr` data of length 0 as the
    // empty message. A `nullptr` output is refused.
    ASSERT_EQ(brcrypto__hmacSha1(nullptr, 0, "message", 7, out), 20);
    EXPECT_EQ(hex(out, 20), opensslDgst("-sha1 -hmac ''", dir.file("msg")));
    ASSERT_EQ(brcrypto__hmacSha1("k", 1, nullptr, 0, out), 20);
    EXPECT_EQ(hex(out, 20), opensslDgst("-sha1 -hmac k", dir.file("empty")));
    EXPECT_EQ(brcrypto__hmacSha1("k", 1, "x", 1, nullptr), BRERR_INVAL);
}

TEST(BrCrypto, RandomBytesIdentifiersAndGuids)
{
    brcrypto_t *ctx = nullptr;
    ASSERT_EQ(brcrypto__init(&ctx), 0);
    uint8_t a[16] = {0}, b[16] = {0};
    EXPECT_EQ(brcrypto__randomBytes(ctx, a, 16), 0);
    EXPECT_EQ(brutil__randomId16(ctx, b), 0);
    // Two 16-byte draws, one from each entry point, are expected to differ.
    EXPECT_NE(memcmp(a, b, 16), 0);
    EXPECT_EQ(brcrypto__randomBytes(ctx, nullptr, 16), BRERR_INVAL);
    EXPECT_EQ(brcrypto__randomBytes(ctx, a, -1), BRERR_INVAL);

    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        char g[BRCRYPTO_GUID_SIZE];
        // Odd iterations pass the context and even ones pass `nullptr`, so both paths must yield
        // lowercase 8-4-4-4-12 GUIDs, all 50 of them distinct.
        ASSERT_EQ(brutil__newGUID(i & 1 ? ctx : nullptr, g, sizeof g, 0), 36);
        std::string s(g);
        ASSERT_EQ(s.size(), 36u);
        for (int k = 0; k < 36; k++) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(s[k], '-') << s;
            else
                EXPECT_TRUE(isxdigit((unsigned char)s[k]) && !isupper((unsigned char)s[k])) << s;
        }
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 50u);
    char g[40];
    // With the last argument set to 1 the GUID has no hyphens: 32 characters plus a NUL fit in 33
    // bytes. The 36-byte hyphenated form needs 37 bytes, so a 36-byte buffer is refused, as is a
    // 32-byte buffer for the compact form.
    ASSERT_EQ(brutil__newGUID(ctx, g, 33, 1), 32);
    EXPECT_EQ(strlen(g), 32u);
    EXPECT_EQ(strchr(g, '-'), nullptr);
    EXPECT_EQ(brutil__newGUID(ctx, g, 36, 0), BRERR_NOSPACE);
    EXPECT_EQ(brutil__newGUID(ctx, g, 32, 1), BRERR_NOSPACE);
    brcrypto__cleanup(ctx);
    // A count of 0 here holds only if every earlier init in this process has been matched by a
    // cleanup.
    EXPECT_EQ(brcrypto__initCount(), 0);
}

TEST(BrCrypto, GeneratorFailuresAreFailures)
{
    RandomGuard fail(failingRand);
    LogCapture cap;
    uint8_t buf[16];
    memset(buf, 1, sizeof buf);
    // The buffer starts as all 1s and the failing source writes `0x77`, yet the test expects all
    // zeros afterward.
    EXPECT_LT(brcrypto__randomBytes(nullptr, buf, 16), 0);
    EXPECT_EQ(hex(buf, 16), std::string(32, '0')); /* nothing half-random escapes */
    EXPECT_LT(brutil__randomId16(nullptr, buf), 0);
    char g[BRCRYPTO_GUID_SIZE] = "unchanged";
    EXPECT_LT(brutil__newGUID(nullptr, g, sizeof g, 0), 0);
    // A failed GUID call must leave an empty string, not the old text and not partial output.
    EXPECT_STREQ(g, "");
    // These calls pass a `nullptr` context and must not leave an init outstanding.
    EXPECT_EQ(brcrypto__initCount(), 0);
}

TEST(BrCrypto, MemdupCopiesThroughTheAllocator)
{
    // Both a `nullptr` source and a zero length yield `nullptr`. A real copy must be released
    // through `brfree`.
    EXPECT_EQ(brcrypto__memdup(nullptr, 4), nullptr);
    EXPECT_EQ(brcrypto__memdup("abc", 0), nullptr);
    char *p = (char *)brcrypto__memdup("abc", 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "abc", 3), 0);
    brfree(p, __FILE__, __LINE__);
}

TEST(BrValToken, ParsesTheUserIdAndNumber)
{
    brvaltoken_s rec;
    // The `0x55` fill shows that parsing writes every byte of the record, the reserved fields
    // included, which must come back as zeros.
    memset(&rec, 0x55, sizeof rec);
    // A length of -1 makes the parser measure the text itself.
    ASSERT_EQ(brvaltoken__parse(k_token, -1, &rec, sizeof rec), 0);
    EXPECT_EQ(hex(rec.userId, 16), "101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(rec.number, 0x0102030405060708LL);
    EXPECT_EQ(hex(rec.reserved1, 8), std::string(16, '0'));
    EXPECT_EQ(hex(rec.reserved2, 32), std::string(64, '0'));

    /* Another version byte, and a number with the top bit set. */
    const char *t2 = "5AAAAP--------------------8AAAAA----------8AAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The test expects a userId of all `ff` bytes and a number of -1 from this token.
    ASSERT_EQ(brvaltoken__parse(t2, 70, &rec, sizeof rec), 0);
    EXPECT_EQ(hex(rec.userId, 16), std::string(32, 'f'));
    EXPECT_EQ(rec.number, -1);
    /* A longer buffer, measured by the length given. */
    std::string longer = std::string(k_token) + "trailing";
    EXPECT_EQ(brvaltoken__parse(longer.c_str(), 70, &rec, sizeof rec), 0);
}

TEST(BrValToken, RefusesAnythingButAWholeRecord)
{
    std::string good = k_token;
    // The cases are one character short, one character long, a different version byte, padding
    // placed early or at the end, characters outside the alphabet, all `=`, and the empty string.
    std::string cases[] = {
        good.substr(0, 69),
        good + "A",
        /* version byte 0x30 */
        "MAECAxAREhMUFRYXGBkaGxwdHh-u7u7uAQIDBAUGBwigoaKjpKWmp6ipqqusra6vsLGysw",
        /* padding inside: decodes to a short record */
        good.substr(0, 8) + "==" + good.substr(10),
        good.substr(0, 68) + "==",
        /* characters outside both alphabets */
        good.substr(0, 30) + "*" + good.substr(31),
        good.substr(0, 30) + "\xc3" + good.substr(31),
        std::string(70, '='),
        "",
    };
    LogCapture cap;
    for (auto &t : cases) {
        brvaltoken_s rec;
        memset(&rec, 0x55, sizeof rec);
        EXPECT_EQ(brvaltoken__parse(t.c_str(), (int)t.size(), &rec, sizeof rec), BRERR_INVAL) << t;
        // On every refusal all 64 bytes of the record must be zeroed, despite the `0x55` fill.
        EXPECT_EQ(hex((uint8_t *)&rec, 64), std::string(128, '0')) << t;
    }
    /* A bad token never shows up in the log, not even in part. */
    for (auto &l : cap.lines())
        EXPECT_EQ(l.find("AREhMUFR"), std::string::npos) << l;

    brvaltoken_s rec;
    // The calls are refused for a `nullptr` record, a size of 63 (one below the 64 the good calls
    // pass), and a `nullptr` token.
    EXPECT_EQ(brvaltoken__parse(k_token, -1, nullptr, 64), BRERR_INVAL);
    EXPECT_EQ(brvaltoken__parse(k_token, -1, &rec, 63), BRERR_INVAL);
    EXPECT_EQ(brvaltoken__parse(nullptr, -1, &rec, 64), BRERR_INVAL);
    /* An embedded NUL makes the measured text short. */
    std::string nul = good;
    nul[20] = 0;
    // With -1 the measured length stops at the NUL, giving 20 characters. With 70 the NUL lies
    // inside the given range, and the token is still refused.
    EXPECT_EQ(brvaltoken__parse(nul.c_str(), -1, &rec, 64), BRERR_INVAL);
    EXPECT_EQ(brvaltoken__parse(nul.c_str(), 70, &rec, 64), BRERR_INVAL);
}
