/* The copy engine: copies a file or a whole folder tree from one
 * second-generation file system into a folder of another, or of the same
 * one. Inside one file system the file system copies (copyFile); when it
 * cannot (BRERR_NOTIMPL or BRERR_UNSUPPORTED), and between two file systems, each file and folder is
 * created at the destination and every resource (primary contents and
 * renditions) moves through streams as an import. The engine first counts
 * what it will copy, reports into an optional copy tracker and stops when
 * the tracker's canceller says so (log tag "COPY").
 *
 * Threads: a copy runs on one worker of the caller's pool, or on the
 * calling thread without one; the tracker is read and cancelled from other
 * threads. The engine holds no lock; a task's fields belong to its one
 * thread. */
#ifndef VFS_VOVFS2COPY_H
#define VFS_VOVFS2COPY_H

#include "core/brthreadpool.h"
#include "core/voobj.h"
#include "vfs/vofilecopytracker.h"
#include "vfs/vovfsbase.h"

/* Folders nested deeper than this are not counted by the pre-scan. */
#define VOVFS2COPY_SCAN_DEPTH 32
/* Folders nested deeper than this are not copied (BRERR_TOOMANY): bounds the
 * recursion on a worker's stack whatever a file system lists. */
#define VOVFS2COPY_MAX_DEPTH 64
/* First bytes read from a source resource before the destination opens. */
#define VOVFS2COPY_PEEK 65536
/* Options of a resource opened for writing. */
#define VOVFS2COPY_WRITE_OPTIONS "purpose=import"

/* Copy flags (vovfs2copy__create).
 * REPLACE: a file whose name the destination folder already holds as a
 * file is written into that file instead of being created (a creation fails
 * on a taken name): the file keeps its ID and each resource takes the new
 * content as it is written. On the service an upload replaces a content
 * only once complete, so a failed copy leaves the earlier content there. A
 * folder of that name is never replaced: the creation is asked for as
 * without the flag. For a caller that knows the destination file is its
 * own earlier copy. */
#define VOVFS2COPY_FLAG_REPLACE 0x01u

struct IVoVFS2Copy : IVoObj {
    /* Copies srcFile of srcVfs into dstFolder of dstVfs. With a pool the
     * copy is queued and the queuing result returned (the owner follows the
     * copy through the tracker); without one it runs here and its result is
     * returned. */
    virtual int startCopy(brthreadpool_s *pool, const char *label, IVoVFS2 *srcVfs,
                          IVoVFSFile *srcFile, IVoVFS2 *dstVfs, IVoVFSFile *dstFolder) = 0;
};

class VoVFS2Copy final : public IVoVFS2Copy {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj only; BRERR_NOENT for anything else. */
    int getifc(unsigned iid, void **out) override;
    int startCopy(brthreadpool_s *pool, const char *label, IVoVFS2 *srcVfs, IVoVFSFile *srcFile,
                  IVoVFS2 *dstVfs, IVoVFSFile *dstFolder) override;

    IVoFileCopyTracker *tracker() { return tracker_.get(); }
    IVoVFSOpCanceller *canceller() { return canceller_.get(); }
    unsigned flags() const { return flags_; }

private:
    friend int vovfs2copy__create(IVoVFS2Copy **out, IVoFileCopyTracker *tracker, unsigned flags);
    VoVFS2Copy() = default;
    unsigned flags_ = 0; /* VOVFS2COPY_FLAG_*, fixed at creation */
    VoRef<IVoFileCopyTracker> tracker_;
    VoRef<IVoVFSOpCanceller> canceller_;
};

/* 0 and a new engine reporting into `tracker` (may be NULL; referenced,
 * and asked for its canceller) whose copies follow `flags`
 * (VOVFS2COPY_FLAG_*); BRERR_NOMEM when memory runs out. */
int vovfs2copy__create(IVoVFS2Copy **out, IVoFileCopyTracker *tracker, unsigned flags = 0);

#endif
