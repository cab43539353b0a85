/*
 * Exercises the ZeFS application layer against the fixture's `standin` server, which each test
 * steers with JSON through `set`, `soap` or `control` before it makes an app. An app comes from a
 * `zefsapp__create*` call or from the fixture's `startMulti`, is then walked with the fixture's
 * `at`, `root`, `list` and `name` helpers, and is dropped with `release()` before a second app is
 * made in the same test. The description writer (`zefsdesc__*`), the name cleaner and the string
 * cipher are also called directly, without any app.
 */
#include "zefs/zefsapp.h"

#include <gtest/gtest.h>

#include <string.h>

#include "tests/zefs/zefsfixture.h"

namespace {

// Adds nothing to ZeFSTest; it only gives these tests their own suite name.
struct App : ZeFSTest {};

// Reads in 4096-byte chunks until `read` returns 0 or a negative value; an error ends the loop
// silently, so the result holds only what came before it.
std::string readAll(IZeFSOpenFile *f)
{
    std::string out;
    char buf[4096];
    int n;
    while ((n = f->read(buf, sizeof buf)) > 0)
        out.append(buf, n);
    return out;
}

} // namespace

TEST_F(App, SignInSendsTheUserAndARejectedTokenMakesNoApp)
{
    VoRef<RecordingSink> sink(new RecordingSink);
    ASSERT_EQ(zefsapp__createMultiService(app.out(), "tok-1", sink.get()), 0);
    // The sink gets a single line: the signed-in user's address after "4:".
    EXPECT_EQ(sink->got(), std::vector<std::string>{"4:tester@example.invalid"});
    EXPECT_STREQ(app->getValtoken(), "tok-1");
    release();

    // From here the server accepts only the valtoken "good", so "tok-bad" gives BRERR_NOTAUTH and
    // `bad` stays empty.
    standin.set(R"({"require_valtoken": "good"})");
    VoRef<IZeFSApp> bad;
    EXPECT_EQ(zefsapp__createMultiService(bad.out(), "tok-bad", nullptr), BRERR_NOTAUTH);
    EXPECT_FALSE(bad);

    /* E-mail and password sign-in keeps the token the service hands out. */
    standin.set(R"({"require_valtoken": null})");
    // A null requirement lifts the check again.
    ASSERT_EQ(zefsapp__loginJustShares(app.out(), "a@b.invalid", "pw"), 0);
    EXPECT_STREQ(app->getValtoken(), "standin-valtoken-0123456789");
}

TEST_F(App, TheTokenNeverReachesTheLog)
{
    LogCapture log;
    startMulti();
    // A failing lookup is used so that the error path's logging is covered too.
    EXPECT_FALSE(at("/Photos/missing.txt"));
    for (auto &l : log.lines())
        EXPECT_EQ(l.find("tok-1"), std::string::npos) << l;
}

TEST_F(App, FixedNodesAndPaths)
{
    startMulti();
    // Null, empty and "/" all resolve to the root (1). The marker resolves with or without a
    // leading slash, "Team Folders" matches in any case, and a doubled slash still finds Photos.
    struct {
        const char *path;
        uint64_t id;
    } cases[] = {{nullptr, 1}, {"", 1}, {"/", 1}, {".QuillboxDrive", 3},
                 {"/.QuillboxDrive", 3}, {"/Team Folders", 2}, {"/team folders", 2},
                 {"/Photos", 64}, {"/Backup", 65}, {"//Photos", 64}};
    for (auto &c : cases) {
        VoRef<IZeFSNode> n = at(c.path);
        ASSERT_TRUE(n) << (c.path ? c.path : "NULL");
        EXPECT_EQ(n->getId(), c.id) << (c.path ? c.path : "NULL");
    }
    VoRef<IZeFSNode> top = root();
    EXPECT_EQ(name(top.get()), "");
    EXPECT_TRUE(top->isDirectory());
    // The root refuses a size change and has no "perms" attribute.
    EXPECT_EQ(top->setSize(1), BRERR_NOTAUTH);
    EXPECT_EQ(top->getAttribute("perms", nullptr, nullptr), BRERR_NOENT);
    /* The marker is reachable by name but not listed. */
    EXPECT_EQ(list(top.get()), (std::vector<std::string>{"Team Folders", "Photos", "Backup"}));
    // A trailing slash after a component finds nothing.
    EXPECT_FALSE(at("/Photos/"));
    // Unknown handles give BRERR_NOENT rather than being ignored.
    EXPECT_EQ(app->closeFile(12345), BRERR_NOENT);
    EXPECT_EQ(app->closeDirectory(12345), BRERR_NOENT);
}

TEST_F(App, MarkerFileServesTheDriveDescription)
{
    startMulti();
    VoRef<IZeFSNode> m = at(".QuillboxDrive");
    ASSERT_TRUE(m);
    // Built from the fixture's two services: dev1/svc1 "Photos" and dev1/svc2 "Backup".
    const std::string want =
        "<QuillboxDrive>\n  <version>4.5.5.27</version>\n  <multiservice>\n"
        "  <service>\n    <deviceid>dev1</deviceid>\n    <serviceid>svc1</serviceid>\n"
        "    <name>Photos</name>\n  </service>\n"
        "  <service>\n    <deviceid>dev1</deviceid>\n    <serviceid>svc2</serviceid>\n"
        "    <name>Backup</name>\n  </service>\n  </multiservice>\n</QuillboxDrive>\n";
    EXPECT_EQ(m->getSize(), (int64_t)want.size());
    VoRef<IZeFSOpenFile> f(app->openFile(m.get(), VOSTREAM_READ | VOSTREAM_WRITE));
    ASSERT_TRUE(f);
    std::string got = readAll(f.get());
    // A read yields one NUL byte past the text, one more than `getSize` reports.
    EXPECT_EQ(got, want + std::string(1, '\0'));
    /* Writes change only the open copy. */
    EXPECT_EQ(f->pwrite("X", 1, 0), 1);
    // The stored description keeps its first byte.
    EXPECT_EQ(zefsdesc__copy(), want);
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    // `closeFile` with the handle already closed `f`, so its own close reports BRERR_BADSTATE.
    EXPECT_EQ(f->close(), BRERR_BADSTATE);
}

TEST_F(App, DescriptionFirstForms)
{
    struct {
        const char *dev, *svc;
        int shares;
        const char *line;
    } cases[] = {
        {"d1", "s1", 0, "  <deviceid>d1</deviceid>\n  <serviceid>s1</serviceid>\n"},
        {"d1", nullptr, 0, "  <deviceid>d1</deviceid>\n"},
        {nullptr, nullptr, 1, "  <shared>1</shared>\n"},
        {nullptr, nullptr, 0, "  <multiservice></multiservice>\n"},
    };
    for (auto &c : cases) {
        // The kind follows from the arguments: both ids give 'S', a device alone 'D', shares 'A',
        // nothing 'M'. For example {nullptr, nullptr, 1} gives 'A' and the line
        // "<shared>1</shared>".
        zefsdesc__begin(c.dev && c.svc ? 'S' : c.dev ? 'D' : c.shares ? 'A' : 'M', c.dev, c.svc);
        EXPECT_EQ(zefsdesc__copy(), std::string("<QuillboxDrive>\n  <version>4.5.5.27</version>\n") +
                                        c.line + "</QuillboxDrive>\n");
    }
    zefsdesc__begin('M', nullptr, nullptr);
    // The service name is XML-escaped in the output.
    zefsdesc__addService("d", "s", "A<&>");
    EXPECT_NE(zefsdesc__copy().find("<name>A&lt;&amp;&gt;</name>"), std::string::npos);
}

TEST_F(App, CreateRenameMoveDeleteReachTheService)
{
    startMulti();
    VoRef<IZeFSNode> photos = at("/Photos");
    ASSERT_TRUE(photos);
    VoRef<IZeFSNode> dir(app->createNode(photos.get(), "dir", 1));
    ASSERT_TRUE(dir);
    // Created ids come after the fixed ones (65 is Backup), and the next node takes the next id.
    EXPECT_GE(dir->getId(), 66u);
    EXPECT_TRUE(dir->isDirectory());
    EXPECT_EQ(dir->getSize(), 4096);
    VoRef<IZeFSNode> file(app->createNode(dir.get(), "a.txt", 0));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->getId(), dir->getId() + 1);
    EXPECT_FALSE(file->isDirectory());
    EXPECT_EQ(file->getParentId(), dir->getId());

    /* Names that cannot be one path component never reach the service. */
    int since = lastId();
    // Covers both dot names, empty, a slash and a control byte.
    for (const char *bad : {"..", ".", "", "a/b", "x\x01y"})
        EXPECT_FALSE(VoRef<IZeFSNode>(app->createNode(dir.get(), bad, 0))) << bad;
    EXPECT_EQ(calls("createFile", since), 0);

    EXPECT_EQ(at("/Photos/dir/a.txt").get(), file.get());

    since = lastId();
    // Renaming to the current name sends no moveFile.
    EXPECT_EQ(app->renameNode(file.get(), "a.txt"), 0);
    EXPECT_EQ(calls("moveFile", since), 0);
    EXPECT_EQ(app->renameNode(file.get(), "b.txt"), 0);
    EXPECT_EQ(name(file.get()), "b.txt");
    EXPECT_EQ(at("/Photos/dir/b.txt").get(), file.get());
    EXPECT_FALSE(at("/Photos/dir/a.txt"));

    /* Move up to the service root, then across services is refused. */
    VoRef<IZeFSNode> backup = at("/Backup");
    // Moving to another service's root is refused.
    EXPECT_EQ(app->moveNode(file.get(), backup.get(), nullptr, 0), BRERR_NOTAUTH);
    VoRef<IZeFSNode> other(app->createNode(dir.get(), "c.txt", 0));
    ASSERT_TRUE(other);
    // With a null parent the node stays in its directory; the last argument decides whether an
    // existing "b.txt" is replaced.
    EXPECT_EQ(app->moveNode(other.get(), nullptr, "b.txt", 0), BRERR_EXISTS);
    EXPECT_EQ(app->moveNode(other.get(), nullptr, "b.txt", 1), 0);
    EXPECT_EQ(at("/Photos/dir/b.txt").get(), other.get());

    EXPECT_EQ(app->deleteNode(other.get()), 0);
    EXPECT_FALSE(at("/Photos/dir/b.txt"));
    // A deleted node is gone both by path and by id.
    EXPECT_FALSE(VoRef<IZeFSNode>(app->getNodeById(other->getId())));
    // A service root cannot be deleted.
    EXPECT_EQ(app->deleteNode(photos.get()), BRERR_NOTAUTH);
    std::string tree;
    // The server's own tree confirms that the delete reached it and left "dir" in place.
    standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &tree);
    EXPECT_EQ(tree.find("b.txt"), std::string::npos);
    EXPECT_NE(tree.find("\"dir\""), std::string::npos);
}

TEST_F(App, ServiceTreesAreFoundByPathAndListedInPages)
{
    // Numbering from 1000 keeps lexical order equal to creation order for the front/back checks.
    std::string d = add("svc1", "0", "Docs", 1);
    for (int i = 0; i < 120; i++)
        add("svc1", d, "f" + std::to_string(1000 + i));
    startMulti();
    VoRef<IZeFSNode> docs = at("/Photos/Docs");
    ASSERT_TRUE(docs);
    std::vector<std::string> names = list(docs.get());
    ASSERT_EQ(names.size(), 120u);
    EXPECT_EQ(names.front(), "f1000");
    EXPECT_EQ(names.back(), "f1119");
    // 120 entries in pages of 50 take at least 50+50+20, that is three requests.
    EXPECT_GE(calls("listFiles"), 3); /* pages of 50 */
    VoRef<IZeFSNode> f = at("/Photos/Docs/f1050");
    ASSERT_TRUE(f);
    // Lookup by id hands back the same node object as lookup by path.
    EXPECT_EQ(VoRef<IZeFSNode>(app->getNodeById(f->getId())).get(), f.get());
}

TEST_F(App, NodeCacheSizeSetting)
{
    /* Entries in a bound of so many MiB. */
    auto in = [](long long mb) { return std::to_string(mb * 1048576 / ZEFS_CACHE_ENTRY_COST); };
    struct {
        const char *size, *mb;
        std::string line;
    } cases[] = {
        /* Unset, or not a count: the bound in bytes. */
        {"", "", in(ZEFS_DEFAULT_CACHE_MB)},
        {"0", "", in(ZEFS_DEFAULT_CACHE_MB)},
        {"abc", "0", in(ZEFS_DEFAULT_CACHE_MB)},
        /* An entry count set alone holds, also above the default bytes. */
        {"0x100", "", "256"},
        {"77", "", "77"},
        {"1000000", "", "1000000"},
        /* With a bound in bytes set too, the smaller. */
        {"", "1", in(1)},
        {"", "0x2", in(2)},
        {"77", "1", "77"},
        {"1000000", "1", in(1)},
    };
    // "0" counts as unset and "0x100" is read as hex (256). With both settings given, the smaller
    // bound wins: "77" with 1 MiB keeps 77, while "1000000" with 1 MiB drops to in(1).
    for (auto &c : cases) {
        props->setString("nodecachesize", c.size);
        props->setString("nodecachemb", c.mb);
        LogCapture log;
        ASSERT_EQ(zefsapp__createMultiService(app.out(), "tok-1", nullptr), 0);
        // The logged size and the core's actual limit must agree.
        EXPECT_TRUE(log.contains("Node Cache Size: " + c.line + "\n")) << c.size << " " << c.mb;
        EXPECT_EQ(core()->flruLimit(), std::stoul(c.line)) << c.size << " " << c.mb;
        release();
    }
}

TEST_F(App, OneServiceAndOneDeviceViews)
{
    // A one-service view has that service as its root, named after it, and files can be created at
    // its top.
    ASSERT_EQ(zefsapp__createForService(app.out(), "tok-1", "dev1", "svc1"), 0);
    ASSERT_EQ(app->start(), 0);
    VoRef<IZeFSNode> top = root();
    ASSERT_TRUE(top);
    EXPECT_EQ(name(top.get()), "Photos");
    VoRef<IZeFSNode> f(app->createNode(top.get(), "top.txt", 0));
    ASSERT_TRUE(f);
    EXPECT_EQ(list(top.get()), std::vector<std::string>{"top.txt"});
    f.reset();
    top.reset();
    release();

    // A device view takes its root name from the getDevice reply and has no "Team Folders".
    standin.soap(R"({"op": "getDevice", "result": {"device": {"name": "Laptop"}}})");
    ASSERT_EQ(zefsapp__createForDevice(app.out(), "tok-1", "dev1"), 0);
    ASSERT_EQ(app->start(), 0);
    top = root();
    EXPECT_EQ(name(top.get()), "Laptop");
    EXPECT_FALSE(at("/Team Folders"));
    EXPECT_EQ(list(top.get()), (std::vector<std::string>{"Photos", "Backup"}));
}

TEST_F(App, StatfsSumsTheServices)
{
    // The first number of "space" counts as free: blocks (81920+8192)/4096 = 22, free
    // (40960+4096)/4096 = 11.
    standin.soap(R"({"op": "listServices", "result": {"services": {"service": [
        {"online": "1", "name": "A", "deviceid": "d", "serviceid": "s1", "type": "xze:plugfs",
         "space": "40960/81920"},
        {"online": "1", "name": "B", "deviceid": "d", "serviceid": "s2", "type": "xze:plugfs:cloud",
         "space": "4096/8192"}]}}})");
    startMulti();
    ZeFSStatFS s;
    ASSERT_EQ(app->statfs(&s), 0);
    // The layout is fixed at 64 bytes.
    EXPECT_EQ(sizeof s, 64u);
    EXPECT_EQ(s.blockSize, 4096u);
    EXPECT_EQ(s.nameLength, 256u);
    EXPECT_EQ(s.blocks, 22u);
    EXPECT_EQ(s.freeBlocks, 11u);
    EXPECT_EQ(s.files, 1024000u * 3); /* the default, and one share per service */
}

TEST_F(App, CleanNames)
{
    struct {
        const char *in;
        bool ok;
        const char *out;
    } cases[] = {{"a", true, "a"},         {"", false, ""},          {".", false, ""},
                 {"..", false, ""},        {"a/b", true, "a_b"},     {"a\\b", true, "a\\b"},
                 {"x\ty", true, "x_y"},    {"e\xcc\x81", true, "\xc3\xa9"},
                 {"\xff\xfe", true, "__"}, {"...", true, "..."}};
    for (auto &c : cases) {
        std::string out;
        EXPECT_EQ(zefsnode__cleanName(c.in, &out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
    std::string longName(300, 'n'), out;
    EXPECT_TRUE(zefsnode__cleanName(longName.c_str(), &out));
    // A 300-byte name is cut to 255.
    EXPECT_EQ(out.size(), 255u);
}

TEST_F(App, StringCipherRoundTripsAndFollowsItsKeySetting)
{
    char enc[2048], dec[2048];
    int n = zefsapp__encryptString("hello", enc, sizeof enc);
    // Base64 of one 16-byte block is 24 characters; two blocks (32 bytes) make 44.
    EXPECT_EQ(n, 24); /* one block */
    EXPECT_EQ(zefsapp__decryptString(enc, dec, sizeof dec), 5);
    EXPECT_STREQ(dec, "hello");
    /* A whole block of text still gains a block of zeros. */
    EXPECT_EQ(zefsapp__encryptString("0123456789abcdef", enc, sizeof enc), 44);
    EXPECT_EQ(zefsapp__decryptString(enc, dec, sizeof dec), 16);
    std::string first = enc;
    // A new key changes the ciphertext of the same text, and the text still round-trips.
    props->setString("zefscipherkey", "000102030405060708090a0b0c0d0e0f");
    zefsapp__encryptString("0123456789abcdef", enc, sizeof enc);
    EXPECT_NE(first, enc);
    EXPECT_EQ(zefsapp__decryptString(enc, dec, sizeof dec), 16);
    EXPECT_STREQ(dec, "0123456789abcdef");
    /* Output is bounded by the buffer. */
    EXPECT_EQ(zefsapp__encryptString("hello", enc, 5), 4);
    EXPECT_EQ(zefsapp__decryptString("!!not base64!!", dec, sizeof dec) < 0, true);
}

TEST_F(App, InitReadsTheInstalledPropertiesAndTheSkipList)
{
    standin.soap(R"({"op": "listServices", "result": {"services": {"service": [
        {"online": "1", "name": "Mine", "deviceid": "devA", "serviceid": "s1", "type": "xze:plugfs"},
        {"online": "1", "name": "Skipped", "deviceid": "devB", "serviceid": "s2",
         "type": "xze:plugfs"}]}}})");
    // The global properties must be set before init reads them.
    VoProperties__setGlobal(props.get());
    LogCapture log;
    // The skip list drops the service on devB; the unknown devX is ignored.
    ASSERT_EQ(zefsapp__init("devX,devB", 0), 0);
    EXPECT_TRUE(log.contains("SVCURL:       " + standin.url("/svc/api")));
    /* The file URL carries the token: it is on the secure address. */
    EXPECT_EQ(zefsapp__fileURL(), standin.tlsUrl("/svc/files"));
    startMulti();
    EXPECT_EQ(list(root().get()), (std::vector<std::string>{"Team Folders", "Mine"}));
    release();
    // Exit clears the global properties as well.
    EXPECT_EQ(zefsapp__exit(), 0);
    VoRef<VoProperties> none;
    EXPECT_EQ(VoProperties__getGlobal(none.out()), BRERR_NOENT);
    EXPECT_TRUE(log.contains("Application Gracefully exiting..."));
}
