#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <set>
#include <string>

#include "core/brthread.h"
#include "core/voobj.h"
#include "platform/winmsg.h"

namespace {

/* Tries to take the lock while the holder may be going away: a holder that
 * ended between our attempt and our question leaves the lock free, so we
 * try again, a bounded number of times. */
const int kAcquireTries = 8;

bool validName(const char *name)
{
    if (!name || !name[0] || strlen(name) > INSTANCE_NAME_MAX)
        return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    }
    return true;
}

/* Names this process holds: record locks do not keep a process from
 * itself, so the second acquire in one process is refused here. */
constinit brmutex_s g_heldLock{BRMUTEX_PLAIN, "instance held names"};
std::set<std::string> &held()
{
    static std::set<std::string> *s = new std::set<std::string>;
    return *s;
}

struct flock wholeFile(short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET; /* l_start 0, l_len 0: the whole file */
    return fl;
}

} // namespace

struct instance_s {
    int fd = -1;
    std::string name; /* set while entered in held() */
    ~instance_s()
    {
        if (fd >= 0)
            close(fd); /* drops the lock */
        if (!name.empty()) {
            BrMutexGuard g(g_heldLock);
            held().erase(name);
        }
    }
};

int instance__acquire(instance_s **out, const char *name, pid_t *firstPid)
{
    if (!out || !validName(name))
        return BRERR_INVAL;
    *out = nullptr;
    if (firstPid)
        *firstPid = 0;
    char dir[PATH_MAX];
    int rc = winmsg__privateFolder(dir, sizeof dir);
    if (rc < 0)
        return BRERR_IO;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s.lock", dir, name);
    if (n < 0 || (size_t)n >= sizeof path)
        return BRERR_IO;

    instance_s *inst = new (std::nothrow) instance_s;
    if (!inst)
        return BRERR_NOMEM;
    {
        BrMutexGuard g(g_heldLock);
        if (!held().insert(name).second) {
            delete inst;
            if (firstPid)
                *firstPid = getpid();
            return BRERR_EXISTS;
        }
        inst->name = name;
    }
    inst->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st;
    if (inst->fd < 0 || fstat(inst->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != getuid()) {
        delete inst;
        return BRERR_IO;
    }
    for (int i = 0; i < kAcquireTries; i++) {
        struct flock fl = wholeFile(F_WRLCK);
        if (fcntl(inst->fd, F_SETLK, &fl) == 0) {
            *out = inst;
            return 0;
        }
        struct flock who = wholeFile(F_WRLCK);
        if ((errno != EAGAIN && errno != EACCES) || fcntl(inst->fd, F_GETLK, &who) != 0) {
            delete inst;
            return BRERR_IO;
        }
        if (who.l_type == F_UNLCK)
            continue; /* the holder just ended */
        if (firstPid)
            *firstPid = who.l_pid > 0 ? who.l_pid : 0;
        delete inst;
        return BRERR_EXISTS;
    }
    delete inst;
    return BRERR_BUSY;
}

int instance__release(instance_s *inst)
{
    delete inst;
    return 0;
}
