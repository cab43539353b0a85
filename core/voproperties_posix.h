/* Properties looked up in the command line, the environment, a small text
 * file of "name=value" lines and a defaults table, in that order. The file
 * store is used only when no other properties object is installed (the
 * file-system core makes one for itself).
 *
 * getString answers the value's length in bytes. Writes go to the file
 * only: each set or delete re-reads the file under an exclusive lock on
 * "<file>.lock", applies the one change, writes a temporary file, syncs it
 * and renames it over the file, so a crash leaves the old or the new file
 * and two processes writing at once lose nothing. A file that exists but
 * cannot be read (larger than VOPROPERTIES_POSIX_MAX_FILE, unreadable) is
 * never overwritten: writes are refused with the read's error. New files
 * are made with mode 0600. */
#ifndef CORE_VOPROPERTIES_POSIX_H
#define CORE_VOPROPERTIES_POSIX_H

#include "core/brhash.h"
#include "core/brthread.h"
#include "core/voproperties.h"

#define VOPROPERTIES_POSIX_MAX_FILE 65536 /* bytes of a store file */
#define VOPROPERTIES_POSIX_MAX_PATH 2047  /* bytes of a store path */

class VoPropertiesPOSIX : public VoPropertiesBase {
public:
    /* Made by vo__make(&out, argc, argv, flags, defaults) or the factories
     * below. */
    VoPropertiesPOSIX() : VoPropertiesBase(0, nullptr) {}
    ~VoPropertiesPOSIX() override;
    /* argv (argc entries) is borrowed from the creator and must outlive
     * the object. 0, or BRERR_NOMEM when the lock or table cannot be made. */
    int init(int argc, char **argv, unsigned flags, const char **defaults);

    int getString(const char *name, char *buf, int size) override;
    /* BRERR_READONLY when read-only; BRERR_NOENT without a file path; BRERR_INVAL for a name that is
     * empty or holds '=', CR or LF, or a value holding CR or LF; the read
     * error of a file that could not be read; BRERR_NOSPACE when the file would grow
     * past VOPROPERTIES_POSIX_MAX_FILE; BRERR_INVAL when the file cannot be written
     * (nothing is changed then); else 0. Posts the change event when the
     * value changed (setting the current value rewrites the file and posts
     * nothing; deleting an absent value changes nothing). */
    int setString(const char *name, const char *value) override;
    /* Deletes the file: 0, brfile_unlink's error when that fails (BRERR_NOENT
     * when it is already gone), BRERR_NOFILE without a path. */
    int deleteStore() override;

    /* Reads the file at `path` into the entries and, on success, keeps the
     * path as the store's. 0; BRERR_NOENT when there is no such file; BRERR_NOMEM for a file
     * over VOPROPERTIES_POSIX_MAX_FILE bytes; BRERR_IO when it cannot be read;
     * BRERR_INVAL for a path over VOPROPERTIES_POSIX_MAX_PATH. Only for a store that
     * holds no path yet. */
    int readStore(const char *path);
    /* Keeps `path` as the store's file without reading it; with `readError`
     * non-zero, writes are refused with that code. */
    int setPath(const char *path, int readError);
    const char *path() const { return path_; }

private:
    void takeBusy();
    void giveBusy();
    int update(const char *name, const char *value, bool *changed);

    int argc_ = 0;
    char **argv_ = nullptr;
    brmutex_s lock_{BRMUTEX_PLAIN, "voproperties"};
    brcond_s cond_;
    int busy_ = 0;
    char *path_ = nullptr;
    int readError_ = 0;
    brhash_s *entries_ = nullptr;
    int seq_ = 0;
};

/* An object over the file `path` (NULL: none), read at once when it exists;
 * the path is kept unless the file exists but cannot be read, in which case
 * writes are refused. 0, BRERR_INVAL, BRERR_NOMEM. */
int VoPropertiesPOSIX__new(VoProperties **out, const char *path, unsigned flags,
                           const char **defaults);

/* An object over a file found by the search: the name is "vosrvc.conf", or
 * the last part of argv[0] followed by ".conf"; tried in the current
 * folder, in $HOME, as "/etc/<name>", beside argv[0] when it names a
 * folder, and in the current folder again, each also as the hidden
 * ".<name>". When none can be read the store's path is the bare name (a
 * later set creates it in the current folder), unless a candidate existed
 * but could not be read: then writes are refused. Installed as the
 * process-wide object, replacing any. */
int VoPropertiesPOSIX__newGlobal(VoProperties **out, int argc, char **argv, unsigned flags,
                                 const char **defaults);

#endif
