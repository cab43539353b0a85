#include "win2/orvellogin.h"

#include <gtest/gtest.h>

#include <string>

#include "core/brthread.h"
#include "core/brthreadpool.h"
#include "core/vojson.h"
#include "core/vomap.h"
#include "core/voproperties.h"
#include "core/voproperties_posix.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

const char *kPassword = "pw-SECRET-\"q\\";

std::string text(IVoStr *adopted)
{
    VoRef<IVoStr> s(adopted);
    return s ? (s->text() ? s->text() : "") : "<null>";
}

bool waitIdle(int ms = 60000) /* only a hang reaches it */
{
    for (int i = 0; i < ms / 5 && orvellogin__isBusy(); i++)
        brtime__sleep(5);
    return !orvellogin__isBusy();
}

class OrvelLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_.start(), 0);
        ASSERT_EQ(brthreadpool__new(&pool_, "MTP", 4, 16), 0);
        ASSERT_EQ(orvellogin__setEndpoint(s_.url(ORVEL_LOGIN_PATH).c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitIdle());
        brthreadpool__shutdown(pool_, 1);
        orvellogin__setEndpoint(nullptr);
        for (const std::string &l : log_.lines())
            EXPECT_EQ(l.find("pw-SECRET"), std::string::npos) << l;
    }
    /* Runs one login to its end; the response text. */
    std::string login(const char *user, const char *password)
    {
        EXPECT_EQ(startOrvelLogin(pool_, user, password), 0);
        EXPECT_TRUE(waitIdle());
        return text(getOrvelLoginResponse());
    }

    LogCapture log_;
    Standin s_;
    brthreadpool_s *pool_ = nullptr;
};

TEST_F(OrvelLoginTest, PostsTheJSONBodyWithTheHeadersInOrder)
{
    /* Before any login there is nothing to fetch. */
    EXPECT_EQ(getOrvelLoginResponse(), nullptr);
    ASSERT_EQ(s_.json(ORVEL_LOGIN_PATH, R"({"Token": "t-1", "Ok": true})"), 0);
    EXPECT_EQ(login("alice", kPassword), R"({"Token": "t-1", "Ok": true})");

    auto reqs = s_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const StandinRequest &r = reqs[0];
    EXPECT_EQ(r.line, "POST /OrvelCloud/LogIn HTTP/1.1");
    std::vector<std::string> order;
    for (const auto &h : r.headers)
        if (h.first == "AppID" || h.first == "AppPassword" || h.first == "Content-Type" ||
            h.first == "Content-Length")
            order.push_back(h.first);
    EXPECT_EQ(order, (std::vector<std::string>{"AppID", "AppPassword", "Content-Type",
                                               "Content-Length"}));
    ASSERT_TRUE(r.header("AppID"));
    EXPECT_EQ(r.header("AppID")->size(), 172u);
    EXPECT_EQ(r.header("AppPassword")->size(), 172u);
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    EXPECT_EQ(*r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body, "{\"UserName\":\"alice\",\"UserPassword\":\"pw-SECRET-\\\"q\\\\\","
                      "\"AppID\":\"JXW\",\"AppPassword\":\"8527\",\"Origin\":\"QUILLBOX\"}");
    EXPECT_TRUE(log_.contains("REQUEST BODY: ['{\"UserName\":\"alice\",\"UserPassword\":\"****\","
                              "\"AppID\":\"JXW\",\"AppPassword\":\"****\",\"Origin\":\"QUILLBOX\"}']\n"));
    /* Neither the application's passwords nor the user's reach the log. */
    for (const std::string &l : log_.lines()) {
        EXPECT_EQ(l.find("8527"), std::string::npos) << l;
        EXPECT_EQ(l.find(*r.header("AppPassword")), std::string::npos) << l;
    }
    EXPECT_TRUE(log_.contains("RESPONSE STATUS: 200 ['OK']\n"));
}

/* Names that would break out of their JSON string stay inside it. */
TEST_F(OrvelLoginTest, UserNamesAreEscaped)
{
    const char *names[] = {
        "quote\"d",
        "back\\slash\\",
        "a\",\"AppID\":\"EVIL",
        "ctl\x01\x1f\t\r\n\b\f\x7f end",
        "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac",
        "",
    };
    for (const char *name : names) {
        s_.clear();
        login(name, kPassword);
        auto reqs = s_.requests();
        ASSERT_EQ(reqs.size(), 1u) << name;
        VoRef<VoMap> m;
        ASSERT_GE(VoJSONParser__parse(m.out(), reqs[0].body.c_str(), (int)reqs[0].body.size()), 0)
            << reqs[0].body;
        ASSERT_TRUE(m->getString("UserName")) << reqs[0].body;
        EXPECT_EQ(std::string(m->getString("UserName")), name);
        EXPECT_EQ(std::string(m->getString("UserPassword")), kPassword);
        EXPECT_EQ(std::string(m->getString("AppID")), "JXW");
        EXPECT_EQ(m->count(), 5);
    }
}

TEST(OrvelEscape, EscapesAndBounds)
{
    char buf[64];
    struct {
        const char *in, *out;
    } cases[] = {{"a\"b", "a\\\"b"}, {"\\", "\\\\"}, {"\x01", "\\u0001"}, {"\n\t", "\\n\\t"},
                 {"\xc3\xa9", "\xc3\xa9"}, {"", ""}};
    for (const auto &c : cases) {
        ASSERT_EQ(orvellogin__jsonEscape(c.in, buf, sizeof buf), (int)strlen(c.out));
        EXPECT_STREQ(buf, c.out);
    }
    EXPECT_EQ(orvellogin__jsonEscape("abc", buf, 3), BRERR_NOSPACE);
    EXPECT_EQ(orvellogin__jsonEscape("\x01", buf, 6), BRERR_NOSPACE);
    EXPECT_EQ(orvellogin__jsonEscape("ab", buf, 3), 2);
}

/* The application's identity comes from the settings when they are set
 * (each one alone), and its passwords stay out of the log. */
TEST_F(OrvelLoginTest, SettingsOverrideTheApplicationsIdentity)
{
    TempDir dir;
    VoRef<VoProperties> props;
    ASSERT_EQ(VoPropertiesPOSIX__new(props.out(), dir.file("t.conf").c_str(), 0, nullptr), 0);
    ASSERT_EQ(props->setString(ORVEL_SETTING_APPPASSWORD, "hdr-APPSECRET-1"), 0);
    ASSERT_EQ(props->setString(ORVEL_SETTING_BODY_APPID, "KQZ"), 0);
    ASSERT_EQ(props->setString(ORVEL_SETTING_BODY_APPPASSWORD, "body-APPSECRET-2"), 0);
    VoProperties__setGlobal(props.get());
    ASSERT_EQ(s_.json(ORVEL_LOGIN_PATH, R"({"Ok": true})"), 0);
    std::string answer = login("dave", kPassword);
    VoProperties__setGlobal(nullptr);
    EXPECT_EQ(answer, R"({"Ok": true})");

    auto reqs = s_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_TRUE(reqs[0].header("AppPassword"));
    EXPECT_EQ(*reqs[0].header("AppPassword"), "hdr-APPSECRET-1");
    /* Not set: the built-in id. */
    EXPECT_EQ(reqs[0].header("AppID")->size(), 172u);
    VoRef<VoMap> m;
    ASSERT_GE(VoJSONParser__parse(m.out(), reqs[0].body.c_str(), (int)reqs[0].body.size()), 0);
    EXPECT_EQ(std::string(m->getString("AppID")), "KQZ");
    EXPECT_EQ(std::string(m->getString("AppPassword")), "body-APPSECRET-2");
    EXPECT_TRUE(log_.contains("\"AppID\":\"KQZ\""));
    for (const std::string &l : log_.lines())
        EXPECT_EQ(l.find("APPSECRET"), std::string::npos) << l;
}

TEST_F(OrvelLoginTest, FailuresLeaveTheStatusAsText)
{
    s_.rule(R"({"path": "/OrvelCloud/LogIn", "set": {"status": 401}})");
    EXPECT_EQ(login("bob", kPassword), "401");
    EXPECT_TRUE(log_.contains("REQUEST FAILED: 401 ['Unauthorized']\n"));

    /* A 3xx answer is no login either. */
    s_.rule(R"({"path": "/OrvelCloud/LogIn", "set": {"status": 302}})");
    EXPECT_EQ(login("bob", kPassword), "302");

    /* A body that ends early, and a peer that hangs up at once. */
    s_.rule(R"({"path": "/OrvelCloud/LogIn", "set": {"drop_at": 60}})");
    EXPECT_EQ(login("bob", kPassword), "-1");

    /* A name too long for the body sends nothing. */
    s_.clear();
    std::string longName(5000, 'x');
    EXPECT_EQ(login(longName.c_str(), kPassword), "-1");
    EXPECT_TRUE(s_.requests().empty());

    /* Nobody listening. */
    int port = s_.port();
    s_.stop();
    ASSERT_EQ(orvellogin__setEndpoint(("http://127.0.0.1:" + std::to_string(port) +
                                       ORVEL_LOGIN_PATH).c_str()), 0);
    EXPECT_EQ(login("bob", kPassword), "-1");

    /* A host longer than a host name may be. */
    ASSERT_EQ(orvellogin__setEndpoint(("http://" + std::string(64, 'h') + ORVEL_LOGIN_PATH).c_str()), 0);
    EXPECT_EQ(login("bob", kPassword), "-1");
    EXPECT_EQ(orvellogin__setEndpoint("no url"), BRERR_INVAL);
}

TEST_F(OrvelLoginTest, OneLoginAtATime)
{
    ASSERT_EQ(s_.json(ORVEL_LOGIN_PATH, R"({"first": 1})"), 0);
    s_.rule(R"({"path": "/OrvelCloud/LogIn", "set": {"delay_ms": 600}})");
    ASSERT_EQ(startOrvelLogin(pool_, "first", kPassword), 0);
    EXPECT_EQ(orvellogin__isBusy(), 1);
    /* Ignored while the first runs, and nothing to fetch meanwhile. */
    EXPECT_EQ(startOrvelLogin(pool_, "second", kPassword), BRERR_BUSY);
    EXPECT_EQ(getOrvelLoginResponse(), nullptr);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(text(getOrvelLoginResponse()), R"({"first": 1})");
    auto reqs = s_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].body.find("\"UserName\":\"first\""), std::string::npos);
    /* The response stays until the next login. */
    EXPECT_EQ(text(getOrvelLoginResponse()), R"({"first": 1})");
    EXPECT_EQ(startOrvelLogin(nullptr, "x", "y"), BRERR_INVAL);
}

/* A job the pool refuses or drops does not leave the login busy for good. */
TEST_F(OrvelLoginTest, RefusedOrDroppedJobEndsTheLogin)
{
    /* Each blocker waits on a gate of its own: a blocker that a shutdown
     * drops before it ran leaves its gate posted, and a shared gate would
     * let the next blocker through at once, and the login behind it with
     * it, before the second shutdown. */
    brsem_s *gates[2] = {nullptr, nullptr};
    ASSERT_EQ(brsem__new(&gates[0], 0), 0);
    ASSERT_EQ(brsem__new(&gates[1], 0), 0);
    brthreadpool_s *small = nullptr;
    ASSERT_EQ(brthreadpool__new(&small, "ONE", 1, 1), 0);
    ASSERT_EQ(brthreadpool__queue(small, [](void *g) { brsem__wait((brsem_s *)g); }, gates[0]), 0);
    EXPECT_EQ(startOrvelLogin(small, "carol", kPassword), BRERR_NOSPACE);
    EXPECT_EQ(orvellogin__isBusy(), 0);
    brsem__post(gates[0]);
    brthreadpool__shutdown(small, 1);

    /* Queued behind a blocker on a pool that then shuts down. */
    ASSERT_EQ(brthreadpool__new(&small, "ONE", 1, 2), 0);
    ASSERT_EQ(brthreadpool__queue(small, [](void *g) { brsem__wait((brsem_s *)g); }, gates[1]), 0);
    ASSERT_EQ(startOrvelLogin(small, "carol", kPassword), 0);
    EXPECT_EQ(orvellogin__isBusy(), 1);
    brthreadpool__shutdown(small, 0);
    brsem__post(gates[1]);
    /* The login's cancel runs after the blocker returned: no thread uses
     * the gates once the login is idle. */
    EXPECT_TRUE(waitIdle());
    EXPECT_EQ(text(getOrvelLoginResponse()), "-1");
    EXPECT_TRUE(s_.requests().empty());
    brsem__free(gates[0]);
    brsem__free(gates[1]);
}

} // namespace
