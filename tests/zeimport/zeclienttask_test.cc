/*
 * Tests the client task base class and its source reference: the name tables, narrowing flags by
 * class, the cancel and pause transitions, ID truncation, error recording against the configured
 * limit and the consecutive-error cap, reference counts held by getters and snapshots, destination
 * changes, JSON records, and refusing folders on a marked drive. Each test makes a TestTask
 * through newTask and sets it up through the protected hooks that TestTask exposes (force,
 * setCounts, progress). It then checks the results through the public interface. Reference counts
 * are read with refsOf, which leaves the count as it found it.
 */
#include "client/zeimport/zeclienttask.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/vomemstream.h"
#include "core/voproperties_posix.h"
#include "net/voqburi.h"
#include "tests/testutil.h"

namespace {

/* A task kind for tests: run walks `files` files, failing none. */
class TestTask : public ZeClientTask {
public:
    // Hands the base init a fixed import type and photo class, so every test task has both
    // whatever the caller passes. The base takes flags before src and dest, the reverse of this
    // method's order.
    int init(const char *id, IZeClientTaskReference *src, IVoURI *dest, int flags)
    {
        return ZeClientTask::init(id, ZECLIENTTASK_TYPE_IMPORT, ZECLIENTTASK_CLASS_PHOTO, flags,
                                  src, dest);
    }
    // Does nothing and reports success; no test in this file calls it.
    int run(const char *) override { return 0; }
    // Writes the state directly, skipping the transition rules that cancel and pause apply, so a
    // test can start from any state number.
    void force(int s) { setState(s); }
    // Writes the base counters directly; TaskRecordAsJSON reads them back as totfiles, currfileidx
    // and skipped.
    void setCounts(int total, int done, int skipped)
    {
        totalFiles_ = total;
        filesDone_ = done;
        skipped_ = skipped;
    }
    // Sets all four progress fields inside one withProgress callback, which hands over the task's
    // progress object. A snapshot taken after the call sees all four together.
    void progress(IVoURI *file, int pct, int64_t ts)
    {
        withProgress([&](ZeClientTaskProgress *p) {
            p->setCurrentFile(file);
            p->setFileProgress(pct);
            p->setTimestamp(ts);
            p->setProgressState(ZECLIENTTASK_PROGRESS_TRANSCODING);
        });
    }
};

// vo__make forwards id, src, dest and flags to TestTask::init. A failure is only recorded with
// EXPECT_EQ, so the calling test goes on.
VoRef<TestTask> newTask(const char *id, IZeClientTaskReference *src, IVoURI *dest, int flags = 0)
{
    VoRef<TestTask> t;
    EXPECT_EQ(vo__make(t.out(), id, src, dest, flags), 0);
    return t;
}

// The returned reference adopts the count the parse hands back. In
// GettersHandOutReferencesAndCopies, refsOf(f1) reads 1 once every other holder has let go.
VoRef<IVoURI> qb(const char *text)
{
    IVoQBURI *u = nullptr;
    EXPECT_EQ(VoQBURI__parse(&u, text), 0);
    return VoRef<IVoURI>(u);
}

VoRef<IVoURI> fileURL(const std::string &path)
{
    IVoURL *u = nullptr;
    EXPECT_EQ(VoURL__newFromPath(&u, path.c_str()), 0);
    return VoRef<IVoURI>(u);
}

// Writes obj into a growable read/write memory stream that owns its buffer. The bytes are copied
// into the returned string before the stream is released.
std::string jsonOf(IVoRPCSerializable *obj)
{
    VoRef<IVoMemStream> m;
    EXPECT_EQ(VoMemStream__new(m.out(), nullptr, 0, VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_OWNED), 0);
    EXPECT_EQ(VoRPCPath__writeJSONObject(m.get(), obj, nullptr, 0), 0);
    char *data = nullptr;
    int len = 0;
    m->getBuffer(&data, &len);
    return std::string(data, len);
}

/* The object's count, probed by taking and giving back one reference. */
int refsOf(IVoObj *o)
{
    // upref then dnref leaves the count as it was, and dnref returns the count after its release,
    // which is the count before the probe.
    o->upref();
    return o->dnref();
}

VoRef<ZeClientTaskReference> newRef(const char *id, const char *cls, const char *name)
{
    VoRef<ZeClientTaskReference> r;
    EXPECT_EQ(ZeClientTaskReference__new(r.out(), id, cls, name, 1), 0);
    return r;
}

/* The reference's IVoObj face (it reaches IVoObj along two paths). */
IVoObj *objOf(const VoRef<ZeClientTaskReference> &r)
{
    // Going through the mutable interface picks one of the two IVoObj bases and avoids an
    // ambiguous conversion. Every count probe and interface query on a reference uses this same
    // face.
    return static_cast<IZeClientTaskReferenceMutable *>(r.get());
}

} // namespace

TEST(ZeClientTask, NamesAndFlagNarrowing)
{
    // Type 0 and class 4 fall back to "unknown", and so do state 3 and state -1, although state 5
    // has a name.
    EXPECT_STREQ(zeclienttask__typeName(3), "autoimport");
    EXPECT_STREQ(zeclienttask__typeName(0), "unknown");
    EXPECT_STREQ(zeclienttask__stateName(3), "unknown");
    EXPECT_STREQ(zeclienttask__stateName(5), "canceled");
    EXPECT_STREQ(zeclienttask__stateName(-1), "unknown");
    EXPECT_STREQ(zeclienttask__className(3), "movie");
    EXPECT_STREQ(zeclienttask__className(4), "unknown");
    EXPECT_STREQ(zeclienttask__progressStateName(3), "sending_transcode");
    // Narrowing 0x70 keeps 0x60 for photo, 0x10 for music and 0x40 for movie, and keeps every bit
    // for user or a null class. 0x75 under photo gives 0x65, so bits outside 0x70 pass through;
    // 0x30 under photo stays 0x30.
    struct {
        int flags;
        const char *cls;
        int want;
    } cases[] = {
        {0x70, "photo", 0x60}, {0x70, "music", 0x10}, {0x70, "movie", 0x40}, {0x70, "user", 0x70},
        {0x75, "photo", 0x65}, {0x30, "photo", 0x30}, {0x70, nullptr, 0x70},
    };
    for (auto &c : cases)
        EXPECT_EQ(zeclienttask__narrowFlags(c.flags, c.cls), c.want) << c.flags << c.cls;
}

TEST(ZeClientTask, CancelByState)
{
    // from is the forced start state, to is the state after cancel, rc is cancel's result and
    // requested is the cancel flag. States 0 and 6 go straight to 5 and 1 and 2 go to 4, all with
    // the flag set. States 4 and 5 stay put without the flag, and 3 is refused with
    // BRERR_BADSTATE.
    struct {
        int from, to, rc, requested;
    } cases[] = {
        {0, 5, 0, 1}, {6, 5, 0, 1}, {1, 4, 0, 1}, {2, 4, 0, 1},
        {4, 4, 0, 0}, {5, 5, 0, 0}, {3, 3, BRERR_BADSTATE, 0},
    };
    for (auto &c : cases) {
        VoRef<TestTask> t = newTask("t", nullptr, nullptr);
        t->force(c.from);
        EXPECT_EQ(t->cancel(), c.rc) << c.from;
        EXPECT_EQ(t->getTaskState(), c.to) << c.from;
        EXPECT_EQ(t->cancelRequested(), c.requested) << c.from;
        // A second cancel gives the same result and state from every start, so repeating a cancel
        // changes nothing.
        EXPECT_EQ(t->cancel(), c.rc) << "second cancel from " << c.from;
        EXPECT_EQ(t->getTaskState(), c.to);
    }
    VoRef<TestTask> t = newTask("t", nullptr, nullptr);
    // On a fresh task pause(0) is unsupported and keeps state 0, while pause(1) cancels it to 5.
    EXPECT_EQ(t->pause(0), BRERR_UNSUPPORTED);
    EXPECT_EQ(t->getTaskState(), 0);
    EXPECT_EQ(t->pause(1), 0);
    EXPECT_EQ(t->getTaskState(), 5);
}

TEST(ZeClientTask, IdIsCutTo35)
{
    // A 50-character ID keeps its first 35 characters, both for a task and for a reference.
    std::string longId(50, 'a');
    VoRef<TestTask> t = newTask(longId.c_str(), nullptr, nullptr);
    EXPECT_EQ(std::string(t->getTaskID()), std::string(35, 'a'));
    VoRef<ZeClientTaskReference> r = newRef(longId.c_str(), nullptr, nullptr);
    EXPECT_EQ(strlen(r->getTaskRefID()), 35u);
}

TEST(ZeClientTask, ErrorLimitAndConsecutiveErrors)
{
    TempDir dir;
    VoRef<VoProperties> props;
    // The limit is read from the global settings when the task is made, so the settings are
    // cleared right after newTask. The text "0x3" is read as 3.
    ASSERT_EQ(VoPropertiesPOSIX__new(props.out(), dir.file("p.conf").c_str(), 0, nullptr), 0);
    ASSERT_EQ(props->setString("errorlimit", "0x3"), 0);
    VoProperties__setGlobal(props.get());
    VoRef<TestTask> t = newTask("t", nullptr, nullptr);
    VoProperties__setGlobal(nullptr);
    props.reset();
    EXPECT_EQ(t->errorLimit(), 3);
    VoRef<IVoURI> u = qb("xzeqb://dev:svc:file");
    // Masks 1, 2, 4, 8 and 16 are all counted and ORed into 0x1f, but only the first three, up to
    // the limit of 3, are kept as entries.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(t->addError(1 << i, u.get()), 0);
    EXPECT_EQ(t->getErrorCount(), 5);
    EXPECT_EQ(t->getErrorMask(), 0x1f);
    VoRef<IVoIter> errs;
    ASSERT_EQ(t->getErrors(errs.out()), 0);
    int n = 0, type = -1;
    void *v = nullptr;
    // Each next hands out a counted element that `element` adopts, so every element is released at
    // the end of its pass.
    while (errs->next(&type, &v) == 0) {
        VoRef<IVoObj> element(static_cast<IVoObj *>(v));
        VoRef<IVoRPCSerializable> e;
        ASSERT_EQ(e.query(element.get(), VOTYPE_IID_IVORPCSERIALIZABLE), 0);
        EXPECT_EQ(jsonOf(e.get()),
                  "{\"uri\":\"xzeqb://dev:svc:file\",\"errormask\":\"" + std::to_string(1 << n) + "\"}");
        type = -1;
        n++;
    }
    EXPECT_EQ(n, 3);
    /* The copy holds its own references: the task can go first. */
    t.reset();
    errs.reset();

    // A second task takes 999 null-URI errors in a row. The 1000th is refused with BRERR_BADSTATE
    // and logged with the count 1000.
    VoRef<TestTask> run = newTask("run", nullptr, nullptr);
    for (int i = 1; i < 1000; i++)
        ASSERT_EQ(run->addError(2, nullptr), 0) << i;
    LogCapture log;
    EXPECT_EQ(run->addError(2, nullptr), BRERR_BADSTATE);
    EXPECT_TRUE(log.contains("TASK|2|    Task[run] -- Too Many Consecutive Errors: 1000\n"));
}

TEST(ZeClientTask, GettersHandOutReferencesAndCopies)
{
    VoRef<ZeClientTaskReference> src = newRef("src1", "photo", "Pictures");
    VoRef<IVoURI> dest = qb("xzeqb://dev:svc:folder");
    VoRef<IVoURI> f1 = qb("xzeqb://dev:svc:f1");
    // Baselines are taken before the task exists, so later checks measure only the counts the task
    // and the getters add.
    int srcBase = refsOf(objOf(src));
    int destBase = refsOf(dest.get());
    // Making the task takes one count on the source and one on the destination.
    VoRef<TestTask> t = newTask("t", src.get(), dest.get());
    EXPECT_EQ(refsOf(dest.get()), destBase + 1);
    EXPECT_EQ(refsOf(objOf(src)), srcBase + 1);

    VoRef<IZeClientTaskReference> gotSrc;
    // getTaskSource hands out a counted reference to the same object, not a copy. Passing null
    // only reports that a source exists.
    ASSERT_EQ(t->getTaskSource(gotSrc.out()), 0);
    EXPECT_EQ(gotSrc.get(), static_cast<IZeClientTaskReference *>(src.get()));
    EXPECT_EQ(refsOf(objOf(src)), srcBase + 2);
    gotSrc.reset();
    EXPECT_EQ(t->getTaskSource(nullptr), 0);

    t->progress(f1.get(), 40, 1234);
    VoRef<IZeClientTaskProgress> p;
    // getTaskProgress returns a snapshot: the later progress call with a null file, 90 and 5 does
    // not reach p, which still shows f1, 40 and 1234.
    ASSERT_EQ(t->getTaskProgress(p.out()), 0);
    t->progress(nullptr, 90, 5);
    VoRef<IVoURI> cf(p->getCurrentFile());
    EXPECT_EQ(cf.get(), f1.get());
    EXPECT_EQ(p->getFileProgress(), 40);
    EXPECT_EQ(p->getTimestamp(), 1234);
    EXPECT_EQ(p->getProgressState(), ZECLIENTTASK_PROGRESS_TRANSCODING);
    cf.reset();
    void *ifc = nullptr;
    // The progress snapshot does not offer the serializable interface.
    EXPECT_EQ(p->getifc(VOTYPE_IID_IVORPCSERIALIZABLE, &ifc), BRERR_NOENT);
    t.reset();
    /* The snapshot outlives the task and still holds the file URI. */
    EXPECT_EQ(refsOf(f1.get()), 2);
    p.reset();
    EXPECT_EQ(refsOf(f1.get()), 1);
    // Releasing the task gives back its counts on dest and src.
    EXPECT_EQ(refsOf(dest.get()), destBase);
    EXPECT_EQ(refsOf(objOf(src)), srcBase);

    VoRef<TestTask> bare = newTask("b", nullptr, nullptr);
    IVoURI *d = nullptr;
    // Without a source or destination, both getters answer BRERR_NOENT.
    EXPECT_EQ(bare->getTaskDestination(&d), BRERR_NOENT);
    EXPECT_EQ(bare->getTaskSource(nullptr), BRERR_NOENT);
}

TEST(ZeClientTask, SetDestination)
{
    VoRef<IVoURI> dest = qb("xzeqb://dev:svc:folder");
    VoRef<IVoURI> same = qb("xzeqb://dev:svc:folder");
    VoRef<IVoURI> other = qb("xzeqb://dev:svc:other");
    VoRef<TestTask> t = newTask("t", nullptr, dest.get());
    LogCapture log;
    // A null destination fails a checked precondition, which logs the condition text and returns
    // BRERR_INVAL.
    EXPECT_EQ(t->setTaskDestination(nullptr), BRERR_INVAL);
    EXPECT_TRUE(log.contains("dest!=((brptrint_t)0)"));
    // The current destination, or another URI with the same text, is answered BRERR_HANDLED; a
    // different URI is unsupported. A task with no destination refuses too and logs a VERIFY line.
    EXPECT_EQ(t->setTaskDestination(dest.get()), BRERR_HANDLED);
    EXPECT_EQ(t->setTaskDestination(same.get()), BRERR_HANDLED);
    EXPECT_EQ(t->setTaskDestination(other.get()), BRERR_UNSUPPORTED);
    t.reset();
    VoRef<TestTask> none = newTask("n", nullptr, nullptr);
    log.clear();
    EXPECT_EQ(none->setTaskDestination(other.get()), BRERR_UNSUPPORTED);
    EXPECT_TRUE(log.contains("VERIFY"));
}

TEST(ZeClientTask, TaskRecordAsJSON)
{
    // The name's embedded quotes test escaping in the reference's own JSON further down.
    VoRef<ZeClientTaskReference> src = newRef("abc", "photo", "My \"Pics\"");
    VoRef<IVoURI> a = fileURL("/home/u/Pictures");
    VoRef<IVoURI> b = qb("xzeqb://dev:svc:x");
    ASSERT_EQ(src->addURI(a.get()), 0);
    ASSERT_EQ(src->addURI(b.get()), 0);
    VoRef<IVoURI> dest = qb("xzeqb://dev:svc:folder");
    // Flags 0x65 appear in the record as decimal 101.
    VoRef<TestTask> t = newTask("0123", src.get(), dest.get(), 0x65);
    t->setCounts(10, 4, 1);
    t->addError(0x8, nullptr);
    t->progress(b.get(), 55, 1700000000123LL);
    t->force(ZECLIENTTASK_RUNNING);
    // Fields come in this fixed order, and srcuris lists the URIs in the order they were added.
    EXPECT_EQ(jsonOf(t.get()),
              "{\"taskid\":\"0123\",\"running\":\"1\",\"totfiles\":\"10\",\"currfileidx\":\"4\","
              "\"currentfile\":\"xzeqb://dev:svc:x\",\"errors\":\"1\",\"errormask\":\"8\","
              "\"skipped\":\"1\",\"sourceid\":\"abc\",\"type\":\"import\",\"state\":\"running\","
              "\"taskclass\":\"photo\",\"flags\":\"101\",\"currentfileprogress\":\"55\","
              "\"progressstate\":\"transcoding\","
              "\"srcuris\":[\"file:///home/u/Pictures\",\"xzeqb://dev:svc:x\"],"
              "\"desturi\":\"xzeqb://dev:svc:folder\",\"timestamp\":\"1700000000123\"}");
    // From running, cancel only moves to canceling. force then sets CANCELED, so the record shows
    // finished and cancelled and no running field.
    t->cancel();
    t->force(ZECLIENTTASK_CANCELED);
    std::string j = jsonOf(t.get());
    EXPECT_NE(j.find("\"finished\":\"1\""), std::string::npos);
    EXPECT_NE(j.find("\"cancelled\":\"1\""), std::string::npos);
    EXPECT_EQ(j.find("\"running\""), std::string::npos);
    int vt = 0;
    void *v = nullptr;
    // Property index 3 is rejected for a task. For a reference it yields the uris list as a named
    // argument, and the v it hands back carries a count that uris adopts.
    EXPECT_EQ(t->getPropertyValue(3, &vt, &v), BRERR_INVAL);

    EXPECT_EQ(jsonOf(src.get()), "{\"sourceid\":\"abc\",\"sourceclass\":\"photo\","
                           "\"name\":\"My \\\"Pics\\\"\","
                           "\"uris\":[\"file:///home/u/Pictures\",\"xzeqb://dev:svc:x\"]}");
    ASSERT_EQ(src->getPropertyValue(3, &vt, &v), 0);
    VoRef<IVoObj> uris(static_cast<IVoObj *>(v));
    VoRef<IVoNamedArgument> named;
    ASSERT_EQ(named.query(uris.get(), VOTYPE_IID_IVONAMEDARGUMENT), 0);
    EXPECT_STREQ(named->name(), "uris");
}

TEST(ZeClientTask, ReferenceLists)
{
    // A reference made with a null class and name reports no class, no URIs and no single URI.
    VoRef<ZeClientTaskReference> r = newRef("id", nullptr, nullptr);
    EXPECT_EQ(r->getURICount(), 0);
    EXPECT_EQ(r->getSingleURI(), nullptr);
    EXPECT_EQ(r->getTaskRefClass(), nullptr);
    VoRef<IVoURI> a = qb("xzeqb://d:s:a");
    int base = refsOf(a.get());
    // addURI takes its own count on the URI.
    ASSERT_EQ(r->addURI(a.get()), 0);
    EXPECT_EQ(refsOf(a.get()), base + 1);
    // getSingleURI returns a counted reference only while exactly one URI is listed. After the
    // same object is added twice it returns null.
    VoRef<IVoURI> single(r->getSingleURI());
    EXPECT_EQ(single.get(), a.get());
    single.reset();
    VoRef<IVoIter> it;
    // getURIs returns a copy of the list as it stands, so the later add does not reach the
    // iterator.
    ASSERT_EQ(r->getURIs(it.out()), 0);
    ASSERT_EQ(r->addURI(a.get()), 0);
    EXPECT_EQ(r->getSingleURI(), nullptr);
    int n = 0, t = -1;
    void *v = nullptr;
    while (it->next(&t, &v) == 0) { /* the copy taken before the second add */
        VoRef<IVoObj> element(static_cast<IVoObj *>(v));
        n++;
        t = -1;
    }
    EXPECT_EQ(n, 1);
    it.reset();
    EXPECT_EQ(r->addURI(nullptr), BRERR_INVAL);
    // The reference answers each of these five interface IDs, but not the task interface.
    for (unsigned iid : {VOTYPE_IID_IZECLIENTTASKREFERENCE, VOTYPE_IID_IZECLIENTTASKREFERENCEMUTABLE,
                         VOTYPE_IID_ZECLIENTTASKREFERENCE, VOTYPE_IID_IVOOBJ,
                         VOTYPE_IID_IVORPCSERIALIZABLE}) {
        VoRef<IVoObj> face;
        ASSERT_EQ(face.query(objOf(r), iid), 0) << std::hex << iid;
    }
    void *ifc = nullptr;
    EXPECT_EQ(r->getifc(VOTYPE_IID_IZECLIENTTASK, &ifc), BRERR_NOENT);
    r.reset();
    // Releasing the reference gives back both counts it took on a.
    EXPECT_EQ(refsOf(a.get()), base);
}

/* A folder on a mounted file system whose root holds the drive marker is
 * refused; the source keeps its other URIs. Needs a private mount
 * namespace; skipped where the system refuses one. */
TEST(ZeClientTask, RefusesFoldersOnAMountedDrive)
{
    TempDir dir;
    std::string mnt = dir.file("mnt");
    mkdir(mnt.c_str(), 0700);
    // The child does all the mount work, so the test process's namespace is untouched. The child
    // reports through its exit status: 77 when it cannot get a private namespace, otherwise a bit
    // mask of failed checks.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            _exit(77);
        // Marking / recursively private keeps the tmpfs mount from propagating outside the child's
        // namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", mnt.c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(77);
        mkdir((mnt + "/photos").c_str(), 0700);
        // The marker file at the tmpfs root makes the folder below it count as being on the drive.
        int fd = open((mnt + "/" VOURL_DRIVE_MARKER).c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd >= 0)
            close(fd);
        int fails = 0;
        {
            VoRef<ZeClientTaskReference> r;
            ZeClientTaskReference__new(r.out(), "x", nullptr, nullptr, 1);
            VoRef<IVoURL> ok, bad;
            VoURL__newFromPath(ok.out(), dir.file("plain").c_str());
            VoURL__newFromPath(bad.out(), (mnt + "/photos").c_str());
            VoRef<IVoQBURI> svc;
            VoQBURI__parse(svc.out(), "xzeqb://dev:svc:folder");
            LogCapture log;
            // Each failed check sets its own bit, so a status of 6 means the drive path was
            // accepted (bit 1) and no log line was written (bit 2).
            fails |= (r->addURI(ok.get()) != 0) << 0;
            fails |= (r->addURI(bad.get()) != BRERR_INVAL) << 1;
            fails |= !log.contains("TASKR|2|Not allowing autoimporting Quillbox Drive path\n") << 2;
            fails |= (r->addURI(svc.get()) != 0) << 3;
            fails |= (r->getURICount() != 2) << 4;
        }
        umount(mnt.c_str());
        _exit(fails);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
