/* The callbacks behind a real mount: the stand-in's tree through the drive
 * binding, used with ordinary programs and POSIX calls. */
#include "client/win32/qbfs/qbfs_fsops.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/zefs/zefsfixture.h"

namespace {

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool isMounted(const std::string &mp)
{
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.find(" " + mp + " ") != std::string::npos)
            return true;
    return false;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Mounted : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        startMulti();
        qbfsops__setCore(app);
        qbfsops__setVolume("Quillbox", 0, 1);
        DokanZESetMountRoot(mounts.path().c_str());
        mp = mounts.path() + "/Q";
    }
    void TearDown() override
    {
        DokanZECleanup(inst);
        inst = nullptr;
        if (isMounted(mp))
            run("fusermount3 -u -z '" + mp + "' 2>/dev/null");
        DokanZESetMountRoot(nullptr);
        qbfsops__setCore(nullptr);
        ZeFSTest::TearDown();
    }
    int mount()
    {
        DOKAN_OPTIONS o = {'Q', 4, DOKAN_OPTION_KEEP_ALIVE, 0};
        return DokanZEStart(&inst, &o, qbfsops__table());
    }
    std::string q(const std::string &rel) const { return "'" + mp + "/" + rel + "'"; }

    TempDir mounts;
    TempDir local;
    DokanZEInstance *inst = nullptr;
    std::string mp;
};

} // namespace

TEST_F(Mounted, OrdinaryProgramsWorkOnTheDrive)
{
    int st = mount();
    if (st == DOKAN_DRIVER_INSTALL_ERROR)
        GTEST_SKIP() << "FUSE is not usable here (/dev/fuse cannot be opened)";
    if (st == DOKAN_MOUNT_ERROR)
        GTEST_SKIP() << "FUSE mounts are not permitted here";
    ASSERT_EQ(st, DOKAN_SUCCESS);
    ASSERT_TRUE(isMounted(mp));

    EXPECT_EQ(run("ls " + q("")), "Backup\nPhotos\nTeam Folders\n");
    std::string docs = add("svc1", "0", "Docs", 1);
    std::string id = add("svc1", docs, "note.txt");
    standin.putFile("dev1/svc1/" + id, "from the service\n");
    EXPECT_EQ(run("ls " + q("Photos/Docs")), "note.txt\n");
    EXPECT_EQ(run("cat " + q("Photos/Docs/note.txt")), "from the service\n");

    /* Copy a file in, and back out. */
    std::string data;
    for (int k = 0; k < 300000; k++)
        data.push_back((char)(k * 7 % 251));
    {
        std::ofstream f(local.file("in.bin"), std::ios::binary);
        f << data;
    }
    EXPECT_EQ(run("cp '" + local.file("in.bin") + "' " + q("Photos/Docs/copy.bin") +
                  " && echo ok"),
              "ok\n");
    EXPECT_EQ(run("cp " + q("Photos/Docs/copy.bin") + " '" + local.file("out.bin") +
                  "' && echo ok"),
              "ok\n");
    EXPECT_EQ(slurp(local.file("out.bin")), data);
    struct stat sb;
    ASSERT_EQ(stat((mp + "/Photos/Docs/copy.bin").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)data.size());

    /* Rename, make a folder, move into it, delete. */
    EXPECT_EQ(rename((mp + "/Photos/Docs/copy.bin").c_str(), (mp + "/Photos/Docs/moved.bin").c_str()), 0);
    EXPECT_EQ(mkdir((mp + "/Photos/Docs/Sub").c_str(), 0700), 0);
    EXPECT_EQ(run("mv " + q("Photos/Docs/note.txt") + " " + q("Photos/Docs/Sub/") + " && echo ok"),
              "ok\n");
    EXPECT_EQ(run("ls " + q("Photos/Docs")), "Sub\nmoved.bin\n");
    EXPECT_EQ(run("cat " + q("Photos/Docs/Sub/note.txt")), "from the service\n");
    EXPECT_NE(rmdir((mp + "/Photos/Docs/Sub").c_str()), 0);
    EXPECT_EQ(unlink((mp + "/Photos/Docs/Sub/note.txt").c_str()), 0);
    EXPECT_EQ(rmdir((mp + "/Photos/Docs/Sub").c_str()), 0);
    EXPECT_EQ(run("rm " + q("Photos/Docs/moved.bin") + " && echo ok"), "ok\n");
    EXPECT_EQ(run("ls -A " + q("Photos/Docs")), "");
    std::string tree;
    standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &tree);
    EXPECT_EQ(tree.find("moved.bin"), std::string::npos);
    EXPECT_EQ(tree.find("note.txt"), std::string::npos);

    EXPECT_EQ(DokanZECleanup(inst), 0);
    inst = nullptr;
    EXPECT_FALSE(isMounted(mp));
}
