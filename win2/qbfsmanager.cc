/* The drive-process manager: settings, letters, starting and stopping the
 * drive program's children. */
#include "win2/qbfsmanager.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "client/win32/qbfs/qbfs_settings.h"
#include "client/zeimport/zesvccache.h"
#include "core/brlog.h"
#include "core/vosecureurl.h"
#include "net/vorpcgeneric.h"
#include "platform/dokanze.h"
#include "platform/voproperties_win32.h"
#include "platform/winmsg.h"

// Passed to every posix_spawnp call here, so the spawned tools inherit the manager's environment,
// including the PATH used to look them up.
extern char **environ;

#define TAG "QBFSMGR"
#define QBFS_TAG "QBFS"

namespace {

// Name and value pairs, ended by nullptr, given to the properties object only when it is built
// over the drive settings key.
const char *kDefaults[] = {"sku-id",       "ZADUDUR",
                           "sku-name",     "Generic",
                           "sku-username", "Generic Quillbox Software",
                           "sku-qbtype",   "xze:qbpc",
                           "sku-logtofile", "1",
                           nullptr};

// Marks "services" in the "listServices" reply as a list, so that getArgmentMaps can return one
// map per "service" element; ended by a null entry.
const VoSoapType kKinds[] = {{"services", VOSOAPTYPE_LIST}, {nullptr, 0}};

const char kPlugfsType[] = "xze:plugfs";
// Size of every buffer a setting is read into here, including the two address parts in init.
const int kTextMax = 512; /* bytes read of a short setting */

// Only the first character counts: "1", "yes" and "True" are true, while "0", "no", "" and null
// are false.
bool truthy(const char *s)
{
    return s && (s[0] == '1' || s[0] == 'T' || s[0] == 'Y' || s[0] == 't' || s[0] == 'y');
}

// A null map gives null, so spawnDrive for records 0 and 1 (service null) adds no named options.
const char *text(IVoMap *m, const char *key)
{
    return m ? m->getString(key) : nullptr;
}

// Keeps null values out of printf-style log formats.
const char *orEmpty(const char *s)
{
    return s ? s : "";
}

/* Waits up to `ms` (-1: without limit) for the process of `pidfd` to end. */
bool waitExit(int pidfd, int ms)
{
    // A pidfd polls readable once its process has ended; with ms 0 this is a test that does not
    // block. After EINTR the wait restarts with the full timeout.
    struct pollfd p = {pidfd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    // A timeout (0) and any poll error other than EINTR both count as not ended.
    return r > 0;
}

int sendSignal(int pidfd, int sig)
{
    // pidfd_send_signal reaches the exact process the descriptor refers to. Callers ignore its
    // result.
    return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

/* Runs `argv` (looked up in PATH) and waits for it: its exit status, or
 * BRERR_UNSPECIFIED when it could not start or did not exit normally. */
int runTool(char *const argv[])
{
    pid_t pid;
    // argv[0] is both the name looked up in PATH and the tool's own argv[0].
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return BRERR_UNSPECIFIED;
    int st = 0;
    // Retries only when a signal interrupts the wait.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // For example, a tool exiting with 1 gives 1, and one killed by a signal gives
    // BRERR_UNSPECIFIED.
    return WIFEXITED(st) ? WEXITSTATUS(st) : BRERR_UNSPECIFIED;
}

/* Detaches a mount left on the letter's folder (a child that was killed,
 * or whose mount's keeper has not acted yet). */
void detachLeftMount(int letter)
{
    char folder[PATH_MAX];
    // Nothing is run unless something is mounted on the letter and its folder path is known.
    if (!DokanZEDriveInUse((uint16_t)letter) ||
        DokanZELetterFolder((uint16_t)letter, folder, sizeof folder) < 0)
        return;
    // These are writable arrays because argv is char *const[]. "-u" unmounts, and "-z" detaches
    // lazily even while the folder is busy.
    char tool[] = "fusermount3", u[] = "-u", z[] = "-z";
    char *argv[] = {tool, u, z, folder, nullptr};
    int rc = runTool(argv);
    // The result is only logged; callers go on whatever it is.
    brlog(QBFS_TAG, BRLOG_WARNING, "QBFS: DETACHED MOUNT @ %c: %d\n", letter, rc);
}

} // namespace

int QBFSManager__new(QBFSManager **out, const char *program, const char *apiUrl)
{
    return vo__make(out, program, apiUrl);
}

int QBFSManager::init(const char *program, const char *apiUrl)
{
    // The lock is created first. The destructor tests lock_ before it wipes the token and frees
    // the lock.
    int rc = brmutex__new(&lock_, BRMUTEX_PLAIN, "qbfsmanager token");
    if (rc < 0)
        return rc;
    // With BRREG_CREATE, a first run gets an empty key, and kDefaults then supply the values.
    if (brreg__openKey(&key_, QBFS_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE) == 0) {
        /* Not through VoPropertiesWIN32__new: it would install this object
         * process-wide, over a key the manager closes at its end. */
        VoPropertiesWIN32 *p = new (std::nothrow) VoPropertiesWIN32(key_, 0, kDefaults);
        if (!p)
            return BRERR_NOMEM;
        props_.reset(p);
    } else {
        brlog(TAG, BRLOG_WARNING, "QBFS: no drive settings key, using the application's\n");
        // Fallback: the process-wide properties, shared with the rest of the application.
        rc = VoProperties__getGlobal(props_.out());
        if (rc < 0)
            return rc;
    }
    char self[PATH_MAX];
    // readlink does not add a terminator, hence size - 1 and self[n] = 0; on failure workdir_
    // stays empty.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string s(self);
        // Cuts at the last slash: "/opt/app/bin/qb" gives "/opt/app/bin"; a program directly under
        // "/" gives "" and then "/".
        workdir_ = s.substr(0, s.rfind('/'));
        if (workdir_.empty())
            workdir_ = "/";
    }
    // For example, a workdir_ of "/opt/app/bin" gives "/opt/app/bin/qbfs"; with neither a program
    // nor a folder, init fails.
    if (program)
        program_ = program;
    else if (!workdir_.empty())
        program_ = workdir_ + "/qbfs";
    else
        return BRERR_INVAL;
    if (apiUrl) {
        apiUrl_ = apiUrl;
    } else {
        /* "listServices" carries the token: the secure address. */
        char api[kTextMax] = "", secure[kTextMax] = "", url[kTextMax] = "";
        // An unreadable or empty "svcurl" falls back to the cache's default API address.
        if (props_->getString("svcurl", api, sizeof api) < 0 || !api[0])
            snprintf(api, sizeof api, "%s", ZESVCCACHE_DEFAULT_APIURL);
        // An unreadable "svcurlsecure" is passed on as empty text.
        if (props_->getString("svcurlsecure", secure, sizeof secure) < 0)
            secure[0] = 0;
        vosecureurl__fromSettingsText(url, sizeof url, api, secure);
        apiUrl_ = url;
    }
    return 0;
}

// stopAllDrives joins every reaper thread; destroying a joinable std::thread member would call
// std::terminate.
QBFSManager::~QBFSManager()
{
    /* Nothing of ours outlives the manager: no child, no mount, no reaper. */
    stopAllDrives();
    if (lock_) {
        // explicit_bzero cannot be removed by the optimiser, so the token's bytes are gone before
        // the lock is freed.
        explicit_bzero(&token_[0], token_.size());
        brmutex__free(lock_);
    }
    // The properties object is released before the key it was built over is closed.
    props_.reset();
    brreg__closeKey(key_);
}

int QBFSManager::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

VoProperties *QBFSManager::settings() const
{
    return props_.get();
}

// A missing setting, a failed read and having no settings all read as 0.
int QBFSManager::readFlag(const char *name)
{
    char buf[kTextMax];
    if (!settings() || settings()->getString(name, buf, sizeof buf) < 0)
        return 0;
    return truthy(buf) ? 1 : 0;
}

int QBFSManager::storeFlag(const char *name, int flag, int *changed)
{
    *changed = 0;
    if (!settings())
        return BRERR_NOENT;
    // Compares normalised values: flag 5 against a stored "yes" gives 1 == 1, so nothing is
    // written and *changed stays 0.
    if ((flag ? 1 : 0) == readFlag(name))
        return 0;
    int rc = settings()->setString(name, flag ? "1" : "0");
    if (rc < 0)
        return rc;
    *changed = 1;
    return 0;
}

int QBFSManager::isDriveEnabled() { return readFlag("showdrive"); }
int QBFSManager::isMultiDrive() { return readFlag("multidrive"); }
int QBFSManager::isShowSharedWithMe() { return readFlag("show.filessharedwithme"); }

int QBFSManager::getFirstDriveLetter()
{
    if (!settings())
        return 0;
    char buf[kTextMax];
    // An empty value also gives the default letter. A lower-case letter is returned as stored, and
    // callers upper-case it.
    if (settings()->getString("drive.letter", buf, sizeof buf) < 0 || !buf[0])
        return QBFSMGR_DEFAULT_LETTER;
    // Cast through unsigned char so that a byte above 127 is not negative.
    return (unsigned char)buf[0];
}

const QBFSMountRecord &QBFSManager::record(int index) const
{
    static const QBFSMountRecord none;
    // An index out of range gives a shared default record, so callers always get a valid
    // reference.
    return index >= 0 && index < QBFSMGR_RECORDS ? slots_[index].rec : none;
}

bool QBFSManager::letterHeld(int letter) const
{
    // Only records with a process id count, so a freed record never holds a letter.
    for (const Slot &s : slots_)
        if (s.rec.pid && s.rec.letter == letter)
            return true;
    return false;
}

std::string QBFSManager::tokenCopy()
{
    // The copy is made under the lock so that callers can use it without holding it; each caller
    // wipes its copy when done.
    BrMutexGuard g(lock_);
    return token_;
}

/* Reaps the child of a slot that has ended (its reaper has collected it
 * or is about to), detaches a mount it left and frees the record. */
void QBFSManager::finish(Slot &s)
{
    // Called only once the child has ended, so the join waits only for the reaper's waitid to
    // return.
    if (s.reaper.joinable())
        s.reaper.join();
    if (s.pidfd >= 0)
        close(s.pidfd);
    s.pidfd = -1;
    // Letter 0 means the record never got a letter.
    if (s.rec.letter)
        detachLeftMount(s.rec.letter);
    s.rec.service.reset();
    // Clearing the process id is what frees the record.
    s.rec.pid = 0;
    s.rec.letter = 0;
}

void QBFSManager::sweepEnded()
{
    for (Slot &s : slots_) {
        // Free records are skipped before their pidfd of -1 is touched; the test does not block,
        // so a running child is left alone.
        if (!s.rec.pid || !waitExit(s.pidfd, 0))
            continue;
        brlog(QBFS_TAG, BRLOG_WARNING, "QBFS: PID %d ENDED ON ITS OWN @ %c:\n", (int)s.rec.pid,
              (int)s.rec.letter);
        finish(s);
    }
}

int QBFSManager::getAvailableDriveLetters(char *buf, int size)
{
    if (!buf || size <= 0)
        return BRERR_INVAL;
    // Finishing ended children first detaches their mounts, so their letters are listed again.
    sweepEnded();
    int n = 0;
    for (int c = 'D'; c <= 'Z'; c++) {
        // Letters in use by someone else are skipped, while letters held by our own mounts are
        // listed.
        if (DokanZEDriveInUse((uint16_t)c) && !letterHeld(c))
            continue;
        // Keeps one byte for the terminator: D to Z is 23 letters, so a size of 24 always fits. On
        // overflow an empty text is left.
        if (n + 1 >= size) {
            buf[0] = 0;
            return BRERR_NOSPACE;
        }
        buf[n++] = (char)c;
    }
    buf[n] = 0;
    return n;
}

int QBFSManager::findFreeDriveLetter()
{
    int first = getFirstDriveLetter();
    // For example, "p" becomes 'P', while "1", "B" or no settings (0) start from 'D'.
    if (first >= 'a' && first <= 'z')
        first = first - 'a' + 'A';
    if (first < 'D' || first > 'Z')
        first = 'D';
    // A local struct gives the C callback a plain function; ctx carries this.
    struct Probe {
        static int taken(char16_t letter, void *ctx)
        {
            const QBFSManager *m = (const QBFSManager *)ctx;
            return m->letterHeld(letter) || DokanZEDriveInUse(letter);
        }
    };
    return qbfsdrives__chooseLetter((char16_t)first, Probe::taken, this);
}

int QBFSManager::setValtoken(const char *token)
{
    {
        BrMutexGuard g(lock_);
        // The same non-empty token returns at once. A null or empty token still clears the stored
        // one and stops every mount.
        if (token && !token_.empty() && token_ == token)
            return 0;
        // The old token is wiped before the assign, which may reuse its buffer.
        explicit_bzero(&token_[0], token_.size());
        token_.assign(token ? token : "");
    }
    // Done after the lock is released: startDrives takes the lock again through tokenCopy, and
    // stops can block for seconds.
    stopAllDrives();
    if (token && token[0] && isDriveEnabled())
        return startDrives();
    return 0;
}

int QBFSManager::setDriveEnabled(int flag)
{
    int changed, rc = storeFlag("showdrive", flag, &changed);
    // An unchanged flag neither stops nor restarts anything.
    if (rc < 0 || !changed)
        return rc;
    return reloadDrives();
}

int QBFSManager::setMultiDrive(int flag)
{
    int changed, rc = storeFlag("multidrive", flag, &changed);
    if (rc < 0 || !changed)
        return rc;
    return reloadDrives();
}

int QBFSManager::setShowSharedWithMe(int flag)
{
    int changed, rc = storeFlag("show.filessharedwithme", flag, &changed);
    if (rc < 0 || !changed)
        return rc;
    // Only record 1 is touched; the single and service drives keep running.
    stopDrive(QBFSMGR_SHARES);
    // The shared-with-me drive exists only in multi-drive mode, as in startDrives.
    if (flag && isDriveEnabled() && isMultiDrive())
        return spawnDrive(nullptr, QBFSMGR_SHARES);
    return 0;
}

int QBFSManager::setFirstDriveLetter(int letter)
{
    // Only ASCII letters are taken.
    if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')))
        return BRERR_INVAL;
    if (!settings())
        return BRERR_NOENT;
    // For example, 'q' gives 'Q'. A stored "q" is upper-cased too, so it counts as equal and
    // nothing is written.
    int upper = letter >= 'a' ? letter - 'a' + 'A' : letter;
    int stored = getFirstDriveLetter();
    if (stored >= 'a' && stored <= 'z')
        stored = stored - 'a' + 'A';
    if (upper == stored)
        return 0;
    char value[2] = {(char)upper, 0};
    int rc = settings()->setString("drive.letter", value);
    if (rc < 0)
        return rc;
    return reloadDrives();
}

int QBFSManager::reloadDrives()
{
    stopAllDrives();
    return isDriveEnabled() ? startDrives() : 0;
}

int QBFSManager::signOut()
{
    {
        BrMutexGuard g(lock_);
        // Children were given their own copy when they started, which is why every mount is
        // stopped here as well.
        explicit_bzero(&token_[0], token_.size());
        token_.clear();
    }
    return stopAllDrives();
}

int QBFSManager::openDrive()
{
    // Outside single-drive mode this returns 0 and does nothing.
    if (!isDriveEnabled() || isMultiDrive())
        return 0;
    // Sweeping first keeps a child that has ended from counting as mounted.
    sweepEnded();
    const QBFSMountRecord &r = slots_[QBFSMGR_SINGLE].rec;
    char folder[PATH_MAX];
    if (!r.pid || !DokanZEDriveInUse(r.letter) ||
        DokanZELetterFolder(r.letter, folder, sizeof folder) < 0) {
        brlog(QBFS_TAG, BRLOG_WARNING, "OPEN: Drive not available: '%c:'\n",
              r.letter ? (int)r.letter : '?');
        return BRERR_NOENT;
    }
    char tool[] = "xdg-open";
    char *argv[] = {tool, folder, nullptr};
    pid_t pid;
    // posix_spawnp returns an error number rather than setting errno.
    int err = posix_spawnp(&pid, tool, nullptr, nullptr, argv, environ);
    brlog(QBFS_TAG, BRLOG_VERBOSE, "ShellExecute(%s) returned: %d\n", folder, err);
    if (err != 0)
        return BRERR_FAULT;
    /* The opener may stay until the file manager it started ends. */
    std::thread([pid] {
        // The detached thread reaps the opener so that it leaves no zombie; nothing waits for it
        // to end.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

int QBFSManager::startDrives()
{
    if (tokenCopy().empty())
        return BRERR_NOTAUTH;
    sweepEnded();
    // Single mode: one drive of all services on record 0, with no service map.
    if (!isMultiDrive()) {
        stopDrive(QBFSMGR_SINGLE);
        return spawnDrive(nullptr, QBFSMGR_SINGLE);
    }
    // Holds the first mount failure, of the shared drive or of a service drive, and stays 0 while
    // there is none.
    int first = 0;
    if (isShowSharedWithMe()) {
        stopDrive(QBFSMGR_SHARES);
        first = spawnDrive(nullptr, QBFSMGR_SHARES);
    }
    VoRef<VoRPCGeneric> g;
    // If the client cannot be made, the list stays empty and rc is answered.
    int rc = vo__make(g.out(), apiUrl_.c_str(), nullptr, nullptr, nullptr, 0);
    std::vector<VoRef<IVoMap>> services;
    if (rc == 0) {
        g->setSoapTypes(kKinds);
        // Connect, write and read each get 30 s, so the call cannot block without limit.
        g->setTimeouts(QBFSMGR_CALL_TIMEOUT_MS, QBFSMGR_CALL_TIMEOUT_MS, QBFSMGR_CALL_TIMEOUT_MS);
        std::string token = tokenCopy();
        const char *pairs[] = {"valtoken", token.c_str(), nullptr};
        rc = g->callPairs("listServices", pairs);
        // The local copy is wiped as soon as the call returns.
        explicit_bzero(&token[0], token.size());
    }
    if (rc == 0)
        g->getArgmentMaps("services", "service", &services);
    else
        brlog(TAG, BRLOG_ERROR, "QBFS: listServices failed: %d\n", rc);
    for (VoRef<IVoMap> &s : services) {
        int m = mountService(s.get());
        if (m < 0 && first == 0)
            first = m;
    }
    // For example, a shared drive failing with BRERR_FAULT while "listServices" succeeds gives
    // BRERR_FAULT; with no mount failure, the call's rc is answered.
    return first < 0 ? first : rc;
}

int QBFSManager::mountService(IVoMap *service)
{
    const char *type = text(service, "type");
    // Compares only the prefix, so "xze:plugfs" and any longer type beginning with it pass. A
    // missing "online" value is not truthy, so the service is skipped.
    if (!type || strncmp(type, kPlugfsType, sizeof kPlugfsType - 1) != 0 ||
        !truthy(text(service, "online")))
        return 0;
    // Records 2 to 63 allow at most 62 service drives; any further service is logged and skipped
    // with 0.
    for (int i = QBFSMGR_FIRST_SERVICE; i < QBFSMGR_RECORDS; i++) {
        if (slots_[i].rec.pid)
            continue;
        // On a free record this only resets it to a default record.
        stopDrive(i);
        return spawnDrive(service, i);
    }
    brlog(TAG, BRLOG_WARNING, "QBFS: no record left for [%s][%s]\n", orEmpty(text(service, "deviceid")),
          orEmpty(text(service, "serviceid")));
    return 0;
}

int QBFSManager::spawnDrive(IVoMap *service, int index)
{
    if (index < 0 || index >= QBFSMGR_RECORDS)
        return BRERR_INVAL;
    // A live record is stopped first, so its letter is free again for findFreeDriveLetter below.
    if (slots_[index].rec.pid)
        stopDrive(index);
    std::string token = tokenCopy();
    if (token.empty())
        return BRERR_NOTAUTH;
    const char *name = text(service, "name");
    const char *dev = text(service, "deviceid");
    const char *svc = text(service, "serviceid");
    int letter = findFreeDriveLetter();
    if (!letter) {
        // The local token copy is wiped on every way out.
        explicit_bzero(&token[0], token.size());
        return 0;
    }
    brlog(TAG, BRLOG_INFO, "QBFS: GOING TO MOUNT [%s][%s] ON %c:\n", orEmpty(dev), orEmpty(svc),
          letter);

    /* The arguments, and the same as one line for the log (the values of
     * the named options quoted, as the drive program's users know them). */
    std::vector<std::string> args = {"qbfs"};
    // "-d" is passed only when the log level is debug or more.
    if (brlog__getLevel() >= BRLOG_DEBUG)
        args.push_back("-d");
    // For example, letter 'P' gives "qbfs -l P --valtoken-fd N", with N taken from QBFS_TOKEN_FD;
    // the token itself never appears here.
    args.insert(args.end(), {"-l", std::string(1, (char)letter), "--valtoken-fd",
                             std::to_string(QBFS_TOKEN_FD)});
    if (index == QBFSMGR_SHARES)
        args.push_back("--justshares");
    std::string line;
    for (const std::string &a : args)
        line += (line.empty() ? "" : " ") + a;
    const struct {
        const char *option, *value;
    } named[] = {{"--volname", name}, {"--device", dev}, {"--service", svc}};
    // Options whose value is null or empty are left out. A name "Docs" adds --volname and Docs to
    // the arguments, and --volname "Docs" to the log line.
    for (auto &o : named) {
        if (o.value && o.value[0]) {
            args.push_back(o.option);
            args.push_back(o.value);
            line += std::string(" ") + o.option + " \"" + o.value + "\"";
        }
    }
    brlog(QBFS_TAG, BRLOG_INFO, "QBFS: SPAWNING '%s'\n", line.c_str());

    // The pointers point into args, which must outlive the spawn; &a[0] gives the writable char *
    // that argv needs.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = 0;
    // program_ is what runs, while argv[0] stays "qbfs"; without a known folder, the working
    // folder argument is null.
    int rc = qbfsdrives__spawnWithToken(&pid, program_.c_str(), argv.data(),
                                        workdir_.empty() ? nullptr : workdir_.c_str(),
                                        token.c_str(), &err);
    explicit_bzero(&token[0], token.size());
    if (rc < 0) {
        // The spawn's own error number is logged when there is one, otherwise rc.
        brlog(QBFS_TAG, BRLOG_ERROR, "QBFS: FAILED TO SPAWN '%s': %d\n", line.c_str(), err ? err : rc);
        return BRERR_FAULT;
    }
    brlog(QBFS_TAG, BRLOG_INFO, "QBFS: NEW PID=%lu\n", (unsigned long)pid);
    Slot &s = slots_[index];
    // Opened before any reaper exists, while the child is still unreaped and so still holds its
    // pid.
    s.pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (s.pidfd < 0) {
        /* Without a descriptor the child cannot be watched safely. */
        brlog(QBFS_TAG, BRLOG_ERROR, "QBFS: NO HANDLE ON PID %lu: %d\n", (unsigned long)pid, errno);
        // The child is killed and reaped here, and the record is left free because its pid was
        // never set.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return BRERR_FAULT;
    }
    s.rec.pid = pid;
    s.rec.letter = (char16_t)letter;
    s.rec.service = VoRef<IVoMap>::retain(service);
    /* The reaper holds its own descriptor: the record's may close first. */
    int fd = fcntl(s.pidfd, F_DUPFD_CLOEXEC, 0);
    s.reaper = std::thread([pid, fd] {
        siginfo_t si;
        if (fd >= 0) {
            // waitid on the pidfd collects the exit status; it retries only on EINTR.
            while (waitid((idtype_t)P_PIDFD, (id_t)fd, &si, WEXITED) < 0 && errno == EINTR) {
            }
            close(fd);
        } else {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    });
    return 0;
}

int QBFSManager::stopDrive(int index)
{
    if (index < 0 || index >= QBFSMGR_RECORDS)
        return BRERR_INVAL;
    Slot &s = slots_[index];
    // A free record is still reset in full.
    if (!s.rec.pid) {
        s.rec = QBFSMountRecord();
        return 0;
    }
    pid_t pid = s.rec.pid;
    int letter = s.rec.letter;
    brlog(QBFS_TAG, BRLOG_INFO, "QBFS: LOOKING FOR PID: %d\n", (int)pid);
    // A child that has already ended skips the quit message and the signals.
    bool ended = waitExit(s.pidfd, 0);
    winmsg_hwnd h;
    // Only a child that has created its window can be told to quit this way.
    if (!ended && winmsg__find(QBFS_CHILD_CLASS, pid, &h) == 0) {
        brlog(QBFS_TAG, BRLOG_INFO, "QBFS: TELLING PID %d TO QUIT FOR MOUNT @ %c:\n", (int)pid,
              letter);
        winmsg__post(&h, QBFS_WM_QUIT, 0, 0);
        bool gone = false;
        // The first test runs at once, then up to 24 pauses of 200 ms follow, so at most about 4.8
        // s pass before the 5 s wait for the exit.
        for (int t = 0; t < QBFSMGR_QUIT_TESTS && !gone; t++) {
            if (t)
                brtime__sleep(QBFSMGR_QUIT_PAUSE_MS);
            gone = !DokanZEDriveInUse((uint16_t)letter);
        }
        if (!gone)
            brlog(QBFS_TAG, BRLOG_ERROR, "QBFS: FAILED TO UNMOUNT @ %c\n", letter);
        ended = waitExit(s.pidfd, QBFSMGR_EXIT_WAIT_MS);
    }
    /* A child still starting has no window yet; the drive program takes
     * SIGTERM as its quit at any stage. */
    if (!ended) {
        brlog(QBFS_TAG, BRLOG_WARNING, "QBFS: TERMINATING PID %d @ %c:\n", (int)pid, letter);
        sendSignal(s.pidfd, SIGTERM);
        ended = waitExit(s.pidfd, QBFSMGR_EXIT_WAIT_MS);
    }
    if (!ended) {
        brlog(QBFS_TAG, BRLOG_ERROR, "QBFS: KILLING PID %d @ %c:\n", (int)pid, letter);
        sendSignal(s.pidfd, SIGKILL);
        // SIGKILL cannot be caught, so this wait has no limit.
        waitExit(s.pidfd, -1);
    }
    // Joins the reaper, closes the pidfd, detaches any mount left behind and frees the record.
    finish(s);
    return 0;
}

int QBFSManager::stopAllDrives()
{
    // In index order: the single drive, then the shared drive, then the service drives.
    for (int i = 0; i < QBFSMGR_RECORDS; i++)
        stopDrive(i);
    return 0;
}
