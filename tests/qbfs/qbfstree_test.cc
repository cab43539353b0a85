/* Moves, listings and the name caches of the drive through a real mount:
 * what `mv`, `ls`, `cat` and rename(2) see when the service refuses, when a
 * listing fails, and right after a tree changed. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/qbfs/mountfixture.h"

namespace {

struct TreeMount : Mounted {
    /* Runs a shell script in a folder of the mount; its output, errors
     * included. */
    std::string in(const std::string &dir, const std::string &script)
    {
        return runCmd("cd " + q(dir) + " && { " + script + "; } 2>&1");
    }
    std::string tree(const std::string &svc)
    {
        std::string t;
        standin.control("GET", "/_ctl/tree?dev=dev1&svc=" + svc, "", &t);
        return t;
    }
    bool inTree(const std::string &svc, const std::string &name)
    {
        return tree(svc).find("\"filename\": \"" + name + "\"") != std::string::npos;
    }
    /* Names of the stand-in's records in folder `folderId` of svc1, sorted,
     * one a line (as `ls -A` prints them). */
    std::string namesIn(const std::string &folderId)
    {
        std::vector<std::string> names;
        std::string t = tree("svc1"), key = "\"filename\": \"";
        for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1)) {
            size_t start = t.rfind('{', at), end = t.find('}', at);
            size_t pid = t.find("\"parentid\": \"" + folderId + "\"", start);
            if (pid == std::string::npos || pid > end)
                continue;
            size_t n = at + key.size();
            names.push_back(t.substr(n, t.find('"', n) - n));
        }
        std::sort(names.begin(), names.end());
        std::string out;
        for (auto &n : names)
            out += n + "\n";
        return out;
    }
    /* Removes a file from the service behind the drive's back, as another
     * client would. */
    void removeBehind(const std::string &path)
    {
        VoRef<ZeFSNode> n(static_cast<ZeFSNode *>(app->nodeByPath(path.c_str())));
        ASSERT_NE(n.get(), nullptr);
        VoRef<IVoMetadataFile> f(core()->getNodeMetadata(n.get()));
        ASSERT_NE(f.get(), nullptr);
        EXPECT_EQ(n->vfs()->deleteFile(nullptr, nullptr, f.get(), 0), 0);
    }
};

} // namespace

TEST_F(TreeMount, AReplacingMoveThatFailsLeavesBothFiles)
{
    MOUNT_OR_SKIP();
    struct Case {
        bool useMv;
        bool sourceGone; /* else the service refuses every move */
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    int i = 0;
    for (const Case &c : cases) {
        std::string a = "a" + std::to_string(i) + ".txt", b = "b" + std::to_string(i) + ".txt";
        i++;
        SCOPED_TRACE(std::string(c.useMv ? "mv" : "rename") +
                     (c.sourceGone ? ", the source gone" : ", moves refused"));
        ASSERT_EQ(in("Photos", "printf new > " + a + " && printf old > " + b + " && ls >/dev/null"),
                  "");
        if (c.sourceGone)
            removeBehind("/Photos/" + a);
        else
            standin.soap(R"({"op": "moveFile", "status": 500,
                             "fault": {"errorCode": "901", "errorDescription": "refused"}})");
        if (c.useMv) {
            EXPECT_NE(in("Photos", "mv " + a + " " + b + " && echo moved"), "moved\n");
        } else {
            errno = 0;
            EXPECT_EQ(rename(at("Photos/" + a).c_str(), at("Photos/" + b).c_str()), -1);
            EXPECT_EQ(errno, EIO);
        }
        standin.soap(R"({"op": "moveFile", "times": 0})");
        EXPECT_EQ(in("Photos", "cat " + b), "old");
        EXPECT_TRUE(inTree("svc1", b));
        if (!c.sourceGone) {
            EXPECT_EQ(in("Photos", "cat " + a), "new");
        }
        EXPECT_EQ(tree("svc1").find(".qbfs-replaced"), std::string::npos);
    }
}

/* A replacing move is three service calls (the target set aside, the move,
 * the set-aside target deleted), each of which may be refused or have its
 * reply lost after the service made it. Every outcome is the old state
 * with a failure or the new one with success, and the mount shows what the
 * service holds. A restore or delete refused on every try is owed and
 * made at the next request (here the listing that checks). */
TEST_F(TreeMount, AReplacingMoveEndsOldOrNewWhicheverStepFails)
{
    MOUNT_OR_SKIP();
    const char *refused = R"("status": 500, "fault": {"errorCode": "901"})";
    const char *lost = R"("status": 500)"; /* made, then answered as failed */
    struct Case {
        const char *what;
        const char *op;
        int after, times;
        const char *how;
        int rc;           /* 0 or the errno rename(2) gives */
        const char *ls;   /* the folder afterwards, '*' for the set-aside name */
    } cases[] = {
        {"setting aside refused", "moveFile", 0, 1, refused, EIO, "a\nb\n"},
        {"setting aside, reply lost", "moveFile", 0, 1, lost, EIO, "a\nb\n"},
        {"the move refused", "moveFile", 1, 1, refused, EIO, "a\nb\n"},
        {"the move, reply lost", "moveFile", 1, 1, lost, 0, "b\n"},
        {"the move and the first restore refused", "moveFile", 1, 2, refused, EIO, "a\nb\n"},
        {"setting aside and putting back, replies lost", "moveFile", 0, 2, lost, EIO, "a\nb\n"},
        {"the move and every restore refused", "moveFile", 1, -1, refused, EIO, "a\nb\n"},
        {"the delete refused once", "removeFile", 0, 1, refused, 0, "b\n"},
        {"the delete, reply lost", "removeFile", 0, 1, lost, 0, "b\n"},
        {"every delete refused", "removeFile", 0, -1, refused, 0, "b\n"},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = "R" + std::to_string(i++);
        std::string id = add("svc1", "0", dir, 1);
        ASSERT_FALSE(id.empty());
        std::string d = "Photos/" + dir;
        ASSERT_EQ(in(d, "printf new > a && printf old > b && ls -A"), "a\nb\n");
        ASSERT_EQ(standin.soap(std::string(R"({"op": ")") + c.op + R"(", "after": )" +
                               std::to_string(c.after) + R"(, "times": )" +
                               std::to_string(c.times) + ", " + c.how + "}"),
                  0);
        errno = 0;
        int rc = rename(at(d + "/a").c_str(), at(d + "/b").c_str());
        EXPECT_EQ(rc == 0 ? 0 : errno, c.rc);
        standin.soap(std::string(R"({"op": ")") + c.op + R"(", "times": 0})");

        std::string shown = in(d, "ls -A"), held = namesIn(id);
        EXPECT_EQ(shown, held) << "the mount and the service disagree";
        std::string want = c.ls;
        if (want[0] == '*') {
            /* The set-aside name sorts first: it starts with a dot. */
            EXPECT_EQ(shown.rfind(".qbfs-replaced-", 0), 0u) << shown;
            shown = shown.substr(shown.find('\n') + 1);
            want = want.substr(1);
        }
        EXPECT_EQ(shown, want);
        if (want == "a\nb\n") {
            EXPECT_EQ(in(d, "cat a b"), "newold");
        } else if (want == "b\n") {
            EXPECT_EQ(in(d, "cat b"), "new");
        }
    }
}

/* A replacing move whose set-aside target cannot be deleted succeeds (the
 * name holds the moved file) and owes the delete: while the service keeps
 * refusing, the mount shows the set-aside name as the service holds it;
 * once it takes deletes again, a later request or the unmount deletes it. */
TEST_F(TreeMount, ASetAsideTargetThatCannotGoIsDeletedLater)
{
    MOUNT_OR_SKIP();
    std::string id = add("svc1", "0", "Owed", 1);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(in("Photos/Owed", "printf new > a && printf old > b && printf c > c && "
                                "printf d > d && ls -A"),
              "a\nb\nc\nd\n");
    const char *refuse = R"({"op": "removeFile", "times": -1, "status": 500,
                             "fault": {"errorCode": "901"}})";
    const char *accept = R"({"op": "removeFile", "times": 0})";
    auto asideIn = [](const std::string &names) {
        return names.find(".qbfs-replaced-") != std::string::npos;
    };

    /* A later request. */
    ASSERT_EQ(standin.soap(refuse), 0);
    ASSERT_EQ(rename(at("Photos/Owed/a").c_str(), at("Photos/Owed/b").c_str()), 0)
        << strerror(errno);
    std::string shown = in("Photos/Owed", "ls -A");
    EXPECT_TRUE(asideIn(shown)) << shown;
    EXPECT_EQ(shown, namesIn(id));
    standin.soap(accept);
    /* The tries grow apart while the service refuses: a few requests on,
     * one is due. Only a hang reaches the bound. */
    for (int i = 0; i < 100 && asideIn(namesIn(id)); i++)
        in("Photos/Owed", "ls -A >/dev/null");
    EXPECT_EQ(namesIn(id), "b\nc\nd\n");
    EXPECT_EQ(in("Photos/Owed", "ls -A && cat b"), "b\nc\nd\nnew");

    /* The unmount, with no request in between. */
    ASSERT_EQ(standin.soap(refuse), 0);
    ASSERT_EQ(rename(at("Photos/Owed/c").c_str(), at("Photos/Owed/d").c_str()), 0)
        << strerror(errno);
    standin.soap(accept);
    EXPECT_TRUE(asideIn(namesIn(id))) << namesIn(id);
    app->shutdown();
    EXPECT_EQ(namesIn(id), "b\nd\n");
}

/* A removal the service made but whose reply was lost, with the first
 * look after it refused too: the drive asks again, answers the removal
 * made, and the kernel lets the name be made anew at once. */
TEST_F(TreeMount, ARemovalWhoseReplyWasLostIsAnsweredMade)
{
    MOUNT_OR_SKIP();
    std::string id = add("svc1", "0", "Lost", 1);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(in("Photos/Lost", "printf x > f && mkdir d && ls -A"), "d\nf\n");
    struct Case {
        const char *name;
        bool dir;
    } cases[] = {{"f", false}, {"d", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = at(std::string("Photos/Lost/") + c.name);
        ASSERT_EQ(standin.soap(R"({"op": "removeFile", "times": 1, "status": 500})"), 0);
        ASSERT_EQ(standin.soap(R"({"op": "getFile", "times": 1, "status": 500,
                                    "fault": {"errorCode": "901"}})"),
                  0);
        errno = 0;
        EXPECT_EQ(c.dir ? rmdir(path.c_str()) : unlink(path.c_str()), 0) << strerror(errno);
        standin.soap(R"({"op": "getFile", "times": 0})");
        EXPECT_EQ(namesIn(id).find(std::string(c.name) + "\n"), std::string::npos);
        if (c.dir) {
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << strerror(errno);
        } else {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            EXPECT_GE(fd, 0) << strerror(errno);
            if (fd >= 0) {
                EXPECT_EQ(close(fd), 0);
            }
        }
    }
    EXPECT_EQ(namesIn(id), "d\nf\n");
    EXPECT_EQ(in("Photos/Lost", "ls -A"), "d\nf\n");
}

/* rename(a, b) with b open: libfuse first moves b to a hidden name of its
 * own, then asks for the move. A move the service refuses leaves b as it
 * was, in the service and on the mount, and its descriptor writes to it
 * still; a move that succeeds replaces b, whose descriptor keeps the old
 * bytes. */
TEST_F(TreeMount, AFailedMoveOntoAnOpenFileKeepsIt)
{
    MOUNT_OR_SKIP();
    ASSERT_EQ(in("Photos", "printf new > a && printf old > b && ls -A"), "a\nb\n");
    int fd = open(at("Photos/b").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(standin.soap(R"({"op": "moveFile", "times": -1, "status": 500,
                                "fault": {"errorCode": "901"}})"),
              0);
    errno = 0;
    EXPECT_EQ(rename(at("Photos/a").c_str(), at("Photos/b").c_str()), -1);
    EXPECT_EQ(errno, EIO);
    standin.soap(R"({"op": "moveFile", "times": 0})");
    EXPECT_TRUE(inTree("svc1", "b"));
    EXPECT_EQ(tree("svc1").find(".fuse_hidden"), std::string::npos);
    EXPECT_EQ(in("Photos", "ls -A && cat a b"), "a\nb\nnewold");
    char buf[8] = {};
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf), "old");
    ASSERT_EQ(pwrite(fd, "OLD", 3, 0), 3);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(in("Photos", "cat b && ls -A"), "OLD" "a\nb\n");
    EXPECT_TRUE(inTree("svc1", "b"));
}

/* A folder's move whose reply is lost, with the looks that would tell its
 * outcome failing too: the move answers EIO, and the service has made it.
 * Listings then show the folder where the service has it, every time
 * (also from the drive's kept listing), and its contents with it. */
TEST_F(TreeMount, AFolderMovedBehindALostReplyIsListedWhereTheServiceHasIt)
{
    MOUNT_OR_SKIP();
    ASSERT_EQ(in("Photos", "mkdir -p S/X T && printf in > S/X/f && ls S T"), "S:\nX\n\nT:\n");
    ASSERT_EQ(standin.rule(R"({"method": "POST", "times": 1, "set": {"drop_at": 0}})"), 0);
    ASSERT_EQ(standin.soap(R"({"op": "getFile", "times": -1, "status": 500,
                                "fault": {"errorCode": "901"}})"),
              0);
    errno = 0;
    EXPECT_EQ(rename(at("Photos/S/X").c_str(), at("Photos/T/Y").c_str()), -1);
    EXPECT_EQ(errno, EIO);
    standin.soap(R"({"op": "getFile", "times": 0})");
    ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(in("Photos", "ls S T && cat T/Y/f"), "S:\n\nT:\nY\nin");
    }
}

/* After a failed move onto an open file, libfuse no longer knows the
 * name open (its node has the hidden name it gave it). A later move onto
 * that name is a move onto an open file all the same: one that fails
 * keeps the file and its descriptor on it; one that succeeds replaces the
 * name, and the descriptor keeps the old bytes, apart from the service. */
TEST_F(TreeMount, AMoveOntoAnOpenFileKeptByAFailedMoveReplacesItUnderItsDescriptor)
{
    MOUNT_OR_SKIP();
    std::string id = add("svc1", "0", "Kept", 1);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(in("Photos/Kept", "printf new > a && printf old > b && printf third > c && ls -A"),
              "a\nb\nc\n");
    int fd = open(at("Photos/Kept/b").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const char *refuse = R"({"op": "moveFile", "times": -1, "status": 500,
                             "fault": {"errorCode": "901"}})";
    const char *accept = R"({"op": "moveFile", "times": 0})";
    struct Case {
        const char *from;
        bool refused;
        const char *ls, *b; /* the names after it, and b's bytes */
    } cases[] = {
        {"a", true, "a\nb\nc\n", "old"},  /* libfuse hides b: the first failure */
        {"c", true, "a\nb\nc\n", "old"},  /* b is kept under its hidden name */
        {"c", false, "a\nb\n", "third"},   /* replaced under the descriptor */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + (c.refused ? " refused" : " made"));
        if (c.refused) {
            ASSERT_EQ(standin.soap(refuse), 0);
        }
        errno = 0;
        int rc = rename(at(std::string("Photos/Kept/") + c.from).c_str(), at("Photos/Kept/b").c_str());
        int err = errno;
        standin.soap(accept);
        EXPECT_EQ(rc == 0 ? 0 : err, c.refused ? EIO : 0) << strerror(err);
        EXPECT_EQ(in("Photos/Kept", "ls -A && cat b"), std::string(c.ls) + c.b);
        EXPECT_EQ(namesIn(id), c.ls);
        /* The descriptor reads the bytes it had, whatever the name holds
         * (from the drive: the kernel's cached pages are dropped). */
        ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        char buf[8] = {};
        EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 3);
        EXPECT_EQ(std::string(buf), "old");
    }
    /* Its writes stay its own: nothing reaches the service's b. */
    ASSERT_EQ(pwrite(fd, "OLD", 3, 0), 3);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(in("Photos/Kept", "cat b"), "third");
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(in("Photos/Kept", "ls -A && cat b"), "a\nb\nthird");
    EXPECT_EQ(namesIn(id), "a\nb\n");
    std::string t = tree("svc1");
    EXPECT_EQ(t.find(".fuse_hidden"), std::string::npos);
    EXPECT_EQ(t.find(".qbfs-replaced"), std::string::npos);
}

TEST_F(TreeMount, AMoveOntoAnOpenFileReplacesIt)
{
    MOUNT_OR_SKIP();
    ASSERT_EQ(in("Photos", "printf new > a && printf old > b && ls -A"), "a\nb\n");
    int fd = open(at("Photos/b").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(at("Photos/a").c_str(), at("Photos/b").c_str()), 0) << strerror(errno);
    EXPECT_FALSE(inTree("svc1", "a"));
    EXPECT_TRUE(inTree("svc1", "b"));
    std::string t = tree("svc1");
    EXPECT_EQ(t.find(".fuse_hidden"), std::string::npos);
    EXPECT_EQ(t.find(".qbfs-replaced"), std::string::npos);
    EXPECT_EQ(in("Photos", "ls -A && cat b"), "b\nnew");
    char buf[8] = {};
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf), "old");
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(in("Photos", "ls -A && cat b"), "b\nnew");
    EXPECT_EQ(tree("svc1").find(".fuse_hidden"), std::string::npos);
}

TEST_F(TreeMount, AReplacingMoveReplaces)
{
    MOUNT_OR_SKIP();
    EXPECT_EQ(in("Photos", "printf new > a && printf old > b && mv a b && cat b && ls"),
              "newb\n");
    EXPECT_FALSE(inTree("svc1", "a"));
    EXPECT_EQ(tree("svc1").find(".qbfs-replaced"), std::string::npos);
}

TEST_F(TreeMount, AListingThatFailsFailsAndUnusableRecordsAreSkipped)
{
    MOUNT_OR_SKIP();
    add("svc1", "0", "Broken", 1);
    add("svc1", "0", "Mixed", 1);
    struct Case {
        const char *folder;
        const char *answer;
        const char *out;
    } cases[] = {
        {"Broken",
         R"({"op": "listFiles", "status": 500, "fault": {"errorCode": "901"}})",
         "ls: reading directory '.': Input/output error\nrc=2\n"},
        {"Mixed",
         R"({"op": "listFiles", "result": {"count": "0", "files": {"file": [
             {"fileid": "201", "filename": "a", "deviceid": "dev1", "serviceid": "svc1"},
             {"filename": "no id"},
             {"fileid": "203", "filename": "c", "deviceid": "dev1", "serviceid": "svc1"}]}}})",
         "a\nc\nrc=0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_EQ(standin.soap(c.answer), 0);
        EXPECT_EQ(in(std::string("Photos/") + c.folder, "ls .; echo rc=$?"), c.out);
    }
}

TEST_F(TreeMount, TreeChangesAreSeenAtOnce)
{
    MOUNT_OR_SKIP();
    struct Case {
        const char *what;
        const char *script;
        const char *out;
    } cases[] = {
        {"a listed folder renamed",
         "mkdir A && echo x > A/f && ls A && mv A B && cat B/f", "f\nx\n"},
        {"a file moved between listed folders",
         "mkdir C D && echo y > C/f && ls C D >/dev/null && mv C/f D/g && cat D/g && ls C D",
         "y\nC:\n\nD:\ng\n"},
        {"a listed folder moved into a listed folder",
         "mkdir E F && echo z > E/f && ls E F >/dev/null && mv E F/ && cat F/E/f && ls F",
         "z\nE\n"},
        {"a nested folder renamed in place",
         "mkdir -p G/S && echo w > G/S/f && ls G/S >/dev/null && mv G/S G/T && cat G/T/f",
         "w\n"},
        {"a name deleted and made again",
         "mkdir H && echo 1 > H/f && ls H >/dev/null && rm H/f && ls H && echo 2 > H/f && cat H/f",
         "2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(in("Photos", c.script), c.out);
    }
}

TEST_F(TreeMount, MovesKeepTheMeaningOfTheirErrors)
{
    MOUNT_OR_SKIP();
    ASSERT_EQ(in("", "printf data > Photos/x && mkdir Photos/D Photos/Full Photos/Empty && "
                     "printf in > Photos/D/f && printf keep > Photos/Full/k"),
              "");

    /* Across services: rename(2) says EXDEV, so mv copies and deletes. */
    errno = 0;
    EXPECT_EQ(rename(at("Photos/x").c_str(), at("Backup/x").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(in("", "mv Photos/x Backup/x && mv Photos/D Backup/ && cat Backup/x Backup/D/f"),
              "datain");
    EXPECT_EQ(in("", "ls Photos Backup"), "Backup:\nD\nx\n\nPhotos:\nEmpty\nFull\n");
    EXPECT_TRUE(inTree("svc2", "x"));
    EXPECT_FALSE(inTree("svc1", "x"));

    /* Into a service's own folder, which no service move reaches: a copy. */
    EXPECT_EQ(in("", "mv Photos/Full/k Photos/ && cat Photos/k && ls Photos/Full"), "keep");

    /* A folder onto a non-empty folder is refused; onto an empty one it
     * replaces it. */
    ASSERT_EQ(in("", "mkdir Photos/Src && printf s > Photos/Src/s && printf k > Photos/Full/k"),
              "");
    errno = 0;
    EXPECT_EQ(rename(at("Photos/Src").c_str(), at("Photos/Full").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(in("", "cat Photos/Full/k Photos/Src/s"), "ks");
    EXPECT_EQ(rename(at("Photos/Src").c_str(), at("Photos/Empty").c_str()), 0);
    EXPECT_EQ(in("", "cat Photos/Empty/s && ls Photos"), "sEmpty\nFull\nk\n");
    EXPECT_EQ(tree("svc1").find(".qbfs-replaced"), std::string::npos);
}

/* A folder's remove or rename whose reply is lost, with every look that
 * would tell the outcome lost too: the call answers EIO, the service has
 * made it. The next look-up of the old name asks the drive again (the
 * kernel keeps no name the failed call may have ended), which finds it
 * gone; the new name shows the folder. */
TEST_F(TreeMount, AFolderWhoseRemoveOrRenameReplyWasLostIsLookedUpAgain)
{
    MOUNT_OR_SKIP();
    ASSERT_EQ(in("Photos", "mkdir -p L/gone L/old && printf in > L/old/f && ls L"), "gone\nold\n");
    struct {
        const char *what, *op, *from, *to; /* to NULL: a remove */
    } cases[] = {{"rmdir", "removeFile", "Photos/L/gone", nullptr},
                 {"rename", "moveFile", "Photos/L/old", "Photos/L/new"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st;
        ASSERT_EQ(stat(at(c.from).c_str(), &st), 0);
        ASSERT_TRUE(S_ISDIR(st.st_mode));
        /* The folders' listings are fresh: the call's own request is its
         * first. */
        ASSERT_EQ(in("Photos", std::string("ls -A L ") + q(c.from) + " >/dev/null"), "");
        int since = lastId();
        ASSERT_EQ(standin.rule(R"({"method": "POST", "times": -1, "set": {"drop_at": 0}})"), 0);
        errno = 0;
        int rc = c.to ? rename(at(c.from).c_str(), at(c.to).c_str()) : rmdir(at(c.from).c_str());
        int err = errno;
        ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, EIO) << strerror(err);
        auto reqs = standin.requests(since);
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].op, c.op);
        errno = 0;
        EXPECT_EQ(stat(at(c.from).c_str(), &st), -1) << "still shown, mode " << std::oct << st.st_mode;
        EXPECT_EQ(errno, ENOENT) << strerror(errno);
        if (c.to) {
            EXPECT_EQ(stat(at(c.to).c_str(), &st), 0) << strerror(errno);
            EXPECT_EQ(in("Photos/L", "cat new/f"), "in");
        }
    }
    EXPECT_EQ(in("Photos", "ls L"), "new\n");
}

namespace {

/* The mount with a writable shared album "Trip", whose root folder is the
 * folder Shared of svc1. */
struct AlbumTree : TreeMount {
    void configure() override
    {
        shared = add("svc1", "0", "Shared", 1);
        ASSERT_EQ(standin.soap(R"({"op": "listAlbums", "result": {"albums": {"album": [
            {"albumid": "a1", "name": "Trip", "perms": "1",
             "root": {"fileid": ")" + shared + R"(", "deviceid": "dev1", "serviceid": "svc1",
                      "type": "1", "name": "Shared"}}]}}})"),
                  0);
    }
    std::string shared;
};

} // namespace

/* An album's root folder has an id of its own: a move from one of its
 * folders into it is a service move. A service's own root ("0") cannot be
 * named by a move: rename(2) says EXDEV and mv copies. */
TEST_F(AlbumTree, MovesIntoARootFolderThatHasAnIdAreMade)
{
    MOUNT_OR_SKIP();
    ASSERT_EQ(in("Team Folders/Trip", "mkdir -p Sub/D && printf f > Sub/f && printf d > Sub/D/g"),
              "");
    for (const char *name : {"f", "D"}) {
        SCOPED_TRACE(name);
        std::string from = at(std::string("Team Folders/Trip/Sub/") + name);
        std::string to = at(std::string("Team Folders/Trip/") + name);
        errno = 0;
        EXPECT_EQ(rename(from.c_str(), to.c_str()), 0) << strerror(errno);
        EXPECT_NE(namesIn(shared).find(std::string(name) + "\n"), std::string::npos)
            << namesIn(shared);
    }
    EXPECT_EQ(in("Team Folders/Trip", "ls Sub && cat f D/g"), "fd");
    EXPECT_EQ(namesIn(shared), "D\nSub\nf\n");

    ASSERT_EQ(in("Photos", "mkdir In && printf x > In/x"), "");
    errno = 0;
    EXPECT_EQ(rename(at("Photos/In/x").c_str(), at("Photos/x").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
}
