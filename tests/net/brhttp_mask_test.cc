/* The one mask for secrets in log lines, over the URL forms that carry a
 * session token: a path segment (the older-firmware transfer form), a query
 * field, the user-info part; and a token registered because nothing in its
 * URL names it. */
#include "net/brhttp.h"

#include <gtest/gtest.h>

#include <string>

#include "core/voobj.h"

namespace {

std::string masked(const std::string &text)
{
    char buf[1024];
    return brhttp__maskForLog(text.c_str(), -1, buf, sizeof buf);
}

} // namespace

TEST(LogMask, UrlFormsCarryingATokenAreMasked)
{
    /* Short and of no token shape: only its registration reveals it. */
    const std::string tok = "tok-SECRET-9431";
    /* 70 characters of URL-safe Base64, as the service issues them. */
    const std::string issued(70, 'k');
    const std::string longTok = issued.substr(0, 30) + "9_-" + issued.substr(33);
    ASSERT_EQ(brhttp__addLogSecret(tok.c_str()), 0);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"GET [http://127.0.0.1:8080/svc/files/" + tok + "/dev/svc/111] Returned 404 result!",
         "GET [http://127.0.0.1:8080/svc/files/****/dev/svc/111] Returned 404 result!"},
        {"http://10.0.0.7:80/svc/files/" + tok + "/d/s/42/tn",
         "http://10.0.0.7:80/svc/files/****/d/s/42/tn"},
        {"/svc/files/" + longTok + "/d/s/f", "/svc/files/****/d/s/f"},
        {"https://h.example/svc/api?valtoken=" + longTok + "&x=1",
         "https://h.example/svc/api?valtoken=****&x=1"},
        {"http://h/svc/api?x=" + tok + "&y=2", "http://h/svc/api?x=****&y=2"},
        {"https://bob:" + longTok + "@h.example/svc/api", "https://bob:****@h.example/svc/api"},
        {"https://" + tok + "@h.example/svc/api", "https://****@h.example/svc/api"},
        /* Nothing secret: left as it is. */
        {"http://127.0.0.1:8080/svc/files/dev1/svc1/42/tn",
         "http://127.0.0.1:8080/svc/files/dev1/svc1/42/tn"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(masked(c.in), c.out) << c.in;
}

TEST(LogMask, RegisteredValuesAreBoundedAndTooShortOnesRefused)
{
    EXPECT_EQ(brhttp__addLogSecret(nullptr), BRERR_INVAL);
    EXPECT_EQ(brhttp__addLogSecret("ab1"), BRERR_INVAL); /* would mask ordinary text */
    EXPECT_EQ(masked("/x/ab1/y"), "/x/ab1/y");
    /* The oldest registration gives way to the newest beyond the limit. */
    for (int i = 0; i <= BRHTTP_LOG_SECRETS_MAX; i++)
        ASSERT_EQ(brhttp__addLogSecret(("sess-" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(masked("/a/sess-0/b"), "/a/sess-0/b");
    EXPECT_EQ(masked("/a/sess-1/b"), "/a/****/b");
    EXPECT_EQ(masked("/a/sess-" + std::to_string(BRHTTP_LOG_SECRETS_MAX) + "/b"), "/a/****/b");
}
