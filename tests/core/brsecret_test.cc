#include "core/brsecret.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

struct NameCase {
    const char *name;
    bool secret;
};

/* Names as they come from SOAP elements, binary-message keys, JSON fields,
 * HTTP headers and query fields: every letter case, prefixed and not. */
const NameCase kNames[] = {
    {"valtoken", true},
    {"VALTOKEN", true},
    {"ns:valtoken", true},
    {"X-ZEVALTOKEN", true},
    {"x-zevaltoken", true},
    {"sessionId", true},
    {"SESSIONID", true},
    {"session_id", true},
    {"sid", true},
    {"pwd", true},
    {"newPwd", true},
    {"password", true},
    {"Password", true},
    {"passwd", true},
    {"oldPassword", true},
    {"authKey", true},
    {"AUTHKEY", true},
    {"Authorization", true},
    {"Proxy-Authorization", true},
    {"secret", true},
    {"clientSecret", true},
    {"cookie", true},
    {"Set-Cookie", true},
    {"apiKey", true},
    {"credentials", true},
    {"email", false},
    {"deviceid", false},
    {"name", false},
    {"path", false},
    {"size", false},
    {"folderId", false},
    {"Content-Type", false},
    {"Content-Length", false},
    {"Host", false},
    {"offset", false},
    {"status", false},
    {"", false},
};

TEST(BrSecret, NamesTable)
{
    for (const NameCase &c : kNames)
        EXPECT_EQ(brsecret__isSecretName(c.name, strlen(c.name)), c.secret) << c.name;
}

TEST(BrSecret, OnlyTheGivenBytesCount)
{
    /* A name cut out of a longer text: the bytes after `len` are not part of it. */
    const char text[] = "user=x&pwd=y";
    EXPECT_FALSE(brsecret__isSecretName(text, 4));
    EXPECT_TRUE(brsecret__isSecretName(text + 7, 3));
    EXPECT_FALSE(brsecret__isSecretName("pw", 2));
    EXPECT_FALSE(brsecret__isSecretName("tokenless", 4));
    EXPECT_FALSE(brsecret__isSecretName(nullptr, 5));
}

} // namespace
