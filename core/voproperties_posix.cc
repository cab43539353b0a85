/* The file-backed properties store; see voproperties_posix.h.
 *
 * Within a process the busy flag (under lock_, waited for on cond_)
 * serialises every use of the entries and the path; across processes the
 * writer holds flock on "<file>.lock" from re-reading the file to renaming
 * the new one in place. Entries own copies of their name and value, so no
 * text ever points into a buffer that a later read drops. */
#include "core/voproperties_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brtree.h"

namespace {

struct Entry {
    int seq;
    char *name;
    char *value;
};

#define ENTRY_BUCKETS 64

void entryFree(Entry *e)
{
    if (e) {
        free(e->name);
        free(e->value);
        free(e);
    }
}

Entry *entryNew(int seq, const char *name, size_t nameLen, const char *value)
{
    Entry *e = static_cast<Entry *>(calloc(1, sizeof(Entry)));
    if (!e)
        return nullptr;
    e->seq = seq;
    e->name = strndup(name, nameLen);
    e->value = strdup(value);
    if (!e->name || !e->value) {
        entryFree(e);
        return nullptr;
    }
    return e;
}

int tableNew(brhash_s **out)
{
    return brhash__newDefault(out, brhash__hashString, brcmp__str, ENTRY_BUCKETS);
}

void tableFree(brhash_s *t)
{
    if (!t)
        return;
    for (int b = 0; b < t->buckets; b++)
        for (brhash_node_s *n = t->table[b]; n; n = n->next)
            entryFree(static_cast<Entry *>(n->value));
    brhash__free(t);
}

/* Puts e in place of any entry of the same name. BRERR_NOMEM when memory runs
 * out (e is then freed). */
int tablePut(brhash_s *t, Entry *e)
{
    void *oldKey, *oldValue;
    if (brhash__remove(t, e->name, &oldKey, &oldValue) == 0)
        entryFree(static_cast<Entry *>(oldValue));
    if (brhash__put(t, e->name, e) != 0) {
        entryFree(e);
        return BRERR_NOMEM;
    }
    return 0;
}

Entry *tableGet(brhash_s *t, const char *name)
{
    return static_cast<Entry *>(brhash__get(t, name));
}

/* Splits `text` into lines at LF or CR; "name=value" lines (split at the
 * first '=') become entries numbered from *seq on; a later line of the same
 * name replaces the earlier one; other lines are ignored. */
int parseInto(brhash_s *t, const char *text, size_t len, int *seq)
{
    size_t i = 0;
    while (i < len) {
        size_t end = i;
        while (end < len && text[end] != '\n' && text[end] != '\r')
            end++;
        const char *line = text + i;
        size_t n = end - i;
        const char *eq = static_cast<const char *>(memchr(line, '=', n));
        if (eq) {
            std::string value(eq + 1, (size_t)(line + n - eq - 1));
            Entry *e = entryNew(++*seq, line, (size_t)(eq - line), value.c_str());
            if (!e || tablePut(t, e) != 0)
                return BRERR_NOMEM;
        }
        i = end + 1;
    }
    return 0;
}

/* Reads the file into a new table. 0; BRERR_NOENT when absent; BRERR_NOMEM
 * when larger than the cap or out of memory; BRERR_IO when unreadable. */
int loadFile(const char *path, brhash_s **out, int *seq)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? BRERR_NOENT : BRERR_IO;
    int rc = 0;
    std::string text;
    struct stat st;
    brhash_s *t = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        rc = BRERR_IO;
        goto out;
    }
    if (st.st_size > VOPROPERTIES_POSIX_MAX_FILE) {
        rc = BRERR_NOMEM;
        goto out;
    }
    /* Read up to one byte past the cap: the file may have grown since. */
    text.resize(VOPROPERTIES_POSIX_MAX_FILE + 1);
    {
        size_t got = 0;
        while (got < text.size()) {
            ssize_t r = read(fd, &text[got], text.size() - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                rc = BRERR_IO;
                goto out;
            }
            if (r == 0)
                break;
            got += (size_t)r;
        }
        if (got > VOPROPERTIES_POSIX_MAX_FILE) {
            rc = BRERR_NOMEM;
            goto out;
        }
        text.resize(got);
    }
    rc = tableNew(&t);
    if (rc == 0)
        rc = parseInto(t, text.data(), text.size(), seq);
    if (rc != 0) {
        tableFree(t);
        t = nullptr;
        rc = BRERR_NOMEM;
    }
out:
    close(fd);
    if (rc == 0)
        *out = t;
    return rc;
}

/* The file's text: "name=value\n" per entry ("name=\n" for an empty value),
 * leaving out the names that begin "BL." or "FS."; in (sequence, name,
 * value) order when `ordered`, else in the table's order. */
std::string render(brhash_s *t, bool ordered)
{
    std::vector<Entry *> list;
    for (int b = 0; b < t->buckets; b++)
        for (brhash_node_s *n = t->table[b]; n; n = n->next)
            list.push_back(static_cast<Entry *>(n->value));
    if (ordered)
        std::sort(list.begin(), list.end(), [](Entry *a, Entry *b) {
            if (a->seq != b->seq)
                return a->seq < b->seq;
            int c = strcmp(a->name, b->name);
            return c != 0 ? c < 0 : strcmp(a->value, b->value) < 0;
        });
    std::string out;
    for (Entry *e : list) {
        if (strncmp(e->name, "BL.", 3) == 0 || strncmp(e->name, "FS.", 3) == 0)
            continue;
        out += e->name;
        out += '=';
        out += e->value;
        out += '\n';
    }
    return out;
}

std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* Replaces the file with `text`: a temporary file beside it, written in full
 * and synced, renamed over it, then the folder synced. A symbolic link at
 * `path` is followed so the link itself survives. BRERR_INVAL when the file
 * cannot be written; nothing is changed then. */
int replaceFile(const char *path, const std::string &text)
{
    char real[PATH_MAX];
    std::string target = path;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, real))
        target = real;
    std::string tmp = target + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC); /* mode 0600 */
    if (fd < 0)
        return BRERR_INVAL;
    int rc = 0;
    size_t done = 0;
    while (done < text.size() && rc == 0) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            rc = BRERR_INVAL;
        else
            done += (size_t)w;
    }
    if (rc == 0 && fsync(fd) != 0)
        rc = BRERR_INVAL;
    if (close(fd) != 0)
        rc = BRERR_INVAL;
    if (rc == 0 && rename(tmp.c_str(), target.c_str()) != 0)
        rc = BRERR_INVAL;
    if (rc != 0) {
        unlink(tmp.c_str());
        return rc;
    }
    int dfd = open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

bool validName(const char *name)
{
    return name && name[0] && !strpbrk(name, "=\r\n");
}

} // namespace

VoPropertiesPOSIX::~VoPropertiesPOSIX()
{
    tableFree(entries_);
    free(path_);
}

int VoPropertiesPOSIX::init(int argc, char **argv, unsigned flags, const char **defaults)
{
    flags_ = flags;
    defaults_ = defaults;
    argc_ = argv ? argc : 0;
    argv_ = argv;
    if (tableNew(&entries_) != 0)
        return BRERR_NOMEM;
    return 0;
}

void VoPropertiesPOSIX::takeBusy()
{
    BrMutexGuard hold(lock_);
    while (busy_)
        brcond__wait(&cond_, &lock_);
    busy_ = 1;
}

void VoPropertiesPOSIX::giveBusy()
{
    BrMutexGuard hold(lock_);
    busy_ = 0;
    brcond__signal(&cond_);
}

int VoPropertiesPOSIX::readStore(const char *path)
{
    if (!path || strlen(path) > VOPROPERTIES_POSIX_MAX_PATH)
        return BRERR_INVAL;
    BRASSERT(path_ == nullptr);
    brhash_s *t = nullptr;
    int rc = loadFile(path, &t, &seq_);
    if (rc != 0)
        return rc;
    char *copy = strdup(path);
    if (!copy) {
        tableFree(t);
        return BRERR_NOMEM;
    }
    tableFree(entries_);
    entries_ = t;
    path_ = copy;
    return 0;
}

int VoPropertiesPOSIX::setPath(const char *path, int readError)
{
    if (!path || strlen(path) > VOPROPERTIES_POSIX_MAX_PATH)
        return BRERR_INVAL;
    char *copy = strdup(path);
    if (!copy)
        return BRERR_NOMEM;
    free(path_);
    path_ = copy;
    readError_ = readError;
    return 0;
}

int VoPropertiesPOSIX::getString(const char *name, char *buf, int size)
{
    if (!name)
        return BRERR_INVAL;
    size_t n = strlen(name);
    for (int i = 1; i < argc_; i++) {
        const char *a = argv_[i];
        if (!a)
            continue;
        if (strcmp(a, name) == 0)
            return VoProperties__copyOut("", buf, size);
        if (strncmp(a, name, n) == 0 && a[n] == '=')
            return VoProperties__copyOut(a + n + 1, buf, size);
    }
    std::string upper(name);
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    if (const char *env = getenv(upper.c_str()))
        return VoProperties__copyOut(env, buf, size);

    int rc = BRERR_NOENT;
    takeBusy();
    if (Entry *e = tableGet(entries_, name))
        rc = VoProperties__copyOut(e->value, buf, size);
    giveBusy();
    if (rc != BRERR_NOENT)
        return rc;
    if (const char *d = findDefault(name))
        return VoProperties__copyOut(d, buf, size);
    return BRERR_NOENT;
}

/* Under the busy flag: lock the file against other processes, re-read it,
 * apply the change and write it back. */
int VoPropertiesPOSIX::update(const char *name, const char *value, bool *changed)
{
    *changed = false;
    std::string lockPath = std::string(path_) + ".lock";
    int lfd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lfd < 0)
        return BRERR_INVAL;
    int rc = 0;
    brhash_s *fresh = nullptr;
    int seq = seq_;
    bool write = true;
    while (flock(lfd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            rc = BRERR_IO;
            goto out;
        }
    }
    rc = loadFile(path_, &fresh, &seq);
    if (rc == BRERR_NOENT)
        rc = tableNew(&fresh);
    if (rc != 0)
        goto out;
    if (value) {
        Entry *old = tableGet(fresh, name);
        *changed = !old || strcmp(old->value, value) != 0;
        Entry *e = entryNew(++seq, name, strlen(name), value);
        rc = e ? tablePut(fresh, e) : BRERR_NOMEM;
    } else {
        void *k, *v;
        if (brhash__remove(fresh, name, &k, &v) == 0) {
            entryFree(static_cast<Entry *>(v));
            *changed = true;
        } else {
            write = false;
        }
    }
    if (rc == 0 && write) {
        std::string text = render(fresh, (flags_ & VOPROPERTIES_ORDERED) != 0);
        rc = text.size() > VOPROPERTIES_POSIX_MAX_FILE ? BRERR_NOSPACE : replaceFile(path_, text);
        /* Read back what was written, as a new reader would see it (names
         * that are not written are gone); keep the table if that fails. */
        brhash_s *back = nullptr;
        int backSeq = seq_;
        if (rc == 0 && tableNew(&back) == 0) {
            if (parseInto(back, text.data(), text.size(), &backSeq) == 0) {
                tableFree(fresh);
                fresh = back;
                seq = backSeq;
            } else {
                tableFree(back);
            }
        }
    }
    if (rc == 0) {
        /* What is on disk now, other processes' changes included. */
        tableFree(entries_);
        entries_ = fresh;
        fresh = nullptr;
        seq_ = seq;
    } else {
        *changed = false;
    }
out:
    tableFree(fresh);
    flock(lfd, LOCK_UN);
    close(lfd);
    return rc;
}

int VoPropertiesPOSIX::setString(const char *name, const char *value)
{
    if (flags_ & VOPROPERTIES_READONLY)
        return BRERR_READONLY;
    if (!validName(name) || (value && strpbrk(value, "\r\n")))
        return BRERR_INVAL;
    bool changed = false;
    int rc;
    takeBusy();
    if (!path_)
        rc = BRERR_NOENT;
    else if (readError_)
        rc = readError_;
    else
        rc = update(name, value, &changed);
    giveBusy();
    if (rc == 0 && changed)
        postChange(name);
    return rc;
}

int VoPropertiesPOSIX::deleteStore()
{
    takeBusy();
    int rc = BRERR_NOFILE;
    if (path_)
        rc = brfile_unlink(path_);
    giveBusy();
    return rc;
}

int VoPropertiesPOSIX__new(VoProperties **out, const char *path, unsigned flags,
                           const char **defaults)
{
    if (!out)
        return BRERR_INVAL;
    VoRef<VoPropertiesPOSIX> p;
    int rc = vo__make(p.out(), 0, nullptr, flags, defaults);
    if (rc == 0 && path) {
        rc = p->readStore(path);
        if (rc == BRERR_NOENT)
            rc = p->setPath(path, 0);
        else if (rc == BRERR_NOMEM || rc == BRERR_IO)
            rc = p->setPath(path, rc);
    }
    if (rc != 0)
        return rc;
    *out = p.release();
    return 0;
}

int VoPropertiesPOSIX__newGlobal(VoProperties **out, int argc, char **argv, unsigned flags,
                                 const char **defaults)
{
    if (!out)
        return BRERR_INVAL;
    VoRef<VoPropertiesPOSIX> p;
    int rc = vo__make(p.out(), argc, argv, flags, defaults);
    if (rc != 0)
        return rc;

    std::string name = "vosrvc.conf";
    const char *arg0 = (argv && argc > 0) ? argv[0] : nullptr;
    if (arg0) {
        const char *base = strrchr(arg0, '/');
        name = std::string(base ? base + 1 : arg0) + ".conf";
    }
    std::vector<std::string> dirs;
    char cwd[512];
    bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (haveCwd)
        dirs.push_back(cwd);
    if (const char *home = getenv("HOME"))
        dirs.push_back(home);
    std::vector<std::string> candidates;
    for (auto &d : dirs) {
        candidates.push_back(d + "/" + name);
        candidates.push_back(d + "/." + name);
    }
    candidates.push_back("/etc/" + name);
    candidates.push_back("/etc/." + name);
    if (arg0 && strchr(arg0, '/')) {
        std::string dir(arg0, (size_t)(strrchr(arg0, '/') - arg0 + 1));
        candidates.push_back(dir + name);
        candidates.push_back(dir + "." + name);
    }
    if (haveCwd)
        candidates.push_back(std::string(cwd) + "/" + name);

    int unreadable = 0;
    bool found = false;
    for (auto &c : candidates) {
        if (c.size() >= 512)
            continue; /* paths are held in 512 bytes */
        int r = p->readStore(c.c_str());
        if (r == 0) {
            found = true;
            break;
        }
        if (r != BRERR_NOENT && !unreadable)
            unreadable = r;
    }
    if (!found && p->setPath(name.c_str(), unreadable) != 0)
        return BRERR_NOMEM;
    VoProperties__setGlobal(p.get());
    *out = p.release();
    return 0;
}
