#include "client/zeimport/zeexporttask.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/zeimport/zeclienttasks.h"
#include "client/zeimport/zesvccache.h"
#include "core/vomap.h"
#include "net/voqburi.h"
#include "net/vorpcgeneric.h"
#include "tests/standin.h"
#include "tests/zeimport/testtasks.h"
#include "tests/testutil.h"

namespace {

const char *kToken = "tok-SECRET-7731";

std::string readAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* Every entry below `dir`, as paths relative to it, folders ending in "/". */
void listTree(const std::string &dir, const std::string &rel, std::set<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st;
        std::string full = dir + "/" + n;
        ASSERT_EQ(lstat(full.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            out.insert(rel + n + "/");
            listTree(full, rel + n + "/", out);
        } else {
            out.insert(rel + n);
        }
    }
    closedir(d);
}

std::set<std::string> tree(const std::string &dir)
{
    std::set<std::string> out;
    listTree(dir, "", out);
    return out;
}

/* What a walk saw: "d:path" (pre-visits), "f:path" per file, in order. */
struct Seen {
    std::vector<std::string> entries;
    int maxDepth = -1;
    int refused = 0;
};

int noteEntry(int, IVoMap *, IVoURI *, int kind, ZeRpcFtwWalker *w, void *user)
{
    auto *s = static_cast<Seen *>(user);
    s->refused = w->refused;
    if (kind == ZEIMPORT_RPCFTW_FOLDER && !w->pre)
        return ZEIMPORT_RPCFTW_ON;
    s->entries.push_back(std::string(kind == ZEIMPORT_RPCFTW_FILE ? "f:" : "d:") + w->path);
    s->maxDepth = std::max(s->maxDepth, w->depth);
    return ZEIMPORT_RPCFTW_ON;
}

class ZeExportTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_.start(), 0);
        api_ = s_.url("/svc/api");
        out_ = dir_.file("Export");
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        std::string svc = R"({"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                          api_ + R"(", "space": "8589934592/17179869184", "version": "3.2.0.1"})";
        ASSERT_EQ(zesvccache__setServiceURL(api_.c_str()), 0);
        s_.soap(R"({"op": "listAlbums", "times": -1, "result": {"albums": ""}})");
        s_.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" + svc + "]}}}");
        s_.soap(R"({"op": "getService", "times": -1, "result": {"service": )" + svc + "}}");
        ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
        ASSERT_EQ(zesvccache__updateAll(), 0);
        s_.clear();
    }
    void TearDown() override { zesvccache__shutdown(); }

    /* Adds service entries (a JSON object for /_ctl/tree); their ids. */
    std::vector<std::string> add(const std::string &json)
    {
        std::string reply;
        EXPECT_EQ(s_.control("POST", "/_ctl/tree", json, &reply), 200) << json << reply;
        std::vector<std::string> ids;
        size_t at = reply.find('[');
        while (at != std::string::npos && (at = reply.find('"', at + 1)) != std::string::npos) {
            size_t end = reply.find('"', at + 1);
            ids.push_back(reply.substr(at + 1, end - at - 1));
            at = end;
        }
        return ids;
    }
    std::string folder(const std::string &name, const std::string &parent = "0")
    {
        return add(R"({"parent": ")" + parent + R"(", "name": ")" + name + R"(", "type": 1})")[0];
    }
    std::string file(const std::string &name, const std::string &parent, const std::string &data)
    {
        std::string id = add(R"({"parent": ")" + parent + R"(", "name": ")" + name + R"("})")[0];
        EXPECT_EQ(s_.putFile("dev1/svc1/" + id, data), 0);
        return id;
    }
    static VoRef<IVoURI> product(const std::string &id)
    {
        IVoQBURI *u = nullptr;
        EXPECT_EQ(VoQBURI__new3(&u, "dev1", "svc1", id.c_str()), 0);
        return VoRef<IVoURI>(u);
    }
    VoRef<ZeClientExportTask> task(const std::vector<std::string> &ids)
    {
        ZeClientTaskReference *r = nullptr;
        EXPECT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
        VoRef<IZeClientTaskReference> src(r);
        for (auto &id : ids)
            EXPECT_EQ(r->addURI(product(id).get()), 0);
        VoRef<IVoURL> dest;
        EXPECT_EQ(VoURL__newFromPath(dest.out(), out_.c_str()), 0);
        VoRef<ZeClientExportTask> t;
        EXPECT_EQ(vo__make(t.out(), "x1", src.get(), dest.get()), 0);
        return t;
    }
    std::vector<std::string> pages()
    {
        std::vector<std::string> out;
        for (auto &r : s_.requests())
            if (r.op == "listFiles")
                out.push_back(r.arg("pageoffset") ? *r.arg("pageoffset") : "<none>");
        return out;
    }

    Standin s_;
    TempDir dir_;
    std::string api_, out_;
};

/* A folder with a subfolder lands as the same tree; entries named ".*"
 * are neither counted nor written; a second export leaves the local files
 * as they are and still finishes without errors. */
TEST_F(ZeExportTaskTest, FolderTreeLandsInTheDestination)
{
    std::string trips = folder("Trips");
    std::string y2012 = folder("2012", trips);
    file("map.txt", trips, "map");
    file("beach.jpg", y2012, std::string(300000, 'j'));
    file(".thumbs", y2012, "hidden");
    std::string dot = folder(".cache", trips);
    file("inner.txt", dot, "hidden too");

    auto t = task({trips});
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getTotalFiles(), 2);
    EXPECT_EQ(t->getFilesDone(), 2);
    EXPECT_EQ(tree(out_), (std::set<std::string>{"Trips/", "Trips/map.txt", "Trips/2012/",
                                                 "Trips/2012/beach.jpg"}));
    EXPECT_EQ(readAll(out_ + "/Trips/2012/beach.jpg"), std::string(300000, 'j'));
    for (auto &r : s_.requests())
        EXPECT_EQ(r.target.find("inner"), std::string::npos);

    std::ofstream(out_ + "/Trips/map.txt", std::ios::trunc) << "mine";
    s_.clear();
    auto again = task({trips});
    ASSERT_EQ(again->run(kToken), 0);
    EXPECT_EQ(again->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(again->getErrorCount(), 0);
    EXPECT_EQ(again->getFilesDone(), 2);
    EXPECT_EQ(readAll(out_ + "/Trips/map.txt"), "mine");
    EXPECT_EQ(readAll(out_ + "/Trips/2012/beach.jpg"), std::string(300000, 'j'));
    for (auto &r : s_.requests())
        EXPECT_NE(r.method, "GET") << r.target; /* nothing was downloaded again */
}

/* Pages of 500 by page number; "count" is what is left, and a service
 * that never sends it is asked until a page comes back empty. */
TEST_F(ZeExportTaskTest, ListingsComeInPagesAndEnd)
{
    std::string big = folder("Big");
    add(R"({"parent": ")" + big + R"(", "name": "f", "count": 1200})");
    struct Case {
        bool omitCount;
        std::vector<std::string> pages;
    } cases[] = {
        {false, {"0", "1", "2"}},
        {true, {"0", "1", "2", "3"}},
    };
    for (auto &c : cases) {
        ASSERT_EQ(s_.control("POST", "/_ctl/tree",
                             c.omitCount ? R"({"omit_count": true})" : R"({"omit_count": false})"),
                  200);
        s_.clear();
        Seen seen;
        EXPECT_EQ(zeimport__rpcftw(kToken, product(big).get(), noteEntry, -1, 0, &seen), 0);
        EXPECT_EQ(seen.entries.size(), 1200u) << c.omitCount;
        EXPECT_EQ(pages(), c.pages) << c.omitCount;
        for (auto &r : s_.requests()) {
            if (r.op == "listFiles") {
                EXPECT_EQ(*r.arg("maxcount"), "500");
            }
        }
    }
}

/* A chain deeper than the limit, and a folder that lists itself below it,
 * end the walk with BRERR_RANGE; the export records the source as failed
 * and writes nothing deeper. */
TEST_F(ZeExportTaskTest, DeepAndCyclicTreesStop)
{
    std::string top = folder("d0");
    std::string parent = top;
    for (int i = 1; i < 70; i++)
        parent = folder("d" + std::to_string(i), parent);
    Seen seen;
    EXPECT_EQ(zeimport__rpcftw(kToken, product(top).get(), noteEntry, -1, ZEIMPORT_RPCFTW_PRE, &seen),
              BRERR_RANGE);
    EXPECT_EQ(seen.maxDepth, ZEIMPORT_RPCFTW_MAX_DEPTH - 1);
    EXPECT_EQ(seen.entries.size(), (size_t)ZEIMPORT_RPCFTW_MAX_DEPTH);

    std::string loop = folder("Loop");
    file("a.txt", loop, "a");
    add(R"({"parent": ")" + loop + R"(", "name": "again", "type": 1, "extra": {"fileid": ")" + loop +
        R"("}})");
    Seen cyc;
    EXPECT_EQ(zeimport__rpcftw(kToken, product(loop).get(), noteEntry, -1, ZEIMPORT_RPCFTW_PRE, &cyc),
              BRERR_RANGE);
    EXPECT_EQ(cyc.entries, (std::vector<std::string>{"d:Loop", "f:Loop/a.txt"}));
    EXPECT_EQ(cyc.refused, 1);

    auto t = task({top, loop});
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 2);
    EXPECT_EQ(t->getErrorMask(), ZEEXPORTTASK_ERR_FILE);
    std::string deepest = out_;
    for (int i = 0; i < ZEIMPORT_RPCFTW_MAX_DEPTH; i++)
        deepest += "/d" + std::to_string(i);
    struct stat st;
    EXPECT_EQ(stat(deepest.c_str(), &st), 0);
    EXPECT_NE(stat((deepest + "/d63").c_str(), &st), 0);
    EXPECT_EQ(readAll(out_ + "/Loop/a.txt"), "a");
    EXPECT_NE(stat((out_ + "/Loop/again").c_str(), &st), 0);
}

/* Links and files planted in the destination are never followed nor
 * written through: a folder link or a file where a folder goes is that
 * folder's error (its contents are not exported), and nothing lands
 * outside the destination. */
TEST_F(ZeExportTaskTest, PlantedLinksAreNeverFollowed)
{
    std::string exp = folder("Exp");
    std::string photos = folder("Photos", exp);
    file("p.txt", photos, "photo");
    std::string docs = folder("Docs", exp);
    file("d.txt", docs, "doc");
    std::string music = folder("Music", exp);
    file("m.txt", music, "music");
    std::string elsewhere = dir_.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((out_ + "/Exp").c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (out_ + "/Exp/Photos").c_str()), 0);
    std::ofstream(out_ + "/Exp/Docs") << "mine";

    auto t = task({exp});
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 2);
    EXPECT_TRUE(tree(elsewhere).empty());
    EXPECT_EQ(readAll(out_ + "/Exp/Docs"), "mine");
    EXPECT_EQ(readAll(out_ + "/Exp/Music/m.txt"), "music");
    std::set<std::string> failed;
    for (auto &where : errorURITexts(t.get()))
        failed.insert(where.substr(where.rfind(':') + 1));
    EXPECT_EQ(failed, (std::set<std::string>{photos, docs}));
}

/* Service names longer than a local name can be are cut to fit with a
 * suffix of their own, so two that share their first 255 bytes land as
 * two files; a second export finds both and skips them. */
TEST_F(ZeExportTaskTest, LongNamesCutStayDistinct)
{
    /* Longer than the service takes from a client: it holds them anyway. */
    std::string top = add(R"({"name": ")" + std::string(300, 'F') + R"(", "type": 1, "unchecked": true})")[0];
    std::string stem(280, 'a');
    for (const char *which : {"one", "two"}) {
        std::string id = add(R"({"parent": ")" + top + R"(", "name": ")" + stem + "-" + which +
                             R"(.txt", "unchecked": true})")[0];
        ASSERT_EQ(s_.putFile("dev1/svc1/" + id, which), 0);
    }
    auto t = task({top});
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getSkippedFiles(), 0);
    std::set<std::string> got = tree(out_);
    ASSERT_EQ(got.size(), 3u);
    std::set<std::string> contents;
    for (auto &n : got) {
        size_t slash = n.find('/');
        ASSERT_NE(slash, std::string::npos);
        EXPECT_LE(slash, 255u) << n;
        if (slash + 1 == n.size())
            continue;
        EXPECT_LE(n.size() - slash - 1, 255u) << n;
        EXPECT_EQ(n.substr(n.size() - 4), ".txt") << n;
        contents.insert(readAll(out_ + "/" + n));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"one", "two"}));

    auto again = task({top});
    ASSERT_EQ(again->run(kToken), 0);
    EXPECT_EQ(again->getErrorCount(), 0);
    EXPECT_EQ(again->getSkippedFiles(), 2);
    EXPECT_EQ(tree(out_), got);
}

/* A local file or link of a service file's name is kept as it is (a link
 * is not followed) and the service file is reported as skipped, with the
 * reason, not counted as exported. */
TEST_F(ZeExportTaskTest, ExistingLocalNamesAreSkippedAndSaid)
{
    std::string trips = folder("Trips");
    file("map.txt", trips, "service map");
    file("link.txt", trips, "service link");
    file("new.txt", trips, "new");
    std::string outside = dir_.file("outside.txt");
    std::ofstream(outside) << "outside";
    ASSERT_EQ(mkdir((out_ + "/Trips").c_str(), 0700), 0);
    std::ofstream(out_ + "/Trips/map.txt") << "mine";
    ASSERT_EQ(symlink(outside.c_str(), (out_ + "/Trips/link.txt").c_str()), 0);

    LogCapture log(BRLOG_DEBUG5);
    auto t = task({trips});
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getSkippedFiles(), 2);
    EXPECT_EQ(readAll(out_ + "/Trips/map.txt"), "mine");
    EXPECT_EQ(readAll(outside), "outside");
    EXPECT_EQ(readAll(out_ + "/Trips/new.txt"), "new");
    int said = 0;
    for (auto &l : log.lines())
        said += l.find("Skipped") != std::string::npos &&
                (l.find("Trips/map.txt") != std::string::npos ||
                 l.find("Trips/link.txt") != std::string::npos);
    EXPECT_EQ(said, 2);
}

/* Names the service should never send stay inside the destination. */
TEST_F(ZeExportTaskTest, HostileNamesStayInside)
{
    std::string root = add(R"({"name": "..", "type": 1, "unchecked": true})")[0];
    std::string empty = add(R"({"parent": ")" + root + R"(", "name": "", "type": 1, "unchecked": true})")[0];
    std::string slash = add(R"({"parent": ")" + root + R"(", "name": "up/../../x", "type": 1, "unchecked": true})")[0];
    file("in-empty.txt", empty, "1");
    std::string f = add(R"({"parent": ")" + slash + R"(", "name": "a/b", "unchecked": true})")[0];
    ASSERT_EQ(s_.putFile("dev1/svc1/" + f, "2"), 0);
    f = add(R"({"parent": ")" + root + R"(", "name": "tab\there\nline", "unchecked": true})")[0];
    ASSERT_EQ(s_.putFile("dev1/svc1/" + f, "3"), 0);

    auto t = task({root});
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getFilesDone(), 3);
    EXPECT_EQ(tree(dir_.path()),
              (std::set<std::string>{"Export/", "Export/_/", "Export/_/_/", "Export/_/_/in-empty.txt",
                                     "Export/_/up_.._.._x/", "Export/_/up_.._.._x/a_b",
                                     "Export/_/tab_here_line"}));
}

/* A body that breaks off - before its Content-Length, inside a chunk, or
 * answered with an error - leaves neither the file nor a temporary one,
 * and is recorded. */
TEST_F(ZeExportTaskTest, CutBodiesLeaveNothing)
{
    std::string docs = folder("Docs");
    std::string id = file("big.bin", docs, std::string(200000, 'b'));
    const char *rules[] = {
        R"({"method": "GET", "path": "/svc/files", "set": {"drop_at": 5000}})",
        R"({"method": "GET", "path": "/svc/files", "set": {"framing": "chunked", "chunk_size": 4096, "drop_at": 9000}})",
        R"({"method": "GET", "path": "/svc/files", "set": {"status": 500}})",
    };
    for (const char *rule : rules) {
        s_.control("POST", "/_ctl/clear_rules", "{}");
        ASSERT_EQ(s_.rule(rule), 0);
        auto t = task({docs});
        ASSERT_EQ(t->run(kToken), 0) << rule;
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED) << rule;
        EXPECT_EQ(t->getErrorCount(), 1) << rule;
        EXPECT_EQ(t->getFilesDone(), 1) << rule;
        EXPECT_EQ(tree(out_), (std::set<std::string>{"Docs/"})) << rule;

        /* The same without a "size" in the record: the transfer's own
         * length tells. */
        VoRef<VoMap> rec;
        ASSERT_EQ(VoMap__new(rec.out(), nullptr, 64, 64, nullptr), 0);
        rec->set("fileid", (int)VOTYPE_CSTR, (void *)id.c_str(), 0);
        rec->set("name", (int)VOTYPE_CSTR, (void *)"big.bin", 0);
        rec->set("type", (int)VOTYPE_CSTR, (void *)"0", 0);
        s_.control("POST", "/_ctl/clear_rules", "{}");
        ASSERT_EQ(s_.rule(rule), 0);
        ZeTransferRequest req = {};
        req.valtoken = kToken;
        req.deviceID = "dev1";
        req.serviceID = "svc1";
        req.localPath = out_.c_str();
        EXPECT_LT(zeimport__exportFile(&req, id.c_str(), rec.get()), 0) << rule;
        EXPECT_EQ(tree(out_), (std::set<std::string>{"Docs/"})) << rule;

        /* A whole body shorter than the record says is no whole file. */
        s_.control("POST", "/_ctl/clear_rules", "{}");
        rec->set("size", (int)VOTYPE_CSTR, (void *)"200001", 0);
        EXPECT_EQ(zeimport__exportFile(&req, id.c_str(), rec.get()), BRERR_IO);
        EXPECT_EQ(tree(out_), (std::set<std::string>{"Docs/"}));
    }
}

/* The service lost while the third of six files comes (its reply cut in
 * its head or body, its connection reset, or the service gone while the
 * reply waits): the run stops at once as unreachable, that file listed
 * with the connection's mask, the three files not tried counted as not
 * fetched, and only the files that came whole are in the destination. */
TEST_F(ZeExportTaskTest, LostServiceStopsTheRunAndCountsWhatWasLeft)
{
    std::string docs = folder("Docs");
    std::vector<std::string> names;
    for (int i = 1; i <= 6; i++) {
        names.push_back("f" + std::to_string(i) + ".txt");
        file(names.back(), docs, std::string(2000 * i, (char)('a' + i)));
    }
    const std::string third = R"("filename": "f3.txt")";
    struct Case {
        const char *name;
        std::string rule;
        bool serviceGone; /* the stand-in stops while the reply is held */
    } cases[] = {
        {"reply cut in its body", R"({"method": "GET", )" + third + R"(, "set": {"drop_at": 3000}})", false},
        {"reply cut in its head", R"({"method": "GET", )" + third + R"(, "set": {"drop_at": 20}})", false},
        {"chunked reply cut", R"({"method": "GET", )" + third +
                                  R"(, "set": {"framing": "chunked", "chunk_size": 1000, "drop_at": 2500}})",
         false},
        {"connection reset", R"({"method": "GET", )" + third + R"(, "set": {"drop_at": 0, "reset": true}})", false},
        /* Last: the stand-in is gone after it. */
        {"service gone", R"({"method": "GET", )" + third + R"(, "set": {"hold": true}})", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(s_.control("POST", "/_ctl/clear_rules", "{}"), 200);
        ASSERT_EQ(system(("rm -rf '" + out_ + "/Docs'").c_str()), 0);
        ASSERT_EQ(s_.rule(c.rule), 0);
        auto t = task({docs});
        if (c.serviceGone) {
            int rc = -1;
            std::thread run([&] { rc = t->run(kToken); });
            bool held = waitUntil([&] { return s_.heldReplies() == 1; });
            s_.stop();
            run.join();
            ASSERT_TRUE(held);
            ASSERT_EQ(rc, 0);
        } else {
            ASSERT_EQ(t->run(kToken), 0);
        }
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_UNREACHABLE);
        EXPECT_EQ(t->getTotalFiles(), 6);
        EXPECT_EQ(t->getFilesDone(), 3);
        EXPECT_EQ(t->getNotSent(), 3);
        EXPECT_EQ(t->getErrorCount(), 1);
        EXPECT_EQ(t->getErrorMask(), ZEEXPORTTASK_ERR_NOCONN);
        EXPECT_EQ(tree(out_), (std::set<std::string>{"Docs/", "Docs/f1.txt", "Docs/f2.txt"}));
        EXPECT_EQ(readAll(out_ + "/Docs/f2.txt"), std::string(4000, 'c'));
        if (!c.serviceGone) {
            for (auto &r : s_.requests())
                for (size_t i = 3; i < names.size(); i++)
                    EXPECT_EQ(r.target.find(names[i]), std::string::npos) << r.line;
        }
    }
}

/* The service refuses one source's name (fault 812): that source is
 * listed with its error and the run goes on to the others, not stopped. */
TEST_F(ZeExportTaskTest, NameRefusedForOneFileIsThatFilesError)
{
    std::string a = file("a.txt", "0", "aaa");
    std::string b = file("b.txt", "0", "bbb");
    std::string c = file("c.txt", "0", "ccc");
    /* Prepare looks each source up once, then perform: its second is b's. */
    ASSERT_EQ(s_.soap(R"({"op": "getFile", "after": 4, "times": 1, "fault": {"errorCode": "812"}})"), 0);
    auto t = task({a, b, c});
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_NONE);
    EXPECT_EQ(t->getNotSent(), 0);
    EXPECT_EQ(t->getErrorCount(), 1);
    EXPECT_EQ(t->getErrorMask(), ZEEXPORTTASK_ERR_FILE);
    EXPECT_EQ(tree(out_), (std::set<std::string>{"a.txt", "c.txt"}));
    std::vector<std::string> failed = errorURITexts(t.get());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].substr(failed[0].rfind(':') + 1), b);
}

/* One file as the source: files done counts the file once; percentages
 * stop at 100. */
TEST_F(ZeExportTaskTest, SingleFileCountsOnce)
{
    std::string id = file("one.txt", "0", std::string(5000, 'o'));
    auto t = task({id});
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getTotalFiles(), 1);
    EXPECT_EQ(t->getFilesDone(), 1);
    EXPECT_EQ(readAll(out_ + "/one.txt"), std::string(5000, 'o'));
    VoRef<IZeClientTaskProgress> p;
    ASSERT_EQ(t->getTaskProgress(p.out()), 0);
    EXPECT_EQ(p->getOverallProgress(), 100);
    EXPECT_LE(p->getFileProgress(), 100);
}

TEST_F(ZeExportTaskTest, CanceledWhilePendingEndsCanceled)
{
    std::string id = file("one.txt", "0", "x");
    auto t = task({id});
    ASSERT_EQ(t->cancel(), 0);
    s_.clear();
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_CANCELED);
    EXPECT_TRUE(s_.requests().empty());
    EXPECT_TRUE(tree(out_).empty());
    EXPECT_EQ(t->pause(0), BRERR_UNSUPPORTED);
}

TEST(ZeExportTaskClassify, TableOfCodes)
{
    struct Case {
        int code, goOn, mask;
    } cases[] = {
        {BRERR_NOSPACE, 1, ZEEXPORTTASK_ERR_NOSPACE},
        /* The service lost: the run stops. */
        {BRERR_NOCONN, 0, ZEEXPORTTASK_ERR_NOCONN},
        {BRERR_IO, 0, ZEEXPORTTASK_ERR_NOCONN},
        {BRERR_EOF, 0, ZEEXPORTTASK_ERR_NOCONN},
        {BRERR_CONNRESET, 0, ZEEXPORTTASK_ERR_NOCONN},
        {BRERR_TIMEDOUT, 0, ZEEXPORTTASK_ERR_NOCONN},
        /* A name refused is that file's. */
        {-VOSVC_ERR_NAME_TOO_LONG, 1, -1},
        {-VOSVC_ERR_INVALID_NAME, 1, -1},
        {-VOSVC_ERR_NO_SUCH_FILE, 1, -1},
        {-VOSVC_ERR_INVALID_ARGUMENT, 1, -1},
        {-VOSVC_ERR_SERVER, 1, -1},
        {-VOSVC_ERR_CLIENT, 1, -1},
        {BRERR_FAULT, 1, -1},
        {BRERR_UNSPECIFIED, 1, -1},
        {BRERR_EXISTS, 1, -1},
        {-VOSVC_ERR_CLIENT + 1, 1, -1},
        {-VOSVC_ERR_NO_SPACE, 0, ZEEXPORTTASK_ERR_NOSPACE},
        {-VOSVC_ERR_NO_SUCH_SERVICE, 0, ZEEXPORTTASK_ERR_NOSERVICE},
        {-VOSVC_ERR_NO_SUCH_USER, 0, -1},
        {-VOSVC_ERR_NOT_AUTHORIZED, 0, -1},
        {-VOSVC_ERR_CLIENT - 1, 0, -1},
    };
    for (auto &c : cases) {
        int mask = -1;
        EXPECT_EQ(ZeClientExportTask::classifyError(c.code, &mask), c.goOn) << c.code;
        EXPECT_EQ(mask, c.mask) << c.code;
    }
}

TEST(ZeExportTaskFactory, DefaultFactoryMakesExports)
{
    ZeClientTaskFactory f = zeclienttasks__factory();
    ASSERT_NE(f.newExport, nullptr);
    VoRef<ZeClientTask> t;
    ASSERT_EQ(f.newExport(t.out(), "e1", nullptr, nullptr), 0);
    EXPECT_EQ(t->getTaskType(), ZECLIENTTASK_TYPE_EXPORT);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_PENDING);
}

/* A small tmpfs mounted over a folder for one test (unmounted when it
 * goes); `ok` false where this process may not mount. */
struct SmallDisk {
    SmallDisk(const std::string &dir, const char *size) : dir_(dir)
    {
        std::string opts = std::string("size=") + size + ",mode=0700";
        ok = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
        err = ok ? 0 : errno;
    }
    ~SmallDisk()
    {
        if (ok)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok = false;
    int err = 0;

private:
    std::string dir_;
};

/* An export that, asked about its first file while sending, runs `grow`
 * first (which makes the service's copy of a file larger than the record
 * the walk holds, so that its download passes the free-space check and
 * then meets a full disk). */
class GrowingExport : public ZeClientExportTask {
public:
    int shouldTransfer() override
    {
        if (grow) {
            grow();
            grow = nullptr;
        }
        return 1;
    }
    std::function<void()> grow;
};

/* A full disk: the file whose download meets it is recorded with the
 * out-of-space class and leaves no partial file under any name; the other
 * files still land; the walk goes on. A download told no size meets it
 * the same way. */
TEST_F(ZeExportTaskTest, FullDiskFailsThatFileAndLeavesNoPart)
{
    SmallDisk disk(out_, "1m");
    if (!disk.ok)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(disk.err);
    std::string docs = folder("Docs");
    file("a.txt", docs, std::string(1000, 'a'));
    std::string big = file("big.bin", docs, std::string(1000, 'b'));
    file("c.txt", docs, std::string(1000, 'c'));

    ZeClientTaskReference *r = nullptr;
    ASSERT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
    VoRef<IZeClientTaskReference> src(r);
    ASSERT_EQ(r->addURI(product(docs).get()), 0);
    VoRef<IVoURL> dest;
    ASSERT_EQ(VoURL__newFromPath(dest.out(), out_.c_str()), 0);
    VoRef<GrowingExport> t;
    ASSERT_EQ(vo__make(t.out(), "x1", src.get(), dest.get()), 0);
    t->grow = [&] { ASSERT_EQ(s_.putFile("dev1/svc1/" + big, std::string(3 << 20, 'B')), 0); };
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 1);
    EXPECT_EQ(t->getErrorMask(), ZEEXPORTTASK_ERR_NOSPACE);
    EXPECT_EQ(t->getFilesDone(), 3);
    EXPECT_EQ(tree(out_), (std::set<std::string>{"Docs/", "Docs/a.txt", "Docs/c.txt"}));
    EXPECT_EQ(readAll(out_ + "/Docs/a.txt"), std::string(1000, 'a'));
    EXPECT_EQ(readAll(out_ + "/Docs/c.txt"), std::string(1000, 'c'));
    VoRef<IVoIter> errors;
    ASSERT_EQ(t->getErrors(errors.out()), 0);
    int type = -1;
    void *v = nullptr;
    ASSERT_EQ(errors->next(&type, &v), 0);
    VoRef<IZeClientTaskError> e(static_cast<IZeClientTaskError *>(v));
    EXPECT_EQ(e->getErrorMask(), ZEEXPORTTASK_ERR_NOSPACE);
    char *text = zeclienttask__uriText(VoRef<IVoURI>(e->getURI()).get());
    std::string where = text ? text : "";
    EXPECT_EQ(where.substr(where.rfind(':') + 1), big) << where;
    free(text);

    VoRef<VoMap> rec;
    ASSERT_EQ(VoMap__new(rec.out(), nullptr, 64, 64, nullptr), 0);
    rec->set("fileid", (int)VOTYPE_CSTR, (void *)big.c_str(), 0);
    rec->set("name", (int)VOTYPE_CSTR, (void *)"big.bin", 0);
    rec->set("type", (int)VOTYPE_CSTR, (void *)"0", 0);
    ZeTransferRequest req = {};
    req.valtoken = kToken;
    req.deviceID = "dev1";
    req.serviceID = "svc1";
    req.localPath = out_.c_str();
    EXPECT_EQ(zeimport__exportFile(&req, big.c_str(), rec.get()), BRERR_NOSPACE);
    EXPECT_EQ(tree(out_), (std::set<std::string>{"Docs/", "Docs/a.txt", "Docs/c.txt"}));
}

} // namespace
