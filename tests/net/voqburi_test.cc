#include "net/voqburi.h"

#include <gtest/gtest.h>

#include <string>

#include "core/vourl.h"
#include "tests/testutil.h"

namespace {

std::string str(const char *s) { return s ? s : "<none>"; }

// If toString fails or yields no string, the failed EXPECT_EQ is recorded and "" is returned, so
// the caller's comparison also fails.
std::string text(IVoQBURI *u)
{
    VoRef<IVoStr> s;
    EXPECT_EQ(u->toString(s.out()), 0);
    return s ? str(s->text()) : "";
}

// Joins device id, service id, file id, resource and path with "|" in that fixed order, which is
// the order used in the parts column of every table.
std::string parts(IVoQBURI *u)
{
    return str(u->getDeviceid()) + "|" + str(u->getServiceid()) + "|" + str(u->getFileid()) + "|" +
           str(u->getResource()) + "|" + str(u->getPath());
}

TEST(VoQBURI, ParseAndFormat)
{
    struct {
        const char *in, *parts, *out;
    } cases[] = {
        {"qb://dev:svc", "dev|svc|<none>|<none>|<none>", "xzeqb://dev:svc"},
        {"xzeqb://dev", "dev|<none>|<none>|<none>|<none>", "xzeqb://dev"},
        {"xzeqb://d:s:f/a/b.jpg", "d|s|f|<none>|/a/b.jpg", "xzeqb://d:s:f"},
        {"xzeqb://d:s:f:pv/x/y", "d|s|f|pv|/x/y", "xzeqb://d:s:f:pv/x/y"},
        {"xzeqb://d:s:f:pv:some text", "d|s|f|pv|some text", "xzeqb://d:s:f:pv:some text"},
        {"xzeqb://d:s:f:pv:a:b/c", "d|s|f|pv|a:b/c", "xzeqb://d:s:f:pv:a:b/c"},
        {"xzeqb://d:s:f:pv/", "d|s|f|pv|/", "xzeqb://d:s:f:pv/"},
        {"xzeqb://d:s:f:pv:", "d|s|f|pv|<none>", "xzeqb://d:s:f:pv"},
        {"xzeqb://d/p:q/r", "d/p|q|<none>|<none>|/r", "xzeqb://d/p:q"},
        {"xzeqb://d:s:", "d|s||<none>|<none>", "xzeqb://d:s:"},
        {"xzeqb://d::f", "d||f|<none>|<none>", "xzeqb://d::f"},
        {"xzeqb://", "|<none>|<none>|<none>|<none>", "xzeqb://"},
        {"qb://::/", "|||<none>|/", "xzeqb://::"},
    };
    for (auto &c : cases) {
        VoRef<IVoQBURI> u;
        ASSERT_EQ(VoQBURI__parse(u.out(), c.in), 0) << c.in;
        ASSERT_TRUE(u);
        EXPECT_EQ(parts(u.get()), c.parts) << c.in;
        EXPECT_EQ(text(u.get()), c.out) << c.in;
        EXPECT_STREQ(u->getScheme(), "xzeqb");
    }
}

// Scheme matching is case-sensitive and needs "//" after the colon, and an empty text is refused
// as well.
TEST(VoQBURI, RefusesOtherSchemes)
{
    const char *bad[] = {"http://d:s:f", "XZEQB://d:s", "QB://d", "xzeqb:/d", "", "qb:"};
    for (const char *t : bad) {
        LogCapture log;
        // The out pointer is seeded with a non-null value so the test can see that a refused parse
        // writes nullptr back instead of leaving it untouched.
        IVoQBURI *u = reinterpret_cast<IVoQBURI *>(0x1);
        EXPECT_EQ(VoQBURI__parse(&u, t), BRERR_INVAL) << t;
        EXPECT_EQ(u, nullptr);
        // The refused text is quoted inside the log line, so an empty input shows up as "Invalid
        // URI: ''".
        EXPECT_TRUE(log.contains("Invalid URI: '" + std::string(t) + "'")) << t;
        EXPECT_EQ(VoQBURI__parseText(t), nullptr);
    }
    EXPECT_EQ(VoQBURI__parseText(nullptr), nullptr);
}

// The object answers queries for IVoObj, IVoURI and IVoQBURI with its own address. It answers
// BRERR_NOENT for IVoURL, even though it can build one through toServiceURL.
TEST(VoQBURI, InterfacesAndFactories)
{
    VoRef<IVoQBURI> base;
    ASSERT_EQ(VoQBURI__parse(base.out(), "xzeqb://d:s:f:r/p"), 0);
    for (unsigned iid : {VOTYPE_IID_IVOOBJ, VOTYPE_IID_IVOURI, VOTYPE_IID_IVOQBURI}) {
        VoRef<IVoObj> p;
        ASSERT_EQ(p.query(base.get(), iid), 0);
        EXPECT_EQ(static_cast<void *>(p.get()), static_cast<void *>(base.get()));
    }
    VoRef<IVoObj> none;
    EXPECT_EQ(none.query(base.get(), VOTYPE_IID_IVOURL), BRERR_NOENT);

    // Traced from the base "d:s:f:r/p": newChild swaps in the file id and drops resource and path.
    // newChildResource also sets the resource. newResource keeps the file id and drops the path.
    // newWithPath keeps the other four parts. new4 takes all four ids directly.
    struct {
        int rc;
        VoRef<IVoQBURI> u;
        const char *parts;
    } made[5];
    made[0].rc = VoQBURI__newChild(made[0].u.out(), base.get(), "c");
    made[0].parts = "d|s|c|<none>|<none>";
    made[1].rc = VoQBURI__newChildResource(made[1].u.out(), base.get(), "c", "tn");
    made[1].parts = "d|s|c|tn|<none>";
    made[2].rc = VoQBURI__newResource(made[2].u.out(), base.get(), "st");
    made[2].parts = "d|s|f|st|<none>";
    made[3].rc = VoQBURI__newWithPath(made[3].u.out(), base.get(), "/q");
    made[3].parts = "d|s|f|r|/q";
    made[4].rc = VoQBURI__new4(made[4].u.out(), "a", "b", "c", "d");
    made[4].parts = "a|b|c|d|<none>";
    for (auto &m : made) {
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(parts(m.u.get()), m.parts);
    }
    VoRef<IVoQBURI> u;
    ASSERT_EQ(VoQBURI__new1(u.out(), "x"), 0);
    EXPECT_EQ(text(u.get()), "xzeqb://x");
    // The service id is null here, so the file id "z" is not written.
    ASSERT_EQ(VoQBURI__new3(u.out(), "x", nullptr, "z"), 0);
    EXPECT_EQ(text(u.get()), "xzeqb://x") << "a part is written only after all before it";
    ASSERT_EQ(VoQBURI__newWithPath(u.out(), base.get(), ""), 0);
    EXPECT_EQ(u->getPath(), nullptr) << "an empty path is none";
    // A null base fails with BRERR_INVAL and leaves u empty, even though u held the previous
    // factory result.
    EXPECT_EQ(VoQBURI__newChild(u.out(), nullptr, "c"), BRERR_INVAL);
    EXPECT_FALSE(u);
}

// In each case the base keeps its scheme, host and port and drops any user and password. Going by
// these cases, "files" replaces the base path from its "api" segment on, and a base path ending in
// "files" is kept as it is. After that come device, service, file, resource and path as segments;
// a colon-led path "rel" becomes "/rel".
TEST(VoQBURI, ServiceURL)
{
    struct {
        const char *base, *uri, *url;
    } cases[] = {
        {"https://svc.example:8443/svc/api", "xzeqb://d:s:f", "https://svc.example:8443/svc/files/d/s/f"},
        {"https://svc.example/svc/api/v2", "xzeqb://d:s:f:pv", "https://svc.example/svc/files/d/s/f/pv"},
        {"http://h/api", "xzeqb://d:s:f:tn/x/y", "http://h/files/d/s/f/tn/x/y"},
        {"http://h/api", "xzeqb://d:s:f:tn:rel", "http://h/files/d/s/f/tn/rel"},
        {"http://u:pw@h:81/files", "xzeqb://d:s:f", "http://h:81/files/d/s/f"},
        {"http://h:81", "xzeqb://d:s:f", "http://h:81/d/s/f"},
    };
    for (auto &c : cases) {
        VoRef<IVoURL> base;
        ASSERT_EQ(VoURL__new(base.out(), c.base), 0) << c.base;
        VoRef<IVoQBURI> u(VoQBURI__parseText(c.uri));
        ASSERT_TRUE(u);
        // toServiceURL returns a new reference, which the VoRef adopts.
        VoRef<IVoURL> url(u->toServiceURL(base.get()));
        ASSERT_TRUE(url) << c.uri;
        char buf[256];
        url->format(buf, sizeof buf);
        EXPECT_STREQ(buf, c.url) << c.base << " + " << c.uri;
    }
    VoRef<IVoURL> base;
    ASSERT_EQ(VoURL__new(base.out(), "http://h/api"), 0);
    VoRef<IVoQBURI> noFile(VoQBURI__parseText("qb://d:s"));
    // A URI without a file id gives no URL, and so does a null base.
    EXPECT_EQ(noFile->toServiceURL(base.get()), nullptr);
    EXPECT_EQ(noFile->toServiceURL(nullptr), nullptr);
}

} // namespace
