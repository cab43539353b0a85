/*
 * Exercises the file stream on a POSIX host: how open flag sets become create, truncate and
 * exclusive behaviour, how system errors become library codes, and how path length is counted in
 * UTF-16 units rather than bytes. It also covers read, write, seek, size changes, path queries,
 * file versions, wrapped descriptors, temporary files and the UTF-16 entry points. Helpers read
 * and list files directly and look up a descriptor's flags in /proc, so tests can check O_CLOEXEC
 * and that close released the descriptor. Each test works in its own TempDir and checks what is
 * left on disk afterwards.
 */
#include "core/vostream_win32.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/vomemstream.h"
#include "tests/testutil.h"

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), (std::streamsize)data.size());
}

// Uses lstat so a path counts as present even when it is a dangling link.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Leaves out "." and ".." so an empty directory gives an empty list; an unopenable directory also
// gives an empty list.
std::vector<std::string> listDir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

/* The descriptor flags of this process's open file `path`, from /proc; -1
 * when no descriptor refers to it. */
long openFlagsOf(const std::string &path)
{
    // Compares each descriptor's link target with the resolved path, so relative paths and
    // symlinks in the TempDir still match the open file.
    std::vector<std::string> fds = listDir("/proc/self/fd");
    for (const std::string &fd : fds) {
        char target[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        char real[PATH_MAX];
        // A path that no longer resolves, for example after close or deletion, can match nothing.
        if (!realpath(path.c_str(), real) || strcmp(real, target) != 0)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + fd);
        std::string key, value;
        // The fdinfo "flags:" value is octal, so it is parsed in base 8 to test bits such as
        // O_CLOEXEC.
        while (info >> key >> value)
            if (key == "flags:")
                return strtol(value.c_str(), nullptr, 8);
    }
    return -1;
}

struct Opened {
    VoRef<VoStreamWin32> s;
    int rc;
    // Keeps the result code next to the stream so one expression can both open and check the code.
    Opened(const std::string &path, unsigned flags)
    {
        rc = VoStreamWin32__open(s.out(), path.c_str(), flags);
    }
};

TEST(VoStreamWin32Test, OpenFlagsMapToDispositions)
{
    TempDir dir;
    struct Case {
        const char *name;
        unsigned flags;
        bool present;     /* the file exists beforehand with "old" */
        int rc;           /* result of the open */
        const char *after; /* file content afterwards; NULL: file absent */
    };
    // Each case name states what its flag set asks for. Truncate without create fails on a missing
    // file, exclusive without create simply opens, and all of create, truncate and exclusive
    // together is refused even when the file is missing.
    const Case cases[] = {
        {"read missing", 0x1, false, -3, nullptr},
        {"write create missing", 0x1002, false, 0, ""},
        {"write create existing keeps", 0x1002, true, 0, "old"},
        {"create excl missing", 0x5002, false, 0, ""},
        {"create excl existing", 0x5002, true, -1, "old"},
        {"create trunc existing", 0x3002, true, 0, ""},
        {"create trunc excl refused", 0x7002, true, -1, "old"},
        {"create trunc excl refused missing", 0x7002, false, -1, nullptr},
        {"trunc alone missing", 0x2002, false, -3, nullptr},
        {"trunc alone existing", 0x2002, true, 0, ""},
        {"excl without creat opens", 0x4003, true, 0, "old"},
        {"no access bit", 0x1000, false, -1, nullptr},
        {"hidden ignored", 0x10001002, false, 0, ""},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("f" + std::to_string(i++));
        if (c.present)
            writeFile(path, "old");
        // Captures down to BRLOG_DEBUG5 so the open's failure lines can be matched.
        LogCapture log(BRLOG_DEBUG5);
        Opened o(path, c.flags);
        EXPECT_EQ(c.rc, o.rc);
        EXPECT_EQ(c.rc == 0, o.s.get() != nullptr);
        if (c.flags == 0x7002) {
            EXPECT_TRUE(log.contains("VOSTREAM|1|  -- Can't combine CREAT, TRUNC and EXCL!\n"));
        }
        // A failed open logs its reason, and so does exclusive creation over an existing file; an
        // open with no access bit fails with no log line at all.
        if (c.rc == -3 || (c.rc == -1 && c.flags == 0x5002)) {
            EXPECT_TRUE(log.contains("VOSTREAM|1|  -- Failed to open file: 0x"));
        }
        if (c.flags == 0x1000) {
            EXPECT_TRUE(log.lines().empty());
        }
        if (!c.after) {
            EXPECT_FALSE(exists(path));
        } else {
            EXPECT_EQ(c.after, readFile(path));
        }
        // Any file this open created is made with mode 0600, whatever the flags were.
        if (o.s && !c.present) {
            struct stat st;
            ASSERT_EQ(0, stat(path.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
        }
    }
}

TEST(VoStreamWin32Test, ErrorsMapToLibraryCodes)
{
    TempDir dir;
    writeFile(dir.file("plain"), "x");
    EXPECT_EQ(BRERR_NOENT, Opened(dir.file("plain/below"), 0x1).rc); /* ENOTDIR */
    EXPECT_EQ(BRERR_NOENT, Opened(dir.file("nodir/f"), 0x1002).rc);  /* ENOENT */
    // Opening a directory for writing yields the generic -1 rather than one of the named codes.
    EXPECT_EQ(-1, Opened(dir.path(), 0x2).rc);              /* EISDIR */
    writeFile(dir.file("locked"), "x");
    chmod(dir.file("locked").c_str(), 0);
    // Permission bits do not stop root, so the denial is checked directly only when not running as
    // root.
    if (geteuid() != 0) {
        EXPECT_EQ(BRERR_NOTAUTH, Opened(dir.file("locked"), 0x1).rc); /* EACCES */
    } else {
        /* Root passes permission checks: try as an unprivileged user. */
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child drops to a fixed unprivileged id and exits 2 if it cannot; _exit skips the
            // test framework's exit handlers in the forked copy.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            VoStreamWin32 *s = nullptr;
            int rc = VoStreamWin32__open(&s, dir.file("locked").c_str(), 0x1);
            // The child reports success as exit status 0 only if the open was refused with -17.
            _exit(rc == -17 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

TEST(VoStreamWin32Test, LongPathsAreRefusedNotCut)
{
    TempDir dir;
    size_t base = dir.path().size() + 1; /* the directory and its slash */
    ASSERT_LT(base + 60, (size_t)VOSTREAM_PATH_MAX);
    // Every path counted here is base + name units, measured against VOSTREAM_PATH_MAX.
    size_t room = VOSTREAM_PATH_MAX - base; /* units left for the name */

    /* 259 units, more bytes: the two-byte letters count once. A
     * subdirectory keeps each name within the file system's limit. */
    ASSERT_GT(room, 150u);
    // Units: base + (room - 141) + 1 slash + 40 two-byte letters + 100 'a' = base + room =
    // VOSTREAM_PATH_MAX exactly, while the byte length is 40 larger.
    std::string sub(room - 141, 's');
    ASSERT_EQ(0, mkdir(dir.file(sub).c_str(), 0700));
    std::string name = sub + "/";
    for (size_t k = 0; k < 40; k++)
        name += "\xc3\xa9";
    name += std::string(100, 'a');
    Opened fits(dir.file(name), 0x1002);
    EXPECT_EQ(0, fits.rc);
    EXPECT_GT(dir.file(name).size(), (size_t)VOSTREAM_PATH_MAX);

    /* One unit more: refused, and no cut name appears on disk. */
    std::vector<std::string> before = listDir(dir.path());
    // One extra unit makes the total VOSTREAM_PATH_MAX + 1, so the open is refused with
    // BRERR_INVAL instead of cutting the name.
    EXPECT_EQ(BRERR_INVAL, Opened(dir.file(name + "b"), 0x1002).rc);
    EXPECT_EQ(BRERR_INVAL, Opened(dir.file(std::string(room + 1, 'c')), 0x1002).rc);
    /* A character outside the basic plane is two units. */
    std::string astral = std::string(room - 1, 'd') + "\xf0\x9f\x98\x80";
    EXPECT_EQ(BRERR_INVAL, Opened(dir.file(astral), 0x1002).rc);
    // None of the refused opens left a file or a shortened name in the directory.
    EXPECT_EQ(before, listDir(dir.path()));
    EXPECT_EQ(BRERR_INVAL, Opened("", 0x1).rc);
}

TEST(VoStreamWin32Test, ReadWriteSeek)
{
    TempDir dir;
    Opened o(dir.file("rw"), 0x1003);
    ASSERT_EQ(0, o.rc);
    VoStreamWin32 *s = o.s.get();
    // Writing 11 bytes leaves the position at the end, so seeking 0 from the end or from the
    // current position both report 11.
    EXPECT_EQ(11, s->write("hello world", 11));
    EXPECT_EQ(11, s->seek(0, VOSTREAM_SEEK_END));
    EXPECT_EQ(11, s->seek(0, VOSTREAM_SEEK_CUR));
    // A seek to a negative position fails with -1.
    EXPECT_EQ(-1, s->seek(-1, VOSTREAM_SEEK_SET));
    EXPECT_EQ(6, s->seek(6, VOSTREAM_SEEK_SET));
    char buf[32];
    EXPECT_EQ(5, s->read(buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "world", 5));
    EXPECT_EQ(0, s->read(buf, sizeof buf));
    EXPECT_EQ(2, s->seek(2, 0)); /* whence 0 is taken as VOSTREAM_SEEK_SET */
    // A whence value outside the known ones is refused with -1.
    EXPECT_EQ(-1, s->seek(0, 7));
    // 11 - 3 = 8 from the end.
    EXPECT_EQ(8, s->seek(-3, VOSTREAM_SEEK_END));
    EXPECT_EQ(0, s->sync());

    long fl = openFlagsOf(dir.file("rw"));
    ASSERT_NE(-1, fl);
    // The descriptor is opened close-on-exec.
    EXPECT_TRUE(fl & O_CLOEXEC);

    EXPECT_EQ(0, s->close());
    // After close no descriptor of the process refers to the file, and read, write and seek on the
    // stream all return -1; a second close still returns 0.
    EXPECT_EQ(-1, openFlagsOf(dir.file("rw")));
    EXPECT_EQ(-1, s->read(buf, sizeof buf));
    EXPECT_EQ(-1, s->write("x", 1));
    EXPECT_EQ(-1, s->seek(0, VOSTREAM_SEEK_CUR));
    EXPECT_EQ(0, s->close());
    EXPECT_EQ("hello world", readFile(dir.file("rw")));
}

TEST(VoStreamWin32Test, ReadOnlyStreamCannotWrite)
{
    TempDir dir;
    writeFile(dir.file("ro"), "data");
    Opened o(dir.file("ro"), 0x1);
    ASSERT_EQ(0, o.rc);
    // A stream opened with only the read flag refuses to write and leaves the file as it was.
    EXPECT_EQ(-1, o.s->write("x", 1));
    EXPECT_EQ("data", readFile(dir.file("ro")));
}

TEST(VoStreamWin32Test, SetSizeKeepsThePosition)
{
    TempDir dir;
    Opened o(dir.file("sz"), 0x1003);
    ASSERT_EQ(0, o.rc);
    std::string data(150, 'x');
    ASSERT_EQ(150, o.s->write(data.data(), 150));
    ASSERT_EQ(100, o.s->seek(100, VOSTREAM_SEEK_SET));
    VoRef<IVoStreamSpaceAlloc> alloc;
    ASSERT_EQ(0, alloc.query(o.s.get(), VOTYPE_IID_IVOSTREAMSPACEALLOC));
    // Cutting to 0 leaves the position at 100 while the end moves to 0; growing to 4096 moves only
    // the end.
    EXPECT_EQ(0, alloc->setSize(0));
    EXPECT_EQ(100, o.s->seek(0, VOSTREAM_SEEK_CUR));
    EXPECT_EQ(0, o.s->seek(0, VOSTREAM_SEEK_END));
    EXPECT_EQ(0, alloc->setSize(4096));
    EXPECT_EQ(4096, o.s->seek(0, VOSTREAM_SEEK_END));
    // A negative size is refused with -8, and so is any size change once the stream is closed.
    EXPECT_EQ(-8, alloc->setSize(-1));
    alloc.reset();
    o.s->close();
    EXPECT_EQ(-8, o.s->setSize(10));
}

TEST(VoStreamWin32Test, GetPathAndInterfaces)
{
    TempDir dir;
    std::string path = dir.file("caf\xc3\xa9 \xe6\x97\xa5.txt");
    Opened o(path, 0x1002);
    ASSERT_EQ(0, o.rc);
    VoRef<IVoFileStream> fs;
    ASSERT_EQ(0, fs.query(o.s.get(), VOTYPE_IID_IVOFILESTREAM));
    // With no buffer getPath returns the byte length of the UTF-8 path.
    int n = fs->getPath(nullptr, 0);
    EXPECT_EQ((int)path.size(), n);
    std::vector<char> buf((size_t)n + 1, 'X');
    EXPECT_EQ(n, fs->getPath(buf.data(), n + 1));
    EXPECT_EQ(path, std::string(buf.data()));
    char small[5];
    // A buffer too small still gets the full length as the result, with the first 4 bytes and a
    // terminator stored.
    EXPECT_EQ(n, fs->getPath(small, sizeof small));
    EXPECT_EQ(path.substr(0, 4), std::string(small));

    /* Every face leads to the same object; the stream ids are not answered. */
    VoRef<IVoObj> obj;
    ASSERT_EQ(0, obj.query(fs.get(), VOTYPE_IID_IVOOBJ));
    EXPECT_EQ(static_cast<IVoStream *>(o.s.get()), obj.get());
    void *p = nullptr;
    // Lookups for the plain stream and seekable stream interfaces return BRERR_NOENT, while the
    // file-stream and object interfaces lead to the same object.
    EXPECT_EQ(BRERR_NOENT, o.s->getifc(VOTYPE_IID_IVOSTREAM, &p));
    EXPECT_EQ(BRERR_NOENT, o.s->getifc(VOTYPE_IID_IVOSEEKABLESTREAM, &p));
    EXPECT_EQ(4, fs->upref()); /* creator, fs, obj and this one */
    EXPECT_EQ(3, obj->dnref()); /* gives back the upref above */
    obj.reset();
    o.s->close();
    EXPECT_EQ(n, fs->getPath(nullptr, 0)); /* still known after close */
}

/* The version is the open file's: reading leaves it, a write in place
 * (same size, another time) or a cut moves it; a new file renamed over the
 * path leaves it the old file's (the stream still reads that one), a closed
 * stream has none. */
TEST(VoStreamWin32Test, VersionIsTheOpenFilesState)
{
    TempDir dir;
    std::string path = dir.file("v.bin");
    writeFile(path, "0123456789");
    // Sets access and modification times to a fixed second so that a rewrite can be told apart by
    // time alone.
    auto stamp = [&](time_t secs) {
        struct timespec t[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    };
    stamp(1000000000);
    VoRef<VoStreamWin32> s;
    // The version describes the descriptor opened here, not whatever the path names later.
    ASSERT_EQ(0, VoStreamWin32__openSource(s.out(), path.c_str()));
    VoFileVersion first{}, now{};
    ASSERT_EQ(0, s->getVersion(&first));
    EXPECT_EQ(first.size, 10);
    char buf[16];
    EXPECT_EQ(10, s->read(buf, sizeof buf));
    ASSERT_EQ(0, s->getVersion(&now));
    EXPECT_TRUE(VoFileVersion__same(&first, &now));

    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Same size, new contents and a new time: the versions must differ.
    ASSERT_EQ(pwrite(fd, "ABCDEFGHIJ", 10, 0), 10);
    stamp(1000000001);
    ASSERT_EQ(0, s->getVersion(&now));
    EXPECT_FALSE(VoFileVersion__same(&first, &now)) << "rewritten in place";
    EXPECT_EQ(now.size, 10);
    VoFileVersion rewritten = now;
    // Cutting the file to 4 bytes changes the size in the version.
    ASSERT_EQ(ftruncate(fd, 4), 0);
    close(fd);
    ASSERT_EQ(0, s->getVersion(&now));
    EXPECT_EQ(now.size, 4);
    EXPECT_FALSE(VoFileVersion__same(&rewritten, &now)) << "cut";

    VoFileVersion cut = now;
    writeFile(path + ".new", "another file");
    // A different file now has the path, but the stream keeps its own inode, so the inode and the
    // size of 4 are unchanged.
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    ASSERT_EQ(0, s->getVersion(&now));
    EXPECT_EQ(now.inode, cut.inode) << "the open file is the one read";
    EXPECT_EQ(now.size, 4);

    s->close();
    // A closed stream has no version and answers BRERR_UNSPECIFIED.
    EXPECT_EQ(BRERR_UNSPECIFIED, s->getVersion(&now));
}

TEST(VoStreamWin32Test, WrappedDescriptor)
{
    TempDir dir;
    writeFile(dir.file("w"), "wrapped");
    int fd = open(dir.file("w").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    VoRef<VoStreamWin32> s;
    // The stream takes ownership of the given descriptor.
    ASSERT_EQ(0, VoStreamWin32__wrapHandle(s.out(), fd, 0x1));
    char buf[16];
    EXPECT_EQ(7, s->read(buf, sizeof buf));
    // A wrapped descriptor has no known path, so getPath returns BRERR_NOENT.
    EXPECT_EQ(BRERR_NOENT, s->getPath(nullptr, 0));
    s.reset(); /* the stream owned the descriptor */
    // Once the stream is released its descriptor is closed, so fcntl on it fails.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(BRERR_INVAL, VoStreamWin32__wrapHandle(s.out(), -1, 0x1));
}

TEST(VoStreamWin32Test, SendToCopiesTheFile)
{
    TempDir dir;
    std::string data(300000, 'z');
    // Every seventh byte varies, so a misordered or lost chunk in the 300000-byte copy would be
    // seen.
    for (size_t i = 0; i < data.size(); i += 7)
        data[i] = (char)i;
    writeFile(dir.file("src"), data);
    Opened o(dir.file("src"), 0x1);
    ASSERT_EQ(0, o.rc);
    VoRef<VoMemStream> dst;
    ASSERT_EQ(0, vo__make(dst.out(), VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW |
                                          VOMEMSTREAM_ALLOC,
                          nullptr, 1024, nullptr));
    // sendTo copies the whole file when length is -1 and returns the byte count.
    EXPECT_EQ((int64_t)data.size(), o.s->sendTo(dst.get(), -1));
    char *p = nullptr;
    int len = 0;
    dst->getBuffer(&p, &len);
    EXPECT_EQ(data, std::string(p, (size_t)len));
}

struct TempStream {
    VoRef<VoStreamWin32Temp> s;
    int rc;
    TempStream(const std::string &dir, unsigned flags, char *name = nullptr, int len = 0)
    {
        // With a name buffer the file keeps a name and stays after close; without one it is
        // deleted.
        rc = VoStreamWin32Temp__newInDir(s.out(), flags, dir.c_str(), name, len);
    }
};

TEST(VoStreamWin32Test, TemporaryFileIsDeletedOnClose)
{
    TempDir dir;
    TempStream t(dir.path(), 0x3);
    ASSERT_EQ(0, t.rc);
    std::vector<std::string> names = listDir(dir.path());
    ASSERT_EQ(1u, names.size());
    // The temporary file's name starts with "xze_", it is created empty with mode 0600, and its
    // descriptor is close-on-exec.
    EXPECT_EQ(0u, names[0].rfind("xze_", 0));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file(names[0]).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(4, t.s->write("temp", 4));
    char path[PATH_MAX];
    ASSERT_GT(t.s->getPath(path, sizeof path), 0);
    EXPECT_EQ(dir.file(names[0]), path);
    EXPECT_TRUE(openFlagsOf(path) & O_CLOEXEC);
    // Close deletes the unnamed temporary file; a second close still returns 0.
    EXPECT_EQ(0, t.s->close());
    EXPECT_TRUE(listDir(dir.path()).empty());
    EXPECT_EQ(0, t.s->close());
}

TEST(VoStreamWin32Test, TemporaryFileReleasedWithoutCloseIsDeleted)
{
    TempDir dir;
    {
        TempStream t(dir.path(), 0x3);
        ASSERT_EQ(0, t.rc);
        EXPECT_EQ(1u, listDir(dir.path()).size());
    }
    // Releasing the last reference without close also deletes the file.
    EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(VoStreamWin32Test, NamedTemporaryFileStays)
{
    TempDir dir;
    char name[PATH_MAX];
    {
        // The directory is given with a trailing slash; the name returned must begin with the
        // directory and a single slash.
        TempStream t(dir.path() + "/", 0x3, name, sizeof name);
        ASSERT_EQ(0, t.rc);
        EXPECT_EQ(5, t.s->write("keeps", 5));
        EXPECT_EQ(0, t.s->close());
    }
    // The named file survives close and holds what was written.
    EXPECT_EQ(dir.path() + "/", std::string(name).substr(0, dir.path().size() + 1));
    EXPECT_EQ("keeps", readFile(name));

    /* A name buffer too small for the path: refused, nothing left behind. */
    char tiny[8];
    std::vector<std::string> before = listDir(dir.path());
    TempStream small(dir.path(), 0x3, tiny, sizeof tiny);
    // The name buffer is checked before the file is made, so nothing appears in the directory.
    EXPECT_EQ(BRERR_NOSPACE, small.rc);
    EXPECT_EQ(nullptr, small.s.get());
    EXPECT_EQ(before, listDir(dir.path()));
}

TEST(VoStreamWin32Test, TemporaryFileFailures)
{
    TempDir dir;
    {
        LogCapture log(BRLOG_DEBUG5);
        TempStream excl(dir.path(), 0x5003); /* the file exists by then */
        EXPECT_EQ(-1, excl.rc);
        EXPECT_TRUE(log.contains("VOSTREAM|1|  -- Failed to open temp file: 0x"));
    }
    EXPECT_TRUE(listDir(dir.path()).empty());
    // The same refused combinations as for plain opens fail with -1 here too, as do empty flags.
    EXPECT_EQ(-1, TempStream(dir.path(), 0x7003).rc);
    EXPECT_EQ(-1, TempStream(dir.path(), 0).rc);
    // A directory that does not exist gives BRERR_NOENT, and a directory name too long for the
    // path limit gives BRERR_INVAL.
    EXPECT_EQ(BRERR_NOENT, TempStream(dir.file("missing"), 0x3).rc);
    EXPECT_EQ(BRERR_INVAL, TempStream(std::string(600, 'x'), 0x3).rc);
    EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(VoStreamWin32Test, TemporaryFileInSystemFolder)
{
    TempDir dir;
    const char *old = getenv("TMPDIR");
    // The old TMPDIR is saved and restored afterwards, or removed if it was unset, so later tests
    // see the same environment.
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    VoRef<VoStreamWin32Temp> s;
    // With no directory given, the temporary file goes to the directory named by TMPDIR.
    EXPECT_EQ(0, VoStreamWin32Temp__new(s.out(), 0x3, nullptr, 0));
    EXPECT_EQ(1u, listDir(dir.path()).size());
    if (s) {
        s->close();
        s.reset();
    }
    EXPECT_TRUE(listDir(dir.path()).empty());
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace

/* UTF-16 (host order) from UTF-8, for the wide entry points. */
static std::vector<uint16_t> wide(const std::string &utf8)
{
    // Expects well-formed UTF-8, as every caller here passes. Example: bytes 0xC3 0xA9 give n = 2
    // and cp = (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9, one unit.
    std::vector<uint16_t> w;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (int k = 1; k < n; k++)
            cp = cp << 6 | ((unsigned char)utf8[i + k] & 0x3f);
        // Code points past the basic plane become a surrogate pair: 0x10437 gives 0xD800 + (0x437
        // >> 10) = 0xD801 and 0xDC00 + (0x437 & 0x3FF) = 0xDC37.
        if (cp >= 0x10000) {
            w.push_back((uint16_t)(0xD800 + ((cp - 0x10000) >> 10)));
            w.push_back((uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3ff)));
        } else {
            w.push_back((uint16_t)cp);
        }
        i += (size_t)n;
    }
    // The entry points take a zero-terminated UTF-16 path.
    w.push_back(0);
    return w;
}

TEST(VoStreamWin32Test, WidePathsOpenTheSameFileOrNone)
{
    TempDir dir;
    std::string name = dir.file("caf\xc3\xa9-\xf0\x9f\x98\x80.txt");
    writeFile(name, "wide");
    VoRef<VoStreamWin32> s;
    ASSERT_EQ(0, VoStreamWin32__openWide(s.out(), wide(name).data(), 0x1));
    char buf[PATH_MAX];
    // getPath gives back the UTF-8 form of the UTF-16 path, byte for byte.
    EXPECT_EQ((int)name.size(), s->getPath(buf, sizeof buf));
    EXPECT_EQ(name, buf);
    EXPECT_EQ(4, s->read(buf, sizeof buf));
    s.reset();

    /* A path without an exact UTF-8 form, or too long, opens nothing and
     * creates nothing. */
    std::vector<std::string> before = listDir(dir.path());
    // The third unit from the end is the '?' before "b" and the terminator; it is replaced by a
    // lone high surrogate, and in the copy below by a lone low surrogate.
    std::vector<uint16_t> lone = wide(dir.file("a?b"));
    lone[lone.size() - 3] = 0xD800;
    std::vector<uint16_t> lowFirst = lone;
    lowFirst[lowFirst.size() - 3] = 0xDC00;
    std::vector<uint16_t> bom = wide("\xef\xbb\xbf" + dir.file("x"));
    // The same unit budget as for narrow paths: room letters fit exactly, and one more is over the
    // limit.
    size_t room = VOSTREAM_PATH_MAX - dir.path().size() - 1;
    std::vector<uint16_t> tooLong = wide(dir.file(std::string(room + 1, 'l')));
    std::vector<uint16_t> fits = wide(dir.file(std::string(room, 'l')));
    // Each of these paths is refused with BRERR_INVAL and leaves the out pointer null, even with
    // create flags.
    for (auto *w : {&lone, &lowFirst, &bom, &tooLong}) {
        EXPECT_EQ(BRERR_INVAL, VoStreamWin32__openWide(s.out(), w->data(), 0x1002));
        EXPECT_EQ(nullptr, s.get());
    }
    EXPECT_EQ(before, listDir(dir.path()));
    uint16_t empty[] = {0};
    EXPECT_EQ(BRERR_INVAL, VoStreamWin32__openWide(s.out(), empty, 0x1));
    // The refused flag combination gives -1 through the wide entry point just as it does through
    // the narrow one.
    EXPECT_EQ(-1, VoStreamWin32__openWide(s.out(), wide(name).data(), 0x7002));
    ASSERT_EQ(0, VoStreamWin32__openWide(s.out(), fits.data(), 0x1002));
    s.reset();

    /* A temporary file in a directory given in UTF-16. */
    std::string sub = dir.file("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    char tmpName[PATH_MAX];
    VoRef<VoStreamWin32Temp> t;
    // With a name buffer the temporary file stays after close, and its name begins with the UTF-8
    // directory and "/xze_".
    ASSERT_EQ(0, VoStreamWin32Temp__newInDirWide(t.out(), 0x3, wide(sub).data(), tmpName, sizeof tmpName));
    EXPECT_EQ(sub + "/xze_", std::string(tmpName).substr(0, sub.size() + 5));
    t->close();
    t.reset();
    EXPECT_TRUE(exists(tmpName));
    // A directory holding a lone surrogate is refused with BRERR_INVAL, and empty flags are
    // refused with -1.
    EXPECT_EQ(BRERR_INVAL, VoStreamWin32Temp__newInDirWide(t.out(), 0x3, lone.data(), nullptr, 0));
    EXPECT_EQ(-1, VoStreamWin32Temp__newInDirWide(t.out(), 0, wide(sub).data(), nullptr, 0));
}
