/* The application's settings command, run as a program against a private
 * settings store: it lists every setting, takes the session token only from
 * standard input and never shows it, and "unset" as a value removes the
 * setting instead of being stored. */
#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"

namespace {

struct QBBrowserConfig : ProgramTest {
    const std::string config = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig";
    struct Ran {
        int code;
        std::string out, err;
    };
    Ran config_(const std::vector<std::string> &args, const std::string &input = "")
    {
        pid_t p = run(config, args, input);
        Ran r;
        r.code = wait(p);
        r.out = outOf(p);
        r.err = errOf(p);
        return r;
    }
};

TEST_F(QBBrowserConfig, ListsSettingsAndKeepsTheTokenToItself)
{
    Ran r = config_({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char *name : {"svcurl", "svcurlsecure", "logseverity", "testlang", "valtoken"})
        EXPECT_NE(r.out.find(std::string(name) + " "), std::string::npos) << name << "\n" << r.out;
    EXPECT_NE(r.out.find("(not set)"), std::string::npos) << r.out;

    /* Never from the command line; from standard input, never shown. */
    EXPECT_EQ(config_({"set", "valtoken", "secret-1"}).code, 1);
    r = config_({"token"}, "secret-2\n");
    EXPECT_EQ(r.code, 0) << r.err;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"get", "valtoken"}}) {
        r = config_(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(stored)"), std::string::npos) << r.out;
    }
    /* An empty token keeps the stored one. */
    EXPECT_EQ(config_({"token"}, "").code, 1);
    EXPECT_NE(config_({"list"}).out.find("(stored)"), std::string::npos);
    EXPECT_EQ(config_({"unset", "valtoken"}).code, 0);
    EXPECT_EQ(config_({"list"}).out.find("(stored)"), std::string::npos);
}

TEST_F(QBBrowserConfig, UnsetAsAValueRemovesTheSetting)
{
    const struct {
        const char *name, *value;
    } cases[] = {
        {"testlang", "fr"},
        {"svcurl", "http://127.0.0.1:9/svc/api"},
        {"logseverity", "16"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(config_({"set", c.name, c.value}).code, 0) << c.name;
        Ran r = config_({"get", c.name});
        EXPECT_EQ(r.out, std::string(c.value) + "\n") << c.name;
        r = config_({"set", c.name, "unset"});
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        r = config_({"get", c.name});
        EXPECT_EQ(r.code, 1) << c.name << " still holds " << r.out;
        EXPECT_EQ(r.err, std::string("qbbrowserconfig: ") + c.name + " is not set\n");
    }
    /* A value its reader cannot use is refused and says why. */
    Ran r = config_({"set", "svcurl", "nonsense"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not an http:// or https:// address"), std::string::npos) << r.err;
    EXPECT_EQ(config_({"get", "nosuch"}).code, 1);
    EXPECT_EQ(config_({}).code, 2);
}

} // namespace
