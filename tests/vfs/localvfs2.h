/* Test helper: a second-generation file system over a local folder, built
 * on the base classes. A file's primary resource is the file itself; its
 * renditions live beside it as "<name>.~tn", "<name>.~pv" ... and are not
 * listed as children. Ids are paths relative to the root ("0" is the root).
 * Fault switches let a test fail creations, opens and reads, or declare a
 * resource larger than its file. */
#ifndef TESTS_VFS_LOCALVFS2_H
#define TESTS_VFS_LOCALVFS2_H

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/vomap.h"
#include "core/vostream_win32.h"
#include "vfs/vovfsbase.h"

namespace localvfs {

class Vfs;

/* Passes reads through until `limit` bytes, then answers `code`
 * (0: a clean end). Adopts the reference `inner` carries. */
class LimitStream final : public IVoStream {
public:
    LimitStream(IVoStream *inner, int64_t limit, int code) : inner_(inner), limit_(limit), code_(code) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOOBJ && iid != VOTYPE_IID_IVOSTREAM)
            return BRERR_NOENT;
        upref();
        *out = static_cast<IVoStream *>(this);
        return 0;
    }
    // Reads are clamped so the total never passes limit_. Example: limit 200000 with 196608 done
    // turns a 65536-byte request into 3392. Every read after that returns code_, so with code 0
    // the caller sees a normal end of stream.
    int read(void *buf, unsigned len) override
    {
        if (done_ >= limit_)
            return code_;
        if ((int64_t)len > limit_ - done_)
            len = (unsigned)(limit_ - done_);
        int n = inner_->read(buf, len);
        // Only positive counts advance done_; an error from the inner stream passes through
        // unchanged.
        if (n > 0)
            done_ += n;
        return n;
    }
    int write(const void *buf, unsigned len) override { return inner_->write(buf, len); }
    int64_t seek(int64_t o, int w) override { return inner_->seek(o, w); }
    int sync() override { return inner_->sync(); }
    int close() override { return inner_->close(); }
    // sendTo is refused, so a copier has to move the data through read.
    int64_t sendTo(IVoStream *dst, int64_t length) override { return BRERR_NOTIMPL; }

private:
    VoRef<IVoStream> inner_;
    int64_t limit_, done_ = 0;
    int code_;
};

// The modification time in milliseconds: tv_sec 12 with tv_nsec 345678901 gives 12345.
static inline int64_t statMs(const struct stat &st)
{
    return (int64_t)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
}

class Res;
class File;

// The test file system rooted at a local folder. All of its Res and File objects hold a reference
// to it and consult its fault maps and logs on every call, so a test can change them between
// operations.
class Vfs final : public VoVFSBase {
public:
    Vfs(const std::string &root, const char *id, const char *name)
        : VoVFSBase(id, "local", name, 0), root_(root)
    {
    }
    int getFile(const char *id, IVoVFSFile **out) override;
    int createFile(IVoVFSFile *parent, const char *name, int type, IVoMap *props,
                   IVoVFSFile **out) override;
    int copyFile(IVoVFSFile *src, IVoVFSFile *dstFolder, const char *name, int flags,
                 IVoVFSFile **out) override;

    // An empty rel maps to the root itself; "photos/a.jpg" maps to root + "/photos/a.jpg". No
    // normalising is done here; getFile's check is what keeps ".." out of ids.
    std::string abs(const std::string &rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

    std::string root_;
    /* 0: copy for real; otherwise the code copyFile answers. */
    int copyResult = BRERR_NOTIMPL;
    // Counts every copyFile call, including those answered straight from copyResult.
    int copyCalls = 0;
    /* Names whose creation fails with the mapped code. */
    std::map<std::string, int> failCreate;
    /* "relpath#type" keys: a larger declared size; a read that ends after n
     * bytes with a code; opens that fail. */
    std::map<std::string, int64_t> declared;
    // Maps a resource key to (bytes, code). openStream wraps read opens of that key in a
    // LimitStream with these values.
    std::map<std::string, std::pair<int64_t, int>> readLimit;
    // Keys carry an extra "/m" suffix, where m is mode & 3, e.g. "photos/a.jpg#1/1" fails only
    // read opens of type 1.
    std::set<std::string> failOpen;
    /* What happened: creations ("name overwrite=<v>") and opens
     * ("relpath#type mode options"). */
    std::vector<std::string> created, opens;
    /* Called before each createFile (the test's hook, e.g. to cancel). */
    std::function<void(const char *)> onCreate;
};

// One resource of a File. Type 0 is the file itself; any other type is the sibling file with that
// type's suffix. Sizes and times are taken when the object is made and are not refreshed from
// disk.
class Res final : public VoVFSBaseResource {
public:
    Res(Vfs *vfs, const std::string &rel, int type, bool writable, int64_t size, int64_t mtime)
        : VoVFSBaseResource(type, nullptr, size, mtime, mtime), vfs_(VoRef<Vfs>::retain(vfs)),
          rel_(rel), writable_(writable)
    {
    }
    // Example: rel "photos/a.jpg" with type 1 gives "photos/a.jpg#1", the form used by declared,
    // readLimit and the opens log.
    std::string key() const { return rel_ + "#" + std::to_string(type_); }
    std::string path() const
    {
        return type_ == 0 ? vfs_->abs(rel_) : vfs_->abs(rel_) + ".~" + vovfs2__resourceTypeName(type_);
    }
    int64_t getSize() override
    {
        // A declared size only changes what is reported. The stream still delivers the real bytes,
        // so a reader trusting the size ends short.
        auto d = vfs_->declared.find(key());
        return d != vfs_->declared.end() ? d->second : size_;
    }
    int openStream(int mode, const char *options, IVoStream **out) override
    {
        // Logged before any fault check, so failed opens also appear in opens.
        vfs_->opens.push_back(key() + " " + std::to_string(mode) + " " + (options ? options : ""));
        if (vfs_->failOpen.count(key() + "/" + std::to_string(mode & 3)))
            return BRERR_IO;
        // Only bit 2 of mode selects writing, with create and truncate; the other bits matter only
        // to the log and the failOpen key.
        unsigned flags = (mode & 2) ? (VOSTREAM_WRITE | VOSTREAM_CREAT | VOSTREAM_TRUNC) : VOSTREAM_READ;
        VoRef<VoStreamWin32> s;
        int rc = VoStreamWin32__open(s.out(), path().c_str(), flags);
        if (rc < 0)
            return rc;
        auto lim = vfs_->readLimit.find(key());
        // The limit applies only to read opens; write streams are returned unwrapped.
        if (!(mode & 2) && lim != vfs_->readLimit.end()) {
            *out = new LimitStream(s.release(), lim->second.first, lim->second.second);
            return 0;
        }
        *out = s.release();
        return 0;
    }
    int setMimeType(const char *mime) override
    {
        // Resources found on disk are built read-only; only those made by createResource accept
        // the setters.
        if (!writable_)
            return BRERR_READONLY;
        free(mime_);
        mime_ = mime ? strdup(mime) : nullptr;
        return 0;
    }
    // The setters change the in-memory fields only; nothing is written to disk.
    int setSize(int64_t size) override { return writable_ ? (size_ = size, 0) : BRERR_READONLY; }
    int setCreationTime(int64_t ms) override { return writable_ ? (ctime_ = ms, 0) : BRERR_READONLY; }
    int setModifiedTime(int64_t ms) override { return writable_ ? (mtime_ = ms, 0) : BRERR_READONLY; }

private:
    VoRef<Vfs> vfs_;
    std::string rel_;
    bool writable_;
};

// A file or folder built from stat at construction; nothing is cached between getFile calls. Its
// id is its relative path, or "0" for the root.
class File final : public VoVFSBaseFile {
public:
    File(Vfs *vfs, const std::string &rel, const std::string &parentRel, const char *name, int type)
        : VoVFSBaseFile(rel.empty() ? "0" : rel.c_str(), parentRel.c_str(), name, type, nullptr, 0),
          vfs_(VoRef<Vfs>::retain(vfs)), rel_(rel)
    {
        struct stat st;
        // Only a regular file gets a primary resource, from stat's size and time, with that time
        // also used as its creation and modification time.
        if (type == VOVFS2_FILETYPE_FILE && stat(vfs_->abs(rel).c_str(), &st) == 0) {
            mtime_ = ctime_ = statMs(st);
            resources_[0].reset(new Res(vfs_.get(), rel_, 0, false, st.st_size, statMs(st)));
        }
        // Every rendition type from 1 up is probed, for folders too. Any sibling "<path>.~<type>"
        // that exists becomes a read-only resource.
        for (int t = 1; t < VOVFS2_RES_COUNT; t++) {
            std::string p = vfs_->abs(rel) + ".~" + vovfs2__resourceTypeName(t);
            if (stat(p.c_str(), &st) == 0)
                resources_[t].reset(new Res(vfs_.get(), rel_, t, false, st.st_size, statMs(st)));
        }
    }
    Vfs *vfs() { return vfs_.get(); }
    const std::string &rel() const { return rel_; }

    int getProperties(IVoMap **out) override
    {
        VoRef<VoMap> m;
        // A new map is made on each call, holding only the origin entry.
        int rc = VoMap__new(m.out(), "PROPMAP", 256, 256, nullptr);
        if (rc < 0)
            return rc;
        m->setString("origin", "local", 0);
        *out = m.release();
        return 0;
    }
    // The filter, order and paging arguments are ignored: all entries are returned, sorted by
    // name.
    int iterateChildren(IVoIter **out, unsigned, const char *, const char *, int, int) override
    {
        if (type_ != VOVFS2_FILETYPE_FOLDER)
            return BRERR_INVAL;
        std::vector<std::string> names;
        DIR *d = opendir(vfs_->abs(rel_).c_str());
        if (!d)
            return BRERR_NOENT;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // Skips any name containing ".~" anywhere, which hides the renditions stored beside
            // each file.
            if (n == "." || n == ".." || n.find(".~") != std::string::npos)
                continue;
            names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        VoRef<VoListIterator> it;
        int rc = VoListIterator__new(it.out(), nullptr, (int)VOTYPE_IID_IVOVFSFILE, VOLIST_OWNLIST, nullptr);
        if (rc < 0)
            return rc;
        for (auto &n : names) {
            std::string child = rel_.empty() ? n : rel_ + "/" + n;
            struct stat st;
            // An entry that vanishes between readdir and stat is left out instead of failing the
            // listing.
            if (stat(vfs_->abs(child).c_str(), &st) != 0)
                continue;
            VoRef<File> f(new File(vfs_.get(), child, rel_.empty() ? "0" : rel_, n.c_str(),
                                   S_ISDIR(st.st_mode) ? VOVFS2_FILETYPE_FOLDER : VOVFS2_FILETYPE_FILE));
            it->append(static_cast<IVoVFSFile *>(f.get()));
        }
        *out = it.release();
        return 0;
    }
    int createChild(const char *name, int type, IVoMap *props, IVoVFSFile **out) override
    {
        // Goes through Vfs::createFile so the hook, the log and failCreate apply to children too.
        return vfs_->createFile(this, name, type, props, out);
    }
    int createResource(int type, IVoVFSResource **out) override
    {
        if (type < 0 || type >= VOVFS2_RES_COUNT)
            return BRERR_NOENT;
        // An existing resource is reused, even a read-only one from disk. A new one is writable,
        // with size -1 and time 0, and repeated calls return the same object with one more
        // reference each.
        if (!resources_[type])
            resources_[type].reset(new Res(vfs_.get(), rel_, type, true, -1, 0));
        *out = vo__retain(resources_[type].get());
        return 0;
    }

private:
    VoRef<Vfs> vfs_;
    std::string rel_;
};

inline int Vfs::getFile(const char *id, IVoVFSFile **out)
{
    // A null id and "0" both mean the root.
    std::string rel = (!id || strcmp(id, "0") == 0) ? "" : id;
    // Refuses any id containing "..", even inside a name such as "a..b", and any id starting with
    // "/".
    if (rel.find("..") != std::string::npos || (!rel.empty() && rel[0] == '/'))
        return BRERR_INVAL;
    struct stat st;
    if (stat(abs(rel).c_str(), &st) != 0)
        return BRERR_NOENT;
    // "photos/a.jpg" gives parent "photos" and name "a.jpg"; "photos" gives parent "0". The root
    // gets name "." and an empty parent.
    std::string parent = rel.find('/') == std::string::npos ? "0" : rel.substr(0, rel.rfind('/'));
    std::string name = rel.empty() ? "." : rel.substr(rel.rfind('/') + 1);
    *out = new File(this, rel, rel.empty() ? "" : parent, name.c_str(),
                    S_ISDIR(st.st_mode) ? VOVFS2_FILETYPE_FOLDER : VOVFS2_FILETYPE_FILE);
    return 0;
}

inline int Vfs::createFile(IVoVFSFile *parent, const char *name, int type, IVoMap *props,
                           IVoVFSFile **out)
{
    // The hook runs before any check, so it also sees calls that are refused afterwards.
    if (onCreate)
        onCreate(name);
    // The parent has to be a File of this same Vfs object; a file of another instance is refused.
    File *p = dynamic_cast<File *>(parent);
    if (!p || p->vfs() != this)
        return BRERR_INVAL;
    /* This file system writes real files: a name must stay one entry. */
    if (!vovfs2__isSafeName(name))
        return BRERR_INVAL;
    const char *ow = props ? props->getString("overwrite") : nullptr;
    // Logged after the name check but before failCreate, so a creation failed on purpose still
    // shows in created. A missing overwrite shows as "overwrite=".
    created.push_back(std::string(name) + " overwrite=" + (ow ? ow : ""));
    auto f = failCreate.find(name);
    if (f != failCreate.end())
        return f->second;
    std::string rel = p->rel().empty() ? name : p->rel() + "/" + name;
    std::string path = abs(rel);
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    // An existing folder is accepted as is. An existing file is replaced only when overwrite is
    // exactly "1".
    if (type == VOVFS2_FILETYPE_FOLDER) {
        if (!exists && mkdir(path.c_str(), 0700) != 0)
            return BRERR_IO;
    } else {
        if (exists && !(ow && strcmp(ow, "1") == 0))
            return BRERR_EXISTS;
        // "wb" creates or truncates the file to zero bytes; contents arrive later through resource
        // streams.
        FILE *fp = fopen(path.c_str(), "wb");
        if (!fp)
            return BRERR_IO;
        fclose(fp);
    }
    if (out)
        *out = new File(this, rel, p->rel().empty() ? "0" : p->rel(), name, type);
    return 0;
}

inline int Vfs::copyFile(IVoVFSFile *src, IVoVFSFile *dstFolder, const char *name, int flags,
                         IVoVFSFile **out)
{
    copyCalls++;
    // Only 0 performs the real copy. BRERR_NOTIMPL, the default, defers to the base class, and any
    // other code is returned as is.
    if (copyResult != 0)
        return copyResult == BRERR_NOTIMPL ? VoVFSBase::copyFile(src, dstFolder, name, flags, out)
                                           : copyResult;
    File *s = dynamic_cast<File *>(src);
    File *d = dynamic_cast<File *>(dstFolder);
    if (!s || !d || s->vfs() != this || d->vfs() != this)
        return BRERR_INVAL;
    const char *n = name ? name : s->getName();
    if (!vovfs2__isSafeName(n))
        return BRERR_INVAL;
    std::string rel = d->rel().empty() ? n : d->rel() + "/" + n;
    std::error_code ec;
    // A folder copy makes only the directory, not its contents. A directory that already exists is
    // not an error.
    if (s->getType() == VOVFS2_FILETYPE_FOLDER) {
        std::filesystem::create_directory(abs(rel), ec);
    } else {
        std::filesystem::copy_file(abs(s->rel()), abs(rel),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        // Each rendition present beside the source is copied too, stopping at the first error.
        for (int t = 1; t < VOVFS2_RES_COUNT && !ec; t++) {
            std::string suffix = std::string(".~") + vovfs2__resourceTypeName(t);
            if (std::filesystem::exists(abs(s->rel()) + suffix))
                std::filesystem::copy_file(abs(s->rel()) + suffix, abs(rel) + suffix,
                                           std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
    // Any filesystem error from the steps above is reported as BRERR_IO.
    if (ec)
        return BRERR_IO;
    if (out)
        *out = new File(this, rel, d->rel().empty() ? "0" : d->rel(), n, s->getType());
    return 0;
}

/* Writes a file with `bytes` bytes of a pattern, creating its folders. */
inline void writeFile(const std::string &path, size_t bytes, char seed = 'a')
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *fp = fopen(path.c_str(), "wb");
    for (size_t i = 0; i < bytes; i++)
        fputc(seed + (int)(i % 23), fp);
    fclose(fp);
}

inline std::string readFile(const std::string &path)
{
    std::string s;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    fclose(fp);
    return s;
}

} // namespace localvfs

#endif
