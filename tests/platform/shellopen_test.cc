/* Opening web addresses in the user's browser, against a fake xdg-open on
 * PATH that records the arguments it was given. */
#include "platform/shellopen.h"
#include "core/voobj.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/testutil.h"

namespace {

std::string readAll(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* A PATH holding only a fake xdg-open; each run appends one record to
 * `log`: its process id, then each argument between brackets. */
class FakeOpener {
public:
    FakeOpener() : oldPath_(getenv("PATH") ? getenv("PATH") : "")
    {
        std::string script = dir_.file("xdg-open");
        std::ofstream f(script);
        f << "#!/bin/sh\n"
             "{ printf '%s' \"$$\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '"
          << log() << ".part'\n"
             "mv '" << log() << ".part' '" << log() << "'\n";
        f.close();
        chmod(script.c_str(), 0700);
        setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~FakeOpener() { setenv("PATH", oldPath_.c_str(), 1); }
    std::string log() const { return dir_.file("log"); }
    void uninstall() { unlink(dir_.file("xdg-open").c_str()); }

private:
    TempDir dir_;
    std::string oldPath_;
};

TEST(ShellOpen, OnlyWebAddressesReachTheOpener)
{
    FakeOpener opener;
    const char *refused[] = {
        "",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "-flag",
        "--help http://x.example/",
        "http://x.example/a\nb",
        "http://x.example/a b",
        "http://x.example/\x7f",
        "http://x.example/\xc3\xa9",
        "http:/x.example/",
        "http://",
        "https:///path",
        "ftp://x.example/",
        "mailto:a@x.example",
    };
    for (const char *url : refused) {
        EXPECT_EQ(brshell__openURL(url), BRERR_INVAL) << url;
        EXPECT_EQ(brshell__isWebURL(url), 0) << url;
    }
    EXPECT_EQ(brshell__openURL(nullptr), BRERR_INVAL);
    EXPECT_EQ(brshell__openURL(("http://x.example/" + std::string(BRSHELL_URL_MAX, 'a')).c_str()),
              BRERR_INVAL);

    /* The one accepted address runs the opener once, as one argument; the
     * refused ones ran nothing (the log holds this run alone). */
    const char *url = "HTTPS://x.example/p?q='$(id)';`id`&r=\"s\"#f";
    ASSERT_EQ(brshell__openURL(url), 0);
    ASSERT_TRUE(waitUntil([&] { return access(opener.log().c_str(), F_OK) == 0; }));
    std::string record = readAll(opener.log());
    int pid = atoi(record.c_str());
    EXPECT_EQ(record, std::to_string(pid) + " [" + url + "]\n");
    /* It was reaped: a zombie would keep its /proc entry. */
    std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_TRUE(waitUntil([&] { return access(proc.c_str(), F_OK) != 0; }));
    EXPECT_EQ(brshell__isWebURL("http://127.0.0.1:8080/x"), 1);
}

TEST(ShellOpen, MissingOpener)
{
    FakeOpener opener;
    opener.uninstall();
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(brshell__openURL("http://x.example/"), BRERR_NOENT);
}

} // namespace
