/* Open files and open directories of the drive (log tag "ZEFSOF"): an open
 * file is a seekable stream over a node's contents in the service (or over
 * a copy of the drive description for the marker), addressed by a 64-bit
 * handle; an open directory is a cursor over a folder's children that turns
 * each child record into a node.
 *
 * Writes stream into the service as they come; sync and close return once
 * the service holds every byte written through the file (or with the
 * failure that lost them). Every handle sees what any handle of the node
 * wrote: a write marks the node's other open files for reopening, and a
 * read first flushes the bytes other handles hold unsent, so that what it
 * reads (and the kernel may cache) is the service's current contents. A
 * write stamps the modified time, which sync and close commit.
 *
 * Threads: each open file serialises its own operations with its mutex
 * ("zefsopenfile"); reads and writes of different open files of one
 * node are ordered by the node's reader/writer lock (shared for reads,
 * exclusive for writes and write-mode flushes). Lock order: an open file's
 * mutex, then the app lock, then the count lock. A file takes another
 * file's mutex (to flush it) only while holding no mutex of its own, one
 * at a time; a resize takes them all in handle order. The reopen flag is
 * set by another file's writing thread and read under the file's own
 * mutex. An open directory is used by one thread at a time (the drive's
 * handle). */
#ifndef ZEFS_ZEFSOPENFILE_H
#define ZEFS_ZEFSOPENFILE_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/brthread.h"
#include "core/voiter.h"
#include "core/vostream.h"

struct IZeFSNode;
struct IVoMetadataFile;
struct VoVFSRPCSentCommit;
class ZeFSNode;
class ZeFSApp;

/* An open file is a seekable stream (read, write, seek, sync, close,
 * sendTo, pread, pwrite) with its handle and node after the stream slots;
 * getifc hands it out for the IVoObj, IVoStream and IVoSeekableStream ids. */
struct IZeFSOpenFile : IVoSeekableStream {
    virtual uint64_t getHandle() = 0;
    virtual IZeFSNode *getNode() = 0;
};

struct IZeFSOpenDirectory : IVoObj {
    virtual uint64_t getHandle() = 0;
    /* 0 and the next child (referenced, when out is given), BRERR_RANGE at
     * the end, another negative code when the listing failed (a failed
     * listing is never an end: the caller reports it). Records that cannot
     * become a child (no name, no usable file id) are skipped and logged. */
    virtual int next(IZeFSNode **out) = 0;
    virtual int nextN(IZeFSNode **out, int count) = 0;
    virtual IZeFSNode *getNode() = 0;
    virtual int putBack(IZeFSNode *node) = 0;
    virtual int rewind() = 0;
};

class ZeFSOpenFile;

/* Opens the node's contents (mode: VOSTREAM_READ, VOSTREAM_WRITE, and
 * VOSTREAM_TRUNC to empty the file in the service before answering): 0 and
 * *out (one reference; the node referenced, the app not), or why it could
 * not be opened, with nothing made: BRERR_NOMEM, BRERR_NOENT when the
 * node's record is gone, the service's failure to give the stream, or to
 * empty the file (BRERR_IO, BRERR_TIMEDOUT, BRERR_NOTAUTH, ...). */
int ZeFSOpenFile__new(ZeFSOpenFile **out, ZeFSApp *app, ZeFSNode *node, uint64_t handle,
                      unsigned mode);

class ZeFSOpenFile final : public IZeFSOpenFile {
public:
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;

    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IVoStream *dst, int64_t length) override;
    int pread(void *buf, unsigned len, int64_t offset) override;
    int pwrite(const void *buf, unsigned len, int64_t offset) override;
    uint64_t getHandle() override { return handle_; }
    IZeFSNode *getNode() override;

    /* For the core. */
    ZeFSNode *node() { return node_.get(); }
    unsigned mode() const { return mode_; }
    void markReopen() { reopen_.store(true); }
    /* The file's mutex, for a BrMutexGuard of another caller. */
    brmutex_s *mutex() { return lock_; }
    /* Bytes written since the last sync, which the service may not hold. */
    bool dirty() const { return dirty_.load(); }
    /* A modified time was set on the node while this file was open for
     * writing: its later writes keep it instead of stamping their own. */
    void keepTime() { keepTime_.store(true); }
    /* sync without the node's lock, for another caller (a resize, another
     * handle's read); the file's mutex held by the caller. 0 when there is
     * nothing to send. A failure is also kept for this file's own next
     * sync or close, which report it to the writer. */
    int flush();
    /* After a resize through the node, made or not, `size` is the node's
     * size (the file's mutex held by the caller): the record this file's
     * stream keeps in step with its writes learns it when it is not the
     * node's cached one (a move or a cache eviction fetched that anew), so
     * later writes grow the file from there rather than from a stale size. */
    void resized(int64_t size);

private:
    template <class T, class... Args> friend int vo__make(T **out, Args &&...args);
    ZeFSOpenFile() = default;
    /* As ZeFSOpenFile__new: the references and the node's open counts
     * (which the destructor gives back whatever failed), the mutex, the
     * stream, and a truncating open's emptying. */
    int init(ZeFSApp *app, ZeFSNode *node, uint64_t handle, unsigned mode);
    ~ZeFSOpenFile();
    int openStream();
    int writeCommon(const void *buf, unsigned len, int64_t offset, bool positional);
    int readCommon(void *buf, unsigned len, int64_t offset, bool positional);
    int prepareRead();
    int flushOthers();
    int syncStream(VoVFSRPCSentCommit *beside = nullptr);
    int store(bool writer, bool lockNode);
    void markDirty();
    void markClean();
    void noteWrite(int64_t end);
    int commitTimes(VoVFSRPCSentCommit *beside);
    void forgetWrites();

    VoRefCount refs_;
    ZeFSApp *app_ = nullptr; /* not referenced: the app outlives its open files */
    VoRef<ZeFSNode> node_;
    uint64_t handle_ = 0;
    unsigned mode_ = 0;
    VoRef<IVoSeekableStream> stream_;
    /* The record the stream was opened with (the stream keeps its size in
     * step with the writes); none for the marker. */
    VoRef<IVoMetadataFile> rec_;
    std::atomic<bool> reopen_{false};
    std::atomic<bool> dirty_{false};
    std::atomic<bool> keepTime_{false};
    /* Under the mutex: this file wrote since its stream was opened (an open
     * GET may hold the old bytes), and the first failure of a flush that
     * is not yet reported. */
    bool wrote_ = false;
    int lostRc_ = 0;
    /* Under the mutex: the end of the farthest write since the last sync. */
    int64_t unsentEnd_ = 0;
    brmutex_s *lock_ = nullptr;
};

/* Unusable records in a row a listing skips before it counts as failed. */
#define ZEFS_LIST_SKIP_MAX 256

/* Over a service folder's child records. */
class ZeFSOpenDirectory : public IZeFSOpenDirectory {
public:
    /* App and node are referenced; the iterator is taken over. */
    ZeFSOpenDirectory(ZeFSApp *app, ZeFSNode *node, uint64_t handle, IVoIter *it,
                      int64_t folderMtime);
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;
    uint64_t getHandle() override { return handle_; }
    int next(IZeFSNode **out) override;
    int nextN(IZeFSNode **out, int count) override;
    IZeFSNode *getNode() override;
    int putBack(IZeFSNode *node) override;
    int rewind() override;

    int position() const { return pos_; }
    int64_t folderMtime() const { return folderMtime_; }
    /* A new iterator (taken over): position 0, opened now. */
    void restart(IVoIter *it);
    /* Static folders: a new list. */
    virtual void restartList(const std::vector<uint64_t> &ids) {}
    /* This listing answers only for the names it gives: its end leaves the
     * folder's listing time as it is, so names it did not give are still
     * asked about (a listing no caller asked to see). */
    void answerGivenOnly() { givenOnly_ = true; }

protected:
    virtual ~ZeFSOpenDirectory();
    virtual int nextCore(IZeFSNode **out);
    /* The folder's file key as "dev:svc:fid", for log lines. */
    std::string folderText();
    void logSkipped(const char *what, const char *which);
    /* At the end of a complete listing: sets the folder's listing time. */
    void markListed();

    VoRefCount refs_;
    VoRef<ZeFSApp> app_;
    VoRef<ZeFSNode> node_;
    uint64_t handle_;
    VoRef<IZeFSNode> putBack_;
    VoRef<IVoIter> it_;
    int64_t opened_;
    uint64_t epoch_; /* the folder's listing epoch when the listing began */
    int pos_ = 0;
    int64_t folderMtime_;
    /* Children given so far, for the folder to answer again (at most
     * keepMax_, the file cache's bound in entries when the listing began;
     * tooMany_ when there were more). */
    std::vector<uint64_t> given_;
    size_t keepMax_;
    bool tooMany_ = false;
    bool ended_ = false; /* the listing reached its end */
    bool givenOnly_ = false;
    /* The folder is pinned in the file cache from the listing's start to
     * its end or release, so that no other folder's records evict the
     * records it gives while it runs. */
    bool pinned_ = false;
    void unpin();
};

/* Over a copy of a static folder's children, or of the children a fresh
 * listing of a service folder gave (ZeFSApp::freshChildren, `listed`); such
 * a copy rewound lists from the service. A child is handed out while its
 * node is in the table and, for a listing's copy, still has the folder for
 * its parent: one that went or moved since is passed over. */
class ZeFSOpenDirectoryStatic final : public ZeFSOpenDirectory {
public:
    ZeFSOpenDirectoryStatic(ZeFSApp *app, ZeFSNode *node, uint64_t handle,
                            std::vector<uint64_t> ids, bool listed = false);
    void restartList(const std::vector<uint64_t> &ids) override;

protected:
    int nextCore(IZeFSNode **out) override;

private:
    std::vector<uint64_t> ids_;
    size_t cursor_ = 0;
    bool listed_;
};

#endif
