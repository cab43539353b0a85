#include "net/voqburi.h"

#include <gtest/gtest.h>

#include <string>

#include "core/vourl.h"
#include "tests/testutil.h"

namespace {

std::string str(const char *s) { return s ? s : "<none>"; }

std::string text(IVoQBURI *u)
{
    IVoStr *s = nullptr;
    EXPECT_EQ(u->toString(&s), 0);
    std::string t = s ? str(s->text()) : "";
    if (s)
        s->dnref();
    return t;
}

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
        IVoQBURI *u = nullptr;
        ASSERT_EQ(VoQBURI__parse(&u, c.in), 0) << c.in;
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(parts(u), c.parts) << c.in;
        EXPECT_EQ(text(u), c.out) << c.in;
        EXPECT_STREQ(u->getScheme(), "xzeqb");
        u->dnref();
    }
}

TEST(VoQBURI, RefusesOtherSchemes)
{
    const char *bad[] = {"http://d:s:f", "XZEQB://d:s", "QB://d", "xzeqb:/d", "", "qb:"};
    for (const char *t : bad) {
        LogCapture log;
        IVoQBURI *u = reinterpret_cast<IVoQBURI *>(0x1);
        EXPECT_EQ(VoQBURI__parse(&u, t), BRERR_INVAL) << t;
        EXPECT_EQ(u, nullptr);
        EXPECT_TRUE(log.contains("Invalid URI: '" + std::string(t) + "'")) << t;
        EXPECT_EQ(VoQBURI__parseText(t), nullptr);
    }
    EXPECT_EQ(VoQBURI__parseText(nullptr), nullptr);
}

TEST(VoQBURI, InterfacesAndFactories)
{
    IVoQBURI *base = nullptr;
    ASSERT_EQ(VoQBURI__parse(&base, "xzeqb://d:s:f:r/p"), 0);
    void *p = nullptr;
    for (unsigned iid : {VOTYPE_IID_IVOOBJ, VOTYPE_IID_IVOURI, VOTYPE_IID_IVOQBURI}) {
        ASSERT_EQ(base->getifc(iid, &p), 0);
        EXPECT_EQ(p, static_cast<void *>(base));
        base->dnref();
    }
    EXPECT_EQ(base->getifc(VOTYPE_IID_IVOURL, &p), BRERR_NOENT);

    struct {
        int rc;
        IVoQBURI *u;
        const char *parts;
    } made[5];
    made[0].rc = VoQBURI__newChild(&made[0].u, base, "c");
    made[0].parts = "d|s|c|<none>|<none>";
    made[1].rc = VoQBURI__newChildResource(&made[1].u, base, "c", "tn");
    made[1].parts = "d|s|c|tn|<none>";
    made[2].rc = VoQBURI__newResource(&made[2].u, base, "st");
    made[2].parts = "d|s|f|st|<none>";
    made[3].rc = VoQBURI__newWithPath(&made[3].u, base, "/q");
    made[3].parts = "d|s|f|r|/q";
    made[4].rc = VoQBURI__new4(&made[4].u, "a", "b", "c", "d");
    made[4].parts = "a|b|c|d|<none>";
    for (auto &m : made) {
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(parts(m.u), m.parts);
        m.u->dnref();
    }
    IVoQBURI *u = nullptr;
    ASSERT_EQ(VoQBURI__new1(&u, "x"), 0);
    EXPECT_EQ(text(u), "xzeqb://x");
    u->dnref();
    ASSERT_EQ(VoQBURI__new3(&u, "x", nullptr, "z"), 0);
    EXPECT_EQ(text(u), "xzeqb://x") << "a part is written only after all before it";
    u->dnref();
    ASSERT_EQ(VoQBURI__newWithPath(&u, base, ""), 0);
    EXPECT_EQ(u->getPath(), nullptr) << "an empty path is none";
    u->dnref();
    EXPECT_EQ(VoQBURI__newChild(&u, nullptr, "c"), BRERR_INVAL);
    EXPECT_EQ(u, nullptr);
    base->dnref();
}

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
        IVoURL *base = nullptr;
        ASSERT_EQ(VoURL__new(&base, c.base), 0) << c.base;
        IVoQBURI *u = VoQBURI__parseText(c.uri);
        ASSERT_NE(u, nullptr);
        IVoURL *url = u->toServiceURL(base);
        ASSERT_NE(url, nullptr) << c.uri;
        char buf[256];
        url->format(buf, sizeof buf);
        EXPECT_STREQ(buf, c.url) << c.base << " + " << c.uri;
        url->dnref();
        u->dnref();
        base->dnref();
    }
    IVoURL *base = nullptr;
    ASSERT_EQ(VoURL__new(&base, "http://h/api"), 0);
    IVoQBURI *noFile = VoQBURI__parseText("qb://d:s");
    EXPECT_EQ(noFile->toServiceURL(base), nullptr);
    EXPECT_EQ(noFile->toServiceURL(nullptr), nullptr);
    noFile->dnref();
    base->dnref();
}

} // namespace
