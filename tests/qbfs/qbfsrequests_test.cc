/* What the drive asks the service for the work users wait on, through a
 * real mount: a cold `cat` of many files of one folder lists the folder
 * once instead of a look-up per name, a copy into a new folder asks about
 * none of its names, each small file goes up in one PUT with its modified
 * time sent beside it (and a failure of the bytes still fails the close),
 * a name another client made after a listing is still found once the
 * listing is old, a listing one of whose pages fails fails whole, and a
 * folder larger than the caches' old entry count is listed again with no
 * request, and once that listing is old with a request per hundred entries
 * at most. */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/qbfs/mountfixture.h"

namespace {

struct Requests : Mounted {
    /* The folder Photos/Docs with n files "fNNN" of a few bytes each. */
    void makeDocs(int n)
    {
        docs = add("svc1", "0", "Docs", 1);
        for (int i = 0; i < n; i++) {
            std::string id = add("svc1", docs, fname(i));
            ASSERT_EQ(standin.putFile("dev1/svc1/" + id, "body " + fname(i)), 0);
        }
    }
    static std::string fname(int i)
    {
        char b[16];
        snprintf(b, sizeof b, "f%03d", i);
        return b;
    }
    std::string read(const std::string &rel)
    {
        std::ifstream f(at(rel), std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return f ? s : "<unreadable>";
    }
    /* Service calls since `since` by operation ("getFile" only when by
     * name, as "lookup"), and file transfers by method. */
    std::map<std::string, int> counts(int since, const std::string &parent = "")
    {
        std::map<std::string, int> out;
        for (auto &r : standin.requests(since)) {
            if (!r.fileKey.empty()) {
                out[r.method]++;
                continue;
            }
            const std::string *p = r.arg("parentid");
            if (!parent.empty() && !(p && *p == parent))
                continue;
            if (r.op == "getFile" && r.arg("filename"))
                out["lookup"]++;
            else if (r.op == "listFiles" && r.arg("offset") && *r.arg("offset") == "0")
                out["listing"]++;
            else
                out[r.op]++;
        }
        return out;
    }
    /* A field of the service's record of the file `name`, or "". */
    std::string field(const std::string &name, const std::string &key)
    {
        std::string t;
        standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &t);
        size_t at = t.find("\"filename\": \"" + name + "\"");
        if (at == std::string::npos)
            return "";
        size_t k = t.find("\"" + key + "\": \"", t.rfind('{', at));
        if (k == std::string::npos)
            return "";
        k += key.size() + 5;
        return t.substr(k, t.find('"', k) - k);
    }
    /* Whether a modified time of the file `id` was sent since `since`. */
    bool stamped(int since, const std::string &id)
    {
        for (auto &r : standin.requests(since)) {
            const std::string *f = r.arg("fileid");
            if (r.op == "updateFile" && r.arg("mtime") && f && *f == id)
                return true;
        }
        return false;
    }
    /* Makes the empty file `rel` on the drive with a time long past, so
     * that the time the next writes stamp differs from the record's and
     * has to be sent (a file made and written within one millisecond
     * needs no time of its own). */
    void madeLongAgo(const std::string &rel)
    {
        ASSERT_EQ(runCmd("touch -d @1000000000 " + q(rel) + " && echo ok"), "ok\n") << rel;
    }
    std::string docs;
};

} // namespace

TEST_F(Requests, AColdCatOfAFolderListsItOnce)
{
    const int n = 100;
    makeDocs(n);
    MOUNT_OR_SKIP();
    struct stat st;
    ASSERT_EQ(stat(at("Photos/Docs").c_str(), &st), 0);
    int since = lastId();
    for (int i = 0; i < n; i++)
        ASSERT_EQ(read("Photos/Docs/" + fname(i)), "body " + fname(i)) << i;
    auto c = counts(since, docs);
    EXPECT_EQ(c["listing"], 1);
    EXPECT_EQ(c["lookup"], 1);
    EXPECT_EQ(c["GET"], n);
    EXPECT_EQ(c.size(), 4u) << "listing, lookup, GET and the listing's later pages only";
    /* Such a listing proves no name absent: another is asked about. */
    since = lastId();
    EXPECT_NE(stat(at("Photos/Docs/none.txt").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(counts(since)["lookup"], 1);
}

TEST_F(Requests, ANameMadeElsewhereIsFoundOnceTheListingIsOld)
{
    makeDocs(ZEFS_MISS_RUN + 1);
    MOUNT_OR_SKIP();
    FakeClock clock(brtime__getTicks(), brtime__getWallClockMs());
    /* Another client adds a file after each listing: after one made for a
     * run of names it is found at once, after `ls` once that is old. */
    for (int i = 0; i <= ZEFS_MISS_RUN; i++)
        ASSERT_EQ(read("Photos/Docs/" + fname(i)), "body " + fname(i));
    std::string id = add("svc1", docs, "late.txt");
    ASSERT_EQ(standin.putFile("dev1/svc1/" + id, "late"), 0);
    EXPECT_EQ(read("Photos/Docs/late.txt"), "late");
    EXPECT_NE(runCmd("ls " + q("Photos/Docs")).find("late.txt"), std::string::npos);
    id = add("svc1", docs, "later.txt");
    ASSERT_EQ(standin.putFile("dev1/svc1/" + id, "later"), 0);
    clock.advance(ZEFS_LISTING_FRESH_MS);
    EXPECT_EQ(read("Photos/Docs/later.txt"), "later");
}

TEST_F(Requests, ACopyIntoANewFolderAsksAboutNoName)
{
    const int n = 20;
    makeDocs(0);
    MOUNT_OR_SKIP();
    TempDir src;
    for (int i = 0; i < n; i++) {
        std::ofstream f(src.file(fname(i)), std::ios::binary);
        f << std::string(8192, (char)('a' + i % 26));
    }
    struct stat st;
    ASSERT_EQ(stat(at("Photos/Docs").c_str(), &st), 0);
    int since = lastId();
    ASSERT_EQ(runCmd("cp -r '" + src.path() + "' " + q("Photos/Docs/copy") + " && echo ok"), "ok\n");
    auto c = counts(since);
    EXPECT_EQ(c["lookup"], 1); /* the new folder's own name */
    EXPECT_EQ(c["createFile"], n + 1);
    EXPECT_EQ(c["PUT"], n);
    /* At most each file's time (none where the record made for it already
     * holds the time its writes stamped), and no size: the PUT makes that. */
    EXPECT_LE(c["updateFile"], n);
    for (auto &r : standin.requests(since)) {
        if (r.op == "updateFile") {
            EXPECT_NE(r.arg("mtime"), nullptr) << r.body;
        }
    }
    /* Whichever way, the service holds the time the drive shows. */
    for (int i = 0; i < n; i++) {
        std::string ms = field(fname(i), "mtime");
        ASSERT_GT(ms.size(), 3u) << i;
        EXPECT_EQ(runCmd("stat -c %Y " + q("Photos/Docs/copy/" + fname(i))),
                  ms.substr(0, ms.size() - 3) + "\n")
            << i;
    }
    for (auto &r : standin.requests(since)) {
        if (r.method != "PUT")
            continue;
        EXPECT_TRUE(r.complete && r.bodyLen == 8192) << r.line;
    }
    for (int i = 0; i < n; i++)
        EXPECT_EQ(read("Photos/Docs/copy/" + fname(i)), std::string(8192, (char)('a' + i % 26)));
}

/* The close waits for the bytes and for the time the writes stamped, but
 * the two travel together: the time is sent and answered while the PUT's
 * reply is still held back. */
TEST_F(Requests, ASmallFilesTimeGoesBesideItsBytes)
{
    makeDocs(0);
    MOUNT_OR_SKIP();
    std::string src = local.file("new.bin");
    {
        std::ofstream f(src, std::ios::binary);
        f << std::string(8192, 'n');
    }
    struct stat st;
    ASSERT_EQ(stat(at("Photos/Docs").c_str(), &st), 0);
    madeLongAgo("Photos/Docs/new.bin");
    int since = lastId();
    ASSERT_EQ(standin.rule(R"({"method": "PUT", "times": 1, "set": {"hold": true}})"), 0);
    std::string out;
    std::thread cp([&] { out = runCmd("cp '" + src + "' " + q("Photos/Docs/new.bin") + " && echo ok"); });
    bool beside = waitUntil([&] {
        std::string id = field("new.bin", "fileid");
        return standin.heldReplies() == 1 && !id.empty() && stamped(since, id);
    });
    standin.control("POST", "/_ctl/release", "");
    cp.join();
    EXPECT_TRUE(beside);
    EXPECT_EQ(out, "ok\n");
    std::string held;
    EXPECT_EQ(standin.getFile("dev1/svc1/" + field("new.bin", "fileid"), &held), 200);
    EXPECT_TRUE(held == std::string(8192, 'n'));
    /* The drive shows the time the service took. */
    std::string ms = field("new.bin", "mtime");
    ASSERT_GT(ms.size(), 3u);
    EXPECT_EQ(runCmd("stat -c %Y " + q("Photos/Docs/new.bin")), ms.substr(0, ms.size() - 3) + "\n");
}

/* Bytes that fail beside their time fail the close with the failure's
 * meaning, and the drive then shows what the service holds: nothing, or
 * the bytes when only the reply was lost. */
TEST_F(Requests, AnUploadFailingBesideItsTimeFailsTheClose)
{
    makeDocs(0);
    MOUNT_OR_SKIP();
    std::string src = local.file("in.bin");
    {
        std::ofstream f(src, std::ios::binary);
        f << std::string(8192, 'u');
    }
    struct {
        const char *set; /* of the PUT */
        int err;
        off_t stored;
    } cases[] = {
        {R"({"status": 500})", EIO, 0},
        {R"({"status": 507})", ENOSPC, 0},
        {R"({"drop_at": 0})", EIO, 8192},
    };
    int k = 0;
    for (auto &c : cases) {
        std::string name = "in" + std::to_string(k++) + ".bin";
        madeLongAgo("Photos/Docs/" + name);
        int since = lastId();
        ASSERT_EQ(standin.rule(std::string(R"({"method": "PUT", "times": 1, "set": )") + c.set + "}"),
                  0);
        std::string out = runCmd("cp '" + src + "' " + q("Photos/Docs/" + name) + " 2>&1; echo rc=$?");
        standin.control("POST", "/_ctl/clear_rules", "");
        EXPECT_NE(out.find(strerror(c.err)), std::string::npos) << c.set << ": " << out;
        EXPECT_EQ(out.find("rc=0"), std::string::npos) << c.set;
        EXPECT_TRUE(stamped(since, field(name, "fileid"))) << c.set;
        struct stat sb;
        ASSERT_EQ(stat(at("Photos/Docs/" + name).c_str(), &sb), 0) << c.set;
        EXPECT_EQ(sb.st_size, c.stored) << c.set;
    }
}

TEST_F(Requests, AListingWhosePageFailsFailsWhole)
{
    /* Pages asked together: whichever of the later ones keeps failing,
     * `ls` reports the failure, never a shorter folder (a page that fails
     * once is asked again by the kernel's next read of the folder, where
     * the listing stopped). */
    docs = add("svc1", "0", "Big", 1);
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "dev1", "svc": "svc1", "parent": ")" + docs +
                                  R"(", "name": "e", "count": 600})"),
              200);
    MOUNT_OR_SKIP();
    FakeClock clock(brtime__getTicks(), brtime__getWallClockMs());
    const char *faults[] = {
        R"({"op": "listFiles", "times": -1, "after": 3, "status": 500,
            "fault": {"errorCode": "500"}})",
        R"({"op": "listFiles", "times": -1, "after": 5, "raw_body": "<broken"})",
    };
    for (const char *f : faults) {
        ASSERT_EQ(standin.soap(f), 0);
        clock.advance(ZEFS_LISTING_FRESH_MS); /* the last whole listing is old */
        std::string out = runCmd("ls " + q("Photos/Big") + " >/dev/null 2>&1; echo rc=$?");
        EXPECT_EQ(out.find("rc=0"), std::string::npos) << f << ": " << out;
        standin.soap(R"({"op": "listFiles", "times": 0})");
        /* Nothing failed is remembered: the next listing is whole. */
        EXPECT_EQ(runCmd("ls " + q("Photos/Big") + " | wc -l"), "600\n") << f;
    }
}

TEST_F(Requests, AFolderLargerThanTheOldEntryCountIsListedAgainFromTheCache)
{
    /* More entries than the 16,384 the caches held when they were bounded
     * by a count: such a folder pushed its own first records out while it
     * was listed, and `ls -l` again fetched them one by one. */
    const int n = 20000;
    docs = add("svc1", "0", "Big", 1);
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "dev1", "svc": "svc1", "parent": ")" + docs +
                                  R"(", "name": "f", "count": )" + std::to_string(n) + "}"),
              200);
    MOUNT_OR_SKIP();
    /* Whatever the load, the listing stays fresh: the second is answered
     * from the caches, with no request. */
    FakeClock clock(brtime__getTicks(), brtime__getWallClockMs());
    const std::string ls = "ls -l " + q("Photos/Big") + " | grep -c '^-'";
    ASSERT_EQ(runCmd(ls), std::to_string(n) + "\n");
    int since = lastId();
    ASSERT_EQ(runCmd(ls), std::to_string(n) + "\n");
    auto c = counts(since);
    EXPECT_EQ(c["getFile"] + c["lookup"], 0);
    int all = 0;
    for (auto &kv : c)
        all += kv.second;
    EXPECT_LE(all, n / 100);
    /* Once the listing is old the folder is asked again, in large pages,
     * not name by name. */
    clock.advance(ZEFS_LISTING_FRESH_MS + 1);
    since = lastId();
    ASSERT_EQ(runCmd(ls), std::to_string(n) + "\n");
    c = counts(since);
    EXPECT_EQ(c["getFile"] + c["lookup"], 0);
    all = 0;
    for (auto &kv : c)
        all += kv.second;
    EXPECT_LE(all, n / 100);
}
