#include "client/zeimport/zeimporttask.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "client/zeimport/zeautoimporttask.h"
#include "client/zeimport/zeclienttaskqueue.h"
#include "client/zeimport/zeclienttasks.h"
#include "client/zeimport/zeimport.h"
#include "client/zeimport/zesvccache.h"
#include "core/brthread.h"
#include "core/voproperties_posix.h"
#include "net/vohttpconnpool.h"
#include "vfs/voroot.h"
#include "vfs/vovfs_rpc.h"
#include "tests/standin.h"
#include "tests/zeimport/testtasks.h"
#include "tests/testutil.h"

namespace {

const char *kToken = "tok-SECRET-5120";
const int64_t kMiB = 1048576;

std::string readAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

/* A file of `size` bytes that takes no room on the disk. */
void sparseFile(const std::string &path, int64_t size)
{
    writeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

/* An import task that notes the state it runs each decision in. */
class NotingImport : public ZeClientImportTask {
public:
    int shouldTransfer(int kind, const char *fileID, const char *mime, int64_t mtime,
                       int64_t size) override
    {
        if (states.empty() || states.back() != getTaskState())
            states.push_back(getTaskState());
        return ZeClientImportTask::shouldTransfer(kind, fileID, mime, mtime, size);
    }
    std::vector<int> states;
};

/* An import task that cancels itself when it is asked about the file
 * `at` while sending (as the page's thread would). */
class CancelingImport : public ZeClientImportTask {
public:
    int shouldTransfer(int kind, const char *fileID, const char *mime, int64_t mtime,
                       int64_t size) override
    {
        if (kind == ZEIMPORTTASK_ASK && getTaskState() == ZECLIENTTASK_RUNNING && ++asked == at)
            cancel();
        return ZeClientImportTask::shouldTransfer(kind, fileID, mime, mtime, size);
    }
    int asked = 0;
    int at = 2;
};

/* Installs process-wide settings for the life of the object. */
class Settings {
public:
    Settings(const TempDir &dir, const std::map<std::string, std::string> &values)
    {
        EXPECT_EQ(VoPropertiesPOSIX__new(props_.out(), dir.file("settings.conf").c_str(), 0, nullptr), 0);
        for (auto &v : values)
            EXPECT_EQ(props_->setString(v.first.c_str(), v.second.c_str()), 0);
        VoProperties__setGlobal(props_.get());
    }
    ~Settings() { VoProperties__setGlobal(nullptr); }

private:
    VoRef<VoProperties> props_;
};

/* A root object whose registry gives one file system for dev1/svc1. */
class OneServiceRoot final : public IVoVFSRoot {
public:
    explicit OneServiceRoot(IVoVFS *vfs) : vfs_(VoRef<IVoVFS>::retain(vfs)) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOVFSROOT && iid != VOTYPE_IID_IVOOBJ)
            return BRERR_NOENT;
        upref();
        *out = static_cast<IVoVFSRoot *>(this);
        return 0;
    }
    int getLocalDevice(IVoServiceEventSource **) override { return BRERR_NOTIMPL; }
    int getVFS(const char *dev, const char *svc, IVoVFS **out) override
    {
        *out = nullptr;
        if (strcmp(dev, "dev1") || strcmp(svc, "svc1"))
            return BRERR_NOENT;
        *out = vo__retain(vfs_.get());
        return 0;
    }
    virtual ~OneServiceRoot() = default;

private:
    VoRef<IVoVFS> vfs_;
};

class ZeImportTaskTest : public ::testing::Test {
protected:
    /* A private data folder of the case's own (tasks the factory makes
     * keep their journal there), so cases run at once never share one. */
    void SetUp() override
    {
        const char *old = getenv("XDG_DATA_HOME");
        hadData_ = old != nullptr;
        oldData_ = old ? old : "";
        setenv("XDG_DATA_HOME", dir_.file("xdgdata").c_str(), 1);
        ASSERT_EQ(s_.start(), 0);
        api_ = s_.url("/svc/api");
        root_ = dir_.file("Trip");
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        zesvccache__shutdown();
        if (hadData_)
            setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }

    /* The cache knows the stand-in's service with this free space. */
    void fillCache(int64_t freeBytes, const std::string &apiPath = "/svc/api")
    {
        std::string api = s_.url(apiPath);
        std::string space = std::to_string(freeBytes) + "/" + std::to_string(freeBytes * 2);
        std::string svc = R"({"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                          api + R"(", "space": ")" + space + R"(", "version": "3.2.0.1"})";
        ASSERT_EQ(zesvccache__setServiceURL(api_.c_str()), 0);
        s_.soap(R"({"op": "listAlbums", "times": -1, "result": {"albums": ""}})");
        s_.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" + svc + "]}}}");
        s_.soap(R"({"op": "getService", "times": -1, "result": {"service": )" + svc + "}}");
        ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
        ASSERT_EQ(zesvccache__updateAll(), 0);
        s_.clear();
    }

    VoRef<IZeClientTaskReference> source(const std::string &path)
    {
        ZeClientTaskReference *r = nullptr;
        EXPECT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
        VoRef<IVoURI> u;
        if (path.rfind("xzeqb:", 0) == 0) {
            EXPECT_EQ(VoQBURI__parse(reinterpret_cast<IVoQBURI **>(u.out()), path.c_str()), 0);
        } else {
            EXPECT_EQ(VoURL__newFromPath(reinterpret_cast<IVoURL **>(u.out()), path.c_str()), 0);
        }
        EXPECT_EQ(r->addURI(u.get()), 0);
        return VoRef<IZeClientTaskReference>(r);
    }
    /* One record in the service's tree: its id. */
    std::string add(const std::string &parent, const std::string &name, int type,
                    const std::string &content = "")
    {
        std::string reply;
        std::string body = R"({"dev": "dev1", "svc": "svc1", "parent": ")" + parent +
                           R"(", "name": ")" + name + R"(", "type": )" + std::to_string(type) +
                           (type ? "" : R"(, "size": )" + std::to_string(content.size())) + "}";
        EXPECT_EQ(s_.control("POST", "/_ctl/tree", body, &reply), 200) << reply;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(reply, m, std::regex("\"(\\d+)\""))) << reply;
        std::string id = m.size() > 1 ? m[1].str() : "";
        if (!type) {
            EXPECT_EQ(s_.putFile("dev1/svc1/" + id, content), 0);
        }
        return id;
    }
    VoRef<IVoURI> dest(const std::string &id = "0")
    {
        IVoQBURI *u = nullptr;
        EXPECT_EQ(VoQBURI__parse(&u, ("xzeqb://dev1:svc1:" + id).c_str()), 0);
        return VoRef<IVoURI>(u);
    }
    template <class T = ZeClientImportTask> VoRef<T> task(int flags, const std::string &to = "0")
    {
        VoRef<T> t;
        auto src = source(root_);
        auto dst = dest(to);
        EXPECT_EQ(vo__make(t.out(), "t1", ZECLIENTTASK_CLASS_USER, flags, src.get(), dst.get()), 0);
        return t;
    }

    std::vector<StandinRequest> calls(const std::string &op)
    {
        std::vector<StandinRequest> out;
        for (auto &r : s_.requests())
            if (r.op == op)
                out.push_back(r);
        return out;
    }
    std::vector<std::string> errorTexts(ZeClientTask *t) { return errorURITexts(t); }
    /* "name<parent name" of every record of the service's tree, sorted. */
    std::string treeShape()
    {
        std::string tree;
        EXPECT_EQ(s_.control("GET", "/_ctl/tree", "", &tree), 200);
        return pythonEach(R"(import json
for b in ins:
    recs = json.loads(b)["files"]
    byid = dict((r["fileid"], r) for r in recs)
    print(";".join(sorted("%s<%s" % (r["filename"], byid[r["parentid"]]["filename"] if r["parentid"] in byid else "?") for r in recs if r["fileid"] != "0")))
)",
                          {tree})[0];
    }
    /* Each file record of the service's tree: its name and the content it
     * holds. */
    std::map<std::string, std::string> storedFiles()
    {
        std::map<std::string, std::string> out;
        for (auto &f : s_.storedFiles())
            out[f.first] = f.second;
        return out;
    }
    static std::string arg(const StandinRequest &r, const char *name)
    {
        return r.arg(name) ? *r.arg(name) : "<none>";
    }

    Standin s_;
    TempDir dir_;
    std::string api_, root_;
    bool hadData_ = false;
    std::string oldData_;
};

/* A small tree, mirrored: folders are made before their contents and their
 * ids chained; ".ze*" and "..*" entries below the root never reach the
 * service; each file's record is made and its bytes sent with the cookie
 * and the purpose header. */
TEST_F(ZeImportTaskTest, SmallTreeIsMirroredInOrder)
{
    fillCache(8 * 1024 * kMiB);
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/sub/deeper").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/.zecache").c_str(), 0700), 0);
    writeFile(root_ + "/a.txt", "alpha");
    writeFile(root_ + "/sub/b.bin", std::string(300000, 'b'));
    writeFile(root_ + "/sub/deeper/c.txt", "gamma");
    writeFile(root_ + "/.zecache/hidden.txt", "no");
    writeFile(root_ + "/..odd", "no");
    writeFile(root_ + "/sub/.zeinfo", "no");

    auto t = task<NotingImport>(ZECLIENTTASK_FLAG_MIRROR);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_PENDING);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->states, (std::vector<int>{ZECLIENTTASK_PREPARING, ZECLIENTTASK_RUNNING}));
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 0);
    /* Three files; the three folders the run makes are not counted. */
    EXPECT_EQ(t->getTotalFiles(), 3);
    EXPECT_EQ(t->getFilesDone(), 3);

    auto reqs = s_.requests();
    std::vector<std::string> order;
    for (size_t i = 0; i < reqs.size(); i++) {
        auto &r = reqs[i];
        for (const char *bad : {"zecache", "hidden", "..odd", "zeinfo"})
            for (auto &a : r.args)
                EXPECT_EQ(a.second.find(bad), std::string::npos) << a.second;
        if (r.op != "createFile")
            continue;
        std::string name = arg(r, "filename");
        order.push_back(name);
        if (arg(r, "type") == "1") {
            /* A folder's creation time is its birth time, when the file
             * system keeps one. */
            std::string local = name == "Trip" ? root_ : name == "sub" ? root_ + "/sub"
                                                                       : root_ + "/sub/deeper";
            struct statx sx;
            ASSERT_EQ(statx(AT_FDCWD, local.c_str(), 0, STATX_BTIME, &sx), 0);
            if (sx.stx_mask & STATX_BTIME) {
                EXPECT_EQ(arg(r, "ctime"), std::to_string((int64_t)sx.stx_btime.tv_sec * 1000 +
                                                          sx.stx_btime.tv_nsec / 1000000));
            } else {
                EXPECT_EQ(r.arg("ctime"), nullptr);
            }
            continue;
        }
        std::vector<std::string> names;
        for (auto &a : r.args)
            names.push_back(a.first);
        std::vector<std::string> head(names.begin(), names.begin() + std::min<size_t>(10, names.size()));
        EXPECT_EQ(head, (std::vector<std::string>{"valtoken", "deviceid", "serviceid", "parentid",
                                                  "filename", "origin", "type", "size", "mtime",
                                                  "mimetype"}))
            << name;
        EXPECT_EQ(arg(r, "valtoken"), kToken);
        /* Its content follows at once. */
        ASSERT_LT(i + 1, reqs.size());
        auto &put = reqs[i + 1];
        EXPECT_EQ(put.method, "PUT") << name;
        ASSERT_NE(put.header("Cookie"), nullptr);
        EXPECT_EQ(*put.header("Cookie"), std::string("valtoken=") + kToken + ";");
        ASSERT_NE(put.header("X-ZARediroZeze"), nullptr);
        EXPECT_EQ(*put.header("X-ZARediroZeze"), "512; purpose=import");
        std::string stored;
        ASSERT_EQ(s_.getFile(put.fileKey, &stored), 200);
        std::string local = name == "a.txt" ? root_ + "/a.txt"
                            : name == "b.bin" ? root_ + "/sub/b.bin"
                                              : root_ + "/sub/deeper/c.txt";
        EXPECT_EQ(stored, readAll(local)) << name;
    }
    /* Folders before their contents (a directory lists in any order). */
    auto pos = [&](const std::string &n) {
        return std::find(order.begin(), order.end(), n) - order.begin();
    };
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], "Trip");
    EXPECT_LT(pos("sub"), pos("b.bin"));
    EXPECT_LT(pos("sub"), pos("deeper"));
    EXPECT_LT(pos("deeper"), pos("c.txt"));
    /* The service's tree mirrors the local one: each record's parent is the
     * folder made for its directory (read by an independent parser). */
    EXPECT_EQ(treeShape(), "Trip<;a.txt<Trip;b.bin<sub;c.txt<deeper;deeper<sub;sub<Trip");

    VoRef<IZeClientTaskProgress> p;
    ASSERT_EQ(t->getTaskProgress(p.out()), 0);
    EXPECT_EQ(p->getOverallProgress(), 100); /* never past it */
    EXPECT_GE(p->getTimestamp(), 0);
}

/* A content the service refuses is removed again and listed; the other
 * files are still sent. "errorlimit" caps the list while the count goes on. */
TEST_F(ZeImportTaskTest, RefusedContentIsRemovedListedAndTheRestSent)
{
    Settings settings(dir_, {{"errorlimit", "2"}});
    fillCache(8 * 1024 * kMiB);
    for (const char *n : {"f1.txt", "f2.txt", "f3.txt", "f4.txt"})
        writeFile(root_ + "/" + n, std::string("data of ") + n);
    ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 3, "set": {"status": 500}})"), 0);
    auto t = task(0);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 3);
    EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_FILE);
    auto listed = errorTexts(t.get());
    ASSERT_EQ(listed.size(), 2u);
    for (auto &e : listed)
        EXPECT_EQ(e.rfind("file://" + root_ + "/f", 0), 0u) << e;
    /* Every refused record was removed by its id; one file made it. */
    std::vector<std::string> refused, removed;
    for (auto &r : s_.requests()) {
        if (r.method == "PUT" && r.status == 500)
            refused.push_back(r.target.substr(r.target.rfind('/') + 1));
        if (r.op == "removeFile")
            removed.push_back(arg(r, "fileid"));
    }
    EXPECT_EQ(refused.size(), 3u);
    EXPECT_EQ(removed, refused);
    EXPECT_EQ(calls("createFile").size(), 4u);
    std::string shape = treeShape();
    EXPECT_EQ(std::count(shape.begin(), shape.end(), '<'), 1) << shape;
}

/* Failures that end the walk of a source: the service gone (802), and the
 * service out of space - at once for a file under the retry size, after
 * the tenth failure for large files while enough space is left. */
TEST_F(ZeImportTaskTest, FailuresThatStopTheWalk)
{
    struct Case {
        const char *name;
        int64_t freeBytes;
        int64_t size;
        int files;
        const char *soap;
        size_t creates;
        int mask;
    } cases[] = {
        {"service gone", 8 * 1024 * kMiB, 10, 3,
         R"({"op": "createFile", "status": 500, "times": -1, "fault": {"errorCode": "802"}})", 1,
         ZEIMPORTTASK_ERR_NOSERVICE},
        {"5 MiB out of space", 4 * kMiB, 5 * kMiB, 3, nullptr, 1, ZEIMPORTTASK_ERR_NOSPACE},
        {"20 MiB out of space", 15 * kMiB, 20 * kMiB, 12, nullptr, 10, ZEIMPORTTASK_ERR_NOSPACE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(s_.reset(), 0);
        fillCache(c.freeBytes);
        if (c.soap)
            s_.soap(c.soap);
        root_ = dir_.file(std::string("case-") + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        for (int i = 0; i < c.files; i++)
            sparseFile(root_ + "/file" + std::to_string(100 + i) + ".bin", c.size);
        LogCapture log(BRLOG_DEBUG5);
        auto t = task(0);
        ASSERT_EQ(t->run(kToken), 0);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        /* Each file whose turn came asked for its record once; the file
         * asked about ahead of its turn when the walk stopped asked too,
         * and kept no record. */
        EXPECT_GE(calls("createFile").size(), c.creates);
        EXPECT_LE(calls("createFile").size(), c.creates + ZEIMPORTTASK_LOOKAHEAD);
        EXPECT_EQ(treeShape(), "");
        EXPECT_EQ(t->getErrorCount(), (int)c.creates);
        EXPECT_EQ(t->getErrorMask(), c.mask);
        for (auto &r : s_.requests())
            EXPECT_NE(r.method, "PUT");
        EXPECT_EQ(log.contains("   -- BAIL -- Insufficient free space"), !c.soap);
    }
}

/* The decision table for a failed file (the caller's mask is 1). Free
 * space and its settings are 64-bit: 4.5 GiB left is below a 5 GiB floor. */
TEST_F(ZeImportTaskTest, ClassifyErrorTable)
{
    Settings settings(dir_, {{"import.min_out_of_space_free_space_to_retry", "0x140000000"}});
    fillCache(4608 * kMiB);
    auto t = task(0);
    EXPECT_EQ(t->minRetryFreeSpace(), 0x140000000LL);
    struct Case {
        int code;
        int64_t size;
        int answer, mask;
    } cases[] = {
        {BRERR_NOSPACE, 0, 1, ZEIMPORTTASK_ERR_NOSPACE},
        {BRERR_NOSPACE, 20 * kMiB, 0, ZEIMPORTTASK_ERR_NOSPACE}, /* too little left */
        {BRERR_IO, 10, 0, ZEIMPORTTASK_ERR_NOCONN}, /* a reply cut inside */
        /* The service out of reach: every later file would fail alike. */
        {BRERR_NOCONN, 10, 0, ZEIMPORTTASK_ERR_NOCONN},
        {BRERR_TIMEDOUT, 10, 0, ZEIMPORTTASK_ERR_NOCONN},
        {BRERR_CONNRESET, 10, 0, ZEIMPORTTASK_ERR_NOCONN},
        {BRERR_CONNABORTED, 10, 0, ZEIMPORTTASK_ERR_NOCONN},
        {BRERR_EOF, 10, 0, ZEIMPORTTASK_ERR_NOCONN},
        {BRERR_FAULT, 10, 1, 1},
        {BRERR_NAMETOOLONG, 10, 1, 1},
        {-VOSVC_ERR_CLIENT + 1, 10, 1, 1},
        {-VOSVC_ERR_CLIENT, 10, 1, 1},
        {-VOSVC_ERR_FILE_EXISTS, 10, 1, 1},
        {-VOSVC_ERR_INVALID_NAME, 10, 1, ZEIMPORTTASK_ERR_NAME},
        {-VOSVC_ERR_NAME_TOO_LONG, 10, 1, ZEIMPORTTASK_ERR_NAME},
        /* A local file that kept changing while it was sent: its own. */
        {BRERR_CHANGED, 10, 1, ZEIMPORTTASK_ERR_CHANGED},
        {-VOSVC_ERR_CLIENT - 1, 10, 0, 1},
        {-VOSVC_ERR_PERMISSION_DENIED, 10, 0, 1},
        {-VOSVC_ERR_NO_SPACE, 10, 0, ZEIMPORTTASK_ERR_NOSPACE},
        {-VOSVC_ERR_NO_SUCH_SERVICE, 10, 0, ZEIMPORTTASK_ERR_NOSERVICE},
        {-VOSVC_ERR_NO_SUCH_USER, 10, 0, ZEIMPORTTASK_ERR_NOTAUTH},
        {-VOSVC_ERR_NOT_AUTHORIZED, 10, 0, ZEIMPORTTASK_ERR_NOTAUTH},
    };
    for (auto &c : cases) {
        int mask = 1;
        EXPECT_EQ(t->classifyError(c.code, c.size, &mask), c.answer) << c.code;
        EXPECT_EQ(mask, c.mask) << c.code;
    }
}

/* The media bits pick files by MIME type; the class narrows all three. */
TEST_F(ZeImportTaskTest, ShouldTransferByMediaBits)
{
    struct Case {
        int flags;
        const char *mime;
        int answer;
    } cases[] = {
        {0, "text/plain", 1},
        {ZECLIENTTASK_FLAG_IMAGE, "image/png", 1},
        {ZECLIENTTASK_FLAG_IMAGE, "video/mp4", 0},
        {ZECLIENTTASK_FLAG_IMAGE, nullptr, 1},
        {ZECLIENTTASK_FLAG_AUDIO | ZECLIENTTASK_FLAG_VIDEO, "audio/mpeg", 1},
        {ZECLIENTTASK_FLAG_AUDIO | ZECLIENTTASK_FLAG_VIDEO, "application/octet-stream", 0},
        {ZECLIENTTASK_FLAG_VIDEO, "video/quicktime", 1},
    };
    for (auto &c : cases) {
        auto t = task(c.flags);
        EXPECT_EQ(t->shouldTransfer(ZEIMPORTTASK_ASK, "k", c.mime, 0, 1), c.answer)
            << c.flags << " " << (c.mime ? c.mime : "NULL");
        EXPECT_EQ(t->shouldTransfer(ZEIMPORTTASK_RECORD, "k", c.mime, 0, 1), 1);
    }
    ZeClientTaskReference *r = nullptr;
    ASSERT_EQ(ZeClientTaskReference__new(&r, "src", "photo", nullptr, 0), 0);
    VoRef<IZeClientTaskReference> photo(r);
    VoRef<ZeClientTask> t;
    ASSERT_EQ(ZeClientImportTask__new(t.out(), "t2", ZECLIENTTASK_CLASS_PHOTO,
                                      ZECLIENTTASK_FLAG_AUDIO | ZECLIENTTASK_FLAG_IMAGE |
                                          ZECLIENTTASK_FLAG_VIDEO,
                                      photo.get(), dest().get()),
              0);
    EXPECT_EQ(t->getTaskFlags(), ZECLIENTTASK_FLAG_IMAGE | ZECLIENTTASK_FLAG_VIDEO);
}

/* A journal folder another user could write (its rows pick the records a
 * run removes and fills) is refused: the run sends nothing and stops as
 * when the task's own data cannot be written, every file counted as not
 * sent; the journal is not made there. */
TEST_F(ZeImportTaskTest, JournalNotTheUsersAloneStopsTheRun)
{
    fillCache(8 * 1024 * kMiB);
    writeFile(root_ + "/a.txt", "alpha");
    writeFile(root_ + "/b.txt", "beta");
    std::string journal = dir_.file("journal");
    ASSERT_EQ(mkdir(journal.c_str(), 0700), 0);
    ASSERT_EQ(chmod(journal.c_str(), 0777), 0);
    auto t = task(ZECLIENTTASK_FLAG_MIRROR);
    t->setJournalFolder(journal.c_str());
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_DATAFAILED);
    EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_DATAFULL);
    EXPECT_EQ(t->getFilesDone(), 0);
    EXPECT_GT(t->getTotalFiles(), 0);
    EXPECT_EQ(t->getNotSent(), t->getTotalFiles());
    for (auto &r : s_.requests()) {
        EXPECT_NE(r.op, "createFile");
        EXPECT_NE(r.method, "PUT");
    }
    struct stat st;
    EXPECT_NE(lstat((journal + "/" ZEIMPORTJOURNAL_FILE).c_str(), &st), 0);
}

/* On Linux: links are not followed, the application's own data folder is
 * never walked, and a name that is not UTF-8 reaches the service converted. */
TEST_F(ZeImportTaskTest, LinksOwnDataAndNonUtf8Names)
{
    fillCache(8 * 1024 * kMiB);
    std::string outside = dir_.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    writeFile(outside + "/secret.txt", "not mine to send");
    writeFile(root_ + "/a.txt", "alpha");
    writeFile(root_ + "/caf\xe9.txt", "latin-1 name");
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/linked-dir").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/a.txt").c_str(), (root_ + "/linked.txt").c_str()), 0);
    ASSERT_EQ(mkdir((root_ + "/home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/home/Quillbox").c_str(), 0700), 0);
    writeFile(root_ + "/home/Quillbox/qbbrowser.log", "log");
    const char *old = getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (root_ + "/home").c_str(), 1);
    auto t = task(ZECLIENTTASK_FLAG_MIRROR);
    ASSERT_EQ(t->run(kToken), 0);
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(treeShape(), "Trip<;a.txt<Trip;caf\xc3\xa9.txt<Trip;home<Trip");
    std::string stored;
    for (auto &r : s_.requests())
        if (r.method == "PUT" && s_.getFile(r.fileKey, &stored) == 200) {
            EXPECT_NE(stored, "not mine to send");
            EXPECT_NE(stored, "log");
        }
}

/* Where files and folders land: without a folder for the root, into an
 * existing folder of the same name (looked up after fault 808), and with a
 * media bit without any parent, whatever the mirror flag says. */
TEST_F(ZeImportTaskTest, FolderPlacement)
{
    struct Case {
        const char *name;
        int flags;
        bool existing;
        const char *shape;
    } cases[] = {
        {"no root folder", ZECLIENTTASK_FLAG_MIRROR | ZECLIENTTASK_FLAG_NO_ROOT_FOLDER, false,
         "song.mp3<sub;sub<;x.txt<"},
        {"existing folder", ZECLIENTTASK_FLAG_MIRROR, true,
         "Trip<;song.mp3<sub;sub<Trip;x.txt<Trip"},
        {"media bit", ZECLIENTTASK_FLAG_MIRROR | ZECLIENTTASK_FLAG_AUDIO, false,
         "Trip<;song.mp3<;sub<Trip"},
    };
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
    writeFile(root_ + "/x.txt", "x");
    writeFile(root_ + "/sub/song.mp3", std::string(4096, 'm'));
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(s_.reset(), 0);
        fillCache(8 * 1024 * kMiB);
        if (c.existing)
            add("0", "Trip", 1);
        auto t = task(c.flags);
        ASSERT_EQ(t->run(kToken), 0);
        EXPECT_EQ(t->getErrorCount(), 0);
        EXPECT_EQ(treeShape(), c.shape);
        for (auto &r : calls("createFile"))
            if (arg(r, "filename") == "song.mp3") {
                EXPECT_EQ(r.arg("parentid") == nullptr, (c.flags & ZECLIENTTASK_FLAG_AUDIO) != 0);
            }
    }
}

/* A cancel while sending is seen between files: the run ends canceled and
 * the files after it are not sent. */
TEST_F(ZeImportTaskTest, CancelDuringTheRunEndsCanceled)
{
    fillCache(8 * 1024 * kMiB);
    for (const char *n : {"f1.txt", "f2.txt", "f3.txt", "f4.txt"})
        writeFile(root_ + "/" + n, n);
    auto t = task<CancelingImport>(0);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_CANCELED);
    /* The first file still waited for its turn: nothing was asked for it. */
    EXPECT_EQ(calls("createFile").size(), 0u);
    EXPECT_EQ(t->getErrorCount(), 0); /* a cancel is no file's failure */
    /* Another run of a canceled import does nothing. */
    s_.clear();
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_CANCELED);
    EXPECT_TRUE(s_.requests().empty());
}

/* Folder IDs are kept for depths 0-63: a folder at depth 63 is not entered
 * and is recorded, everything above it is sent. */
TEST_F(ZeImportTaskTest, FolderAtTheDepthLimitIsRecordedNotEntered)
{
    fillCache(8 * 1024 * kMiB);
    std::string path = root_;
    for (int depth = 1; depth <= ZEIMPORTTASK_MAX_DEPTH; depth++) {
        path += "/d";
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    writeFile(path + "/deepest.txt", "never");
    writeFile(path.substr(0, path.size() - 2) + "/last.txt", "sent");
    auto t = task(ZECLIENTTASK_FLAG_MIRROR);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getErrorCount(), 1);
    auto listed = errorTexts(t.get());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], "file://" + path);
    size_t folders = 0, last = 0;
    for (auto &r : calls("createFile")) {
        folders += arg(r, "type") == "1";
        last += arg(r, "filename") == "last.txt";
        EXPECT_NE(arg(r, "filename"), "deepest.txt");
    }
    EXPECT_EQ(folders, (size_t)ZEIMPORTTASK_MAX_DEPTH); /* the root and depths 1-62 */
    EXPECT_EQ(last, 1u);
}

/* Sockets and FIFOs in a source are skipped and counted, never opened (a
 * FIFO would hold the run forever); a name of 255 bytes and a path of
 * hundreds are sent like any other. The run is watched from here: should
 * it hang in the FIFO, a writer releases it and the test fails. */
TEST_F(ZeImportTaskTest, SpecialFilesSkippedLongNamesSent)
{
    fillCache(8 * 1024 * kMiB);
    writeFile(root_ + "/a.txt", "alpha");
    ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);
    int specials = 1;
    /* A socket, where its path fits a socket address (the file stays
     * after the close). */
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::string sockPath = root_ + "/sock";
    if (sockPath.size() < sizeof sa.sun_path) {
        memcpy(sa.sun_path, sockPath.c_str(), sockPath.size());
        int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        int bound = bind(sock, (struct sockaddr *)&sa, sizeof sa);
        close(sock);
        ASSERT_EQ(bound, 0);
        specials++;
    }
    std::string longName = std::string(251, 'n') + ".txt";
    writeFile(root_ + "/" + longName, "long name");
    std::string deep = root_;
    while (deep.size() < 300) {
        deep += "/" + std::string(40, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    writeFile(deep + "/deep.txt", "deep");

    auto t = task(ZECLIENTTASK_FLAG_MIRROR);
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    bool hung = run.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
    if (hung) { /* a reader blocked in open goes on once a writer comes */
        int w = open((root_ + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0)
            close(w);
    }
    run.get();
    ASSERT_FALSE(hung) << "the run hung on the FIFO";
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getSkippedFiles(), specials);
    /* Each file's record holds its own content, sent once. The records of
     * files next to each other are asked for together, over connections of
     * their own, and reach the service in any order. */
    int puts = 0;
    for (auto &r : s_.requests())
        puts += r.method == "PUT";
    EXPECT_EQ(puts, 3);
    EXPECT_EQ(storedFiles(), (std::map<std::string, std::string>{
                                 {"a.txt", "alpha"}, {longName, "long name"}, {"deep.txt", "deep"}}));
}

/* A folder whose path is longer than a path can be (4,096 bytes) is that
 * entry's error, named by its own path; the walk goes on with the rest of
 * the source. */
TEST_F(ZeImportTaskTest, PathOverTheLimitIsThatEntrysError)
{
    fillCache(8 * 1024 * kMiB);
    for (int i = 0; i < 20; i++) {
        std::string sib = root_ + "/s" + std::to_string(100 + i);
        ASSERT_EQ(mkdir(sib.c_str(), 0700), 0);
        writeFile(sib + "/f" + std::to_string(100 + i) + ".txt", "sibling");
    }
    /* A chain below s103, made level by level from each folder's
     * descriptor; the first folder whose path reaches 4,096 bytes is the
     * one the walk cannot hold. */
    std::string path = root_ + "/s103", tooLong;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string name(200, 'c');
    int heldFiles = 0;
    while (tooLong.empty()) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + name;
        if (path.size() >= 4096) {
            tooLong = path;
            int f = openat(fd, "never.txt", O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(f, 0);
            close(f);
        } else if (path.size() + 10 < 4096) {
            int f = openat(fd, "held.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(f, 0);
            ASSERT_EQ(write(f, "held", 4), 4);
            close(f);
            heldFiles++;
        }
    }
    close(fd);

    auto t = task(ZECLIENTTASK_FLAG_MIRROR);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    auto listed = errorTexts(t.get());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0] == "file://" + tooLong) << listed[0].substr(0, 80) << "... ("
                                                  << listed[0].size() << " bytes)";
    int siblings = 0, held = 0;
    for (auto &r : calls("createFile")) {
        std::string n = arg(r, "filename");
        siblings += n.size() == 8 && n[0] == 'f';
        held += n == "held.txt";
        EXPECT_NE(n, "never.txt");
    }
    EXPECT_EQ(siblings, 20);
    EXPECT_EQ(held, heldFiles);
}

/* A transfer path longer than the client sends fails that file (it is
 * never cut, and it is no lack of space): its record is removed and the
 * next file is still tried. */
TEST_F(ZeImportTaskTest, TransferPathTooLongFailsOnlyThatFile)
{
    fillCache(8 * 1024 * kMiB, "/" + std::string(ZEIMPORT_URLPATH_MAX, 'p') + "/api");
    writeFile(root_ + "/f1.txt", "one");
    writeFile(root_ + "/f2.txt", "two");
    auto t = task(0);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getErrorCount(), 2);
    EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_FILE);
    EXPECT_EQ(calls("createFile").size(), 2u);
    EXPECT_EQ(calls("removeFile").size(), 2u);
    for (auto &r : s_.requests())
        EXPECT_NE(r.method, "PUT");
}

/* Local names go to the service as UTF-8: valid sequences kept, other
 * bytes read as Latin-1; a name that does not fit is refused, never cut.
 * Map keys are the Base64 SHA-1 of the path. */
TEST(ZeImportNames, ServiceNamesAndMapKeys)
{
    struct Case {
        const char *local;
        int size;
        int rc;
        const char *sent;
    } cases[] = {
        {"plain.txt", 64, 9, "plain.txt"},
        {"caf\xc3\xa9", 64, 5, "caf\xc3\xa9"},
        {"caf\xe9", 64, 5, "caf\xc3\xa9"},
        {"\xff\xfe", 64, 4, "\xc3\xbf\xc3\xbe"},
        {"a\xe2\x82", 64, 5, "a\xc3\xa2\xc2\x82"}, /* a sequence cut short */
        {"\xed\xa0\x80", 64, 6, "\xc3\xad\xc2\xa0\xc2\x80"}, /* a surrogate */
        {"abcd", 4, BRERR_NOSPACE, ""},
    };
    for (auto &c : cases) {
        char out[64];
        EXPECT_EQ(zeimport__toServiceName(c.local, out, c.size), c.rc) << c.local;
        EXPECT_STREQ(out, c.sent) << c.local;
    }
    char key[ZEIMPORT_MAPID_MAX];
    ASSERT_EQ(zeimport__fileMapID("/home/u/Trip/a.txt", key, sizeof key), 0);
    EXPECT_STREQ(key, "v/7XOIEixCHVHkoeRFH5s2CZPeo");
    EXPECT_EQ(zeimport__fileMapID("/x", key, ZEIMPORT_MAPID_MAX - 1), BRERR_NOSPACE);
}

/* Without a valtoken nothing is walked and the run ends with one error. */
TEST_F(ZeImportTaskTest, NoValtokenEndsWithOneError)
{
    writeFile(root_ + "/a.txt", "alpha");
    auto t = task(0);
    ASSERT_EQ(t->run(nullptr), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 1);
    EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_NOTAUTH);
    EXPECT_TRUE(errorTexts(t.get()).empty());
    EXPECT_TRUE(calls("createFile").empty());
}

/* A new queue makes real import tasks, which run on its thread with the
 * cache's valtoken. */
TEST_F(ZeImportTaskTest, QueueMakesRealImportTasks)
{
    fillCache(8 * 1024 * kMiB);
    writeFile(root_ + "/a.txt", "alpha");
    ZeClientTaskQueue *q = nullptr;
    ASSERT_EQ(ZeClientTaskQueue__new(&q, 0x2), 0);
    VoRef<ZeClientTaskQueue> queue(q);
    IZeClientTask *made = nullptr;
    auto src = source(root_);
    ASSERT_EQ(queue->createImportTask(&made, src.get(), dest().get(), ZECLIENTTASK_CLASS_USER, 0), 0);
    ASSERT_NE(made, nullptr);
    VoRef<IZeClientTask> t(made);
    EXPECT_EQ(t->getTaskType(), ZECLIENTTASK_TYPE_IMPORT);
    /* Only a hang reaches this deadline. */
    for (int64_t end = brtime__getTicks() + 120000;
         t->getTaskState() != ZECLIENTTASK_FINISHED && brtime__getTicks() < end;)
        brtime__sleep(5);
    ASSERT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(treeShape(), "a.txt<");
    queue->shutdown();
}

/* A service folder is copied into the destination through the file-system
 * registry and the copy engine, folders mirrored, ".ze*" passed over. */
TEST_F(ZeImportTaskTest, ServiceFolderIsCopiedIntoTheDestination)
{
    fillCache(8 * 1024 * kMiB);
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
    VoVFSCredentials cred = {VOVFS_CRED_TOKEN, kToken, nullptr};
    VoRef<IVoVFS> rpc;
    ASSERT_EQ(vovfsrpc__createWithURLs(rpc.out(), &cred, nullptr, nullptr, "dev1", "svc1", nullptr,
                                       api_.c_str(), s_.url("/svc/files").c_str(), pool.get(), 512),
              0);
    VoRef<OneServiceRoot> root(new OneServiceRoot(rpc.get()));
    std::string w = add("0", "W", 1), a = add(w, "A", 1);
    add(a, "a.txt", 0, "alpha");
    add(w, "b.txt", 0, "beta");
    add(w, ".zehidden", 0, "no");
    std::string out = add("0", "Out", 1);
    s_.clear();
    root_ = "xzeqb://dev1:svc1:" + w;

    /* Without a root object the source cannot be walked: one error. */
    auto lone = task(ZECLIENTTASK_FLAG_MIRROR, out);
    ASSERT_EQ(lone->run(kToken), 0);
    EXPECT_EQ(lone->getErrorCount(), 1);
    EXPECT_EQ(lone->getErrorMask(), ZEIMPORTTASK_ERR_SOURCE);

    ASSERT_EQ(voroot__set(root.get()), 0);
    auto t = task(ZECLIENTTASK_FLAG_MIRROR, out);
    ASSERT_EQ(t->run(kToken), 0);
    voroot__set(nullptr);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getTotalFiles(), 2); /* a.txt, b.txt: the folders W and A are not counted */
    EXPECT_EQ(t->getFilesDone(), 2);
    EXPECT_EQ(treeShape(),
              ".zehidden<W;A<W;A<W;Out<;W<;W<Out;a.txt<A;a.txt<A;b.txt<W;b.txt<W");
    std::vector<std::string> copied;
    for (auto &r : s_.requests()) {
        std::string data;
        if (r.method == "PUT" && s_.getFile(r.fileKey, &data) == 200)
            copied.push_back(data);
    }
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"alpha", "beta"}));
}

/* An auto-import task run by hand, without a queue; notes the sizes of
 * the files its map lets through while sending. */
class HandRunAutoImport : public ZeClientAutoImportTask {
public:
    int runNow()
    {
        offered.clear();
        setState(ZECLIENTTASK_PENDING); /* as a run posted for it finds it */
        return run(kToken);
    }
    int shouldTransfer(int kind, const char *fileID, const char *mime, int64_t mtime,
                       int64_t size) override
    {
        int answer = ZeClientAutoImportTask::shouldTransfer(kind, fileID, mime, mtime, size);
        if (kind == ZEIMPORTTASK_ASK && getTaskState() == ZECLIENTTASK_RUNNING && answer)
            offered.push_back(size);
        return answer;
    }
    std::vector<int64_t> offered;
};

/* An auto-import of a service folder keeps its files in its map by their
 * service IDs: a second run copies nothing, and a file whose record
 * changed (here its size) is offered again, alone, and its earlier copy
 * takes the new content; a copy the service fails keeps the earlier
 * content and leaves the file offered again. */
TEST_F(ZeImportTaskTest, ServiceFolderAutoImportCopiesOnlyWhatChanged)
{
    fillCache(8 * 1024 * kMiB);
    const char *old = getenv("XDG_DATA_HOME");
    std::string oldData = old ? old : "";
    setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
    struct Restore {
        bool had;
        std::string value;
        ~Restore()
        {
            if (had)
                setenv("XDG_DATA_HOME", value.c_str(), 1);
            else
                unsetenv("XDG_DATA_HOME");
        }
    } restore{old != nullptr, oldData};
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
    VoVFSCredentials cred = {VOVFS_CRED_TOKEN, kToken, nullptr};
    VoRef<IVoVFS> rpc;
    ASSERT_EQ(vovfsrpc__createWithURLs(rpc.out(), &cred, nullptr, nullptr, "dev1", "svc1", nullptr,
                                       api_.c_str(), s_.url("/svc/files").c_str(), pool.get(), 512),
              0);
    VoRef<OneServiceRoot> root(new OneServiceRoot(rpc.get()));
    std::string w = add("0", "W", 1), a = add(w, "A", 1);
    std::string alpha = add(a, "a.txt", 0, "alpha");
    add(w, "b.txt", 0, "beta");
    std::string out = add("0", "Out", 1);
    root_ = "xzeqb://dev1:svc1:" + w;
    ASSERT_EQ(voroot__set(root.get()), 0);
    struct Unset {
        ~Unset() { voroot__set(nullptr); }
    } unset;
    VoRef<HandRunAutoImport> t;
    ASSERT_EQ(vo__make(t.out(), "auto1", ZECLIENTTASK_CLASS_USER, ZECLIENTTASK_FLAG_MIRROR,
                       source(root_).get(), dest(out).get(), (ZeClientTaskQueue *)nullptr),
              0);
    ASSERT_FALSE(t->mapPath().empty());
    auto copied = [&] {
        std::vector<std::string> data;
        for (auto &r : s_.requests()) {
            std::string d;
            if (r.method == "PUT" && s_.getFile(r.fileKey, &d) == 200)
                data.push_back(d);
        }
        std::sort(data.begin(), data.end());
        return data;
    };
    std::string alphaCopy; /* the destination's key of a.txt's copy */
    const struct {
        const char *what;
        std::vector<int64_t> offered;
        std::vector<std::string> copies;
    } runs[] = {
        {"first run", {5, 4}, {"alpha", "beta"}},
        {"nothing changed", {}, {}},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.what);
        s_.clear();
        ASSERT_EQ(t->runNow(), 0);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getErrorCount(), 0);
        std::sort(t->offered.begin(), t->offered.end());
        std::vector<int64_t> want = r.offered;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(t->offered, want);
        EXPECT_EQ(copied(), r.copies);
        for (auto &q : s_.requests()) {
            std::string d;
            if (q.method == "PUT" && s_.getFile(q.fileKey, &d) == 200 && d == "alpha")
                alphaCopy = q.fileKey;
        }
    }
    ASSERT_FALSE(alphaCopy.empty());
    const std::string shape = treeShape();
    std::string data;
    ASSERT_EQ(s_.putFile("dev1/svc1/" + alpha, "alpha, longer"), 0);

    /* Every upload refused: the copy keeps its content, the file is not
     * recorded and so is offered again. */
    ASSERT_EQ(s_.rule(R"({"method": "PUT", "path": "/svc/files", "times": -1,
                          "set": {"status": 500}})"),
              0);
    ASSERT_EQ(t->runNow(), 0);
    EXPECT_EQ(t->offered, (std::vector<int64_t>{13}));
    EXPECT_EQ(t->getErrorCount(), 1);
    EXPECT_EQ(s_.getFile(alphaCopy, &data), 200);
    EXPECT_EQ(data, "alpha");
    EXPECT_EQ(treeShape(), shape);
    ASSERT_EQ(s_.control("POST", "/_ctl/clear_rules", "{}"), 200);

    /* The copy of that name takes the new content: no new record, no
     * error, and it is recorded. */
    s_.clear();
    ASSERT_EQ(t->runNow(), 0);
    EXPECT_EQ(t->offered, (std::vector<int64_t>{13}));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(copied(), (std::vector<std::string>{"alpha, longer"}));
    EXPECT_EQ(s_.getFile(alphaCopy, &data), 200);
    EXPECT_EQ(data, "alpha, longer");
    EXPECT_EQ(treeShape(), shape);
    ASSERT_EQ(t->runNow(), 0);
    EXPECT_EQ(t->offered, (std::vector<int64_t>{}));
    t->tick(ZECLIENTTASK_TICK_REMOVED);
}

/* An import that loses files between the walk seeing them and the upload
 * opening them: asked while sending about a file of a size in `races`, it
 * runs that size's action first. */
class RacingImport : public ZeClientImportTask {
public:
    int shouldTransfer(int kind, const char *fileID, const char *mime, int64_t mtime,
                       int64_t size) override
    {
        auto it = races.find(size);
        if (kind == ZEIMPORTTASK_ASK && getTaskState() == ZECLIENTTASK_RUNNING && it != races.end()) {
            it->second();
            races.erase(it);
        }
        return ZeClientImportTask::shouldTransfer(kind, fileID, mime, mtime, size);
    }
    std::map<int64_t, std::function<void()>> races;
};

/* A file removed or renamed away after the walk saw it is that file's
 * error; nothing of it reaches the service and the other files are sent. */
TEST_F(ZeImportTaskTest, FileGoneBeforeItsUploadIsThatFilesError)
{
    fillCache(8 * 1024 * kMiB);
    writeFile(root_ + "/a.txt", std::string(100, 'a'));
    writeFile(root_ + "/gone.txt", std::string(4242, 'g'));
    writeFile(root_ + "/moved.txt", std::string(4343, 'm'));
    writeFile(root_ + "/z.txt", std::string(200, 'z'));
    auto t = task<RacingImport>(0);
    t->races[4242] = [&] { ASSERT_EQ(unlink((root_ + "/gone.txt").c_str()), 0); };
    t->races[4343] = [&] {
        ASSERT_EQ(rename((root_ + "/moved.txt").c_str(), dir_.file("elsewhere.txt").c_str()), 0);
    };
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_TRUE(t->races.empty());
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 2);
    EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_FILE);
    auto listed = errorTexts(t.get());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"file://" + root_ + "/gone.txt",
                                                "file://" + root_ + "/moved.txt"}));
    std::vector<std::string> sent;
    for (auto &r : s_.requests()) {
        EXPECT_EQ(r.target.find("gone"), std::string::npos);
        EXPECT_EQ(r.target.find("moved"), std::string::npos);
        if (r.method != "PUT")
            continue;
        std::string stored;
        ASSERT_EQ(s_.getFile(r.fileKey, &stored), 200);
        sent.push_back(stored);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{std::string(100, 'a'), std::string(200, 'z')}));
    std::string shape = treeShape();
    EXPECT_EQ(shape.find("gone"), std::string::npos) << shape;
    EXPECT_EQ(shape.find("moved"), std::string::npos) << shape;
}

/* The root folder of a volume is named by its label: the mount's device
 * (from the mount table, escapes undone) matched against the label links
 * (escapes undone); "ROOT" whenever that chain breaks. */
TEST(ZeImportVolumeLabel, FromTheMountTableAndTheLabelLinks)
{
    TempDir dir;
    std::string dev = dir.file("dev"), labels = dir.file("by-label");
    ASSERT_EQ(mkdir(dev.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(labels.c_str(), 0700), 0);
    writeFile(dev + "/sdz1", "");
    writeFile(dev + "/sdz2", "");
    ASSERT_EQ(symlink("../dev/sdz1", (labels + "/My\\x20Disk").c_str()), 0);
    ASSERT_EQ(symlink("../dev/sdz2", (labels + "/Other").c_str()), 0);
    std::string mountinfo = dir.file("mountinfo");
    writeFile(mountinfo,
              "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
              "36 28 8:1 / /media/with\\040blank rw,noatime shared:1 - ext4 " + dev +
                  "/sdz1 rw\n"
              "37 28 8:2 / /media/other rw - ext4 " + dev + "/sdz2 rw\n"
              "38 28 0:40 / /media/ram rw - tmpfs tmpfs rw\n"
              "39 28 8:3 / /media/nolabel rw - ext4 " + dev + "/sdz2x rw\n");
    struct Case {
        const char *mountPoint, *mountInfo, *labelDir, *label;
    } cases[] = {
        {"/media/with blank", mountinfo.c_str(), labels.c_str(), "My Disk"},
        {"/media/other", mountinfo.c_str(), labels.c_str(), "Other"},
        {"/media/ram", mountinfo.c_str(), labels.c_str(), "ROOT"},     /* no device file */
        {"/media/nolabel", mountinfo.c_str(), labels.c_str(), "ROOT"}, /* device is gone */
        {"/media/none", mountinfo.c_str(), labels.c_str(), "ROOT"},    /* not mounted */
        {"/media/other", "/nonexistent/mountinfo", labels.c_str(), "ROOT"},
        {"/media/other", mountinfo.c_str(), "/nonexistent/by-label", "ROOT"},
    };
    for (auto &c : cases) {
        char label[256] = "junk";
        zeimporttask__volumeLabel(c.mountPoint, c.mountInfo, c.labelDir, label, sizeof label);
        EXPECT_STREQ(label, c.label) << c.mountPoint << " " << c.mountInfo << " " << c.labelDir;
    }
    char small[4];
    zeimporttask__volumeLabel("/media/with blank", mountinfo.c_str(), labels.c_str(), small,
                              sizeof small);
    EXPECT_STREQ(small, "My ");
}

} // namespace
