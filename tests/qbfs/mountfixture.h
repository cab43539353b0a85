/* Fixture of the tests that use the drive through a real mount: the
 * file-system core over the service stand-in (tests/zefs/zefsfixture.h),
 * the drive's callbacks mounted through the binding on a private mount
 * folder, and helpers to run ordinary programs on it.
 *
 * A test starts with MOUNT_OR_SKIP(): where FUSE cannot be used (no
 * /dev/fuse, mounts not permitted) the test is skipped, not failed. The
 * mount is taken down in TearDown, lazily if a file is still open. */
#ifndef TESTS_QBFS_MOUNTFIXTURE_H
#define TESTS_QBFS_MOUNTFIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client/win32/qbfs/qbfs_fsops.h"
#include "tests/qbfs/mountinfo.h"
#include "tests/zefs/zefsfixture.h"

/* Runs a shell command; its standard output. */
inline std::string runCmd(const std::string &cmd)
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

struct Mounted : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        startMulti();
        qbfsfsops__setCore(app.get());
        qbfsfsops__setVolume("Quillbox", 0, 1);
        DokanZESetMountRoot(mounts.path().c_str());
        mp = mounts.path() + "/Q";
    }
    void TearDown() override
    {
        DokanZECleanup(inst);
        inst = nullptr;
        if (isMounted(mp))
            runCmd("fusermount3 -u -z '" + mp + "' 2>/dev/null");
        DokanZESetMountRoot(nullptr);
        qbfsfsops__setCore(nullptr);
        ZeFSTest::TearDown();
    }
    int mount()
    {
        DOKAN_OPTIONS o = {'Q', 4, DOKAN_OPTION_KEEP_ALIVE, 0};
        return DokanZEStart(&inst, &o, qbfsfsops__table());
    }
    /* Mounts; *why is set when the mount cannot be used here. */
    int mountFor(std::string *why)
    {
        int st = mount();
        if (st == DOKAN_DRIVER_INSTALL_ERROR)
            *why = "FUSE is not usable here (/dev/fuse cannot be opened)";
        else if (st == DOKAN_MOUNT_ERROR)
            *why = "FUSE mounts are not permitted here";
        return st;
    }
    /* A path on the mount, and the same quoted for a shell. */
    std::string at(const std::string &rel) const { return mp + "/" + rel; }
    std::string q(const std::string &rel) const { return "'" + mp + "/" + rel + "'"; }

    MountRoot mounts;
    TempDir local;
    DokanZEInstance *inst = nullptr;
    std::string mp;
};

/* In a test body of a Mounted fixture: mount, or skip where FUSE cannot
 * be used here. */
#define MOUNT_OR_SKIP()                                  \
    do {                                                 \
        std::string why_;                                \
        int st_ = mountFor(&why_);                       \
        if (!why_.empty())                               \
            GTEST_SKIP() << why_;                        \
        ASSERT_EQ(st_, DOKAN_SUCCESS);                   \
        ASSERT_TRUE(isMounted(mp));                      \
    } while (0)

#endif
