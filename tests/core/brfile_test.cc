/*
 * Tests the file-system layer: the tree walk brfs_nftw against find's listing and under callback
 * answers, post-order deletion and bind-mount cycles, then the brfile helpers for making,
 * deleting, renaming, stat'ing and locating folders, and the MIME, path and name utilities.
 * Helpers in the anonymous namespace build trees on disk, and the record callback turns each walk
 * event into a "kind marker depth path" string in an Events object, which tests compare whole.
 * Tests that change the working folder, HOME, TMPDIR or XDG variables set them back before
 * returning, and ScopedEnv does this by scope. Tests that need a second file system, a private
 * mount namespace or root skip themselves when these are absent.
 */
#include "core/brfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

// Creates or truncates path with mode 0600 and writes content in a single write. An ASSERT inside
// a void helper returns from touch only, so a failure is recorded but the calling test carries on.
void touch(const std::string &path, const std::string &content = "")
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
}

std::string slurp(const std::string &path)
{
    // Reads the whole file byte for byte. A file that cannot be opened gives an empty string,
    // because the iterator range is empty.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat rather than stat, so a dangling link still counts as existing and a link is checked
    // for itself, not for its target.
    return lstat(path.c_str(), &st) == 0;
}

/* Every event of a walk, as "kind marker depth path". */
struct Events {
    // One entry per callback call, in call order, as built by record.
    std::vector<std::string> lines;
    // Looked up by record; a path with no entry answers 0, which lets the walk go on.
    std::map<std::string, int> answers; /* path -> answer */
    // One flag per event: 1 when w->nameOffset points just past the last '/' of the reported path.
    std::vector<int> nameOk;
};

// Logs the event and returns the answer wanted for it. When w->marker is non-zero it tries
// "path#pre" first and then the plain path, so a plain key answers both reports of a directory
// while a "#pre" key answers only the first. Example: answers {"/r/b#pre": 7} gives 7 for the
// first report of /r/b and 0 for the report after its contents.
int record(const char *path, brfs_stat_s *st, int kind, brfs_walker *w, void *user)
{
    auto *e = static_cast<Events *>(user);
    e->lines.push_back(std::to_string(kind) + " " + std::to_string(w->marker) + " " +
                       std::to_string(w->depth) + " " + path);
    const char *slash = strrchr(path, '/');
    // For "/r/a/f" the last slash is at index 4, so nameOffset must be 5. A path with no '/'
    // always records 0.
    e->nameOk.push_back(slash && w->nameOffset == (int)(slash - path) + 1);
    /* "#pre" keys answer only the report before a directory's contents */
    auto it = e->answers.find(w->marker ? std::string(path) + "#pre" : std::string(path));
    if (it == e->answers.end() && w->marker)
        it = e->answers.find(path);
    return it == e->answers.end() ? 0 : it->second;
}

/* find's view of a tree: path -> 'd' for directories, 'o' otherwise. */
std::map<std::string, char> findTree(const std::string &root)
{
    TempDir tmp;
    // -printf '%y %p\0' ends each record with NUL, so names that hold a newline survive. -H
    // follows the root only if it is a link. The type letter is at index 0 and the path starts at
    // index 2. Links ('l') map to 'o', which is how a walk that does not follow links must report
    // them.
    std::string cmd = "find -H '" + root + "' -printf '%y %p\\0' > '" + tmp.file("out") + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::string out = slurp(tmp.file("out"));
    std::map<std::string, char> m;
    size_t i = 0;
    while (i < out.size()) {
        size_t z = out.find('\0', i);
        std::string rec = out.substr(i, z - i);
        m[rec.substr(2)] = rec[0] == 'd' ? 'd' : 'o';
        i = z + 1;
    }
    return m;
}

/* A tree with names that trip up decoding, wildcards and shells, links of
 * every kind, and a deep folder. */
std::string awkwardTree(const TempDir &dir)
{
    // The root's own name holds '+', "%20" and '#', to show the walk takes the root as given and
    // does not decode it.
    std::string root = dir.file("walk a+b%20c#d");
    mkdir(root.c_str(), 0700);
    // Names with shell and wildcard characters, a leading dash, a newline, raw high bytes, leading
    // dots and a backslash. Each file holds its own name as content.
    const char *names[] = {"plain.txt", "sp ace", "plus+sign", "pct%41", "star*", "q?mark",
                           "-dash", "new\nline", "\xff\xfe-bytes", "\xc3\xa9t\xc3\xa9", ".hidden",
                           "back\\slash", "..dots"};
    for (const char *n : names)
        touch(root + "/" + n, n);
    mkdir((root + "/sub dir").c_str(), 0700);
    touch(root + "/sub dir/inner");
    mkdir((root + "/empty").c_str(), 0700);
    // A link to a file, a link to a directory, a dangling link, and "loop" pointing at its own
    // folder. A walk that followed links would report link-to-dir/inner, or go round through loop.
    symlink("plain.txt", (root + "/link-to-file").c_str());
    symlink("sub dir", (root + "/link-to-dir").c_str());
    symlink("/nonexistent/target", (root + "/dangling").c_str());
    symlink(".", (root + "/sub dir/loop").c_str());
    std::string deep = root + "/deep";
    mkdir(deep.c_str(), 0700);
    // 120 nested folders d0..d119 with one file at the bottom. This checks that the walk has no
    // small fixed limit on depth, while each name stays short.
    for (int i = 0; i < 120; i++) {
        deep += "/d" + std::to_string(i);
        mkdir(deep.c_str(), 0700);
    }
    touch(deep + "/bottom");
    return root;
}

} // namespace

// The walk runs twice, in pre-order and in depth-first order. Each time its lines are parsed back
// into path -> type and must equal find's map, with no path reported twice and only kinds 0 and 1.
// So the dangling and loop links come back as kind 0 entries.
TEST(BrfsWalk, AgreesWithFind)
{
    TempDir dir;
    std::string root = awkwardTree(dir);
    auto want = findTree(root);
    for (unsigned flags : {0u, (unsigned)BRFS_DEPTH}) {
        Events ev;
        // nopenfd -1 sets no depth limit (compare nopenfd 0 in the next test).
        ASSERT_EQ(brfs_nftw(root.c_str(), record, -1, flags, &ev), 0);
        std::map<std::string, char> got;
        for (auto &l : ev.lines) {
            // The path starts after the third space, so spaces inside names such as "sub dir" stay
            // in the path.
            size_t a = l.find(' '), b = l.find(' ', a + 1), c = l.find(' ', b + 1);
            std::string path = l.substr(c + 1);
            // Kinds are single digits here, so the first character alone gives the kind.
            int kind = l[0] - '0';
            EXPECT_TRUE(kind == 0 || kind == 1) << l;
            EXPECT_EQ(got.count(path), 0u) << "reported twice: " << path;
            got[path] = kind == 1 ? 'd' : 'o';
        }
        EXPECT_EQ(got, want) << "flags " << flags;
        EXPECT_TRUE(std::all_of(ev.nameOk.begin(), ev.nameOk.end(), [](int v) { return v; }));
        /* the root keeps its '+' and "%20": it is not decoded */
        EXPECT_TRUE(got.count(root + "/plus+sign"));
        /* links are reported, never followed */
        EXPECT_FALSE(got.count(root + "/link-to-dir/inner"));
        EXPECT_EQ(got[root + "/link-to-dir"], 'o');
    }
}

TEST(BrfsWalk, OrderDepthAndMarkers)
{
    TempDir dir;
    std::string root = dir.file("r");
    mkdir(root.c_str(), 0700);
    mkdir((root + "/a").c_str(), 0700);
    touch(root + "/a/f");
    {
        Events ev;
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, 0, &ev), 0);
        // Pre-order with marker 0 everywhere: a directory comes before its contents, and depth
        // counts from 0 at the root.
        EXPECT_EQ(ev.lines, (std::vector<std::string>{"1 0 0 " + root, "1 0 1 " + root + "/a",
                                                      "0 0 2 " + root + "/a/f"}));
    }
    {
        Events ev;
        // With BRFS_DEPTH | BRFS_PRE a directory is reported twice: first with marker 4096 before
        // its contents, then with marker 0 after them. So the root is both the first and the last
        // line.
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, BRFS_DEPTH | BRFS_PRE, &ev), 0);
        EXPECT_EQ(ev.lines, (std::vector<std::string>{
                                "1 4096 0 " + root, "1 4096 1 " + root + "/a", "0 0 2 " + root + "/a/f",
                                "1 0 1 " + root + "/a", "1 0 0 " + root}));
    }
    {
        LogCapture log;
        Events ev;
        // nopenfd 0: the root is reported but not entered, the walk still returns 0, and the log
        // names the root.
        EXPECT_EQ(brfs_nftw(root.c_str(), record, 0, 0, &ev), 0);
        EXPECT_EQ(ev.lines, std::vector<std::string>{"1 0 0 " + root});
        EXPECT_TRUE(log.contains("FTW|16| 0 +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (" + root + ")!"));
    }
    {
        Events ev;
        // A file as the root gives a single kind-0 event at depth 0.
        EXPECT_EQ(brfs_nftw((root + "/a/f").c_str(), record, -1, 0, &ev), 0);
        EXPECT_EQ(ev.lines, std::vector<std::string>{"0 0 0 " + root + "/a/f"});
    }
    {
        LogCapture log;
        Events ev;
        // A missing root gives one kind-3 event and a logged stat failure, yet the walk returns 0.
        EXPECT_EQ(brfs_nftw((root + "/missing").c_str(), record, -1, 0, &ev), 0);
        EXPECT_EQ(ev.lines, std::vector<std::string>{"3 0 0 " + root + "/missing"});
        EXPECT_TRUE(log.contains("FTW|2| 0 +++ RSTAT FAIL: " + root + "/missing"));
    }
    {
        /* relative roots are made absolute and normalised */
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        Events ev;
        // Run from dir, "./r/a/../a/f" must come back as the absolute, normalised root + "/a/f".
        // The working folder is restored before any expectation, so a failure cannot leave it
        // changed.
        EXPECT_EQ(brfs_nftw("./r/a/../a/f", record, -1, 0, &ev), 0);
        ASSERT_EQ(chdir(cwd), 0);
        EXPECT_EQ(ev.lines, std::vector<std::string>{"0 0 0 " + root + "/a/f"});
    }
}

TEST(BrfsWalk, CallbackAnswersSteerTheWalk)
{
    TempDir dir;
    std::string root = dir.file("r");
    mkdir(root.c_str(), 0700);
    // Two folders, a and b, with five files f0..f4 each.
    for (const char *d : {"/a", "/b"}) {
        mkdir((root + d).c_str(), 0700);
        for (int i = 0; i < 5; i++)
            touch(root + d + "/f" + std::to_string(i));
    }
    // Counts lines containing prefix anywhere in the line. A prefix with a trailing '/' matches a
    // folder's contents but not the folder itself.
    auto count = [](const Events &ev, const std::string &prefix) {
        return std::count_if(ev.lines.begin(), ev.lines.end(), [&](const std::string &l) {
            return l.find(prefix) != std::string::npos;
        });
    };
    {
        Events ev; /* 2 on a directory in pre-order skips its contents */
        // Answering 2 to /r/a in pre-order: /r/a itself is reported, none of its files are, and
        // b's five files all are.
        ev.answers[root + "/a"] = 2;
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, 0, &ev), 0);
        EXPECT_EQ(count(ev, root + "/a/"), 0);
        EXPECT_EQ(count(ev, root + "/b/"), 5);
    }
    {
        Events ev; /* 3 skips the remaining siblings only */
        for (int i = 0; i < 5; i++)
            ev.answers[root + "/a/f" + std::to_string(i)] = 3;
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, BRFS_DEPTH, &ev), 0);
        EXPECT_EQ(count(ev, root + "/a/"), 1);
        EXPECT_EQ(count(ev, root + "/b/"), 5);
        EXPECT_EQ(ev.lines.back(), "1 0 0 " + root);
    }
    {
        Events ev; /* 1 ends the walk at once */
        ev.answers[root + "/a/f2"] = 1;
        ev.answers[root + "/b/f2"] = 1;
        // 1 ends the walk and is returned as is. Entry order is not fixed, so the number of file
        // lines is only bounded, and the last line must be the f2 that stopped the walk.
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, 0, &ev), 1);
        EXPECT_LE(count(ev, "/f"), 8);
        EXPECT_TRUE(ev.lines.back().find("/f2") != std::string::npos);
    }
    {
        Events ev; /* any other answer ends the walk and comes back */
        ev.answers[root + "/b#pre"] = BRERR_BADSTATE;
        // In depth-first mode with BRFS_PRE, a code other than 1 or 2 given to the report before
        // /r/b's contents does not stop the walk.
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, BRFS_DEPTH | BRFS_PRE, &ev), 0)
            << "the pre-order report's answer other than 1 and 2 is ignored";
        Events ev2;
        ev2.answers[root + "/b"] = BRERR_BADSTATE;
        // With BRFS_DEPTH only, /r/b's single report comes after its contents, and the walk
        // returns that answer. A file's answer does the same in the next call. ev2 is reused, so
        // its lines pile up; only the return codes are checked.
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, BRFS_DEPTH, &ev2), BRERR_BADSTATE);
        ev2.answers.clear();
        ev2.answers[root + "/b/f0"] = BRERR_BADSTATE;
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, BRFS_DEPTH, &ev2), BRERR_BADSTATE);
    }
    {
        Events ev; /* 2 before the contents in depth-first mode skips the folder whole */
        // The plain key also answers the report before a's contents. Answering 2 there skips a's
        // files and its later report, leaving one line that mentions root + "/a".
        ev.answers[root + "/a"] = 2;
        EXPECT_EQ(brfs_nftw(root.c_str(), record, -1, BRFS_DEPTH | BRFS_PRE, &ev), 0);
        EXPECT_EQ(count(ev, root + "/a"), 1);
    }
}

TEST(BrfsWalk, PostOrderLetsTheCallbackDeleteAndLongPathsFail)
{
    TempDir dir;
    std::string root = awkwardTree(dir);
    // Removes each entry with rmdir or unlink, answering 0 on success and -8 otherwise, which
    // would end the walk. Depth-first order empties each folder before its own report, so rmdir
    // can succeed, and the root goes last.
    auto rm = [](const char *path, brfs_stat_s *, int kind, brfs_walker *, void *) {
        return (kind == 1 ? rmdir(path) : unlink(path)) == 0 ? 0 : -8;
    };
    EXPECT_EQ(brfs_nftw(root.c_str(), rm, -1, BRFS_DEPTH, nullptr), 0);
    EXPECT_FALSE(exists(root));

    /* a tree deeper than a path can name */
    std::string base = dir.file("long");
    mkdir(base.c_str(), 0700);
    // 25 levels of 200-character names make a path over 5000 characters. Each level is made
    // relative to the previous descriptor with mkdirat and openat, so no single call sees the long
    // path.
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string seg(200, 'x');
    for (int i = 0; i < 25; i++) {
        ASSERT_EQ(mkdirat(fd, seg.c_str(), 0700), 0);
        int next = openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    close(fd);
    LogCapture log;
    Events ev;
    // The walk reports the folder it cannot name once, as kind 4 under its parent's path, does not
    // go in, and returns BRERR_NOSPACE. No reported path reaches 4200 characters.
    EXPECT_EQ(brfs_nftw(base.c_str(), record, -1, 0, &ev), BRERR_NOSPACE);
    EXPECT_TRUE(log.contains("PATH TOO LONG BELOW"));
    int tooLong = 0; /* reported once, under its folder's path, and not entered */
    for (auto &l : ev.lines) {
        EXPECT_LT(l.size(), 4200u);
        tooLong += l.compare(0, 2, "4 ") == 0;
    }
    EXPECT_EQ(tooLong, 1);
    /* the recursive delete works by descriptors and has no such limit */
    EXPECT_EQ(brfile_rmdir(base.c_str(), 1), 0);
    EXPECT_FALSE(exists(base));
}

TEST(BrfsWalk, BindMountCycleIsNotEntered)
{
    /* A folder bound onto its own descendant (in a private mount
     * namespace): the walk reports the repeated folder with kind 2 and
     * does not go round. */
    TempDir dir;
    std::string root = dir.file("r");
    mkdir(root.c_str(), 0700);
    mkdir((root + "/sub").c_str(), 0700);
    mkdir((root + "/sub/again").c_str(), 0700);
    touch(root + "/f");
    // The namespace and the bind mount live only in the child, so they vanish when it exits; the
    // parent reads only the exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit status 77 marks setup failure (for example, no right to unshare), and the parent
        // turns it into a skip rather than a failure.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(root.c_str(), (root + "/sub/again").c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        Events ev;
        int rc = brfs_nftw(root.c_str(), record, -1, 0, &ev);
        umount((root + "/sub/again").c_str());
        // Pre-order with /sub/again reported as kind 2 at depth 2 and not entered. Both lists are
        // sorted because sibling order is not fixed.
        std::vector<std::string> want = {"1 0 0 " + root, "1 0 1 " + root + "/sub",
                                         "2 0 2 " + root + "/sub/again", "0 0 1 " + root + "/f"};
        std::sort(ev.lines.begin(), ev.lines.end());
        std::sort(want.begin(), want.end());
        // _exit skips atexit handlers and stdio flushing, so the forked copy of the test process
        // does not run the parent's teardown.
        _exit(rc == 0 && ev.lines == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BrFile, MkdirsUnlinkAndPrefixDelete)
{
    TempDir dir;
    // Doubled and trailing slashes are accepted, and a second call on a path that already exists
    // also returns 0.
    std::string deep = dir.file("x/y//z/");
    EXPECT_EQ(brfile_mkdirs(deep.c_str()), 0);
    EXPECT_TRUE(exists(dir.file("x/y/z")));
    EXPECT_EQ(brfile_mkdirs(deep.c_str()), 0);
    // The mode given is the mode the folder ends up with: exactly 0700.
    EXPECT_EQ(brfile_mkdirsMode(dir.file("priv/a").c_str(), 0700), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("priv/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    touch(dir.file("file"));
    {
        LogCapture log;
        // -1 both when a component on the way is a file and when the target itself is a file, with
        // the failure logged.
        EXPECT_EQ(brfile_mkdirs(dir.file("file/sub").c_str()), -1);
        EXPECT_EQ(brfile_mkdirs(dir.file("file").c_str()), -1) << "a file is not a directory";
        EXPECT_TRUE(log.contains("VOFILE|1|Failed to create dir: "));
    }
    // A path over 5000 characters is refused with BRERR_NOSPACE.
    EXPECT_EQ(brfile_mkdirs(("/" + std::string(5000, 'a')).c_str()), BRERR_NOSPACE);

    touch(dir.file("a*"));
    touch(dir.file("ab"));
    // "a*" is taken literally: only the file of that name goes, and "ab" stays.
    EXPECT_EQ(brfile_unlink(dir.file("a*").c_str()), 0);
    EXPECT_FALSE(exists(dir.file("a*")));
    EXPECT_TRUE(exists(dir.file("ab")));
    {
        LogCapture log;
        // Deleting it again gives BRERR_NOENT and logs the errno value.
        EXPECT_EQ(brfile_unlink(dir.file("a*").c_str()), BRERR_NOENT);
        EXPECT_TRUE(log.contains("VOFILE|8|      - UNLINKING ERROR: 2!"));
    }

    touch(dir.file("voxc12"));
    touch(dir.file("voxc12-"));
    touch(dir.file("voxc1"));
    touch(dir.file("xvoxc12"));
    mkdir(dir.file("voxc12dir").c_str(), 0700);
    // Deletes the files in that folder whose names begin with the last component. "voxc12" and
    // "voxc12-" go; "voxc1" is shorter, "xvoxc12" does not start with it, and the directory
    // "voxc12dir" is kept.
    EXPECT_EQ(brfile_unlinkPrefix(dir.file("voxc12").c_str()), 0);
    EXPECT_FALSE(exists(dir.file("voxc12")));
    EXPECT_FALSE(exists(dir.file("voxc12-")));
    EXPECT_TRUE(exists(dir.file("voxc1")));
    EXPECT_TRUE(exists(dir.file("xvoxc12")));
    EXPECT_TRUE(exists(dir.file("voxc12dir")));
}

/* A failed delete answers what went wrong, as the copy beside it does, so
 * that a caller can tell a file already gone from one it may not delete. */
TEST(BrFile, UnlinkFailuresKeepTheirMeaning)
{
    TempDir dir;
    touch(dir.file("file"));
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    // Each case pairs a failing path with the code brfile_unlink must return for it. ENOTDIR folds
    // into BRERR_NOENT.
    struct Case {
        const char *what;
        std::string path;
        int rc;
    } cases[] = {
        {"missing file (ENOENT)", dir.file("missing"), BRERR_NOENT},
        {"path through a file (ENOTDIR)", dir.file("file/x"), BRERR_NOENT},
        {"a folder (EISDIR: no code of its own)", dir.file("folder"), BRERR_UNSPECIFIED},
        {"name too long (ENAMETOOLONG)", dir.file(std::string(300, 'n')), BRERR_NOSPACE},
    };
    LogCapture log;
    for (const Case &c : cases) {
        EXPECT_EQ(brfile_unlink(c.path.c_str()), c.rc) << c.what;
    }
    // None of the failed calls removed anything.
    EXPECT_TRUE(exists(dir.file("folder")));
    EXPECT_TRUE(exists(dir.file("file")));
}

TEST(BrFile, RenameNeverReplaces)
{
    TempDir dir;
    touch(dir.file("a"), "A");
    touch(dir.file("b"), "B");
    // An existing target is refused with BRERR_EXISTS, and both files keep their contents. The
    // same holds for folders.
    EXPECT_EQ(brfile_rename(dir.file("a").c_str(), dir.file("b").c_str()), BRERR_EXISTS);
    EXPECT_EQ(slurp(dir.file("a")), "A");
    EXPECT_EQ(slurp(dir.file("b")), "B");
    EXPECT_EQ(brfile_rename(dir.file("a").c_str(), dir.file("c").c_str()), 0);
    EXPECT_EQ(slurp(dir.file("c")), "A");
    // "a" was already moved to "c", so the source is gone.
    EXPECT_EQ(brfile_rename(dir.file("a").c_str(), dir.file("d").c_str()), BRERR_NOENT);
    mkdir(dir.file("d1").c_str(), 0700);
    mkdir(dir.file("d2").c_str(), 0700);
    EXPECT_EQ(brfile_rename(dir.file("d1").c_str(), dir.file("d2").c_str()), BRERR_EXISTS);
    EXPECT_EQ(brfile_rename(dir.file("d1").c_str(), dir.file("d3").c_str()), 0);

    /* across file systems: copied, then the source deleted */
    struct stat a, b;
    ASSERT_EQ(stat(dir.path().c_str(), &a), 0);
    // Needs /dev/shm to be writable and on another device than the temporary folder; otherwise the
    // rest is skipped. The expectations above still count.
    if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to move across";
    std::string other = "/dev/shm/brfile_test_" + std::to_string(getpid());
    touch(dir.file("big"), std::string(300000, 'q'));
    // Sets the modification time to 1000000000 seconds, so the copy can be checked for keeping it.
    // 300000 bytes is enough for the copy to make more than one small write.
    struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, dir.file("big").c_str(), ts, 0);
    EXPECT_EQ(brfile_rename(dir.file("big").c_str(), other.c_str()), 0);
    EXPECT_FALSE(exists(dir.file("big")));
    EXPECT_EQ(slurp(other), std::string(300000, 'q'));
    struct stat o;
    ASSERT_EQ(stat(other.c_str(), &o), 0);
    EXPECT_EQ(o.st_mtime, 1000000000);
    touch(dir.file("big2"), "x");
    // An existing target on the other file system is refused as well, and the source stays.
    EXPECT_EQ(brfile_rename(dir.file("big2").c_str(), other.c_str()), BRERR_EXISTS);
    EXPECT_TRUE(exists(dir.file("big2")));
    unlink(other.c_str());
}

TEST(BrFile, StatTimesAttributesAndSpace)
{
    TempDir dir;
    touch(dir.file("f"), std::string(5000, 'z'));
    brfile_stat_s st;
    ASSERT_EQ(brfile_stat(dir.file("f").c_str(), &st), 0);
    EXPECT_EQ(st.isDir, 0);
    EXPECT_EQ(st.size, 5000);
    // 5000 bytes gives 2 blocks of 4096, which matches the size rounded up to whole blocks.
    EXPECT_EQ(st.blocks, 2);
    EXPECT_EQ(st.blockSize, 4096);
    // A folder named with a trailing slash still stats as a directory.
    ASSERT_EQ(brfile_stat((dir.path() + "/").c_str(), &st), 0);
    EXPECT_EQ(st.isDir, 1);
    {
        LogCapture log;
        EXPECT_EQ(brfile_stat(dir.file("missing").c_str(), &st), -1);
        EXPECT_TRUE(log.contains("|19|"));
    }

    // The second entry, 1500000000 s and 987654 µs, becomes the write time. brfs_statMs gives it
    // in milliseconds with the microseconds cut: 1500000000987.
    brfs_timeval tv[2] = {{1600000000, 123456}, {1500000000, 987654}};
    EXPECT_EQ(brfs_utimes(dir.file("f").c_str(), tv), 0);
    brfs_stat_s fs;
    ASSERT_EQ(brfs_statMs(dir.file("f").c_str(), &fs), 0);
    EXPECT_EQ(fs.lastWriteTime, 1500000000987LL) << "sub-millisecond parts dropped";
    // 0x8000 marks a regular file.
    EXPECT_EQ(fs.mode, 0x8000);
    EXPECT_EQ(fs.size, 5000);
    ASSERT_EQ(brfs_stat(dir.file("f").c_str(), &fs), 0);
    // brfs_stat gives whole seconds. brfile_statMs gives whole seconds times 1000, so its creation
    // time is also a multiple of 1000.
    EXPECT_EQ(fs.lastWriteTime, 1500000000);
    EXPECT_GT(fs.creationTime, 0);
    ASSERT_EQ(brfile_statMs(dir.file("f").c_str(), &st), 0);
    EXPECT_EQ(st.lastWriteTime, 1500000000000LL);
    EXPECT_EQ(st.creationTime % 1000, 0);
    brfs_stat_s times = {};
    brfile_getFileTimes(&times, dir.file("f").c_str());
    EXPECT_EQ(times.lastWriteTime, 1500000000);
    // Setting a creation time with NULL, and utimes with NULL on a missing file, both return 0,
    // while stat on that missing file returns -1.
    EXPECT_EQ(brfs_setCreationTime(dir.file("f").c_str(), nullptr), 0);
    EXPECT_EQ(brfs_utimes(dir.file("missing").c_str(), nullptr), 0);
    EXPECT_EQ(brfs_stat(dir.file("missing").c_str(), &fs), -1);

    touch(dir.file(".dot"));
    EXPECT_EQ(brfile_getAttributes(dir.file("f").c_str()), 0);
    // A leading dot makes a file hidden. setHidden returns 0 on "f", but "f" still reads as not
    // hidden afterwards.
    EXPECT_EQ(brfile_getAttributes(dir.file(".dot").c_str()), (int)VOSTREAM_HIDDEN);
    EXPECT_EQ(brfile_getAttributes(dir.file("missing").c_str()), BRERR_NOENT);
    EXPECT_EQ(brfile_setHidden(dir.file("f").c_str(), VOSTREAM_HIDDEN), 0);
    EXPECT_EQ(brfile_getAttributes(dir.file("f").c_str()), 0);
    EXPECT_EQ(brfile_setHidden(dir.file("missing").c_str(), VOSTREAM_HIDDEN), BRERR_NOENT);

    EXPECT_EQ(brfile_truncate(dir.file("f").c_str(), 10), 0);
    ASSERT_EQ(brfile_stat(dir.file("f").c_str(), &st), 0);
    EXPECT_EQ(st.size, 10);
    EXPECT_EQ(brfile_truncate(dir.file("missing").c_str(), 10), -1);

    brfile_statfs_s sp;
    ASSERT_EQ(brfile_diskSpace(dir.path().c_str(), &sp), 0);
    struct statvfs v;
    ASSERT_EQ(statvfs(dir.path().c_str(), &v), 0);
    // Sizes are in units of 1024 bytes: total equals f_blocks times f_frsize divided by 1024. A
    // missing path gives BRERR_IO.
    EXPECT_EQ(sp.unit, 1024);
    EXPECT_EQ(sp.total, (int64_t)(v.f_blocks * v.f_frsize / 1024));
    EXPECT_LE(sp.available, sp.free);
    EXPECT_EQ(brfile_diskSpace(dir.file("missing").c_str(), &sp), BRERR_IO);
}

TEST(BrFile, RecursiveDeleteNeverFollowsLinks)
{
    TempDir dir;
    std::string keep = dir.file("keep");
    mkdir(keep.c_str(), 0700);
    touch(keep + "/precious");
    std::string doomed = awkwardTree(dir);
    symlink(keep.c_str(), (doomed + "/to-keep").c_str());
    symlink((keep + "/precious").c_str(), (doomed + "/sub dir/to-precious").c_str());
    // Without the recursive flag, a non-empty folder is refused with BRERR_NOTEMPTY. With it, the
    // whole tree goes, including links that point at keep, and keep's file survives.
    EXPECT_EQ(brfile_rmdir(doomed.c_str(), 0), BRERR_NOTEMPTY);
    EXPECT_EQ(brfile_rmdir(doomed.c_str(), 1), 0);
    EXPECT_FALSE(exists(doomed));
    EXPECT_TRUE(exists(keep + "/precious"));
    /* a link given as the folder: only the link goes */
    symlink(keep.c_str(), dir.file("link").c_str());
    EXPECT_EQ(brfile_rmdir(dir.file("link").c_str(), 1), 0);
    EXPECT_FALSE(exists(dir.file("link")));
    EXPECT_TRUE(exists(keep + "/precious"));
    // A missing folder gives -1 with the recursive flag. An empty folder is removed without it,
    // and removing it again gives BRERR_NOENT.
    EXPECT_EQ(brfile_rmdir(dir.file("nothing").c_str(), 1), -1);
    mkdir(dir.file("e").c_str(), 0700);
    EXPECT_EQ(brfile_rmdir(dir.file("e").c_str(), 0), 0);
    EXPECT_EQ(brfile_rmdir(dir.file("e").c_str(), 0), BRERR_NOENT);
}

TEST(BrFile, PathsAndFolders)
{
    char buf[64];
    // ".", "//", ".." and a trailing slash are resolved: "/a/./b//../c/" becomes "/a/c", and ".."
    // at the top stays "/".
    EXPECT_EQ(brfile_fullPath("/a/./b//../c/", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/a/c");
    EXPECT_EQ(brfile_fullPath("/..", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/");
    // "/abcdef" needs 8 bytes with its terminator, so 7 is too small and 8 fits.
    EXPECT_EQ(brfile_fullPath("/abcdef", buf, 7), BRERR_NOSPACE);
    EXPECT_EQ(brfs_fullPath("/abcdef", buf, 8), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char full[4096];
    EXPECT_EQ(brfile_fullPath("x+y", full, sizeof full), 0);
    // A relative name is joined to the working folder. When that folder is "/", the expected
    // string leaves it out to avoid "//".
    EXPECT_EQ(std::string(full), std::string(strcmp(cwd, "/") ? cwd : "") + "/x+y");

    TempDir dir;
    std::string old_tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    // TMPDIR is taken as the temporary folder, returned with a trailing slash. A 3-byte buffer is
    // too small.
    setenv("TMPDIR", dir.path().c_str(), 1);
    EXPECT_EQ(brfile_getTempDir(full, sizeof full), 0);
    EXPECT_EQ(std::string(full), dir.path() + "/");
    EXPECT_EQ(brfile_getTempDir(full, 3), BRERR_NOSPACE);
    if (old_tmp.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", old_tmp.c_str(), 1);

    /* the user's folders from a fake home */
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    // The three variables are saved and unset, so the folders come from HOME and user-dirs.dirs
    // only. They are put back at the end.
    const char *vars[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_MUSIC_DIR"};
    std::vector<std::pair<std::string, bool>> saved;
    for (auto v : vars) {
        saved.push_back({getenv(v) ? getenv(v) : "", getenv(v) != nullptr});
        unsetenv(v);
    }
    setenv("HOME", dir.path().c_str(), 1);
    mkdir(dir.file(".config").c_str(), 0700);
    {
        // Entries in user-dirs.dirs: $HOME is expanded, and the trailing slash after /srv/docs is
        // dropped.
        std::ofstream f(dir.file(".config/user-dirs.dirs"));
        f << "# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
             "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n";
    }
    // Without a setting, music falls back to home, desktop to home/Desktop, local data to
    // .local/share and app data to .config.
    struct {
        int kind;
        std::string want;
    } cases[] = {
        {BRFOLDER_LOCAL_APPDATA, dir.path() + "/.local/share"}, {BRFOLDER_APPDATA, dir.path() + "/.config"},
        {BRFOLDER_PICTURES, dir.path() + "/Bilder"},             {BRFOLDER_DOCUMENTS, "/srv/docs"},
        {BRFOLDER_MUSIC, dir.path()},                            {BRFOLDER_DESKTOP, dir.path() + "/Desktop"},
        {BRFOLDER_PROFILE, dir.path()},
    };
    for (auto &c : cases) {
        EXPECT_EQ(brfile_getFolder(c.kind, full, sizeof full), 0) << c.kind;
        EXPECT_EQ(std::string(full), c.want) << c.kind;
    }
    // Set variables win over the defaults.
    setenv("XDG_DATA_HOME", "/data/home", 1);
    setenv("XDG_MUSIC_DIR", "/music", 1);
    EXPECT_EQ(brfile_getFolder(BRFOLDER_LOCAL_APPDATA, full, sizeof full), 0);
    EXPECT_STREQ(full, "/data/home");
    EXPECT_EQ(brfile_getFolder(BRFOLDER_MUSIC, full, sizeof full), 0);
    EXPECT_STREQ(full, "/music");
    // A 5-byte buffer is too small, and an unknown kind gives BRERR_NOENT.
    EXPECT_EQ(brfile_getFolder(BRFOLDER_LOCAL_APPDATA, full, 5), BRERR_NOSPACE);
    EXPECT_EQ(brfile_getFolder(999, full, sizeof full), BRERR_NOENT);
    setenv("HOME", oldHome.c_str(), 1);
    for (size_t i = 0; i < saved.size(); i++) {
        if (saved[i].second)
            setenv(vars[i], saved[i].first.c_str(), 1);
        else
            unsetenv(vars[i]);
    }
}

/* Sets (or with NULL unsets) an environment variable for a scope. */
struct ScopedEnv {
    // Copies the old value into a string right away, because a later setenv may invalidate the
    // pointer returned by getenv. The name pointer is kept as given, so it must outlive the
    // object.
    ScopedEnv(const char *n, const char *v) : name(n), had(getenv(n) != nullptr)
    {
        if (had)
            old = getenv(n);
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    // Puts back the old value, or unsets the variable if there was none.
    ~ScopedEnv()
    {
        if (had)
            setenv(name, old.c_str(), 1);
        else
            unsetenv(name);
    }
    // Not copied; the tests pass string literals.
    const char *name;
    // Whether the variable existed before, so an empty old value can be told apart from an unset
    // one.
    bool had;
    std::string old;
};

/* Where the programs' private folders are, with and without a runtime
 * folder: never in the shared temporary folder, made 0700. */
TEST(BrFile, PrivateFoldersLiveInTheRuntimeFolderElseInTheUsersCache)
{
    TempDir dir;
    ScopedEnv home("HOME", dir.file("home").c_str());
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    struct Case {
        const char *name;
        const char *runtime, *cache; /* under dir; NULL: unset */
        std::string run, pipes;
    } cases[] = {
        {"runtime folder", "rt", nullptr, "rt/Quillbox", "rt/quillbox-pipes"},
        {"runtime folder before the cache", "rt", "cache", "rt/Quillbox", "rt/quillbox-pipes"},
        {"cache folder", nullptr, "cache", "cache/Quillbox/run", "cache/Quillbox/pipes"},
        {"home's cache folder", nullptr, nullptr, "home/.cache/Quillbox/run",
         "home/.cache/Quillbox/pipes"},
    };
    // The runtime folder must already exist, and it is made 0700.
    ASSERT_EQ(mkdir(dir.file("rt").c_str(), 0700), 0);
    // The runtime folder comes before the cache. Without it, run and pipes sit under the cache
    // folder's program folder, and without both, under HOME/.cache.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both ScopedEnvs live for one case only, so each case starts from the same environment.
        ScopedEnv rt("XDG_RUNTIME_DIR", c.runtime ? dir.file(c.runtime).c_str() : nullptr);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache ? dir.file(c.cache).c_str() : nullptr);
        for (auto k : {std::make_pair(BRFILE_PRIVATE_RUN, c.run),
                       std::make_pair(BRFILE_PRIVATE_PIPES, c.pipes)}) {
            char buf[BRFILE_PATH_MAX];
            EXPECT_EQ(brfile_privateFolder(k.first, buf, sizeof buf), 0);
            EXPECT_EQ(std::string(buf), dir.file(k.second));
            struct stat st;
            // lstat, so a link in the returned place would fail the directory check.
            ASSERT_EQ(lstat(buf, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            /* Asked again: the same folder, still fine. */
            EXPECT_EQ(brfile_privateFolder(k.first, buf, sizeof buf), 0);
        }
    }
    struct stat st;
    // The home cache folder the function made along the way is 0700 too.
    ASSERT_EQ(stat(dir.file("home/.cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the cache folder made private too";
    /* Made under a umask that takes the owner's bits: still 0700. */
    {
        ScopedEnv rt("XDG_RUNTIME_DIR", nullptr);
        ScopedEnv cache("XDG_CACHE_HOME", dir.file("masked").c_str());
        ASSERT_EQ(mkdir(dir.file("masked").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.file("masked/Quillbox").c_str(), 0700), 0);
        // A 0277 umask clears the owner's write and search bits from anything created. The test
        // still requires 0700, so the mode is not left to the umask.
        mode_t old = umask(0277);
        char buf[BRFILE_PATH_MAX];
        int rc = brfile_privateFolder(BRFILE_PRIVATE_RUN, buf, sizeof buf);
        umask(old);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(stat(dir.file("masked/Quillbox/run").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ScopedEnv rt("XDG_RUNTIME_DIR", nullptr);
    char small[8];
    // With no runtime folder, an 8-byte buffer is too small: BRERR_NOSPACE with the buffer left as
    // an empty string. Kind 0 gives BRERR_INVAL.
    EXPECT_EQ(brfile_privateFolder(BRFILE_PRIVATE_RUN, small, sizeof small), BRERR_NOSPACE);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(brfile_privateFolder(0, small, sizeof small), BRERR_INVAL);
}

/* A folder in the place of a private one that others could have been in
 * is refused with its path, and left as it is: open to others, a link to
 * a folder, a file, or (as root) another user's. */
TEST(BrFile, PrivateFoldersThatAreNotPrivateAreRefused)
{
    TempDir dir;
    ScopedEnv rt("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", dir.file("cache").c_str());
    const std::string run = dir.file("cache/Quillbox/run");
    // Each case puts something not private where the run folder belongs.
    struct Case {
        const char *name;
        std::function<int()> make;
        bool rootOnly;
    } cases[] = {
        {"open to group and others", [&] { return mkdir(run.c_str(), 0755) || chmod(run.c_str(), 0755); }, false},
        {"open to others to enter", [&] { return mkdir(run.c_str(), 0701) || chmod(run.c_str(), 0701); }, false},
        {"a link to a private folder",
         [&] { return mkdir(dir.file("own").c_str(), 0700) || symlink(dir.file("own").c_str(), run.c_str()); },
         false},
        {"a file", [&] { return close(open(run.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
        {"another user's", [&] { return mkdir(run.c_str(), 0700) || chown(run.c_str(), 65534, 65534); }, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the owner change needs root; the other cases still run for everyone.
        if (c.rootOnly && geteuid() != 0)
            continue; /* changing the owner needs root; the others ran */
        // Clears what the previous case left, then rebuilds the parent folder at 0700, so only the
        // run entry differs between cases.
        ASSERT_EQ(system(("rm -rf '" + dir.file("cache") + "' '" + dir.file("own") + "'").c_str()), 0);
        ASSERT_EQ(brfile_mkdirsMode(dir.file("cache/Quillbox").c_str(), 0700), 0);
        ASSERT_EQ(c.make(), 0);
        struct stat before, after;
        ASSERT_EQ(lstat(run.c_str(), &before), 0);
        char buf[BRFILE_PATH_MAX];
        // Refused with BRERR_NOTAUTH and the refused path in buf. Mode and owner, read by lstat
        // before and after, must not change.
        EXPECT_EQ(brfile_privateFolder(BRFILE_PRIVATE_RUN, buf, sizeof buf), BRERR_NOTAUTH);
        EXPECT_EQ(std::string(buf), run) << "the refused folder is named";
        ASSERT_EQ(lstat(run.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
    // Marks the test skipped only after the other cases have run.
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's folder needs root to make";
}

TEST(BrFile, MissingFeaturesAndErrors)
{
    char buf[64];
    // Shortcut files are not resolved here; the call gives -1.
    EXPECT_EQ(brfile_resolveShortcut("/tmp/x.lnk", buf, sizeof buf), -1);
    {
        LogCapture log;
        // An owner passed with size 4 is refused and logged. An unknown account name is refused
        // too.
        EXPECT_EQ(brfile_setOwner("/tmp", "root", 4), BRERR_INVAL);
        EXPECT_TRUE(log.contains("Can't set ownership from struct!"));
    }
    EXPECT_EQ(brfile_setOwner("/tmp", "no-such-account-here", 0), BRERR_INVAL);
    // Several Win32 codes map to the same error, and this table fixes the code expected for each.
    struct {
        unsigned long win;
        int code;
    } wins[] = {{2, BRERR_NOENT},     {3, BRERR_NOENT},       {15, BRERR_NOENT},
                {5, BRERR_NOTAUTH},   {109, BRERR_NOCONN},    {232, BRERR_CONNRESET},
                {996, BRERR_AGAIN},   {87, BRERR_UNSPECIFIED}};
    for (auto &c : wins)
        EXPECT_EQ(brfs_errorFromWin32(c.win), c.code) << c.win;
    EXPECT_EQ(brfs_errorFromErrno(ENOENT), BRERR_NOENT);
    EXPECT_EQ(brfs_errorFromErrno(EEXIST), BRERR_EXISTS);
    EXPECT_EQ(brfs_errorFromErrno(EACCES), BRERR_NOTAUTH);
}

TEST(BrMime, TypesFromNames)
{
    struct {
        const char *path, *type;
    } cases[] = {
        {"a/b.JPG", "image/jpeg"}, {"x.aac", "audio/mp4a-latm"}, {"noext", "application/octet-stream"},
        {"clip.M2TS", "video/mpeg"}, {"t.ts", "video/MP2T"}, {"s.3gp", "video/mp4"},
        {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.b.c.mp3", "audio/mpeg"}, {"trailing.", "application/octet-stream"}, {nullptr, "application/octet-stream"},
        {"x.unknown", "application/octet-stream"},
    };
    // The extension is matched without regard to case, and only the part after the last dot
    // counts. No extension, a trailing dot, NULL and unknown extensions all give
    // application/octet-stream.
    for (auto &c : cases)
        EXPECT_STREQ(brmime__typeForPath(c.path), c.type) << (c.path ? c.path : "NULL");
    // Types are matched without regard to case. An unknown type gives nullptr, not a default.
    EXPECT_STREQ(brmime__extForType("image/jpg"), "jpg");
    EXPECT_STREQ(brmime__extForType("video/mp4"), "mp4");
    EXPECT_STREQ(brmime__extForType("VIDEO/mp2t"), "ts");
    EXPECT_EQ(brmime__extForType("application/x-nothing"), nullptr);
}

TEST(BrPath, NameUtilities)
{
    char a[] = "/a//b/";
    char *parts[4];
    // Splits in place at '/' only and skips empty parts, so "/a//b/" gives two parts.
    EXPECT_EQ(brpath__split(a, parts, 4), 2);
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "b");
    char b[] = "a\\b/c";
    EXPECT_EQ(brpath__split(b, parts, 4), 2);
    EXPECT_STREQ(parts[0], "a\\b") << "only '/' separates";

    char s[8] = "abc";
    // A size of 5 holds "abc/" with its terminator. A path that already ends in '/' is left as it
    // is.
    EXPECT_EQ(brpath__addTrailingSlash(s, 5), 0);
    EXPECT_STREQ(s, "abc/");
    EXPECT_EQ(brpath__addTrailingSlash(s, 5), 0);
    char t[8] = "abc";
    // A size of 4 leaves no room for the slash. An empty string is refused as well.
    EXPECT_EQ(brpath__addTrailingSlash(t, 4), BRERR_NOSPACE);
    char e[4] = "";
    EXPECT_EQ(brpath__addTrailingSlash(e, 4), BRERR_NOSPACE);

    char name[8];
    int n = 0;
    // Splits at '_': the name goes into the buffer and the number into n. With no '_' the result
    // is -6; a name too long for the 8-byte buffer gives -12.
    EXPECT_EQ(brstr__splitNameNumber("photo_12", name, sizeof name, &n), 0);
    EXPECT_STREQ(name, "photo");
    EXPECT_EQ(n, 12);
    EXPECT_EQ(brstr__splitNameNumber("photo", name, sizeof name, &n), -6);
    EXPECT_EQ(brstr__splitNameNumber("longername_1", name, sizeof name, &n), -12);
    // The name buffer may be NULL, and the number may be negative.
    EXPECT_EQ(brstr__splitNameNumber("a_-3", nullptr, 2, &n), 0);
    EXPECT_EQ(n, -3);

    struct {
        const char *in;
        int len;
        int rc;
        const char *out;
    } names[] = {
        {"a:b?c", 16, 0, "a_b_c"},
        {"\"*/:<>?\\|", 16, 0, "_________"},
        {"\xc3\xa9t\xc3\xa9", 16, 0, "\xc3\xa9t\xc3\xa9"},
        {"abcdef", 4, -12, "abc"},
        {"ab\xc3\xa9", 4, -12, "ab"},     /* never cut inside a character */
        {"abc", 4, 0, "abc"},
        {"x\xa9y", 8, 0, "x\xa9y"},       /* stray continuation byte kept */
        {"\xe2\x82", 8, 0, "\xe2\x82"},   /* a sequence cut short stays as it is */
    };
    for (auto &c : names) {
        char out[16];
        // Filling with 'X' first shows that a terminator is written in every case.
        memset(out, 'X', sizeof out);
        EXPECT_EQ(brpath__sanitizeName(c.in, out, c.len), c.rc) << c.in;
        EXPECT_STREQ(out, c.out);
    }
}
