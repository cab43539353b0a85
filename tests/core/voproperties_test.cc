/*
 * Tests the settings stores behind VoProperties: a registry store opened on one key, a file-backed
 * POSIX store that also consults arguments and the environment, the shared number and boolean
 * conversions, and the process-wide installed object. The Props fixture points XDG_CONFIG_HOME at
 * a temporary folder, starts the event bus with a synchronous listener for property-change events
 * and clears the global object. Each test therefore starts empty and can check events right after
 * a set returns. Helpers read and overwrite files whole and fetch a value as text, with a failing
 * return code folded into "<rc>". The last test forks writers to check that concurrent processes
 * keep every value.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/voevent.h"
#include "core/voproperties.h"
#include "core/voproperties_posix.h"
#include "platform/voproperties_win32.h"
#include "platform/registry.h"
#include "tests/testutil.h"

namespace {

const char *kDefaults[] = {"logseverity", "8",  "svcurl", "http://default", "abc",
                           "xyz",         "flag", "yes", nullptr};

/* Counts "core.property.changed" posts: the names and the sources. */
class Changes : public IVoEventListener {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    // Records the property's name when the posted value is a string and an empty name otherwise,
    // plus the source and the domain text. The lock guards the vectors against take() running at
    // the same time.
    int handleEvent(int, IVoStr *domain, IVoObj *value, IVoObj *source) override
    {
        VoRef<IVoStr> s;
        std::string name;
        if (value && s.query(value, VOTYPE_IID_IVOSTR) == 0)
            name = s->text();
        std::lock_guard<std::mutex> l(mu);
        names.push_back(name);
        sources.push_back(source);
        domains.push_back(domain->text());
        return 0;
    }
    virtual ~Changes() = default;
    // Returns and clears the names and sources seen so far, so each check sees only the events
    // since the last take. domains is not cleared, so the last domain stays readable.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> l(mu);
        auto n = names;
        names.clear();
        sources.clear();
        return n;
    }
    std::mutex mu;
    std::vector<std::string> names, domains;
    std::vector<IVoObj *> sources;
};

std::string readFile(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string &p, const std::string &text)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Fills the buffer with 'Z' first so a missing terminator would show as trailing Zs. A negative
// return becomes "<rc>", so BRERR_NOENT reads as "<-3>". A size of 0 or less still allocates one
// byte but passes the original size to getString.
std::string str(VoProperties *p, const char *name, int *rc = nullptr, int size = 512)
{
    std::vector<char> buf(size > 0 ? size : 1, 'Z');
    int r = p->getString(name, buf.data(), size);
    if (rc)
        *rc = r;
    return r >= 0 ? std::string(buf.data()) : "<" + std::to_string(r) + ">";
}

// Waits for one child and returns its exit status, or -1 if waitpid fails or the child did not
// exit normally.
int reap(pid_t pid)
{
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* The event bus with a change listener, and a private settings folder. */
class Props : public ::testing::Test {
protected:
    // The global object is cleared here and in TearDown, so no store installed by another test
    // answers the global lookups.
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", tmp_.file("config").c_str(), 1);
        ASSERT_EQ(voevent__init(), 0);
        // The synchronous listener records each change before the set call returns.
        ASSERT_EQ(voevent__addListener(&VOEVENT_PROPERTY_CHANGED, &changes_, VOEVENT_LISTEN_SYNC), 0);
        VoProperties__setGlobal(nullptr);
    }
    void TearDown() override
    {
        VoProperties__setGlobal(nullptr);
        voevent__shutdown();
        unsetenv("XDG_CONFIG_HOME");
    }
    // Opens the test key, creating it if needed, with read and write access, and builds a registry
    // store on it with kDefaults. The key is kept in keys_ and closed by the fixture's destructor.
    VoProperties *win32(unsigned flags = 0, brreg_key_s **keyOut = nullptr)
    {
        brreg_key_s *k = nullptr;
        EXPECT_EQ(brreg__openKey(&k, "SOFTWARE\\Quillbox\\qbfs", BRREG_READ | BRREG_WRITE | BRREG_CREATE), 0);
        keys_.push_back(k);
        VoProperties *p = nullptr;
        EXPECT_EQ(VoPropertiesWIN32__new(&p, k, flags, kDefaults), 0);
        if (keyOut)
            *keyOut = k;
        return p;
    }
    ~Props() override
    {
        for (auto *k : keys_)
            brreg__closeKey(k);
    }

    TempDir tmp_;
    Changes changes_;
    std::vector<brreg_key_s *> keys_;
};

} // namespace

/* ---- settings-store properties ---- */

TEST_F(Props, Win32SizesCountUtf16UnitsButDefaultsCountBytes)
{
    VoRef<VoProperties> p(win32());
    int rc;
    // A default answers with its byte count, 3.
    EXPECT_EQ(str(p.get(), "abc", &rc), "xyz"); /* the default */
    EXPECT_EQ(rc, 3);
    ASSERT_EQ(p->setString("abc", "def"), 0);
    EXPECT_EQ(str(p.get(), "abc", &rc), "def");
    // A stored value counts UTF-16 units plus the terminator: "def" gives 4.
    EXPECT_EQ(rc, 4);
    // A null buffer with size 0 asks only for the size and gets the same count.
    EXPECT_EQ(p->getString("abc", nullptr, 0), 4);
    ASSERT_EQ(p->setString("euro", "\xe2\x82\xac"), 0); /* one unit, three bytes */
    EXPECT_EQ(str(p.get(), "euro", &rc), "\xe2\x82\xac");
    // The three bytes make one unit plus the terminator: 2.
    EXPECT_EQ(rc, 2);
    /* Absent, no default: BRERR_NOENT; a size query of an absent value: -1. */
    EXPECT_EQ(str(p.get(), "nothing", &rc), "<-3>");
    EXPECT_EQ(p->getString("nothing", nullptr, 0), -1);
    /* A default is cut to the buffer and terminated, its length answered. */
    EXPECT_EQ(p->getString("svcurl", nullptr, 0), -1);
    char small[5];
    // The default is 14 bytes long. A 5-byte buffer holds "http" and its terminator, and the full
    // length 14 is still returned.
    EXPECT_EQ(p->getString("svcurl", small, sizeof small), 14);
    EXPECT_STREQ(small, "http");
}

// A 63-character name round-trips. A 64-character name is refused with -1, yet a default under
// that name still answers, with its byte length 8.
TEST_F(Props, Win32LongNamesFallBackToTheDefaults)
{
    VoRef<VoProperties> p(win32());
    std::string n63(63, 'n'), n64(64, 'n');
    ASSERT_EQ(p->setString(n63.c_str(), "kept"), 0);
    EXPECT_EQ(str(p.get(), n63.c_str()), "kept");
    /* A name that can never be read back is not stored. */
    EXPECT_EQ(p->setString(n64.c_str(), "lost"), -1);
    const char *defs[] = {n64.c_str(), "fallback", nullptr};
    VoRef<VoProperties> q;
    // A second store on the same key, keys_[0], with a default for the long name.
    ASSERT_EQ(VoPropertiesWIN32__new(q.out(), keys_[0], 0, defs), 0);
    int rc;
    EXPECT_EQ(str(q.get(), n64.c_str(), &rc), "fallback");
    EXPECT_EQ(rc, 8);
}

TEST_F(Props, Win32TextThatDoesNotFitIsAnErrorWithATerminatedBuffer)
{
    VoRef<VoProperties> p(win32());
    std::string v40(40, 'v'), v600(600, 'w');
    ASSERT_EQ(p->setString("svcurl", v40.c_str()), 0);
    char buf[20];
    memset(buf, 'Z', sizeof buf);
    // 40 units do not fit in 20, so the call gives BRERR_NOSPACE with the first byte zeroed.
    EXPECT_EQ(p->getString("svcurl", buf, sizeof buf), BRERR_NOSPACE);
    EXPECT_EQ(buf[0], 0);
    /* Longer than the 512 units a read holds: the read fails and the
     * default answers. */
    ASSERT_EQ(p->setString("svcurl", v600.c_str()), 0);
    int rc;
    EXPECT_EQ(str(p.get(), "svcurl", &rc, 20), "http://default");
    EXPECT_EQ(rc, 14);
    // A 1024-byte buffer reads the stored text: 601 is 600 units plus the terminator.
    EXPECT_EQ(str(p.get(), "svcurl", &rc, 1024), v600);
    EXPECT_EQ(rc, 601);
}

TEST_F(Props, Win32ChangesAndDeletesPostEvents)
{
    VoRef<VoProperties> p(win32());
    ASSERT_EQ(p->setString("svcurl", "http://a"), 0);
    ASSERT_EQ(p->setInt("logseverity", 16), 0);
    // One event for each successful set, in call order, naming the property.
    EXPECT_EQ(changes_.take(), (std::vector<std::string>{"svcurl", "logseverity"}));
    // Deleting an absent value returns BRERR_NOENT and posts nothing.
    EXPECT_EQ(p->setString("absent", nullptr), BRERR_NOENT);
    EXPECT_TRUE(changes_.take().empty());
    // A null value deletes. The delete posts an event, and the default answers again.
    ASSERT_EQ(p->setString("svcurl", nullptr), 0);
    EXPECT_EQ(changes_.take(), std::vector<std::string>{"svcurl"});
    EXPECT_EQ(str(p.get(), "svcurl"), "http://default");
    p.reset();

    // A read-only store refuses every set and delete with BRERR_READONLY and posts nothing. It
    // still reads the 16 written earlier to the same key.
    VoRef<VoProperties> ro(win32(VOPROPERTIES_READONLY));
    EXPECT_EQ(ro->setString("svcurl", "x"), BRERR_READONLY);
    EXPECT_EQ(ro->setString("logseverity", nullptr), BRERR_READONLY);
    EXPECT_EQ(ro->setInt("logseverity", 1), BRERR_READONLY);
    EXPECT_EQ(str(ro.get(), "logseverity"), "16");
    EXPECT_TRUE(changes_.take().empty());
}

TEST_F(Props, ProcessWideObject)
{
    VoRef<VoProperties> g;
    // Before any store exists, the global lookups answer BRERR_NOENT and readUInt on a null store
    // returns its fallback, 77.
    EXPECT_EQ(VoProperties__getGlobal(g.out()), BRERR_NOENT);
    char buf[64];
    EXPECT_EQ(VoProperties__getGlobalString("logseverity", buf, sizeof buf), BRERR_NOENT);
    EXPECT_EQ(VoProperties__readUInt(nullptr, "logseverity", 77), 77u);

    VoRef<VoProperties> first(win32());
    VoRef<VoProperties> second(win32());
    ASSERT_EQ(VoProperties__getGlobal(g.out()), 0);
    EXPECT_EQ(g.get(), first.get()); /* the first one made is installed, not the second */
    g.reset();
    // The global string lookup answers the length 1 of the default "8".
    EXPECT_EQ(VoProperties__getGlobalString("logseverity", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "8");
    // setGlobal replaces the installed object, and null uninstalls it.
    VoProperties__setGlobal(second.get());
    ASSERT_EQ(VoProperties__getGlobal(g.out()), 0);
    EXPECT_EQ(g.get(), second.get());
    g.reset();
    VoProperties__setGlobal(nullptr);
    EXPECT_EQ(VoProperties__getGlobal(g.out()), BRERR_NOENT);
}

/* ---- conversions, for both stores ---- */

TEST_F(Props, NumbersAndBooleansInEitherStore)
{
    VoRef<VoProperties> posix;
    ASSERT_EQ(VoPropertiesPOSIX__new(posix.out(), tmp_.file("n.conf").c_str(), 0, kDefaults), 0);
    VoRef<VoProperties> win(win32());
    // The same cases run through both stores, so the conversions must agree. getInt follows strtol
    // with base 0, so "010" is octal 8. The getInt64 column gives 0 for "010" and "-5".
    for (VoProperties *p : {win.get(), posix.get()}) {
        struct Case {
            const char *text;
            int asInt;      /* strtol, base 0 */
            int64_t as64;   /* brstrtoull */
            unsigned idiom; /* brstrtoul, base 0 */
        } cases[] = {
            {"42", 42, 42, 42},
            {"010", 8, 0, 0},
            {"0x1F", 31, 31, 31},
            {"-5", -5, 0, 0},
            {"12abc", 12, 12, 12},
            {"", 0, 0, 0},
            {"4294967296", 2147483647, 4294967296LL, 0},
            {"0x7fffffffffffffff", 2147483647, INT64_MAX, 0xffffffffu},
        };
        for (auto &c : cases) {
            ASSERT_EQ(p->setString("n", c.text), 0) << c.text;
            // -99 as the start value shows whether the getter wrote anything.
            int i = -99;
            int64_t l = -99;
            EXPECT_EQ(p->getInt("n", &i), 0);
            EXPECT_EQ(i, c.asInt) << c.text;
            EXPECT_EQ(p->getInt64("n", &l), 0);
            EXPECT_EQ(l, c.as64) << c.text;
            // The two texts past 32 bits are checked only through getInt and getInt64, not
            // readUInt.
            if (strcmp(c.text, "4294967296") != 0 && strncmp(c.text, "0x7", 3) != 0) {
                EXPECT_EQ(VoProperties__readUInt(p, "n", 5), c.idiom) << c.text;
            }
        }
        ASSERT_EQ(p->setInt("n", -17), 0);
        // setInt and setInt64 store decimal text, as read back here.
        EXPECT_EQ(str(p, "n"), "-17");
        ASSERT_EQ(p->setInt64("n", 1234567890123LL), 0);
        EXPECT_EQ(str(p, "n"), "1234567890123");
        int i;
        EXPECT_EQ(p->getInt("missing", &i), BRERR_NOENT);
        // readUInt returns its fallback 5 for an absent name, and the default "8" when only a
        // default exists.
        EXPECT_EQ(VoProperties__readUInt(p, "missing", 5), 5u);
        EXPECT_EQ(VoProperties__readUInt(p, "logseverity", 5), 8u);

        for (const char *t : {"1", "T", "Y", "t", "y", "yes", "true"}) {
            ASSERT_EQ(p->setString("b", t), 0);
            // These texts all read as true.
            EXPECT_EQ(VoProperties__readBool(p, "b"), 1) << t;
        }
        for (const char *t : {"0", "F", "n", "", " 1", "on"}) {
            ASSERT_EQ(p->setString("b", t), 0);
            // A leading space, "on" and the empty text all read as false. A missing name is false,
            // while the default "yes" is true.
            EXPECT_EQ(VoProperties__readBool(p, "b"), 0) << t;
        }
        EXPECT_EQ(VoProperties__readBool(p, "missing"), 0);
        EXPECT_EQ(VoProperties__readBool(p, "flag"), 1); /* default "yes" */
    }
}

/* ---- file-backed properties ---- */

TEST_F(Props, PosixLooksAtArgumentsEnvironmentFileAndDefaults)
{
    std::string path = tmp_.file("prog.conf");
    writeFile(path, "loglevel=3\nfromfile=f\nsvcurl=http://file\n");
    char a0[] = "prog", a1[] = "loglevel=7", a2[] = "quiet";
    char *argv[] = {a0, a1, a2, nullptr};
    VoRef<VoPropertiesPOSIX> p;
    // vo__make passes argc 3, argv, flags 0 and the defaults to the store. readStore then loads
    // the file.
    ASSERT_EQ(vo__make(p.out(), 3, argv, 0u, kDefaults), 0);
    ASSERT_EQ(p->readStore(path.c_str()), 0);
    // The environment is set after the store is built, so it is consulted at lookup time. The
    // cases show the name is upper-cased for it: "fromEnv" finds FROMENV.
    setenv("LOGLEVEL", "9", 1);
    setenv("FROMENV", "e", 1);
    struct Case {
        const char *name, *value;
    } cases[] = {
        {"loglevel", "7"},  /* arguments first */
        {"quiet", ""},      /* a bare argument is the empty text */
        {"LogLevel", "9"},  /* arguments compare case-sensitively; then LOGLEVEL */
        {"fromEnv", "e"},
        {"fromfile", "f"},
        {"svcurl", "http://file"}, /* the file before the defaults */
        {"abc", "xyz"},
        {"prog", "<-3>"},   /* the program's own name is no argument */
        {"nothing", "<-3>"},
    };
    for (auto &c : cases) {
        int rc;
        EXPECT_EQ(str(p.get(), c.name, &rc), c.value) << c.name;
        // On success the return is the byte length without the terminator, unlike the registry
        // store's stored values.
        if (rc >= 0) {
            EXPECT_EQ(rc, (int)strlen(c.value));
        }
    }
    unsetenv("LOGLEVEL");
    unsetenv("FROMENV");
}

TEST_F(Props, PosixFileFormat)
{
    std::string path = tmp_.file("f.conf");
    // Values split at the first '=', CRLF endings are trimmed, a line without '=' is no property,
    // a later duplicate wins, and a last line without a newline still counts.
    writeFile(path, "a=b=c\r\nempty=\njunk line\r\ndup=1\ndup=2\n=noname\nlast=x");
    VoRef<VoProperties> p;
    ASSERT_EQ(VoPropertiesPOSIX__new(p.out(), path.c_str(), 0, nullptr), 0);
    EXPECT_EQ(str(p.get(), "a"), "b=c");
    EXPECT_EQ(str(p.get(), "empty"), "");
    EXPECT_EQ(str(p.get(), "dup"), "2");
    EXPECT_EQ(str(p.get(), "last"), "x");
    EXPECT_EQ(str(p.get(), "junk line"), "<-3>");
    p.reset();

    /* Size limit: 65536 bytes are read, 65537 are not. */
    for (int extra = 0; extra <= 1; extra++) {
        std::string text = "k=v\n";
        // Pads with '#' so the file is exactly 65536 + extra bytes: "k=v\n" is 4 bytes, plus 65532
        // or 65533.
        text += std::string(65536 + extra - text.size(), '#');
        writeFile(path, text);
        VoRef<VoPropertiesPOSIX> q;
        ASSERT_EQ(vo__make(q.out(), 0, nullptr, 0u, nullptr), 0);
        // An over-long file fails with BRERR_NOMEM and leaves path() unset. A file that fits
        // records the path.
        EXPECT_EQ(q->readStore(path.c_str()), extra ? BRERR_NOMEM : 0);
        EXPECT_EQ(q->path() ? std::string(q->path()) : "", extra ? "" : path);
    }
    VoRef<VoPropertiesPOSIX> q;
    ASSERT_EQ(vo__make(q.out(), 0, nullptr, 0u, nullptr), 0);
    // A missing file answers BRERR_NOENT.
    EXPECT_EQ(q->readStore(tmp_.file("absent.conf").c_str()), BRERR_NOENT);
}

TEST_F(Props, PosixWritesAWholeNewFile)
{
    std::string path = tmp_.file("w.conf");
    VoRef<VoProperties> p;
    // VOPROPERTIES_ORDERED makes the written file follow set order.
    ASSERT_EQ(VoPropertiesPOSIX__new(p.out(), path.c_str(), VOPROPERTIES_ORDERED, nullptr), 0);
    ASSERT_EQ(p->setString("zeta", "1"), 0);
    ASSERT_EQ(p->setString("alpha", "2"), 0);
    ASSERT_EQ(p->setString("BL.hidden", "3"), 0);
    ASSERT_EQ(p->setString("FS.hidden", "4"), 0);
    ASSERT_EQ(p->setString("empty", ""), 0);
    // Each set rewrites the whole file. Names starting "BL." or "FS." are accepted but left out,
    // and an empty value is written as "name=".
    EXPECT_EQ(readFile(path), "zeta=1\nalpha=2\nempty=\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* Names that are not written are not kept either. */
    EXPECT_EQ(str(p.get(), "BL.hidden"), "<-3>");
    /* Replacing moves an entry to the end of the written order. */
    ASSERT_EQ(p->setString("zeta", "5"), 0);
    EXPECT_EQ(readFile(path), "alpha=2\nempty=\nzeta=5\n");
    ASSERT_EQ(p->setString("alpha", nullptr), 0);
    // Deleting removes the line from the rewritten file.
    EXPECT_EQ(readFile(path), "empty=\nzeta=5\n");
    EXPECT_EQ(str(p.get(), "alpha"), "<-3>");

    /* Texts that would break the file's lines are refused. */
    for (auto nv : std::vector<std::pair<const char *, const char *>>{
             {"a=b", "1"}, {"", "1"}, {"a\nb", "1"}, {"a", "1\nevil=1"}, {"a", "1\r"}})
        EXPECT_EQ(p->setString(nv.first, nv.second), BRERR_INVAL) << nv.first;
    // The refused names hold '=' or a newline or are empty. The refused values hold a newline or a
    // carriage return. In each case the file is untouched.
    EXPECT_EQ(readFile(path), "empty=\nzeta=5\n");
    std::string huge(70000, 'h');
    // A value too large for the store is refused with BRERR_NOSPACE, and the file stays as it was.
    EXPECT_EQ(p->setString("huge", huge.c_str()), BRERR_NOSPACE);
    EXPECT_EQ(readFile(path), "empty=\nzeta=5\n");

    // deleteStore removes the file. A second call finds nothing and answers BRERR_NOENT.
    EXPECT_EQ(p->deleteStore(), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(p->deleteStore(), BRERR_NOENT) << "already gone";
    p.reset();

    VoRef<VoProperties> none;
    // Without a path there is no file, so deleteStore answers BRERR_NOFILE and a set answers
    // BRERR_NOENT.
    ASSERT_EQ(VoPropertiesPOSIX__new(none.out(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(none->deleteStore(), BRERR_NOFILE);
    EXPECT_EQ(none->setString("a", "1"), BRERR_NOENT);
}

TEST_F(Props, PosixEventsOnlyOnChange)
{
    std::string path = tmp_.file("e.conf");
    VoRef<VoProperties> p;
    ASSERT_EQ(VoPropertiesPOSIX__new(p.out(), path.c_str(), 0, nullptr), 0);
    ASSERT_EQ(p->setString("a", "1"), 0);
    ASSERT_EQ(changes_.sources.size(), 1u);
    // The event's source is the store that was set.
    EXPECT_EQ(changes_.sources[0], p.get());
    EXPECT_EQ(changes_.take(), std::vector<std::string>{"a"});

    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(p->setString("a", "1"), 0); /* same value: rewritten, no event */
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A new inode shows the file was replaced rather than edited in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_TRUE(changes_.take().empty());

    // Unlike the registry store, deleting an absent name succeeds here.
    EXPECT_EQ(p->setString("absent", nullptr), 0); /* nothing to delete */
    EXPECT_TRUE(changes_.take().empty());
    ASSERT_EQ(p->setString("a", nullptr), 0);
    EXPECT_EQ(changes_.take(), std::vector<std::string>{"a"});
    EXPECT_EQ(changes_.domains.back(), "core.property.changed");

    VoRef<VoProperties> ro;
    // A read-only store on the same file refuses both a set and a delete, with no event.
    ASSERT_EQ(VoPropertiesPOSIX__new(ro.out(), path.c_str(), VOPROPERTIES_READONLY, nullptr), 0);
    EXPECT_EQ(ro->setString("a", "2"), BRERR_READONLY);
    EXPECT_EQ(ro->setString("a", nullptr), BRERR_READONLY);
    EXPECT_TRUE(changes_.take().empty());
}

TEST_F(Props, PosixFailedWritesAreReportedAndChangeNothing)
{
    /* A folder that does not exist: the write cannot be made. */
    std::string path = tmp_.file("nofolder/x.conf");
    VoRef<VoProperties> p;
    ASSERT_EQ(VoPropertiesPOSIX__new(p.out(), path.c_str(), 0, nullptr), 0);
    // The write fails, the value is not kept in memory, and no event is posted.
    EXPECT_LT(p->setString("a", "1"), 0);
    EXPECT_EQ(str(p.get(), "a"), "<-3>");
    EXPECT_TRUE(changes_.take().empty());
    p.reset();

    /* A store file that cannot be read is never overwritten. */
    std::string big = tmp_.file("big.conf");
    std::string text = "keep=me\n" + std::string(70000, '#');
    writeFile(big, text);
    ASSERT_EQ(VoPropertiesPOSIX__new(p.out(), big.c_str(), 0, nullptr), 0);
    // The file is over the read limit, so a set fails with BRERR_NOMEM and the file's bytes stay
    // unchanged.
    EXPECT_EQ(p->setString("a", "1"), BRERR_NOMEM);
    EXPECT_EQ(readFile(big), text);
    EXPECT_TRUE(changes_.take().empty());
    p.reset();

    /* The file turns unreadable between two writes: the second write fails
     * and the values read before stay whole. */
    std::string good = tmp_.file("good.conf");
    ASSERT_EQ(VoPropertiesPOSIX__new(p.out(), good.c_str(), 0, nullptr), 0);
    ASSERT_EQ(p->setString("a", "1"), 0);
    // Overwriting with an over-long file makes the next write fail when it reads the file.
    writeFile(good, text);
    EXPECT_EQ(p->setString("b", "2"), BRERR_NOMEM);
    // The value read before stays, and the failed one is not added.
    EXPECT_EQ(str(p.get(), "a"), "1");
    EXPECT_EQ(str(p.get(), "b"), "<-3>");
    EXPECT_EQ(readFile(good), text);
}

TEST_F(Props, PosixSearchForTheFile)
{
    // Three folders act as home, working directory and the program's folder, which is taken from
    // argv[0].
    std::string home = tmp_.file("home"), cwd = tmp_.file("cwd"), bin = tmp_.file("bin");
    for (auto &d : {home, cwd, bin})
        mkdir(d.c_str(), 0700);
    char oldCwd[4096];
    ASSERT_TRUE(getcwd(oldCwd, sizeof oldCwd));
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    std::string arg0s = bin + "/prog";
    char *argv[] = {arg0s.data(), nullptr};

    // Each case lists the files to write, the value expected for "where" and the path the store
    // settles on. Together they fix parts of the search order: a hidden file in home beats bin,
    // cwd beats home, and an unreadable file is skipped.
    struct Case {
        std::vector<std::pair<std::string, std::string>> files; /* path, text */
        const char *expectValue;
        std::string expectPath;
    } cases[] = {
        {{{home + "/.prog.conf", "where=home-hidden\n"}, {bin + "/prog.conf", "where=bin\n"}},
         "home-hidden", home + "/.prog.conf"},
        {{{cwd + "/prog.conf", "where=cwd\n"}, {home + "/prog.conf", "where=home\n"}}, "cwd",
         cwd + "/prog.conf"},
        {{{bin + "/.prog.conf", "where=bin-hidden\n"}}, "bin-hidden", bin + "/.prog.conf"},
        /* An unreadable first candidate does not stop the search. */
        {{{cwd + "/prog.conf", std::string(70000, '#')}, {home + "/prog.conf", "where=home\n"}},
         "home", home + "/prog.conf"},
        {{}, "<-3>", "prog.conf"},
    };
    for (auto &c : cases) {
        // Removes both names from every folder, so a case sees only its own files.
        for (auto &d : {home, cwd, bin})
            for (const char *n : {"/prog.conf", "/.prog.conf"})
                unlink((d + n).c_str());
        for (auto &f : c.files)
            writeFile(f.first, f.second);
        VoRef<VoProperties> p;
        // newGlobal also installs the store as the global object, as the next lookup checks.
        ASSERT_EQ(VoPropertiesPOSIX__newGlobal(p.out(), 1, argv, 0, nullptr), 0);
        VoRef<VoProperties> g;
        ASSERT_EQ(VoProperties__getGlobal(g.out()), 0);
        EXPECT_EQ(g.get(), p.get());
        g.reset();
        EXPECT_EQ(str(p.get(), "where"), c.expectValue);
        EXPECT_EQ(std::string(static_cast<VoPropertiesPOSIX *>(p.get())->path()), c.expectPath);
        p.reset();
    }
    /* Nothing found: a set creates the file in the current folder. */
    VoRef<VoProperties> p;
    // With no file found, path() is the bare "prog.conf", so the set creates it relative to the
    // working directory.
    ASSERT_EQ(VoPropertiesPOSIX__newGlobal(p.out(), 1, argv, 0, nullptr), 0);
    ASSERT_EQ(p->setString("made", "here"), 0);
    EXPECT_EQ(readFile(cwd + "/prog.conf"), "made=here\n");
    p.reset();
    /* Only an unreadable file: writes are refused and it stays. */
    unlink((cwd + "/prog.conf").c_str());
    std::string big(70000, '#');
    writeFile(home + "/prog.conf", big);
    // The oversized home/prog.conf is the only candidate. Being unreadable, it blocks writes, and
    // nothing is created in cwd.
    ASSERT_EQ(VoPropertiesPOSIX__newGlobal(p.out(), 1, argv, 0, nullptr), 0);
    EXPECT_EQ(p->setString("made", "here"), BRERR_NOMEM);
    EXPECT_EQ(readFile(home + "/prog.conf"), big);
    EXPECT_NE(access((cwd + "/prog.conf").c_str(), F_OK), 0);
    p.reset();
    /* Without an argument vector the name is vosrvc.conf. */
    writeFile(cwd + "/.vosrvc.conf", "where=vosrvc\n");
    // With no argument vector, the hidden .vosrvc.conf in cwd is found.
    ASSERT_EQ(VoPropertiesPOSIX__newGlobal(p.out(), 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(str(p.get(), "where"), "vosrvc");
    p.reset();

    // Restores the working directory and HOME for later tests.
    ASSERT_EQ(chdir(oldCwd), 0);
    setenv("HOME", oldHome.c_str(), 1);
}

/* ---- two processes writing one store at once ---- */

TEST_F(Props, TwoProcessesWritingTheSameSettingsLoseNothing)
{
    /* No bus thread lives on in a forked child: run without a bus. */
    voevent__shutdown();
    std::string path = tmp_.file("shared.conf");
    // Each of 3 children writes 15 names of its own plus a shared name. Store 0 is the registry
    // key and store 1 the file.
    const int children = 3, writes = 15;
    for (int store = 0; store < 2; store++) {
        int go[2];
        // Children block on the pipe until the parent closes its write end. read then returns 0
        // (end of file), so all of them start together, and any other result exits with 10.
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> pids;
        for (int c = 0; c < children; c++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                char b;
                if (read(go[0], &b, 1) != 0)
                    _exit(10);
                VoRef<VoProperties> p;
                brreg_key_s *k = nullptr;
                if (store == 0) {
                    if (brreg__openKey(&k, "SOFTWARE\\Quillbox\\qbfs", BRREG_READ | BRREG_WRITE | BRREG_CREATE) != 0 ||
                        VoPropertiesWIN32__new(p.out(), k, 0, nullptr) != 0)
                        _exit(11);
                } else if (VoPropertiesPOSIX__new(p.out(), path.c_str(), 0, nullptr) != 0) {
                    _exit(11);
                }
                for (int i = 0; i < writes; i++) {
                    std::string n = "c" + std::to_string(c) + "_" + std::to_string(i);
                    // Exit codes 11 and 12 mark a failed open and a failed write.
                    if (p->setInt(n.c_str(), i) != 0 || p->setInt("shared", c * 100 + i) != 0)
                        _exit(12);
                }
                _exit(0); /* the parent's objects are not the child's to free */
            }
            pids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        for (pid_t pid : pids)
            EXPECT_EQ(reap(pid), 0);

        VoRef<VoProperties> p;
        if (store == 0)
            p.reset(win32());
        else
            ASSERT_EQ(VoPropertiesPOSIX__new(p.out(), path.c_str(), 0, nullptr), 0);
        // A fresh store re-reads what the children wrote: all 45 names with their values.
        for (int c = 0; c < children; c++)
            for (int i = 0; i < writes; i++) {
                int v = -1;
                std::string n = "c" + std::to_string(c) + "_" + std::to_string(i);
                EXPECT_EQ(p->getInt(n.c_str(), &v), 0) << store << " " << n;
                EXPECT_EQ(v, i);
            }
        int shared = -1;
        EXPECT_EQ(p->getInt("shared", &shared), 0);
        // shared % 100 equal to 14 shows the final value came from some child's last write,
        // whichever child finished last.
        EXPECT_EQ(shared % 100, writes - 1) << store;
        p.reset();
    }
}
