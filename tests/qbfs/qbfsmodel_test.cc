/* A model-based exerciser of the drive: a seeded run of file operations
 * (writes at offsets and reads through descriptors held open across other
 * steps, truncations by name and by descriptor, renames with and without
 * replacing, removals, folders made and removed) applied to the mount and
 * to a local folder side by side. After every step the two trees (names,
 * kinds, sizes, bytes; never times) and the stand-in's tree must agree, and
 * each call must have answered the same on both.
 *
 * The second run lets the stand-in fail a seeded share of the drive's
 * requests while a step runs on the mount. A call that fails there must
 * say so (EIO), and must have left the state either as the call would have
 * made it or untouched; nothing else may change, on the mount or in the
 * service. In that run every write is followed by an fsync, so that a write
 * is one step that either reached the service or did not.
 *
 * Environment, for replaying a failure:
 *   QBFS_MODEL_SEED    the run's seed (a failure prints it)
 *   QBFS_MODEL_OPS     number of steps
 *   QBFS_MODEL_REPLAY  a file of steps, one a line as a failure prints
 *                      them, played instead of generated ones */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/qbfs/fsmodel.h"
#include "tests/qbfs/mountfixture.h"

using namespace fsmodel;

namespace {

const int kSlots = 3;         /* descriptors held open at once */
const size_t kMaxEntries = 18; /* past this, steps remove instead of making */
const char *const kNames[] = {"a", "b", "c", "d"};
const long long kMaxOff = 9000, kMaxLen = 3000, kMaxSize = 10000;

enum Kind { OPEN, PWRITE, PREAD, FTRUNCATE, FSYNC, CLOSE, TRUNCATE, RENAME, RENAMENX,
            UNLINK, MKDIR, RMDIR, KIND_COUNT };
const char *const kKindNames[] = {"open",   "pwrite",   "pread",  "ftruncate",
                                  "fsync",  "close",    "truncate", "rename",
                                  "renamenx", "unlink", "mkdir",  "rmdir"};

struct Op {
    Kind k = OPEN;
    int slot = 0;
    std::string a, b;
    int flags = 0;
    long long off = 0, len = 0;
    uint64_t seed = 0; /* of a write's bytes */
    uint64_t dice = 0; /* of the stand-in's faults during the step */
};

std::string flagText(int f)
{
    int acc = f & O_ACCMODE;
    std::string s = acc == O_RDONLY ? "r" : acc == O_WRONLY ? "w" : "rw";
    if (f & O_CREAT)
        s += "+c";
    if (f & O_TRUNC)
        s += "+t";
    if (f & O_EXCL)
        s += "+x";
    return s;
}

int flagsOf(const std::string &t)
{
    int f = t.rfind("rw", 0) == 0 ? O_RDWR : t[0] == 'w' ? O_WRONLY : O_RDONLY;
    if (t.find("+c") != std::string::npos)
        f |= O_CREAT;
    if (t.find("+t") != std::string::npos)
        f |= O_TRUNC;
    if (t.find("+x") != std::string::npos)
        f |= O_EXCL;
    return f;
}

std::string text(const Op &op)
{
    std::ostringstream o;
    o << kKindNames[op.k];
    switch (op.k) {
    case OPEN: o << " " << op.slot << " " << op.a << " " << flagText(op.flags); break;
    case PWRITE: o << " " << op.slot << " " << op.off << " " << op.len << " " << op.seed; break;
    case PREAD: o << " " << op.slot << " " << op.off << " " << op.len; break;
    case FTRUNCATE: o << " " << op.slot << " " << op.len; break;
    case FSYNC:
    case CLOSE: o << " " << op.slot; break;
    case TRUNCATE: o << " " << op.a << " " << op.len; break;
    case RENAME:
    case RENAMENX: o << " " << op.a << " " << op.b; break;
    default: o << " " << op.a; break;
    }
    if (op.dice)
        o << " @" << op.dice;
    return o.str();
}

bool parse(const std::string &line, Op *op)
{
    std::istringstream in(line);
    std::string kind, fl;
    in >> kind;
    int k = 0;
    while (k < KIND_COUNT && kind != kKindNames[k])
        k++;
    if (k == KIND_COUNT)
        return false;
    op->k = (Kind)k;
    switch (op->k) {
    case OPEN: in >> op->slot >> op->a >> fl; op->flags = flagsOf(fl); break;
    case PWRITE: in >> op->slot >> op->off >> op->len >> op->seed; break;
    case PREAD: in >> op->slot >> op->off >> op->len; break;
    case FTRUNCATE: in >> op->slot >> op->len; break;
    case FSYNC:
    case CLOSE: in >> op->slot; break;
    case TRUNCATE: in >> op->a >> op->len; break;
    case RENAME:
    case RENAMENX: in >> op->a >> op->b; break;
    default: in >> op->a; break;
    }
    std::string dice;
    if (in >> dice && dice[0] == '@')
        op->dice = strtoull(dice.c_str() + 1, nullptr, 10);
    return !in.bad() && op->slot >= 0 && op->slot < kSlots;
}

std::string bytesOf(uint64_t seed, long long len)
{
    Rng r(seed);
    std::string s((size_t)len, '\0');
    for (auto &c : s)
        c = (char)(r.next() & 0xff);
    return s;
}

/* What a call answered: rc >= 0 (a byte count for reads and writes) or
 * -errno, and the bytes a read gave. */
struct Res {
    long long rc = 0;
    std::string data;
    bool operator==(const Res &o) const { return rc == o.rc && data == o.data; }
};

std::string resText(const Res &r)
{
    if (r.rc < 0)
        return errName((int)-r.rc);
    return std::to_string(r.rc) + (r.data.empty() ? "" : " (" + brief(r.data) + ")");
}

long long sys(long long rc)
{
    return rc < 0 ? -errno : rc;
}

/* Runs one step on one side; `fd` is the side's descriptor of the step's
 * slot, *opened the new one of an open. */
Res run(const std::string &root, const Op &op, int fd, bool syncWrites, int *opened)
{
    Res r;
    std::string a = root + "/" + op.a, b = root + "/" + op.b;
    switch (op.k) {
    case OPEN:
        *opened = open(a.c_str(), op.flags | O_CLOEXEC, 0600);
        r.rc = *opened < 0 ? -errno : 0;
        break;
    case PWRITE: {
        std::string data = bytesOf(op.seed, op.len);
        r.rc = sys(pwrite(fd, data.data(), data.size(), op.off));
        if (syncWrites && r.rc >= 0 && fsync(fd) < 0)
            r.rc = -errno;
        break;
    }
    case PREAD: {
        r.data.assign((size_t)op.len, '\0');
        r.rc = sys(pread(fd, &r.data[0], r.data.size(), op.off));
        r.data.resize(r.rc > 0 ? (size_t)r.rc : 0);
        break;
    }
    case FTRUNCATE: r.rc = sys(ftruncate(fd, op.len)); break;
    case FSYNC: r.rc = sys(fsync(fd)); break;
    case CLOSE: r.rc = sys(close(fd)); break;
    case TRUNCATE: r.rc = sys(truncate(a.c_str(), op.len)); break;
    case RENAME: r.rc = sys(rename(a.c_str(), b.c_str())); break;
    case RENAMENX:
        r.rc = sys(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE));
        break;
    case UNLINK: r.rc = sys(unlink(a.c_str())); break;
    case MKDIR: r.rc = sys(mkdir(a.c_str(), 0700)); break;
    case RMDIR: r.rc = sys(rmdir(a.c_str())); break;
    default: break;
    }
    return r;
}

bool usesSlot(Kind k)
{
    return k == PWRITE || k == PREAD || k == FTRUNCATE || k == FSYNC || k == CLOSE;
}

long long envNumber(const char *name, long long dflt)
{
    const char *v = getenv(name);
    return v && *v ? strtoll(v, nullptr, 10) : dflt;
}

struct Slot {
    int m = -1, l = -1; /* the mount's and the local folder's descriptor */
};

/* The exerciser over a mounted fixture. */
class Exerciser {
public:
    /* rootId: the service's id of the folder mounted at mountRoot. */
    Exerciser(Standin &standin, const std::string &mountRoot, const std::string &rootId,
              const std::string &localRoot, uint64_t seed, bool faults)
        : standin_(standin), mroot_(mountRoot), rootId_(rootId), lroot_(localRoot), seed_(seed),
          rng_(seed), faults_(faults)
    {
    }
    ~Exerciser()
    {
        for (Slot &s : slots_) {
            if (s.m >= 0)
                close(s.m);
            if (s.l >= 0)
                close(s.l);
        }
    }

    /* Plays `count` generated steps, or the given ones (lines as a
     * failure prints them), then closes what is still open; false after
     * the first divergence (reported as a test failure). */
    bool play(long long count, const std::vector<std::string> &given = {})
    {
        local_ = walk(lroot_);
        if (!given.empty())
            count = (long long)given.size();
        for (long long i = 0; i < count; i++) {
            Op op;
            if (given.empty())
                op = generate();
            else if (!parse(given[(size_t)i], &op))
                return fail(op, "  unreadable step '" + given[(size_t)i] + "'\n");
            if (!step(op))
                return false;
        }
        for (int k = 0; k < kSlots; k++) {
            if (slots_[k].m < 0 && slots_[k].l < 0)
                continue;
            Op op;
            op.k = CLOSE;
            op.slot = k;
            if (!step(op))
                return false;
        }
        return true;
    }

private:
    /* ---- generation: from the local folder's state, never the mount's ---- */
    std::string freshPath()
    {
        std::vector<std::string> dirs = {""};
        for (auto &e : local_)
            if (e.second.dir && std::count(e.first.begin(), e.first.end(), '/') < 2)
                dirs.push_back(e.first);
        const std::string &p = dirs[(size_t)rng_.below((int)dirs.size())];
        std::string n = kNames[rng_.below(4)];
        return p.empty() ? n : p + "/" + n;
    }
    std::string anyPath(bool wantDir)
    {
        std::vector<std::string> files, dirs;
        for (auto &e : local_)
            (e.second.dir ? dirs : files).push_back(e.first);
        int r = rng_.below(100);
        if (r < 4)
            return std::string("nodir/") + kNames[rng_.below(4)];
        if (r < 7 && !files.empty())
            return files[(size_t)rng_.below((int)files.size())] + "/" + kNames[rng_.below(4)];
        std::vector<std::string> &pref = wantDir ? dirs : files;
        if (r < 55 && !pref.empty())
            return pref[(size_t)rng_.below((int)pref.size())];
        if (r < 65 && !local_.empty()) {
            auto it = local_.begin();
            std::advance(it, rng_.below((int)local_.size()));
            return it->first;
        }
        return freshPath();
    }
    Op generate()
    {
        static const int weights[KIND_COUNT] = {12, 18, 8, 5, 4, 7, 6, 9, 6, 7, 6, 5};
        int total = 0;
        for (int w : weights)
            total += w;
        int r = rng_.below(total), k = 0;
        while (r >= weights[k])
            r -= weights[k++];
        Op op;
        op.k = (Kind)k;
        std::vector<int> held, free;
        for (int s = 0; s < kSlots; s++)
            (slots_[s].m >= 0 || slots_[s].l >= 0 ? held : free).push_back(s);
        bool full = local_.size() >= kMaxEntries;
        if (usesSlot(op.k) && held.empty())
            op.k = OPEN;
        if (op.k == OPEN && free.empty())
            op.k = CLOSE;
        if (full && (op.k == MKDIR || op.k == OPEN))
            op.k = rng_.chance(60) ? UNLINK : RMDIR;
        if (usesSlot(op.k))
            op.slot = held[(size_t)rng_.below((int)held.size())];
        switch (op.k) {
        case OPEN: {
            static const int fl[] = {O_RDWR, O_RDWR | O_CREAT, O_RDWR | O_CREAT, O_WRONLY | O_CREAT,
                                     O_RDWR | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_EXCL,
                                     O_RDONLY, O_RDWR | O_TRUNC};
            op.slot = free[(size_t)rng_.below((int)free.size())];
            op.flags = fl[rng_.below(8)];
            op.a = rng_.chance(50) ? anyPath(false) : freshPath();
            break;
        }
        case PWRITE:
            op.off = rng_.chance(20) ? 0 : rng_.below((int)kMaxOff);
            op.len = 1 + rng_.below((int)kMaxLen);
            op.seed = rng_.next() >> 16;
            break;
        case PREAD:
            op.off = rng_.below((int)kMaxOff + 2000);
            op.len = 1 + rng_.below((int)kMaxSize);
            break;
        case FTRUNCATE:
        case TRUNCATE:
            op.len = rng_.chance(25) ? 0 : rng_.below((int)kMaxSize);
            if (op.k == TRUNCATE)
                op.a = anyPath(false);
            break;
        case RENAME:
        case RENAMENX:
            op.a = anyPath(rng_.chance(30));
            op.b = rng_.chance(40) ? anyPath(rng_.chance(30)) : freshPath();
            break;
        case UNLINK: op.a = anyPath(false); break;
        case MKDIR: op.a = freshPath(); break;
        case RMDIR: op.a = anyPath(true); break;
        default: break;
        }
        if (faults_)
            op.dice = rng_.next() >> 1;
        return op;
    }

    /* ---- the stand-in's faults ---- */
    bool faultsOn(uint64_t dice)
    {
        Rng r(dice);
        /* Uploads refused, service calls refused, and replies lost after
         * the service did the work. */
        const char *rules[] = {
            R"({"method": "PUT", "times": -1, "share": 0.2, "seed": %llu,)"
            R"( "set": {"status": 500}})",
            R"({"method": "POST", "times": -1, "share": 0.1, "seed": %llu,)"
            R"( "set": {"status": 500}})",
            R"({"times": -1, "share": 0.05, "seed": %llu, "set": {"drop_at": 0}})",
        };
        for (const char *fmt : rules) {
            char buf[256];
            snprintf(buf, sizeof buf, fmt, (unsigned long long)(r.next() >> 12));
            if (standin_.rule(buf) < 0)
                return false;
        }
        return true;
    }
    bool faultsOff() { return standin_.control("POST", "/_ctl/clear_rules", "") == 200; }

    /* Paths of the local tree whose file is held open by a slot. */
    std::vector<std::string> heldPaths()
    {
        std::vector<std::string> out;
        for (Slot &s : slots_) {
            struct stat hs;
            if (s.l < 0 || fstat(s.l, &hs) < 0)
                continue;
            for (auto &e : local_) {
                struct stat ps;
                if (!e.second.dir && lstat((lroot_ + "/" + e.first).c_str(), &ps) == 0 &&
                    ps.st_ino == hs.st_ino && ps.st_dev == hs.st_dev)
                    out.push_back(e.first);
            }
        }
        return out;
    }

    /* The service must come to agree with the model: the drive may still
     * be closing a file the caller closed (the close of a descriptor does
     * not wait for it). Files held open may lag unless every write was
     * synced. The deadline is only reached by a real difference. */
    std::string serviceDiff()
    {
        std::vector<std::string> skip = faults_ ? std::vector<std::string>() : heldPaths();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int nap = 1;; nap = nap < 50 ? nap * 2 : nap) {
            Tree svc;
            std::string why;
            if (!serviceTree(standin_, "dev1", "svc1", rootId_, &svc, &why))
                return why;
            std::string d = diff(local_, svc, skip);
            if (d.empty() || std::chrono::steady_clock::now() > deadline)
                return d;
            std::this_thread::sleep_for(std::chrono::milliseconds(nap));
        }
    }

    bool fail(const Op &op, const std::string &what)
    {
        std::ostringstream o;
        o << "divergence at step " << trace_.size() << " (seed " << seed_
          << (faults_ ? ", faulty service" : "") << "): " << text(op) << "\n"
          << what << "steps so far (replay: QBFS_MODEL_REPLAY=<file of these lines>):\n";
        size_t from = trace_.size() > 80 ? trace_.size() - 80 : 0;
        if (from)
            o << "  ... " << from << " earlier steps in the file named below\n";
        for (size_t i = from; i < trace_.size(); i++)
            o << "  " << trace_[i] << "\n";
        std::string file = ::testing::TempDir() + "qbfsmodel-" + std::to_string(getpid()) + "-" +
                           std::to_string(seed_) +
                           (faults_ ? "-faults" : "") + ".steps";
        std::ofstream f(file);
        for (auto &t : trace_)
            f << t << "\n";
        o << "all steps: " << file << "\n";
        ADD_FAILURE() << o.str();
        return false;
    }

    bool step(const Op &op)
    {
        trace_.push_back(text(op));
        Slot &s = slots_[op.slot];
        if (faults_ && !faultsOn(op.dice))
            return fail(op, "the stand-in refused the fault rules\n");
        int mfd = -1, lfd = -1;
        Res m = run(mroot_, op, s.m, faults_, &mfd);
        if (faults_ && !faultsOff())
            return fail(op, "the stand-in refused to drop the fault rules\n");
        Tree mount = walk(mroot_);

        /* A call that failed on a faulty service happened entirely or not
         * at all: an untouched mount means not at all. */
        bool failed = faults_ && m.rc == -EIO;
        bool applyLocal =
            !failed || op.k == CLOSE || (op.k != PREAD && !diff(local_, mount).empty());
        Res l;
        if (applyLocal)
            l = run(lroot_, op, s.l, faults_, &lfd);
        if (op.k == OPEN) {
            s.m = m.rc >= 0 ? mfd : -1;
            if (lfd >= 0 && m.rc < 0)
                close(lfd);
            else
                s.l = lfd;
        }
        if (op.k == CLOSE)
            s.m = s.l = -1;
        if (applyLocal)
            local_ = walk(lroot_);
        if (!failed && !(m == l))
            return fail(op, "  the mount answered " + resText(m) + ", the local folder " +
                                resText(l) + "\n");
        std::string d = diff(local_, mount);
        if (!d.empty()) {
            std::string sd = serviceDiff();
            return fail(op, std::string(failed ? "  the call failed (" + resText(m) +
                                                     ") and left a state that is neither the "
                                                     "old nor the new one;\n"
                                               : "  the mount answered " + resText(m) + ";\n") +
                                "  the mount differs from the local folder:\n" + d +
                                (sd.empty() ? "  the service agrees with the local folder\n"
                                            : "  the service differs too:\n" + sd));
        }
        d = serviceDiff();
        if (!d.empty())
            return fail(op, "  the mount answered " + resText(m) +
                                "; the service differs from the local folder:\n" + d);
        return true;
    }

    Standin &standin_;
    std::string mroot_, rootId_, lroot_;
    uint64_t seed_;
    Rng rng_;
    bool faults_;
    Slot slots_[kSlots];
    Tree local_;
    std::vector<std::string> trace_;
};

std::vector<std::string> linesOf(const char *file)
{
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

struct Model : Mounted {
    /* Runs the exerciser on a fresh folder: the given steps, else those of
     * QBFS_MODEL_REPLAY, else QBFS_MODEL_OPS (or dfltSteps) generated ones. */
    void exercise(bool faults, long long dfltSteps, uint64_t dfltSeed,
                  std::vector<std::string> steps = {})
    {
        uint64_t seed = (uint64_t)envNumber("QBFS_MODEL_SEED", (long long)dfltSeed);
        long long count = envNumber("QBFS_MODEL_OPS", dfltSteps);
        const char *replay = getenv("QBFS_MODEL_REPLAY");
        if (steps.empty() && replay && *replay)
            steps = linesOf(replay);
        /* A folder of its own: the service's root folder cannot take
         * moves (its id, "0", means "the same folder" to moveFile). */
        std::string id = add("svc1", "0", "model", 1);
        ASSERT_FALSE(id.empty());
        TempDir here;
        Exerciser ex(standin, at("Photos/model"), id, here.path(), seed, faults);
        bool ok = ex.play(count, steps);
        /* A run whose faults never struck tested nothing of them. */
        if (ok && faults && steps.empty()) {
            int struck = 0;
            for (auto &r : standin.requests())
                struck += r.method == "PUT" && r.status == 500;
            EXPECT_GT(struck, 0) << "seed " << seed;
        }
    }
};

} // namespace

TEST_F(Model, RandomStepsAgreeWithALocalFolder)
{
    MOUNT_OR_SKIP();
    exercise(false, 1000, 1);
}

TEST_F(Model, RemovingAnOpenFileFreesItsName)
{
    MOUNT_OR_SKIP();
    exercise(false, 0, 1, {"mkdir d", "open 0 d/a w+c", "unlink d/a", "rmdir d"});
}

TEST_F(Model, MovingAnOpenFileKeepsItsSize)
{
    MOUNT_OR_SKIP();
    exercise(false, 0, 1, {"open 0 c w+c", "pwrite 0 0 8954 7", "rename c d", "ftruncate 0 0",
                           "pwrite 0 0 108 5"});
}

TEST_F(Model, FailedCallsOnAFaultyServiceChangeAllOrNothing)
{
    MOUNT_OR_SKIP();
    exercise(true, 500, 2);
}

/* The unlink's delete is made but its reply lost, and the look that would
 * show it made fails too: the unlink answers EIO with the file gone, and
 * the kernel still holds the name. An open with O_CREAT must then make
 * the file, not answer ENOENT. */
TEST_F(Model, AFileRemovedBehindAFailedUnlinkCanBeMadeAgain)
{
    MOUNT_OR_SKIP();
    exercise(true, 0, 4,
             {"open 1 c rw+c+x @7732008770766183247", "close 1 @3730266483471118153",
              "unlink c @4543781726271687731", "open 1 c rw+c+t @6108491809876627991"});
}

TEST_F(Model, AFailedReplacingRenameOnAFaultyServiceKeepsItsTarget)
{
    MOUNT_OR_SKIP();
    exercise(true, 500, 1);
}

/* A move onto an open file fails on the faulty service, and the open file
 * keeps its name; a later unlink of that name must leave the descriptor
 * its bytes, as for any open file. */
TEST_F(Model, AnOpenFileKeptByAFailedMoveOntoItCanBeRemovedWhileOpen)
{
    MOUNT_OR_SKIP();
    exercise(true, 0, 1, {
        "open 2 c rw+c+t @9179063224956625376",
        "mkdir b @2565077628553409919",
        "mkdir b/d @2654408194555385191",
        "mkdir d @3593487955495164155",
        "rename d b/c @9165831181081564627",
        "mkdir d @140255549354706634",
        "renamenx b/c b/d/d @1087419049120153763",
        "renamenx b/d/d d/b @6049343321432380964",
        "open 1 d/b/d rw+c @7762047615711034844",
        "mkdir b/a @3528589872738777070",
        "open 0 b/a/a rw+c @3741042014805100027",
        "rename d/b/d b/a/d @8646597258129353546",
        "rename b/a/d b/a/a @3218198412716914040",
        "pwrite 0 7479 2472 264188706489024 @2546832723319189340",
        "unlink b/a/a @4566777933450648128",
        "pread 0 10043 7949 @2664073214587123434",
    });
}

/* A move onto an open file fails on the faulty service; the name, looked
 * up again, is a second inode of the file, and stays one once removed: a
 * descriptor of it reads what the first descriptor wrote. */
TEST_F(Model, TheDescriptorsOfAFileAFailedMoveKeptReadEachOthersWrites)
{
    MOUNT_OR_SKIP();
    exercise(true, 0, 51, {
        "open 1 d rw+c @1496781755396441907",
        "open 2 c rw+c+x @595941048584702398",
        "renamenx d a @6537609150352552642",
        "rename a c @6848546580086834599",
        "open 0 c r @6944623613346091946",
        "unlink c @3387657209866526339",
        "pwrite 2 7514 475 8950635264092 @2141114293010162153",
        "pread 0 5818 2945 @2505338112963808751",
    });
}
