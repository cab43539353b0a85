/*
 * Tests the URL object in several ways. It parses text into scheme, user, password, host, port and
 * path, and formats it back. The tests also cover default ports per scheme, range checks, a total
 * order, copies, interface lookup, rewriting of service endpoint paths, local paths as file URLs,
 * and the service drive marker. Each URL is held through VoRef, so its one reference is dropped at
 * scope exit. Captured log output is checked to show that passwords and paths are masked.
 */
#include "core/vourl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/testutil.h"

namespace {

/* Owns one reference. */
struct Url {
    // Receives the new object through out() and releases it when the Url leaves scope.
    VoRef<IVoURL> u;
    IVoURL *operator->() { return u.get(); }
    std::string text()
    {
        // 1024 bytes is ample for every URL in these tests, so the text is never truncated here.
        char buf[1024];
        u->format(buf, sizeof buf);
        return buf;
    }
};

// Maps null to a marker so that nullable getters can be compared with EXPECT_EQ.
std::string str(const char *s) { return s ? s : "(null)"; }

} // namespace

TEST(VoURL, ParsesTheParts)
{
    // Each row gives the input, the expected parts and the formatted text. The rows show several
    // rules: http gets port 80, https 443 and ftp 21; formatting leaves out a port equal to that
    // default; the path is percent-decoded with plus read as space, while bad escapes stay
    // literal; a password without a user is not formatted; uppercase HTTP gets no default port;
    // and a drive letter path loses its leading slash.
    struct {
        const char *text;
        const char *scheme, *user, *pw, *host;
        int port;
        const char *path;
        const char *formatted;
    } cases[] = {
        {"http://me:secret@h:8080/a%20b?x=1+2", "http", "me", "secret", "h", 8080, "/a b?x=1 2",
         "http://me:secret@h:8080/a b?x=1 2"},
        {"https://h", "https", nullptr, nullptr, "h", 443, nullptr, "https://h/"},
        {"http://h:80/x", "http", nullptr, nullptr, "h", 80, "/x", "http://h/x"},
        {"ftp://h:21/x", "ftp", nullptr, nullptr, "h", 21, "/x", "ftp://h/x"},
        {"HTTP://h/x", "HTTP", nullptr, nullptr, "h", 0, "/x", "HTTP://h/x"},
        {"https://h:8443/", "https", nullptr, nullptr, "h", 8443, "/", "https://h:8443/"},
        {"http://u@h/", "http", "u", nullptr, "h", 80, "/", "http://u@h/"},
        {"http://:pw@h/", "http", nullptr, "pw", "h", 80, "/", "http://h/"},
        {"http://h:/p", "http", nullptr, nullptr, "h", 80, "/p", "http://h/p"},
        {"http:///p", "http", nullptr, nullptr, nullptr, 80, "/p", "http:///p"},
        {"file:///C:/dir/f.txt", "file", nullptr, nullptr, nullptr, 0, "C:/dir/f.txt", "file://C:/dir/f.txt"},
        {"file://server/share/f", "file", nullptr, nullptr, "server", 0, "/share/f", "file://server/share/f"},
        {"file:///home/u/x", "file", nullptr, nullptr, nullptr, 0, "/home/u/x", "file:///home/u/x"},
        {"file:///h/u", "file", nullptr, nullptr, nullptr, 0, "/h/u", "file:///h/u"},
        {"http://h/100%", "http", nullptr, nullptr, "h", 80, "/100%", "http://h/100%"},
        {"http://h/a%zzb%4", "http", nullptr, nullptr, "h", 80, "/a%zzb%4", "http://h/a%zzb%4"},
        {"xzelpipe://xzelname/rpc", "xzelpipe", nullptr, nullptr, "xzelname", 0, "/rpc", "xzelpipe://xzelname/rpc"},
    };
    for (auto &c : cases) {
        Url u;
        ASSERT_EQ(VoURL__new(u.u.out(), c.text), 0) << c.text;
        EXPECT_EQ(str(u->getScheme()), str(c.scheme)) << c.text;
        EXPECT_EQ(str(u->getUser()), str(c.user)) << c.text;
        EXPECT_EQ(str(u->getPassword()), str(c.pw)) << c.text;
        EXPECT_EQ(str(u->getHost()), str(c.host)) << c.text;
        EXPECT_EQ(u->getPort(), c.port) << c.text;
        EXPECT_EQ(str(u->getPath()), str(c.path)) << c.text;
        EXPECT_EQ(u.text(), c.formatted) << c.text;
        // With no buffer, format returns the length the full text would need.
        EXPECT_EQ(u->format(nullptr, 0), (int)strlen(c.formatted));
        VoRef<IVoStr> s;
        // toString yields a separate string object, which reset releases before the next row.
        ASSERT_EQ(u->toString(s.out()), 0);
        EXPECT_STREQ(s->text(), c.formatted);
        s.reset();
    }
}

TEST(VoURL, RefusesBadInput)
{
    LogCapture log;
    // A non-null marker value shows that a failed parse leaves the output untouched.
    IVoURL *u = reinterpret_cast<IVoURL *>(0x1);
    EXPECT_EQ(VoURL__new(&u, "no scheme here"), -1);
    EXPECT_EQ(u, reinterpret_cast<IVoURL *>(0x1));
    EXPECT_TRUE(log.contains("VOURL|1|Unable to parse url 'no scheme here'"));
    EXPECT_EQ(VoURL__new(&u, "h:pw@secret/x"), -1);
    // The input carries user information, and the log line must not echo it.
    EXPECT_FALSE(log.contains("pw@secret")) << "user information is not logged";
    struct {
        const char *text;
    } ports[] = {{"http://h:65536/"}, {"http://h:99999999999999999999/"}, {"http://h:80x/"},
                 {"http://h:-1/"}, {"http://[::1]:80/"}};
    // Ports past 65535, overflowing digits, trailing letters, a sign and a bracketed host all fail
    // with BRERR_INVAL rather than -1.
    for (auto &c : ports)
        EXPECT_EQ(VoURL__new(&u, c.text), BRERR_INVAL) << c.text;
    Url ok;
    ASSERT_EQ(VoURL__new(ok.u.out(), "http://h:65535/"), 0);
    EXPECT_EQ(ok->getPort(), 65535);
    EXPECT_EQ(ok->setPort(65536), BRERR_INVAL);
    EXPECT_EQ(ok->setPort(-1), BRERR_INVAL);
    // A refused setPort leaves the earlier port in place.
    EXPECT_EQ(ok->getPort(), 65535);
    EXPECT_EQ(VoURL__newFromParts(&u, "http", "h", 70000, "/"), BRERR_INVAL);
}

TEST(VoURL, SecretsNeverReachTheLog)
{
    LogCapture log;
    Url u;
    ASSERT_EQ(VoURL__new(u.u.out(), "https://user:pa55word@h:8443/files/T0KEN123/1/2/3?valtoken=T0KEN123"), 0);
    // The password shows as **** and everything after host and port as ..., so no path token
    // appears either.
    EXPECT_TRUE(log.contains("VOURL|18|Parsed url 'https://user:****@h:8443/...' -> scheme 'https' host 'h' port '8443'"));
    for (auto &l : log.lines()) {
        EXPECT_EQ(l.find("pa55word"), std::string::npos) << l;
        EXPECT_EQ(l.find("T0KEN123"), std::string::npos) << l;
    }
}

TEST(VoURL, SettersCopiesAndInterfaces)
{
    Url u;
    // A null scheme defaults to http, and port 0 takes the scheme's default: 80 here, and 443 for
    // https below.
    ASSERT_EQ(VoURL__newFromParts(u.u.out(), nullptr, "h", 0, "/a b"), 0);
    EXPECT_EQ(u.text(), "http://h/a b");
    EXPECT_EQ(u->getPort(), 80);
    Url s;
    ASSERT_EQ(VoURL__newFromParts(s.u.out(), "https", "h", 0, nullptr), 0);
    EXPECT_EQ(s->getPort(), 443);
    Url f;
    ASSERT_EQ(VoURL__newFromParts(f.u.out(), "ftp", "h", 0, "/"), 0);
    // Built from parts, ftp keeps port 0, unlike the parsed ftp URL above that states :21.
    EXPECT_EQ(f->getPort(), 0);

    u->setScheme("averyveryveryveryverylongschemename-beyond31");
    // Schemes are cut to 31 characters.
    EXPECT_EQ(strlen(u->getScheme()), 31u);
    u->setScheme("http");
    u->setUser("me");
    u->setPassword("pw");
    u->setHost(nullptr);
    // A null host formats as nothing between the @ and the path.
    EXPECT_EQ(u.text(), "http://me:pw@/a b");

    Url c;
    ASSERT_EQ(VoURL__newCopy(c.u.out(), u.u.get()), 0);
    EXPECT_EQ(VoURL__compare(c.u.get(), u.u.get()), 0);
    // The copy has its own path string, so the pointers differ though the URLs compare equal.
    EXPECT_NE(c->getPath(), u->getPath());
    Url empty;
    ASSERT_EQ(VoURL__newCopy(empty.u.out(), nullptr), 0);
    // Copying null yields an empty URL whose scheme is the empty string.
    EXPECT_STREQ(empty->getScheme(), "");

    void *p = nullptr;
    for (unsigned iid : {VOTYPE_IID_IVOOBJ, VOTYPE_IID_IVOURI, VOTYPE_IID_IVOURL}) {
        ASSERT_EQ(u->getifc(iid, &p), 0);
        // getifc hands back a reference, and VoRef drops it at the end of each pass.
        VoRef<IVoObj> given(static_cast<IVoObj *>(p));
    }
    // An interface the URL does not offer gives BRERR_NOENT.
    EXPECT_EQ(u->getifc(VOTYPE_IID_IVOSTR, &p), BRERR_NOENT);

    char small[8];
    EXPECT_EQ(u->format(small, sizeof small), 17);
    EXPECT_STREQ(small, "http://");
}

TEST(VoURL, TotalOrder)
{
    // Returns the new URL with its one reference, which the VoRef below takes over.
    auto make = [](const char *t) {
        IVoURL *u = nullptr;
        EXPECT_EQ(VoURL__new(&u, t), 0);
        return u;
    };
    // The rows show a fixed order of checks. Host outranks path, port 80 comes before 81, and http
    // before https. A missing path comes before /, and a URL with a user after one without.
    // Passwords are compared as text, and a user alone comes before the same user with a password.
    struct {
        const char *a, *b;
        int order;
    } cases[] = {
        {"http://a/x", "http://b/a", -1},      {"http://a:80/x", "http://a:81/x", -1},
        {"http://a/x", "https://a/x", -1},     {"http://a/x", "http://a/x", 0},
        {"http://a", "http://a/", -1},         {"http://u@a/", "http://a/", 1},
        {"http://u:p@a/", "http://u:q@a/", -1}, {"http://u@a/", "http://u:p@a/", -1},
    };
    for (auto &c : cases) {
        VoRef<IVoURL> a(make(c.a)), b(make(c.b));
        EXPECT_EQ(VoURL__compare(a.get(), b.get()), c.order) << c.a << " " << c.b;
        // Swapping the arguments must negate the result.
        EXPECT_EQ(VoURL__compare(b.get(), a.get()), -c.order) << c.a << " " << c.b;
    }
    VoRef<IVoURL> a(make("http://a/"));
    EXPECT_EQ(VoURL__compare(nullptr, nullptr), 0);
    // Null sorts before any URL, and two nulls are equal.
    EXPECT_EQ(VoURL__compare(nullptr, a.get()), -1);
    EXPECT_EQ(VoURL__compare(a.get(), a.get()), 0);
}

TEST(VoURL, ServiceEndpointRewrites)
{
    // Only a last path segment api or xconnect, with or without a trailing slash, is replaced, and
    // the rewritten path drops the slash. A segment right at the root is left alone, as are near
    // matches and other case.
    struct {
        int (*fn)(const char *, IVoURL **);
        const char *in, *path;
    } cases[] = {
        {VoURL__makeFilesURL, "http://h/svc/api", "/svc/files"},
        {VoURL__makeFilesURL, "http://h/svc/xconnect/", "/svc/files"},
        {VoURL__makeFilesURL, "http://h/svc/api/", "/svc/files"},
        {VoURL__makeFilesURL, "http://h/api", "/api"},
        {VoURL__makeFilesURL, "http://h/svc/apix", "/svc/apix"},
        {VoURL__makeFilesURL, "http://h/svc/API", "/svc/API"},
        {VoURL__makeAPIURL, "http://h/a/xconnect", "/a/api"},
        {VoURL__makeAPIURL, "http://h/a/api", "/a/api"},
        {VoURL__makeAPIURL, "http://h/xconnect/", "/xconnect/"},
        {VoURL__makeXconnectURL, "https://h:8443/a/api/", "/a/xconnect"},
        {VoURL__makeXconnectURL, "https://h/a/files", "/a/files"},
    };
    for (auto &c : cases) {
        Url u;
        ASSERT_EQ(c.fn(c.in, u.u.out()), 0) << c.in;
        EXPECT_STREQ(u->getPath(), c.path) << c.in;
    }
    IVoURL *u = nullptr;
    // Text that does not parse gives -1 and leaves the output null.
    EXPECT_EQ(VoURL__makeAPIURL("nothing", &u), -1);
    EXPECT_EQ(u, nullptr);
}

TEST(VoURL, LinuxPathsRoundTrip)
{
    // Each path holds characters that mean something in URLs: plus, percent, hash, question mark,
    // colons, doubled slashes and raw bytes.
    const char *paths[] = {
        "/home/u/x",
        "/tmp/a+b c%41#frag?q=1&r",
        "/tmp/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac",
        "/c:x/d:",
        "/a/b:c/://x",
        "/\x01\x7f\xff name",
        "//double/lead",
        "/",
        "/tmp/trailing/",
        "/%2b%zz%",
    };
    for (const char *p : paths) {
        Url u;
        ASSERT_EQ(VoURL__newFromPath(u.u.out(), p), 0) << p;
        EXPECT_STREQ(u->getScheme(), "file");
        EXPECT_EQ(u->getHost(), nullptr) << p;
        // Local paths are stored as given, with no percent-decoding or plus-to-space, unlike
        // parsed URL text.
        EXPECT_STREQ(u->getPath(), p);
        char text[256];
        int n = VoURL__pathToURL(p, text, sizeof text);
        ASSERT_LT(n, (int)sizeof text);
        EXPECT_EQ(strncmp(text, "file:///", 8), 0) << text;
        // From the third slash on, no literal plus may remain in the URL text.
        EXPECT_EQ(strchr(text + 7, '+'), nullptr) << text;
    }
    /* a relative path is made absolute */
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    Url r;
    ASSERT_EQ(VoURL__newFromPath(r.u.out(), "rel dir/f+1"), 0);
    // A relative path is joined to the working directory with one slash.
    EXPECT_EQ(std::string(r->getPath()), std::string(cwd) + "/rel dir/f+1");
    /* a file URL is parsed as it stands */
    Url f;
    ASSERT_EQ(VoURL__newFromPath(f.u.out(), "file:///srv/a%20b"), 0);
    // Text that is already a file URL is parsed as a URL, so %20 becomes a space.
    EXPECT_STREQ(f->getPath(), "/srv/a b");
    IVoURL *bad = nullptr;
    // An empty path fails with BRERR_INVAL.
    EXPECT_EQ(VoURL__newFromPath(&bad, ""), BRERR_INVAL);
}

TEST(VoURL, ServiceDriveMarkerAtTheFileSystemRoot)
{
    /* A private mount namespace with a tmpfs standing in for the drive:
     * the marker counts at the root of the file system that holds the
     * file, not in an ordinary folder. */
    TempDir dir;
    std::string mnt = dir.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // The mounts happen in a forked child so the test process never sees them.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child gets a new mount namespace and makes it private so the tmpfs mount does not
        // spread back, then mounts the tmpfs. Exit code 77 tells the parent any of these steps was
        // refused.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", mnt.c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(77);
        auto touch = [](const std::string &f) {
            int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0)
                close(fd);
        };
        std::string deep = mnt + "/a/b";
        mkdir((mnt + "/a").c_str(), 0700);
        mkdir(deep.c_str(), 0700);
        touch(deep + "/f.txt");
        mkdir(dir.file("plain").c_str(), 0700);
        // A marker in an ordinary folder, which the last check shows does not count.
        touch(dir.file("plain/" VOURL_DRIVE_MARKER));
        auto on = [](const std::string &path) {
            VoRef<IVoURL> u;
            if (VoURL__newFromPath(u.out(), path.c_str()) != 0)
                return -1;
            int r = VoURL__isOnServiceDrive(u.get());
            u.reset();
            return r;
        };
        int fails = 0;
        fails += on(deep + "/f.txt") != 0; /* no marker yet */
        touch(mnt + "/" VOURL_DRIVE_MARKER);
        fails += on(deep + "/f.txt") != 1;
        // A path that does not exist is judged by its nearest existing folder.
        fails += on(deep + "/missing/file") != 1; /* nearest existing folder */
        fails += on(mnt) != 1;
        fails += on(dir.file("plain/x")) != 0;
        umount(mnt.c_str());
        // _exit ends the child without running the test framework's exit handlers, and the code is
        // nonzero when any check failed.
        _exit(fails ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 means the namespace or mount was refused, so the test is skipped rather than failed.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    VoRef<IVoURL> h;
    ASSERT_EQ(VoURL__new(h.out(), "http://h/x"), 0);
    // An http URL gives 0.
    EXPECT_EQ(VoURL__isOnServiceDrive(h.get()), 0);
    h.reset();
    // Null gives 0 as well.
    EXPECT_EQ(VoURL__isOnServiceDrive(nullptr), 0);
}
