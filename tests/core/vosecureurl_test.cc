#include "core/vosecureurl.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

std::string text(IVoURL *u)
{
    char buf[1024];
    u->format(buf, sizeof buf);
    return buf;
}

/* The secure address from the settings, as text, or "error N". */
std::string fromSettings(const char *api, const char *secure)
{
    VoRef<IVoURL> u;
    int rc = vosecureurl__fromSettings(u.out(), api, secure);
    return rc < 0 ? "error " + std::to_string(rc) : text(u.get());
}

std::string forSecret(const char *given, const char *base)
{
    VoRef<IVoURL> b, u;
    if (VoURL__new(b.out(), base) < 0)
        return "bad base";
    int rc = vosecureurl__forSecretText(u.out(), given, b.get());
    return rc < 0 ? "error " + std::to_string(rc) : text(u.get());
}

} // namespace

TEST(SecureURL, FromSettingsIsAlwaysTLS)
{
    struct {
        const char *api, *secure, *want;
    } cases[] = {
        /* "svcurlsecure" set: it, over TLS. */
        {"http://127.0.0.1:8080/svc/api", "https://127.0.0.1:9443/svc/api", "https://127.0.0.1:9443/svc/api"},
        {"http://svc.example.com/svc/api", "https://other.example.com/x/api",
         "https://other.example.com/x/api"},
        /* A plain "svcurlsecure" still never carries a secret in the clear. */
        {"http://svc.example.com/svc/api", "http://svc.example.com:8443/svc/api",
         "https://svc.example.com:8443/svc/api"},
        {"http://svc.example.com/svc/api", "http://svc.example.com/svc/api", "https://svc.example.com/svc/api"},
        /* Unset or empty: the API address with https on port 443. */
        {"http://svc.example.com:8080/svc/api", nullptr, "https://svc.example.com/svc/api"},
        {"http://127.0.0.1:8080/svc/api", "", "https://127.0.0.1/svc/api"},
        {"HTTP://svc.example.com/svc/api", nullptr, "https://svc.example.com/svc/api"},
        {"https://svc.example.com:8443/svc/api", nullptr, "https://svc.example.com:8443/svc/api"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.api ? c.api : "(null)") + " / " + (c.secure ? c.secure : "(null)"));
        EXPECT_EQ(fromSettings(c.api, c.secure), c.want);
    }
    /* Nothing a secret may go to. */
    const std::string inval = "error " + std::to_string(BRERR_INVAL);
    EXPECT_EQ(fromSettings(nullptr, nullptr), inval);
    EXPECT_EQ(fromSettings("", ""), inval);
    EXPECT_EQ(fromSettings("ftp://svc.example.com/svc/api", nullptr), inval);
    EXPECT_EQ(fromSettings("http://x", "file:///etc/passwd"), inval);
    EXPECT_EQ(fromSettings("no url", nullptr), inval);

    char buf[64];
    EXPECT_EQ(vosecureurl__fromSettingsText(buf, sizeof buf, "http://h:1/svc/api", nullptr),
              (int)strlen("https://h/svc/api"));
    EXPECT_STREQ(buf, "https://h/svc/api");
    EXPECT_EQ(vosecureurl__fromSettingsText(buf, 8, "http://h:1/svc/api", nullptr), BRERR_NOSPACE);
    EXPECT_STREQ(buf, "");
}

/* What the service hands back is never taken as leave to send a secret in
 * the clear: whatever the record says, the answer is https when the
 * caller's address is. */
TEST(SecureURL, HandedBackAddressesGoOverTLS)
{
    struct {
        const char *given, *base, *want;
    } cases[] = {
        /* The service's own host, plain: reached as the caller reaches it. */
        {"http://127.0.0.1:8080/svc/api", "https://127.0.0.1:9443/svc/api", "https://127.0.0.1:9443/svc/api"},
        {"http://127.0.0.1:8080/svc/files", "https://127.0.0.1:9443/svc/api",
         "https://127.0.0.1:9443/svc/files"},
        {"http://SVC.example.com/storage/api", "https://svc.example.com/svc/api",
         "https://SVC.example.com/storage/api"},
        /* Another host: https on port 443. */
        {"http://192.168.1.5:8080/svc/files", "https://svc.example.com/svc/api",
         "https://192.168.1.5/svc/files"},
        /* Already TLS: as it is. */
        {"https://store.example.com:8443/svc/files", "https://svc.example.com/svc/api",
         "https://store.example.com:8443/svc/files"},
        /* A caller that chose a plain address itself (a test against a
         * plain peer) has no TLS to move to. */
        {"http://127.0.0.1:8080/svc/api", "http://127.0.0.1:1/svc/api", "http://127.0.0.1:8080/svc/api"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.given) + " next to " + c.base);
        EXPECT_EQ(forSecret(c.given, c.base), c.want);
    }
    const std::string inval = "error " + std::to_string(BRERR_INVAL);
    EXPECT_EQ(forSecret("ftp://svc.example.com/files", "https://svc.example.com/svc/api"), inval);
    EXPECT_EQ(forSecret("file:///tmp/x", "https://svc.example.com/svc/api"), inval);
    EXPECT_EQ(forSecret("no url", "https://svc.example.com/svc/api"), inval);
    VoRef<IVoURL> out;
    EXPECT_EQ(vosecureurl__forSecretText(out.out(), nullptr, nullptr), BRERR_INVAL);
    EXPECT_EQ(vosecureurl__forSecret(out.out(), nullptr, nullptr), BRERR_INVAL);
}
