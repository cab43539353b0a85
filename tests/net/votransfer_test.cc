/*
 * Checks the transfer helpers one at a time. It covers when a token rides in the URL path and that
 * such a token is hidden from log lines. It also covers which headers an import upload and a plain
 * transfer get, the cookie length cap, and which path segments are accepted.
 */
#include "net/votransfer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/voobj.h"
#include "net/brhttp.h"

// Only old firmware at a four-part dotted address puts the token in the path. A host name, an IPv6
// literal, a three-part address and a null host all keep it out.
TEST(VoTransfer, TokenGoesInThePathOnlyForOlderFirmwareAtADottedAddress)
{
    static const struct {
        bool old;
        const char *host;
        bool inPath;
    } cases[] = {{true, "192.168.1.20", true}, {true, "127.0.0.1", true},
                 {false, "192.168.1.20", false}, {true, "nas.local", false},
                 {true, "::1", false},           {true, "192.168.1", false},
                 {true, nullptr, false}};
    // The token is passed as null here, so each result rests only on the firmware flag and the
    // host.
    for (const auto &c : cases)
        EXPECT_EQ(votransfer__tokenInPath(c.old, c.host, nullptr), c.inPath)
            << (c.host ? c.host : "(null)");
}

TEST(VoTransfer, ATokenPutInThePathIsMaskedInLogLines)
{
    const char *token = "pathtok-6c1f0e2a9b";
    // The same decision holds when a real token is given.
    ASSERT_TRUE(votransfer__tokenInPath(true, "10.0.0.7", token));
    std::string url = std::string("/files/") + token + "/dev/svc/fid";
    char shown[256];
    // The check is only that the token's text no longer appears anywhere in what is shown.
    brhttp__maskForLog(url.c_str(), -1, shown, sizeof shown);
    EXPECT_EQ(strstr(shown, token), nullptr) << shown;
}

static std::string headerOf(const VoTransferHeaders &h, const char *name)
{
    for (int i = 0; i < h.count; i++)
        if (!strcmp(h.pairs[2 * i], name))
            return h.pairs[2 * i + 1];
    return "<none>";
}

TEST(VoTransfer, HeadersOfAnImportUploadAndOfAPlainTransfer)
{
    VoTransferHeaders up;
    ASSERT_EQ(votransfer__headers(&up, true, 512, "tok", 1234), 0);
    EXPECT_EQ(headerOf(up, "X-ZARediroZeze"), "512; purpose=import");
    EXPECT_NE(headerOf(up, "X-RIRevo-Agent"), "<none>");
    EXPECT_EQ(headerOf(up, "Cookie"), "valtoken=tok;");
    EXPECT_EQ(headerOf(up, "Content-Length"), "1234");
    // The array ends with a null name after the last pair.
    EXPECT_EQ(up.pairs[2 * up.count], nullptr);

    VoTransferHeaders get; /* token in the path, length unknown */
    // With no upload, no token and a length of -1, no header is made at all, so the 512 only shows
    // up in an upload.
    ASSERT_EQ(votransfer__headers(&get, false, 512, nullptr, -1), 0);
    EXPECT_EQ(get.count, 0);
    EXPECT_EQ(get.pairs[0], nullptr);
}

TEST(VoTransfer, ATokenTooLongForItsCookieIsRefused)
{
    // A token exactly the cap long is already refused, because the cookie adds "valtoken=" and ";"
    // around it.
    std::string token(VOTRANSFER_COOKIE_MAX, 't');
    VoTransferHeaders h;
    EXPECT_EQ(votransfer__headers(&h, false, 0, token.c_str(), -1), BRERR_NOSPACE);
    // A refused call leaves no Cookie pair behind.
    EXPECT_EQ(headerOf(h, "Cookie"), "<none>");
}

TEST(VoTransfer, OnlyAPlainSegmentMayStandInATransferPath)
{
    // The last case is UTF-8 text with multi-byte characters, and it is accepted.
    for (const char *good : {"0123abc", "a.b", "-_~", "\xc3\xa9t\xc3\xa9"})
        EXPECT_TRUE(votransfer__segmentIsSafe(good)) << good;
    std::string longest(VOTRANSFER_SEGMENT_MAX, 'a');
    EXPECT_TRUE(votransfer__segmentIsSafe(longest.c_str()));
    std::string tooLong(VOTRANSFER_SEGMENT_MAX + 1, 'a');
    EXPECT_FALSE(votransfer__segmentIsSafe(tooLong.c_str()));
    EXPECT_FALSE(votransfer__segmentIsSafe(nullptr));
    // Refused: the empty segment, "." and "..", separators, query and fragment marks, percent
    // escapes, a space, control bytes and DEL.
    for (const char *bad : {"", ".", "..", "a/b", "a\\b", "a?b", "a#b", "a%2f", "a b", "a\nb",
                            "a\x7f"})
        EXPECT_FALSE(votransfer__segmentIsSafe(bad)) << bad;
}
