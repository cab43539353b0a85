/* What ordinary programs see on the drive when the service refuses, and
 * names the service holds in forms a path cannot carry as they are: each
 * through a real mount over the stand-in. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/qbfs/fsmodel.h"
#include "tests/qbfs/mountfixture.h"

namespace {

/* The mount over the stand-in's two services, each with 300 MiB free of
 * 1000 MiB, a read-only shared album "Trip" (the folder Photos/Shared) and
 * a folder Photos/Docs. */
struct Errors : Mounted {
    void configure() override
    {
        ASSERT_EQ(standin.control("POST", "/_ctl/space",
                                  R"({"free": 314572800, "total": 1048576000})"),
                  200);
        std::string shared = add("svc1", "0", "Shared", 1);
        ASSERT_EQ(standin.putFile("dev1/svc1/" + add("svc1", shared, "inside.txt"), "album"), 0);
        add("svc1", shared, "Sub", 1);
        ASSERT_EQ(standin.soap(R"({"op": "listAlbums", "result": {"albums": {"album": [
            {"albumid": "a1", "name": "Trip", "perms": "0",
             "root": {"fileid": ")" + shared + R"(", "deviceid": "dev1", "serviceid": "svc1",
                      "type": "1", "name": "Shared"}}]}}})"),
                  0);
        docs = add("svc1", "0", "Docs", 1);
        ASSERT_EQ(standin.putFile("dev1/svc1/" + add("svc1", docs, "plain.txt"), "plain"), 0);
    }
    /* Runs a command; its output and standard error, then "rc=N". */
    std::string sh(const std::string &cmd) { return runCmd("(" + cmd + ") 2>&1; echo rc=$?"); }
    /* A canned fault for the next call of `op`. */
    void faultOnce(const char *op, const char *code)
    {
        ASSERT_EQ(standin.soap(std::string(R"({"op": ")") + op +
                               R"(", "status": 500, "times": 1, "fault": {"errorCode": ")" +
                               code + R"(", "errorDescription": "refused", "errorContext": ")" +
                               op + R"("}})"),
                  0);
    }
    std::string tree()
    {
        std::string t;
        standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &t);
        return t;
    }
    int64_t coreMtime(const std::string &path)
    {
        VoRef<IZeFSNode> n(app->nodeByPath(path.c_str()));
        int64_t t = n ? n->getModifiedTime() : -1;
        return t;
    }
    std::string docs;
};

/* The text a program prints for errno `e`. */
std::string errText(int e)
{
    return strerror(e);
}

} // namespace

TEST_F(Errors, RefusalsKeepTheirMeaning)
{
    MOUNT_OR_SKIP();
    {
        std::ofstream f(local.file("in.bin"));
        f << "contents";
    }
    struct {
        const char *what;
        const char *faultOp, *fault; /* a canned fault for the next call, or none */
        std::string cmd;
        int err;
        const char *rule = nullptr; /* a stand-in rule for the next request */
    } cases[] = {
        {"name the service finds too long", "createFile", "812", "touch " + q("Photos/Docs/n"),
         ENAMETOOLONG},
        {"no room for a folder", "createFile", "817", "mkdir " + q("Photos/Docs/d"), ENOSPC},
        {"a name the service refuses", "createFile", "822", "touch " + q("Photos/Docs/bad"),
         EINVAL},
        {"a size the service refuses on permission grounds", "updateFile", "805",
         "truncate -s 1 " + q("Photos/Docs/plain.txt"), EACCES},
        {"a folder the service refuses on permission grounds", "createFile", "805",
         "mkdir " + q("Photos/Docs/p"), EACCES},
        {"a size beyond the space", nullptr, nullptr,
         "truncate -s 2G " + q("Photos/Docs/plain.txt"), ENOSPC},
        {"a file in a read-only album", nullptr, nullptr,
         "touch " + q("Team Folders/Trip/new.txt"), EACCES},
        {"a folder in a read-only album", nullptr, nullptr,
         "mkdir " + q("Team Folders/Trip/New"), EACCES},
        {"writing a read-only album's file", nullptr, nullptr,
         "echo more >> " + q("Team Folders/Trip/inside.txt"), EACCES},
        {"emptying a read-only album's file", nullptr, nullptr,
         "truncate -s 0 " + q("Team Folders/Trip/inside.txt"), EACCES},
        {"an upload the service has no room for", nullptr, nullptr,
         "cp '" + local.file("in.bin") + "' " + q("Photos/Docs/in.bin"), ENOSPC,
         R"({"method": "PUT", "times": 1, "set": {"status": 507}})"},
    };
    for (auto &c : cases) {
        if (c.faultOp)
            faultOnce(c.faultOp, c.fault);
        if (c.rule) {
            ASSERT_EQ(standin.rule(c.rule), 0);
        }
        std::string out = sh(c.cmd);
        EXPECT_NE(out.find(errText(c.err)), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(out.find("rc=0"), std::string::npos) << c.what;
    }
    /* Nothing was made or changed on the way. */
    std::string t = tree();
    for (const char *name : {"\"n\"", "\"d\"", "\"p\"", "\"bad\"", "\"new.txt\"", "\"New\""})
        EXPECT_EQ(t.find(name), std::string::npos) << name;
    EXPECT_EQ(runCmd("cat " + q("Team Folders/Trip/inside.txt")), "album");
    EXPECT_EQ(runCmd("cat " + q("Photos/Docs/plain.txt")), "plain");
}

/* A change the service fails with an error status answers EIO and changes
 * nothing. One whose reply was lost (the connection closed before the
 * reply, after the service did it) has an outcome the drive must learn
 * from the service: a name made, moved or removed answers as done (the
 * kernel keeps the names it was last told), a resize still answers EIO.
 * Either way the drive shows what the service holds afterwards. */
TEST_F(Errors, ChangesTheServiceFailsOrWhoseReplyIsLostShowTheServicesState)
{
    const char *const faults[] = {R"({"status": 500})", R"({"drop_at": 0})"};
    for (int k = 0; k < 2; k++) {
        std::string n = std::to_string(k);
        ASSERT_EQ(standin.putFile("dev1/svc1/" + add("svc1", docs, "trunc" + n), "12345"), 0);
        ASSERT_EQ(standin.putFile("dev1/svc1/" + add("svc1", docs, "moved" + n), "moved"), 0);
        ASSERT_EQ(standin.putFile("dev1/svc1/" + add("svc1", docs, "gone" + n), "gone"), 0);
        add("svc1", docs, "rmd" + n, 1);
    }
    MOUNT_OR_SKIP();
    /* The drive's clock stands still: what the walk below learnt stays
     * fresh however long a busy machine takes between it and the call
     * (a listing gone stale on the way would be asked again, and that
     * request would meet the fault meant for the call's own). */
    FakeClock clock(brtime__getTicks(), brtime__getWallClockMs());
    const std::string dir = at("Photos/Docs");
    auto path = [&](const std::string &name) { return dir + "/" + name; };
    struct {
        const char *what, *op; /* the service call that fails */
        std::function<int(const std::string &n)> call;
        std::string fresh = ""; /* a name the call makes, looked up first */
        bool lostIsDone = true; /* a lost reply answers as done */
    } cases[] = {
        {"truncate", "updateFile",
         [&](const std::string &n) { return truncate(path("trunc" + n).c_str(), 0); }, "", false},
        {"mkdir", "createFile",
         [&](const std::string &n) { return mkdir(path("mk" + n).c_str(), 0700); }, "mk"},
        {"create", "createFile",
         [&](const std::string &n) {
             int fd = open(path("cr" + n).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             return fd < 0 ? -1 : close(fd);
         },
         "cr"},
        {"rename", "moveFile",
         [&](const std::string &n) {
             return rename(path("moved" + n).c_str(), path("to" + n).c_str());
         },
         "to"},
        {"unlink", "removeFile", [&](const std::string &n) { return unlink(path("gone" + n).c_str()); }},
        {"rmdir", "removeFile", [&](const std::string &n) { return rmdir(path("rmd" + n).c_str()); }},
    };
    for (int k = 0; k < 2; k++) {
        std::string n = std::to_string(k);
        for (auto &c : cases) {
            std::string what = std::string(c.what) + " with " + faults[k];
            /* Every name known to the drive first, so that the call's own
             * request is the first one it makes. */
            fsmodel::Tree before = fsmodel::walk(dir);
            struct stat sb;
            if (!c.fresh.empty()) {
                ASSERT_NE(lstat(path(c.fresh + n).c_str(), &sb), 0) << what;
            }
            int since = lastId();
            ASSERT_EQ(standin.rule(std::string(R"({"method": "POST", "set": )") + faults[k] + "}"),
                      0);
            errno = 0;
            int rc = c.call(n);
            int err = errno;
            ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
            bool done = k == 1;
            if (done && c.lostIsDone) {
                EXPECT_EQ(rc, 0) << what << ": " << strerror(err);
            } else {
                EXPECT_EQ(rc, -1) << what;
                EXPECT_EQ(err, EIO) << what << ": " << strerror(err);
            }
            auto reqs = standin.requests(since);
            ASSERT_FALSE(reqs.empty()) << what;
            /* (An error status is answered before the call is read.) */
            EXPECT_NE(reqs[0].body.find(c.op), std::string::npos) << what;
            /* The error status changed nothing; the lost reply's call was done. */
            fsmodel::Tree svc;
            std::string why;
            ASSERT_TRUE(fsmodel::serviceTree(standin, "dev1", "svc1", docs, &svc, &why)) << why;
            EXPECT_EQ(fsmodel::diff(before, svc).empty(), !done) << what;
            EXPECT_EQ(fsmodel::diff(svc, fsmodel::walk(dir)), "") << what;
        }
    }
}

/* The drive stores no mode: a change is accepted and the mode shown stays
 * the service's (read-only or not). */
TEST_F(Errors, ModesShowWhatTheServiceHasAndChmodChangesNothingElse)
{
    MOUNT_OR_SKIP();
    struct {
        const char *path;
        const char *mode; /* chmod's argument */
        const char *shown; /* stat's %a afterwards */
    } cases[] = {
        {"Photos/Docs/plain.txt", "600", "600"},
        {"Photos/Docs/plain.txt", "400", "600"},
        {"Photos/Docs/plain.txt", "644", "600"},
        {"Photos/Docs/plain.txt", "u+x", "600"},
        {"Photos/Docs/plain.txt", "4755", "600"},
        {"Photos/Docs", "700", "700"},
        {"Photos/Docs", "755", "700"},
        {"Team Folders/Trip", "500", "500"},
        {"Team Folders/Trip", "700", "500"},
        {"Team Folders/Trip/inside.txt", "400", "400"},
        {"Team Folders/Trip/inside.txt", "u+w", "400"},
        {"Team Folders/Trip/Sub", "700", "500"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(sh(std::string("chmod ") + c.mode + " " + q(c.path)), "rc=0\n")
            << c.path << " " << c.mode;
        EXPECT_EQ(runCmd("stat -c %a " + q(c.path)), std::string(c.shown) + "\n")
            << c.path << " " << c.mode;
    }
    /* A name that is not there is still not found. */
    EXPECT_NE(sh("chmod 600 " + q("Photos/Docs/none.txt")).find(errText(ENOENT)),
              std::string::npos);
    /* The album's file is read-only all the same. */
    EXPECT_NE(sh("echo more >> " + q("Team Folders/Trip/inside.txt")).find(errText(EACCES)),
              std::string::npos);
}

/* Tools that copy a tree with its modes and times copy it into the drive
 * without an error: every byte and time arrives, the modes are the drive's. */
TEST_F(Errors, RsyncAndTarCopyTreesIntoTheDrive)
{
    if (sh("command -v rsync && command -v tar").find("rc=0") == std::string::npos)
        GTEST_SKIP() << "rsync or tar is not installed (scripts/install-deps)";
    MOUNT_OR_SKIP();
    const std::string src = local.file("src");
    ASSERT_EQ(sh("mkdir -p '" + src + "/sub/deeper' && cd '" + src +
                 "' && printf one > a.txt && head -c 70000 /dev/zero | tr '\\0' x > sub/big.bin"
                 " && printf '#!/bin/sh\\n' > sub/run.sh && printf ro > sub/deeper/ro.txt"
                 " && chmod 644 a.txt sub/big.bin && chmod 755 sub sub/run.sh"
                 " && chmod 444 sub/deeper/ro.txt && chmod 750 sub/deeper"
                 " && touch -d @1500000000 a.txt sub/big.bin sub/run.sh sub/deeper/ro.txt"
                 " && tar -cf '" + local.file("tree.tar") + "' ."),
              "rc=0\n");
    struct {
        const char *tool;
        std::string cmd;
    } cases[] = {
        {"rsync", "rsync -a '" + src + "/' " + q("Photos/Docs/R")},
        {"tar", "mkdir " + q("Photos/Docs/T") + " && tar -xf '" + local.file("tree.tar") +
                    "' -C " + q("Photos/Docs/T")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.tool);
        std::string to = std::string("Photos/Docs/") + (c.tool[0] == 'r' ? "R" : "T");
        EXPECT_EQ(sh(c.cmd), "rc=0\n");
        EXPECT_EQ(sh("diff -r '" + src + "' " + q(to)), "rc=0\n");
        EXPECT_EQ(runCmd("stat -c %Y " + q(to + "/sub/big.bin")), "1500000000\n");
        EXPECT_EQ(runCmd("stat -c %a " + q(to + "/sub/run.sh")), "600\n");
    }
}

TEST_F(Errors, TimeChangesTheServiceRefusesAreReported)
{
    MOUNT_OR_SKIP();
    std::string plain = "Photos/Docs/plain.txt";
    int64_t before = coreMtime("/" + plain);
    struct {
        const char *what;
        const char *fault; /* of the next "updateFile" */
        std::string path, when;
        int err; /* 0: the time is taken */
    } cases[] = {
        {"refused by the service", "600", plain, "2020-01-02 03:04:05", EIO},
        {"before the times the drive keeps", nullptr, plain, "1960-01-01", EINVAL},
        {"in a read-only album", nullptr, "Team Folders/Trip/inside.txt", "2020-01-01", EACCES},
    };
    for (auto &c : cases) {
        if (c.fault)
            faultOnce("updateFile", c.fault);
        std::string out = sh("touch -m -d '" + c.when + "' " + q(c.path));
        EXPECT_NE(out.find(errText(c.err)), std::string::npos) << c.what << ": " << out;
    }
    /* The time shown stays the service's. */
    EXPECT_EQ(coreMtime("/" + plain), before);
    /* A time the service takes is shown. */
    EXPECT_EQ(sh("touch -m -d @1600000000 " + q(plain)), "rc=0\n");
    EXPECT_EQ(runCmd("stat -c %Y " + q(plain)), "1600000000\n");
    EXPECT_NE(tree().find("\"mtime\": \"1600000000000\""), std::string::npos);
}

TEST_F(Errors, FreeSpaceIsTheServicesSum)
{
    MOUNT_OR_SKIP();
    /* Mebibytes, over both services. */
    EXPECT_EQ(runCmd("df -B1M --output=size,avail " + q("") + " | tail -n 1 | tr -s ' '"),
              " 2000 600\n");
}

TEST_F(Errors, DecomposedNamesAreMadeComposed)
{
    MOUNT_OR_SKIP();
    const std::string nfd = "Cafe\xcc\x81.txt", nfc = "Caf\xc3\xa9.txt";
    EXPECT_EQ(sh("echo latte > " + q("Photos/Docs/" + nfd)), "rc=0\n");
    EXPECT_EQ(runCmd("ls " + q("Photos/Docs")), nfc + "\nplain.txt\n");
    EXPECT_NE(tree().find("\"filename\": \"Caf\\u00e9.txt\""), std::string::npos) << tree();
    /* Either form names the one file. */
    EXPECT_EQ(runCmd("cat " + q("Photos/Docs/" + nfd)), "latte\n");
    EXPECT_EQ(sh("mkdir " + q("Photos/Docs/Re\xcc\x81sume\xcc\x81")), "rc=0\n");
    EXPECT_EQ(runCmd("ls " + q("Photos/Docs")), nfc + "\nR\xc3\xa9sum\xc3\xa9\nplain.txt\n");
}

TEST_F(Errors, BackslashesInServiceNamesAreShownAndUsable)
{
    std::string id = add("svc1", docs, "a\\\\b.txt");
    ASSERT_EQ(standin.putFile("dev1/svc1/" + id, "slanted"), 0);
    MOUNT_OR_SKIP();
    EXPECT_EQ(runCmd("ls " + q("Photos/Docs")), "a\\b.txt\nplain.txt\n");
    EXPECT_EQ(runCmd("cat " + q("Photos/Docs/a\\b.txt")), "slanted");
    EXPECT_EQ(sh("cp " + q("Photos/Docs/a\\b.txt") + " " + q("Photos/Docs/c\\d")), "rc=0\n");
    EXPECT_EQ(sh("mv " + q("Photos/Docs/c\\d") + " " + q("Photos/Docs/e\\f")), "rc=0\n");
    EXPECT_EQ(runCmd("cat " + q("Photos/Docs/e\\f")), "slanted");
    std::string t = tree();
    EXPECT_NE(t.find("\"e\\\\f\""), std::string::npos) << t;
    EXPECT_EQ(t.find("\"c\\\\d\""), std::string::npos) << t;
    /* The drive's own form of the character is no name. */
    EXPECT_NE(sh("touch " + q("Photos/Docs/x" DOKAN_BACKSLASH_IN_NAME)).find(errText(EINVAL)),
              std::string::npos);
}

TEST_F(Errors, NamesShownWithAReplacementAreFoundAfterTheCachesExpire)
{
    /* DEL cannot be shown in a name: it is listed as '_'. */
    std::string id = add("svc1", docs, "odd\\u007fname.txt");
    ASSERT_EQ(standin.putFile("dev1/svc1/" + id, "found"), 0);
    MOUNT_OR_SKIP();
    FakeClock clock(brtime__getTicks(), brtime__getWallClockMs());
    EXPECT_EQ(runCmd("ls " + q("Photos/Docs")), "odd_name.txt\nplain.txt\n");
    clock.advance(ZEFS_NCACHE_TTL_MS + ZEFS_LISTING_FRESH_MS);
    int since = lastId();
    EXPECT_EQ(runCmd("cat " + q("Photos/Docs/odd_name.txt")), "found");
    EXPECT_GE(calls("listFiles", since), 1);
    /* A name that is not there is still not found. */
    EXPECT_NE(sh("cat " + q("Photos/Docs/odd_other.txt")).find(errText(ENOENT)),
              std::string::npos);
}

/* A copy whose bytes the service stored closes with success when only the
 * modified time that the close sends is refused: the refusal is logged,
 * and the drive shows the service's time. */
TEST_F(Errors, ACloseWhoseBytesAreStoredSucceedsWhenOnlyItsTimeIsRefused)
{
    MOUNT_OR_SKIP();
    for (size_t size : {(size_t)1, (size_t)4097, (size_t)70000}) {
        std::string name = "copy" + std::to_string(size) + ".bin", data;
        for (size_t k = 0; k < size; k++)
            data.push_back((char)('a' + k % 26));
        {
            std::ofstream f(local.file(name), std::ios::binary);
            f << data;
        }
        /* Made first with a time long past, so that the copy's writes stamp
         * a time that differs from the record's and the close must send it
         * (a file made and written within one millisecond needs none). */
        ASSERT_EQ(runCmd("touch -d @1000000000 " + q("Photos/Docs/" + name) + " && echo ok"), "ok\n");
        LogCapture log;
        ASSERT_EQ(standin.soap(R"({"op": "updateFile", "status": 500, "times": -1,
                                   "fault": {"errorCode": "600"}})"),
                  0);
        std::string out = sh("cp '" + local.file(name) + "' " + q("Photos/Docs/" + name));
        standin.soap(R"({"op": "updateFile", "times": 0})");
        EXPECT_EQ(out, "rc=0\n") << size;
        EXPECT_TRUE(log.contains("updateFile(mtime) failed")) << size;
        EXPECT_EQ(runCmd("cat " + q("Photos/Docs/" + name)), data) << size;
        std::string held;
        VoRef<IZeFSNode> n(app->nodeByPath(("/Photos/Docs/" + name).c_str()));
        ASSERT_NE(n.get(), nullptr);
        VoRef<IVoMetadataFile> f(core()->getNodeMetadata(static_cast<ZeFSNode *>(n.get())));
        ASSERT_NE(f.get(), nullptr);
        EXPECT_EQ(standin.getFile(std::string("dev1/svc1/") + f->getID(), &held), 200);
        EXPECT_TRUE(held == data) << size;
    }
}
