/*
 * Drives the drive's callback layer directly, with no mount, over a started all-services core, and
 * checks each callback's return codes, handles and outputs. The Ops fixture hands the core and a
 * volume name to the callbacks before each test and takes the core back afterwards. Its helpers
 * open, write, read and close files through the same callbacks a mount would use, so every check
 * also exercises the open-handle bookkeeping that the file info's Context carries between calls.
 * Pager and wholeFill gather directory entries from the paged and the whole-listing callbacks.
 */
#include "client/win32/qbfs/qbfs_fsops.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/zefs/zefsfixture.h"

namespace {

/* The callbacks over a started all-services core of the stand-in. */
struct Ops : ZeFSTest {
    // The order matters: the core must be started before it is handed to the callbacks, and the
    // volume name and file-system type are reset to known values for every test.
    void SetUp() override
    {
        ZeFSTest::SetUp();
        startMulti();
        qbfsfsops__setCore(app.get());
        qbfsfsops__setVolume("Quillbox", 0, 1);
        qbfsfsops__setFsType(nullptr);
    }
    // The core is withdrawn from the callbacks before the fixture releases it, so the callbacks
    // are not left holding a released core between tests.
    void TearDown() override
    {
        qbfsfsops__setCore(nullptr);
        ZeFSTest::TearDown();
    }
    // A zeroed info has Context 0, which the callbacks read as no open handle; only IsDirectory is
    // set, to tell a folder open apart from a file open.
    DOKAN_FILE_INFO fresh(bool dir = false)
    {
        DOKAN_FILE_INFO i;
        memset(&i, 0, sizeof i);
        i.IsDirectory = dir;
        return i;
    }
    // The info is reset on every call, so a Context left behind by an earlier open never leaks
    // into the next one.
    int create(const char *path, uint32_t access, uint32_t disp, DOKAN_FILE_INFO *i)
    {
        *i = fresh();
        return QBFSCreateFile(path, access, 7, disp, DOKAN_FILE_ATTRIBUTE_NORMAL, i);
    }
    /* Writes a whole file through the callbacks. */
    void put(const char *path, const std::string &data)
    {
        // CREATE_ALWAYS creates the file or empties one that exists, so put also serves as an
        // overwrite; the close must bring Context back to 0.
        DOKAN_FILE_INFO i;
        ASSERT_EQ(create(path, DOKAN_FILE_WRITE_DATA, DOKAN_CREATE_ALWAYS, &i), 0);
        uint32_t n = 0;
        ASSERT_EQ(QBFSWriteFile(path, data.data(), (uint32_t)data.size(), &n, 0, &i), 0);
        EXPECT_EQ(n, data.size());
        EXPECT_EQ(QBFSCloseFile(path, &i), 0);
        EXPECT_EQ(i.Context, 0u);
    }
    std::string get(const char *path, uint32_t len = 4096, int64_t off = 0)
    {
        // The markers returned on failure differ from any content the tests write, so a failed
        // comparison shows which step broke.
        DOKAN_FILE_INFO i;
        if (create(path, DOKAN_FILE_READ_DATA, DOKAN_OPEN_EXISTING, &i) != 0)
            return "<open failed>";
        std::string out(len, '\0');
        uint32_t n = 0;
        int rc = QBFSReadFile(path, &out[0], len, &n, off, &i);
        QBFSCloseFile(path, &i);
        if (rc != 0)
            return "<read failed>";
        // Trimming to the reported count is what makes a short read visible: 100 bytes asked at
        // offset 19990 of a 20000-byte file leave 10.
        out.resize(n);
        return out;
    }
    BY_HANDLE_FILE_INFORMATION info(const char *path, int *rc)
    {
        BY_HANDLE_FILE_INFORMATION b;
        // The info is fresh and has no handle, so the lookup goes by path alone.
        DOKAN_FILE_INFO i = fresh();
        *rc = QBFSGetFileInformation(path, &b, &i);
        return b;
    }
};

/* Collects a paged listing's offers; answers `answers[k]` for offer k
 * (TAKEN once they run out). */
struct Pager {
    // Entries are offered one at a time with their listing index; only those answered TAKEN or
    // TAKEN_FULL are recorded as "name@index", so a refused entry can be seen coming back on the
    // next call.
    static int fill(WIN32_FIND_DATAW *d, uint32_t index, void *ctx)
    {
        Pager *p = static_cast<Pager *>(ctx);
        int a = p->offers < p->answers.size() ? p->answers[p->offers] : DOKAN_FILL_TAKEN;
        p->offers++;
        if (a == DOKAN_FILL_TAKEN || a == DOKAN_FILL_TAKEN_FULL)
            p->got.push_back(std::string(d->cFileName) + "@" + std::to_string(index));
        return a;
    }
    std::vector<int> answers;
    size_t offers = 0;
    std::vector<std::string> got;
};

// The whole-listing callback gets no context pointer of its own, so the names are gathered in a
// global, which each test clears before use.
std::vector<std::string> g_whole;
int wholeFill(WIN32_FIND_DATAW *d, DOKAN_FILE_INFO *)
{
    g_whole.push_back(d->cFileName);
    return 0;
}

} // namespace

TEST_F(Ops, TableHasTheSlotsInOrder)
{
    const DOKAN_OPERATIONS *t = qbfsfsops__table();
    EXPECT_EQ(t->CreateFile, &QBFSCreateFile);
    EXPECT_EQ(t->DeleteFile, &QBFSDeleteFileCheck);
    EXPECT_EQ(t->DeleteDirectory, &QBFSDeleteDirectoryCheck);
    EXPECT_EQ(t->SetAllocationSize, nullptr);
    EXPECT_EQ(t->ZeFindFiles, &QBFSZeFindFiles);
    // The size check pins the options structure's layout at 16 bytes.
    EXPECT_EQ(sizeof(DOKAN_OPTIONS), 16u);
}

TEST_F(Ops, CreateFileDispositions)
{
    DOKAN_FILE_INFO i;
    put("/Photos/a.txt", "abc");
    EXPECT_EQ(create("/Photos/a.txt", DOKAN_FILE_READ_DATA, DOKAN_CREATE_NEW, &i), -183);
    EXPECT_EQ(create("/Photos/none.txt", DOKAN_FILE_READ_DATA, DOKAN_OPEN_EXISTING, &i), -2);
    EXPECT_EQ(create("/Photos/none.txt", DOKAN_FILE_READ_DATA, DOKAN_TRUNCATE_EXISTING, &i), -2);
    EXPECT_EQ(create("/Photos/nodir/x.txt", DOKAN_FILE_READ_DATA, DOKAN_OPEN_EXISTING, &i), -3);
    EXPECT_EQ(create("/Photos/nodir/x.txt", DOKAN_FILE_WRITE_DATA, DOKAN_CREATE_NEW, &i), -3);

    /* OPEN_ALWAYS creates; append-only access opens with mode 0. */
    ASSERT_EQ(create("/Photos/new.txt", DOKAN_FILE_APPEND_DATA, DOKAN_OPEN_ALWAYS, &i), 0);
    // The test expects an open file's handle to be at least 64, and the handle must be gone from
    // the core once CloseFile returns.
    EXPECT_GE(i.Context, 64u);
    uint64_t h = i.Context;
    ASSERT_TRUE(VoRef<IZeFSOpenFile>(app->getOpenFile(h)));
    EXPECT_EQ(QBFSCloseFile("/Photos/new.txt", &i), 0);
    EXPECT_FALSE(VoRef<IZeFSOpenFile>(app->getOpenFile(h)));
    int rc;
    info("/Photos/new.txt", &rc);
    EXPECT_EQ(rc, 0);

    /* A folder, or an open without data access, has no handle. */
    ASSERT_EQ(create("/Photos", DOKAN_FILE_READ_DATA, DOKAN_OPEN_EXISTING, &i), 0);
    EXPECT_EQ(i.Context, 0u);
    ASSERT_EQ(create("/Photos/a.txt", DOKAN_FILE_READ_ATTRIBUTES, DOKAN_OPEN_EXISTING, &i), 0);
    EXPECT_EQ(i.Context, 0u);
    char c;
    uint32_t n = 9;
    // With no handle a read fails with -6 and still sets the byte count to 0 (it was 9); an
    // unknown handle number such as 999999 is refused in the same way.
    EXPECT_EQ(QBFSReadFile("/Photos/a.txt", &c, 1, &n, 0, &i), -6);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(QBFSWriteFile("/Photos/a.txt", &c, 1, &n, 0, &i), -6);
    i.Context = 999999;
    EXPECT_EQ(QBFSReadFile("/Photos/a.txt", &c, 1, &n, 0, &i), -6);

    /* CREATE_ALWAYS empties an existing file. */
    put("/Photos/a.txt", "xy");
    EXPECT_EQ(get("/Photos/a.txt"), "xy");
    /* Creating in the root's static folders is refused. */
    EXPECT_EQ(create("/top.txt", DOKAN_FILE_WRITE_DATA, DOKAN_CREATE_NEW, &i), -5);
    EXPECT_EQ(QBFSOpenDirectory("/Photos", &i), 0);
    EXPECT_EQ(QBFSOpenDirectory("/Nope", &i), -2);
}

TEST_F(Ops, ReadWriteRoundTripAndShortReadAtTheEnd)
{
    std::string data;
    for (int k = 0; k < 20000; k++)
        data.push_back((char)('a' + k % 26));
    put("/Photos/big.bin", data);
    EXPECT_EQ(get("/Photos/big.bin", 30000), data);
    EXPECT_EQ(get("/Photos/big.bin", 100, 19990), data.substr(19990));
    // An offset past the end gives success with no bytes rather than an error.
    EXPECT_EQ(get("/Photos/big.bin", 100, 50000), "");
    int rc;
    BY_HANDLE_FILE_INFORMATION b = info("/Photos/big.bin", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(b.nFileSizeLow, 20000u);
    EXPECT_EQ(b.nFileSizeHigh, 0u);

    /* Resizing through SetEndOfFile. */
    DOKAN_FILE_INFO i = fresh();
    EXPECT_EQ(QBFSSetEndOfFile("/Photos/big.bin", 10, &i), 0);
    EXPECT_EQ(get("/Photos/big.bin"), data.substr(0, 10));
    EXPECT_EQ(QBFSSetEndOfFile("/Photos/missing", 10, &i), -2);
    // A negative size is refused, and a missing name is answered with the same -2 as an open.
    EXPECT_EQ(QBFSSetEndOfFile("/Photos/big.bin", -1, &i), -5);

    /* Several workers read the same file at once. */
    std::vector<std::thread> ts;
    // Four threads each read five times, so every one of the 20 reads must see the resized ten
    // bytes.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int k = 0; k < 5; k++)
                if (get("/Photos/big.bin") == data.substr(0, 10))
                    good++;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(good.load(), 20);
}

TEST_F(Ops, InformationAttributesAndTimes)
{
    put("/Photos/plain.txt", "1");
    put("/Photos/.hidden", "1");
    DOKAN_FILE_INFO i = fresh(true);
    ASSERT_EQ(QBFSCreateDirectory("/Photos/.dotdir", &i), 0);
    EXPECT_EQ(QBFSCreateDirectory("/Photos/.dotdir", &i), -183);
    EXPECT_EQ(QBFSCreateDirectory("/Photos/no/such", &i), -3);
    struct {
        const char *path;
        uint32_t attrs;
        // 128 is the normal-file attribute, 2 hidden and 16 folder, so a dot-named folder shows
        // 18; backslashes and doubled separators resolve to the canonical path in the last column.
        const char *canon;
    } cases[] = {{"/Photos/plain.txt", 128, "/Photos/plain.txt"},
                 {"/Photos/.hidden", 2, "/Photos/.hidden"},
                 {"/Photos/.dotdir", 18, "/Photos/.dotdir"},
                 {"/Photos", 16, "/Photos"},
                 {"\\Photos\\\\plain.txt", 128, "/Photos/plain.txt"},
                 {"//Photos//", 16, "/Photos"}};
    for (auto &c : cases) {
        int rc;
        BY_HANDLE_FILE_INFORMATION b = info(c.path, &rc);
        ASSERT_EQ(rc, 0) << c.path;
        EXPECT_EQ(b.dwFileAttributes, c.attrs) << c.path;
        EXPECT_EQ(b.nNumberOfLinks, 1u);
        EXPECT_EQ(b.dwVolumeSerialNumber, 0x19831116u);
        VoRef<IZeFSNode> n(app->nodeByPath(c.canon));
        ASSERT_TRUE(n);
        EXPECT_EQ(b.nFileIndexLow, (uint32_t)n->getId());
        EXPECT_EQ(b.ftLastWriteTime, qbfsfsops__fileTime(n->getModifiedTime()));
    }
    int rc;
    info("/Photos/absent", &rc);
    EXPECT_EQ(rc, -2);
    // A single name of 256 characters is refused as too long, just as a 5000-character path is.
    info(("/Photos/" + std::string(256, 'n')).c_str(), &rc);
    EXPECT_EQ(rc, -206);
    info(("/" + std::string(5000, 'n')).c_str(), &rc);
    EXPECT_EQ(rc, -206);

    /* File times: 1970 plus one second is 10^7 units past the epoch; times
     * beyond 2038 keep their value. */
    EXPECT_EQ(qbfsfsops__fileTime(1000), 116444736000000000ULL + 10000000ULL);
    // Any millisecond value under 1000, including 0 and negatives, is reported as file time 0.
    EXPECT_EQ(qbfsfsops__fileTime(999), 0u);
    EXPECT_EQ(qbfsfsops__fileTime(0), 0u);
    EXPECT_EQ(qbfsfsops__fileTime(-5000), 0u);
    EXPECT_EQ(qbfsfsops__fileTime(4102444800000LL),
              116444736000000000ULL + 4102444800ULL * 10000000ULL);

    /* SetFileTime stores whole seconds as milliseconds. */
    uint64_t mt = 116444736000000000ULL + 1700000000ULL * 10000000ULL + 1234567;
    EXPECT_EQ(QBFSSetFileTime("/Photos/plain.txt", nullptr, nullptr, &mt, &i), 0);
    VoRef<IZeFSNode> n(app->nodeByPath("/Photos/plain.txt"));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->getModifiedTime(), 1700000000000LL);
    EXPECT_EQ(QBFSSetFileTime("/Photos/gone", nullptr, nullptr, &mt, &i), -2);
}

TEST_F(Ops, PagedListingDotEntriesRestartAndPutBack)
{
    DOKAN_FILE_INFO d = fresh(true);
    ASSERT_EQ(QBFSCreateDirectory("/Photos/L", &d), 0);
    ASSERT_EQ(QBFSCreateDirectory("/Photos/Empty", &d), 0);
    for (const char *n : {"/Photos/L/a", "/Photos/L/b", "/Photos/L/c"})
        put(n, "x");

    /* The root offers no "." entry. */
    Pager root;
    DOKAN_FILE_INFO r = fresh(true);
    // The root lists three entries and no "." entry; a later call at index 3, past the end,
    // returns -18.
    int cnt = QBFSZeFindFiles("/", nullptr, 0, Pager::fill, &r, &root);
    EXPECT_EQ(cnt, 3);
    EXPECT_EQ(root.got, (std::vector<std::string>{"Team Folders@0", "Photos@1", "Backup@2"}));
    EXPECT_EQ(QBFSZeFindFiles("/", nullptr, 3, Pager::fill, &r, &root), -18);
    EXPECT_EQ(QBFSCloseFile("/", &r), 0);

    /* A subfolder offers "." first; a refused entry comes first next time. */
    Pager p;
    // The third offer is refused as FULL, so the first call takes "." and "a" and returns 2;
    // Context then holds the next index, 2, in its high 32 bits and the directory handle in its
    // low 32 bits.
    p.answers = {DOKAN_FILL_TAKEN, DOKAN_FILL_TAKEN, DOKAN_FILL_FULL};
    DOKAN_FILE_INFO l = fresh(true);
    EXPECT_EQ(QBFSZeFindFiles("/Photos/L", nullptr, 0, Pager::fill, &l, &p), 2);
    EXPECT_EQ((uint32_t)(l.Context >> 32), 2u);
    uint64_t handle = l.Context & 0xffffffffu;
    EXPECT_GE(handle, 64u);
    // The call resumes at index 2 and offers "b" again before "c".
    EXPECT_EQ(QBFSZeFindFiles("/Photos/L", nullptr, 2, Pager::fill, &l, &p), 2);
    EXPECT_EQ(p.got, (std::vector<std::string>{".@0", "a@1", "b@2", "c@3"}));
    /* Out of step: DOKAN_ERR_CALL_NOT_IMPLEMENTED; index 0 restarts. */
    EXPECT_EQ(QBFSZeFindFiles("/Photos/L", nullptr, 7, Pager::fill, &l, &p), -120);
    Pager again;
    EXPECT_EQ(QBFSZeFindFiles("/Photos/L", nullptr, 0, Pager::fill, &l, &again), 4);
    EXPECT_EQ(app->getOpenDirectory(handle), nullptr);
    EXPECT_EQ(QBFSCloseFile("/Photos/L", &l), 0);
    EXPECT_EQ(l.Context, 0u);

    /* An empty subfolder lists only "."; patterns without wildcards are
     * left to the single-name lookup. */
    Pager e;
    DOKAN_FILE_INFO ei = fresh(true);
    EXPECT_EQ(QBFSZeFindFiles("/Photos/Empty", nullptr, 0, Pager::fill, &ei, &e), 1);
    EXPECT_EQ(e.got, std::vector<std::string>{".@0"});
    QBFSCloseFile("/Photos/Empty", &ei);
    DOKAN_FILE_INFO pi = fresh(true);
    // A pattern with no wildcard is refused here, because such patterns are answered by the
    // single-name lookup.
    EXPECT_EQ(QBFSZeFindFiles("/Photos/L", "a", 0, Pager::fill, &pi, &e), -120);
    EXPECT_EQ(QBFSZeFindFiles("/Photos/Gone", nullptr, 0, Pager::fill, &pi, &e), -2);

    /* The whole listing and the single-name lookup. */
    g_whole.clear();
    EXPECT_EQ(QBFSFindFiles("/Photos/L", wholeFill, &pi), 0);
    EXPECT_EQ(g_whole, (std::vector<std::string>{"a", "b", "c"}));
    g_whole.clear();
    EXPECT_EQ(QBFSFindFilesWithPattern("/Photos/L", "b", wholeFill, &pi), 0);
    EXPECT_EQ(QBFSFindFilesWithPattern("/Photos/L/", "c", wholeFill, &pi), 0);
    EXPECT_EQ(g_whole, (std::vector<std::string>{"b", "c"}));
    // The single-name lookup refuses wildcards and answers -2 for a name that is not in the
    // folder; a trailing slash on the folder is accepted.
    EXPECT_EQ(QBFSFindFilesWithPattern("/Photos/L", "*.txt", wholeFill, &pi), -120);
    EXPECT_EQ(QBFSFindFilesWithPattern("/Photos/L", "?", wholeFill, &pi), -120);
    EXPECT_EQ(QBFSFindFilesWithPattern("/Photos/L", "zz", wholeFill, &pi), -2);
    EXPECT_EQ(QBFSFindFiles("/Photos/None", wholeFill, &pi), -2);
}

TEST_F(Ops, DeleteChecksMoveAndDeleteOnClose)
{
    DOKAN_FILE_INFO d = fresh(true);
    ASSERT_EQ(QBFSCreateDirectory("/Photos/D", &d), 0);
    put("/Photos/D/f.txt", "1");
    put("/Photos/g.txt", "2");
    // A folder that still holds a file is refused, and so is a file named as a folder; the file
    // check refuses a folder whatever the info's IsDirectory flag says.
    EXPECT_EQ(QBFSDeleteDirectoryCheck("/Photos/D", &d), -145);
    DOKAN_FILE_INFO f = fresh(false);
    EXPECT_EQ(QBFSDeleteDirectoryCheck("/Photos/g.txt", &f), -267);
    EXPECT_EQ(QBFSDeleteFileCheck("/Photos/D", &d), -5);
    EXPECT_EQ(QBFSDeleteFileCheck("/Photos/D", &f), -5);
    EXPECT_EQ(QBFSDeleteFileCheck("/Photos/none", &f), -2);
    EXPECT_EQ(QBFSDeleteDirectoryCheck("/Photos/none", &d), -2);
    // The check only approves the delete: the file is still there until a close with DeleteOnClose
    // set.
    EXPECT_EQ(QBFSDeleteFileCheck("/Photos/D/f.txt", &f), 0);

    /* Only the close deletes, and only with DeleteOnClose. */
    EXPECT_EQ(QBFSCloseFile("/Photos/D/f.txt", &f), 0);
    int rc;
    info("/Photos/D/f.txt", &rc);
    EXPECT_EQ(rc, 0);
    f.DeleteOnClose = 1;
    EXPECT_EQ(QBFSCloseFile("/Photos/D/f.txt", &f), 0);
    info("/Photos/D/f.txt", &rc);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(QBFSDeleteDirectoryCheck("/Photos/D", &d), 0);
    /* A name the close cannot look up is not deleted, and says why. */
    EXPECT_EQ(QBFSCloseFile("/Photos/D/f.txt", &f), -2);
    add("svc1", add("svc1", "0", "U", 1), "u.txt");
    // With getFile and listFiles both failing on every call, the close cannot resolve the name and
    // answers -1; the rules with times 0 then lift the faults, and the file must still exist.
    ASSERT_EQ(standin.soap(R"({"op": "getFile", "times": -1, "status": 500,
                                "fault": {"errorCode": "901"}})"),
              0);
    ASSERT_EQ(standin.soap(R"({"op": "listFiles", "times": -1, "status": 500,
                                "fault": {"errorCode": "901"}})"),
              0);
    EXPECT_EQ(QBFSCloseFile("/Photos/U/u.txt", &f), -1);
    standin.soap(R"({"op": "getFile", "times": 0})");
    standin.soap(R"({"op": "listFiles", "times": 0})");
    info("/Photos/U/u.txt", &rc);
    EXPECT_EQ(rc, 0);
    f.DeleteOnClose = 0;

    /* Moves: onto an existing name without replace, with replace, renames,
     * and a missing target folder. Into a service's own folder and into
     * another service a move can only be a copy (DOKAN_ERR_NOT_SAME_DEVICE, EXDEV). */
    put("/Photos/h.txt", "3");
    put("/Photos/D/h.txt", "3");
    // Moving onto an existing name without the replace flag is refused; with it, the target takes
    // the moved file's contents.
    EXPECT_EQ(QBFSMoveFile("/Photos/g.txt", "/Photos/h.txt", 0, &f), -183);
    EXPECT_EQ(QBFSMoveFile("/Photos/g.txt", "/Photos/D/g2.txt", 0, &f), 0);
    EXPECT_EQ(get("/Photos/D/g2.txt"), "2");
    EXPECT_EQ(QBFSMoveFile("/Photos/D/g2.txt", "/Photos/D/h.txt", 1, &f), 0);
    EXPECT_EQ(get("/Photos/D/h.txt"), "2");
    EXPECT_EQ(QBFSMoveFile("/Photos/D/h.txt", "/Photos/h.txt", 1, &f), -17);
    EXPECT_EQ(get("/Photos/h.txt"), "3");
    EXPECT_EQ(QBFSMoveFile("/Photos/h.txt", "/Photos/X/h.txt", 0, &f), -3);
    EXPECT_EQ(QBFSMoveFile("/Photos/none", "/Photos/y", 0, &f), -2);
    EXPECT_EQ(QBFSMoveFile("/Photos/h.txt", "/Backup/h.txt", 0, &f), -17);
}

TEST_F(Ops, VolumeAndFreeSpace)
{
    char vol[64], fs[16];
    uint32_t serial = 0, maxc = 0, flags = 0;
    DOKAN_FILE_INFO i = fresh();
    // The label and file-system name come from the setVolume and setFsType calls made in SetUp.
    ASSERT_EQ(QBFSGetVolumeInformation(vol, sizeof vol, &serial, &maxc, &flags, fs, sizeof fs, &i), 0);
    EXPECT_STREQ(vol, "Quillbox");
    EXPECT_STREQ(fs, "FAT32");
    EXPECT_EQ(serial, 0x19831116u);
    EXPECT_EQ(maxc, 255u);
    EXPECT_EQ(flags, 6u);
    qbfsfsops__setFsType("QBFS");
    qbfsfsops__setVolume("Mine", 1, 6);
    char small[4];
    // A four-byte buffer takes three characters of "Mine" and the terminator.
    QBFSGetVolumeInformation(small, sizeof small, &serial, &maxc, &flags, fs, sizeof fs, &i);
    EXPECT_STREQ(small, "Min");
    EXPECT_STREQ(fs, "QBFS");

    /* A child state without a name takes the root's. */
    qbfsfsops__setCore(nullptr);
    release();
    ASSERT_EQ(zefsapp__createForService(app.out(), "tok-1", "dev1", "svc1"), 0);
    ASSERT_EQ(app->start(), 0);
    qbfsfsops__setCore(app.get());
    qbfsfsops__setVolume("Quillbox", 0, 4);
    QBFSGetVolumeInformation(vol, sizeof vol, &serial, &maxc, &flags, fs, sizeof fs, &i);
    EXPECT_STREQ(vol, "Photos");

    // The outputs start at 1, so the checks prove they were written: the total and available space
    // are the core's block counts times its block size, and the free total equals the available
    // space.
    uint64_t a = 1, t = 1, tf = 1;
    ASSERT_EQ(QBFSGetDiskFreeSpace(&a, &t, &tf, &i), 0);
    ZeFSStatFS st;
    ASSERT_EQ(app->statfs(&st), 0);
    EXPECT_EQ(t, (uint64_t)st.blockSize * st.blocks);
    EXPECT_EQ(a, (uint64_t)st.blockSize * st.freeBlocks);
    EXPECT_EQ(tf, a);
    /* Without a core the outputs stay as they were. */
    qbfsfsops__setCore(nullptr);
    // Without a core the call still succeeds but writes nothing, so the three values keep their 7s
    // and sum to 21.
    a = t = tf = 7;
    EXPECT_EQ(QBFSGetDiskFreeSpace(&a, &t, &tf, &i), 0);
    EXPECT_EQ(a + t + tf, 21u);
}

TEST_F(Ops, TraceOnlyWithDebugAndDebugSink)
{
    LogCapture cap;
    DOKAN_FILE_INFO i = fresh();
    qbfsfsops__setDebug(0);
    QBFSCleanup("/Photos", &i);
    QBFSDokanDebugSink(0, "hidden text\n");
    qbfsfsops__setDebug(1);
    QBFSCleanup("/Photos", &i);
    QBFSDokanDebugSink(0, "sink text\n");
    // The wide sink turns UTF-16 into UTF-8: U+00E9 becomes C3 A9, and the surrogate pair D83D
    // DE00 becomes the four bytes F0 9F 98 80.
    const uint16_t wide[] = {'w', 0xE9, 0xD83D, 0xDE00, 0};
    QBFSDokanDebugSink(1, wide);
    // Level 7 is neither the narrow sink (0) nor the wide one (1), so its text never reaches the
    // log.
    QBFSDokanDebugSink(7, "ignored");
    qbfsfsops__setDebug(0);
    EXPECT_TRUE(cap.contains("==>[0] Cleanup: /Photos"));
    EXPECT_FALSE(cap.contains("hidden text"));
    EXPECT_TRUE(cap.contains("sink text"));
    EXPECT_TRUE(cap.contains("w\xc3\xa9\xf0\x9f\x98\x80"));
    EXPECT_FALSE(cap.contains("ignored"));
}
