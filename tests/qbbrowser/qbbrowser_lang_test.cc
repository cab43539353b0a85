/* The application opens its pages in the language folder the "testlang"
 * setting or the user's locale chose, and a hostile setting never reaches
 * a page path. Run without a browser: the page addresses are in the log. */
#include <signal.h>

#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"

namespace {

struct QBBrowserLanguage : ProgramTest {};

TEST_F(QBBrowserLanguage, PagesComeFromTheChosenFolder)
{
    const std::string program = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowser";
    const std::string config = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig";
    const struct {
        const char *lang;     /* LANG; NULL: none */
        const char *testlang; /* NULL: not set */
        const char *signin;   /* the sign-in page it opens */
        bool refused;         /* the setting's refusal is logged */
    } cases[] = {
        {nullptr, nullptr, "ui/signin.html", false},
        {"fr_FR.UTF-8", nullptr, "ui/fr/signin.html", false},
        {"ko_KR.UTF-8", nullptr, "ui/signin.html", false},
        {"fr_FR.UTF-8", "ko", "ui/ko/signin.html", false},
        {"he_IL.UTF-8", "../x", "ui/signin.html", true},
        {nullptr, "fr/../../etc", "ui/signin.html", true},
    };
    env.push_back("BRBROWSER_PATH=" + dir.file("no-such-browser"));
    const std::vector<std::string> base = env;
    for (const auto &c : cases) {
        env = base;
        if (c.lang)
            env.push_back(std::string("LANG=") + c.lang);
        ASSERT_EQ(wait(run(config, {"unset", "testlang"})), 0);
        if (c.testlang) {
            ASSERT_EQ(wait(run(config, {"set", "testlang", c.testlang})), 0);
        }
        std::string what = std::string(c.lang ? c.lang : "no LANG") + ", testlang " +
                           (c.testlang ? c.testlang : "unset");
        /* This run's part of the log. */
        size_t from = slurp(logFile("qbbrowser.log")).size();
        auto log = [&] { return slurp(logFile("qbbrowser.log")).substr(from); };
        pid_t p = run(program, {});
        ASSERT_GT(p, 0);
        EXPECT_TRUE(waitUntil([&] { return log().find("Login->Navigate(") != std::string::npos; }))
            << what;
        EXPECT_NE(log().find(std::string("Login->Navigate('") + c.signin + "')\n"), std::string::npos)
            << what << "\n" << log();
        EXPECT_EQ(log().find("The setting testlang names no language") != std::string::npos,
                  c.refused)
            << what;
        killChild(p, SIGTERM);
        EXPECT_EQ(wait(p), 0) << what;
    }
}

} // namespace
