/* The callbacks behind a real mount: the stand-in's tree through the drive
 * binding, used with ordinary programs and POSIX calls. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/qbfs/mountfixture.h"

// Drives a live mount end to end with shell programs and POSIX calls: it checks the root's three
// folders, adds a folder and file through standin, then copies a patterned binary file in and out,
// renames, makes a folder, moves, deletes, and finally confirms in standin's tree and by
// unmounting that nothing remains.
TEST_F(Mounted, OrdinaryProgramsWorkOnTheDrive)
{
    MOUNT_OR_SKIP();

    EXPECT_EQ(runCmd("ls " + q("")), "Backup\nPhotos\nTeam Folders\n");
    std::string docs = add("svc1", "0", "Docs", 1);
    std::string id = add("svc1", docs, "note.txt");
    standin.putFile("dev1/svc1/" + id, "from the service\n");
    EXPECT_EQ(runCmd("ls " + q("Photos/Docs")), "note.txt\n");
    EXPECT_EQ(runCmd("cat " + q("Photos/Docs/note.txt")), "from the service\n");

    /* Copy a file in, and back out. */
    std::string data;
    // 300000 bytes of k*7 % 251, so the pattern holds zero bytes (k=0) and values up to 250, which
    // catches truncation or text-mode changes.
    for (int k = 0; k < 300000; k++)
        data.push_back((char)(k * 7 % 251));
    {
        // The inner scope closes the file so every byte is on disk before cp reads it.
        std::ofstream f(local.file("in.bin"), std::ios::binary);
        f << data;
    }
    EXPECT_EQ(runCmd("cp '" + local.file("in.bin") + "' " + q("Photos/Docs/copy.bin") +
                  " && echo ok"),
              "ok\n");
    EXPECT_EQ(runCmd("cp " + q("Photos/Docs/copy.bin") + " '" + local.file("out.bin") +
                  "' && echo ok"),
              "ok\n");
    EXPECT_EQ(slurp(local.file("out.bin")), data);
    struct stat sb;
    ASSERT_EQ(stat((mp + "/Photos/Docs/copy.bin").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)data.size());

    /* Rename, make a folder, move into it, delete. */
    EXPECT_EQ(rename((mp + "/Photos/Docs/copy.bin").c_str(), (mp + "/Photos/Docs/moved.bin").c_str()), 0);
    EXPECT_EQ(mkdir((mp + "/Photos/Docs/Sub").c_str(), 0700), 0);
    EXPECT_EQ(runCmd("mv " + q("Photos/Docs/note.txt") + " " + q("Photos/Docs/Sub/") + " && echo ok"),
              "ok\n");
    EXPECT_EQ(runCmd("ls " + q("Photos/Docs")), "Sub\nmoved.bin\n");
    EXPECT_EQ(runCmd("cat " + q("Photos/Docs/Sub/note.txt")), "from the service\n");
    // Must fail while note.txt is still inside Sub.
    EXPECT_NE(rmdir((mp + "/Photos/Docs/Sub").c_str()), 0);
    EXPECT_EQ(unlink((mp + "/Photos/Docs/Sub/note.txt").c_str()), 0);
    EXPECT_EQ(rmdir((mp + "/Photos/Docs/Sub").c_str()), 0);
    EXPECT_EQ(runCmd("rm " + q("Photos/Docs/moved.bin") + " && echo ok"), "ok\n");
    // With -A even dot entries would show, so empty output means the folder is truly empty.
    EXPECT_EQ(runCmd("ls -A " + q("Photos/Docs")), "");
    std::string tree;
    // Checks the service's own tree, so the deletes reached it and were not only local.
    standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &tree);
    EXPECT_EQ(tree.find("moved.bin"), std::string::npos);
    EXPECT_EQ(tree.find("note.txt"), std::string::npos);

    EXPECT_EQ(DokanZECleanup(inst), 0);
    inst = nullptr;
    EXPECT_FALSE(isMounted(mp));
}
