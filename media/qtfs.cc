/* MP4 fast start. Runs on the converting thread; no shared state. */
#include "media/qtfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/brlog.h"

#define TAG "QTFS"

namespace {

// The only top-level box types accepted; any other type ends the scan as a file that is not
// QuickTime.
const char *const kTopLevel[] = {"PICT", "free", "ftyp", "junk", "mdat", "moov", "pnot", "skip", "wide"};

// Box sizes and offsets are big-endian.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }
void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
void put64(uint8_t *p, uint64_t v)
{
    put32(p, (uint32_t)(v >> 32));
    put32(p + 4, (uint32_t)v);
}

void libcError(const char *what, const char *path)
{
    brlog(TAG, BRLOG_INFO, "%s: %s: %s\n", what, path, strerror(errno));
}

// A zero-length read counts as success without calling fread.
bool readExact(FILE *f, void *buf, size_t n) { return n == 0 || fread(buf, 1, n, f) == n; }

/* Adds `shift` to the entries of one "stco" or "co64" table whose box
 * spans [box, box + size). 0 or 1. */
int patchTable(uint8_t *box, uint64_t size, bool stco, uint64_t shift)
{
    brlog(TAG, BRLOG_INFO, stco ? " patching stco atom...\n" : " patching co64 atom...\n");
    uint64_t width = stco ? 4 : 8;
    // The header is 16 bytes: size and type, version and flags, then the entry count. Three stco
    // entries need 16 + 12 = 28 bytes.
    if (size < 16 || 16 + (uint64_t)be32(box + 12) * width > size) {
        brlog(TAG, BRLOG_INFO, " bad atom size\n");
        return 1;
    }
    uint64_t count = be32(box + 12);
    uint8_t *e = box + 16;
    for (uint64_t k = 0; k < count; k++, e += width) {
        if (stco) {
            // The 32-bit entry is widened before the add, so a result past 32 bits is caught
            // rather than wrapped.
            uint64_t v = (uint64_t)be32(e) + shift;
            if (v > UINT32_MAX) {
                brlog(TAG, BRLOG_INFO, " stco offset %llu no longer fits 32 bits\n", (unsigned long long)v);
                return 1;
            }
            put32(e, (uint32_t)v);
        } else {
            uint64_t v = be64(e);
            if (v > UINT64_MAX - shift) {
                brlog(TAG, BRLOG_INFO, " bad atom size\n");
                return 1;
            }
            put64(e, v + shift);
        }
    }
    return 0;
}

/* Walks the boxes in [p, p + len) and patches every chunk offset table,
 * descending into the boxes that hold the sample tables. The tables are
 * found by the box structure, not by searching the bytes, so a text that
 * happens to read "stco" is never taken for one. 0 or 1. */
int patchOffsets(uint8_t *p, uint64_t len, uint64_t shift, int depth)
{
    static const char *const containers[] = {"moov", "trak", "mdia", "minf", "stbl"};
    uint64_t pos = 0;
    while (pos + 8 <= len) {
        uint64_t size = be32(p + pos), hl = 8;
        // Size 1 means a 64-bit size follows the type, giving a 16-byte header; size 0 means the
        // box runs to the end.
        if (size == 1) {
            if (pos + 16 > len) {
                brlog(TAG, BRLOG_INFO, " bad atom size\n");
                return 1;
            }
            size = be64(p + pos + 8);
            hl = 16;
        } else if (size == 0) {
            size = len - pos; /* to the end of the enclosing box */
        }
        // Comparing with len - pos rather than pos + size avoids overflow with a huge 64-bit size.
        if (size < hl || size > len - pos) {
            brlog(TAG, BRLOG_INFO, " bad atom size\n");
            return 1;
        }
        uint8_t *type = p + pos + 4;
        if (memcmp(type, "stco", 4) == 0 || memcmp(type, "co64", 4) == 0) {
            // A table with a 16-byte header is refused because patchTable reads the count at
            // offset 12.
            if (hl != 8 || patchTable(p + pos, size, type[0] == 's', shift) != 0)
                return 1;
        } else if (depth < 8) {
            for (const char *c : containers)
                if (memcmp(type, c, 4) == 0 && patchOffsets(p + pos + hl, size - hl, shift, depth + 1) != 0)
                    return 1;
        }
        // size is at least hl, which is at least 8, so pos always advances and the loop ends.
        pos += size;
    }
    return 0;
}

// The destructor releases both files and both buffers on every return from run.
struct Files {
    FILE *in = nullptr;
    FILE *out = nullptr;
    uint8_t *ftyp = nullptr;
    uint8_t *moov = nullptr;
    ~Files()
    {
        if (in)
            fclose(in);
        if (out)
            fclose(out);
        free(ftyp);
        free(moov);
    }
};

int run(const char *inPath, const char *outPath, bool *outputMade)
{
    Files f;
    // "e" opens the file close-on-exec.
    f.in = fopen(inPath, "rbe");
    if (!f.in) {
        libcError("fopen", inPath);
        return 1;
    }
    struct stat st;
    if (fstat(fileno(f.in), &st) < 0) {
        libcError("fstat", inPath);
        return 1;
    }
    int64_t fileSize = st.st_size;
    // An empty file gives 0 and no output, the same as a file that needs no rewrite.
    if (fileSize == 0) {
        brlog(TAG, BRLOG_INFO, "last atom in file was not a moov atom\n");
        return 0;
    }
    uint64_t ftypSize = 0, startOffset = 0, moovOffset = 0, moovSize = 0;
    bool ftypSeen = false, lastMoov = false;
    int64_t pos = 0;
    while (pos < fileSize) {
        uint8_t hdr[16];
        if (fseeko(f.in, pos, SEEK_SET) < 0 || !readExact(f.in, hdr, 8)) {
            /* A partial header at the end: the last box was not moov. */
            lastMoov = false;
            break;
        }
        uint64_t size = be32(hdr);
        bool known = false;
        for (const char *t : kTopLevel)
            known = known || memcmp(hdr + 4, t, 4) == 0;
        if (!known) {
            brlog(TAG, BRLOG_INFO, "encountered non-QT top-level atom (is this a Quicktime file?)\n");
            lastMoov = false;
            break;
        }
        // At top level, size 0 (to the end of the file) is refused rather than accepted.
        if (size == 0) {
            brlog(TAG, BRLOG_INFO, "INVALID ATOM SIZE: 0\n");
            return 1;
        }
        uint64_t hl = 8;
        if (size == 1) {
            if (!readExact(f.in, hdr + 8, 8)) {
                libcError("fread", inPath);
                return 1;
            }
            size = be64(hdr + 8);
            hl = 16;
        }
        /* A box smaller than its header, or reaching past the file, cannot
         * be walked or moved. */
        if (size < hl || size > (uint64_t)(fileSize - pos)) {
            brlog(TAG, BRLOG_INFO, "INVALID ATOM SIZE: %llu\n", (unsigned long long)size);
            return 1;
        }
        if (memcmp(hdr + 4, "ftyp", 4) == 0) {
            /* Only a single ftyp box at the very start keeps the media data
             * in one piece behind the moved movie box. */
            if (ftypSeen || pos != 0) {
                brlog(TAG, BRLOG_INFO, "ftyp atom not at the start of the file\n");
                return 1;
            }
            f.ftyp = (uint8_t *)malloc(size);
            if (!f.ftyp) {
                brlog(TAG, BRLOG_INFO, "could not allocate 0x%llX byte for ftyp atom\n", (unsigned long long)size);
                return 1;
            }
            if (fseeko(f.in, pos, SEEK_SET) < 0 || !readExact(f.in, f.ftyp, size)) {
                libcError("fread", inPath);
                return 1;
            }
            ftypSize = size;
            ftypSeen = true;
            // Media copying starts right after ftyp, or at 0 when there is none.
            startOffset = (uint64_t)pos + size;
        }
        // Reassigned for every box, so after the loop it is true only when the final box was moov.
        lastMoov = memcmp(hdr + 4, "moov", 4) == 0;
        if (lastMoov) {
            moovOffset = (uint64_t)pos;
            moovSize = size;
        }
        pos += (int64_t)size;
    }
    // Returning 0 here writes no output file; callers see success with nothing rewritten.
    if (!lastMoov) {
        brlog(TAG, BRLOG_INFO, "last atom in file was not a moov atom\n");
        return 0;
    }
    // QTFS_MOOV_MAX bounds the allocation before malloc sees a size read from the file.
    if (moovSize > QTFS_MOOV_MAX || !(f.moov = (uint8_t *)malloc(moovSize))) {
        brlog(TAG, BRLOG_INFO, "could not allocate 0x%llX byte for moov atom\n", (unsigned long long)moovSize);
        return 1;
    }
    if (fseeko(f.in, (off_t)moovOffset, SEEK_SET) < 0 || !readExact(f.in, f.moov, moovSize)) {
        libcError("fread", inPath);
        return 1;
    }
    // The first child's type sits at offset 12: the moov header, then the child's 4-byte size.
    if (moovSize >= 16 && memcmp(f.moov + 12, "cmov", 4) == 0) {
        brlog(TAG, BRLOG_INFO, "this utility does not support compressed moov atoms yet\n");
        return 1;
    }
    // Moving moov in front of the media shifts every later byte by moovSize. With ftyp 32, media
    // at 32 to 1032 and a 200-byte moov, offset 100 becomes 300.
    if (patchOffsets(f.moov, moovSize, moovSize, 0) != 0)
        return 1;
    if (moovOffset < startOffset) {
        brlog(TAG, BRLOG_INFO, "last atom in file was not a moov atom\n");
        return 0;
    }
    // Everything between ftyp and moov is copied. moov was the last box, so nothing follows it.
    uint64_t toCopy = moovOffset - startOffset;

    /* Never truncate the input through its own name or a link to it. */
    struct stat ost;
    // Comparing device and inode catches the input reached through another name or a hard link.
    if (stat(outPath, &ost) == 0 && ost.st_dev == st.st_dev && ost.st_ino == st.st_ino) {
        brlog(TAG, BRLOG_INFO, "output is the input file: %s\n", outPath);
        return 1;
    }
    // The output is truncated and, when new, created readable and writable by its owner only.
    int fd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !(f.out = fdopen(fd, "wb"))) {
        libcError("fopen", outPath);
        if (fd >= 0)
            close(fd);
        return 1;
    }
    *outputMade = true;
    if (f.ftyp) {
        brlog(TAG, BRLOG_INFO, " writing ftyp atom...\n");
        if (fwrite(f.ftyp, 1, ftypSize, f.out) != ftypSize) {
            libcError("fwrite", outPath);
            return 1;
        }
    }
    brlog(TAG, BRLOG_INFO, " writing moov atom...\n");
    if (fwrite(f.moov, 1, moovSize, f.out) != moovSize) {
        libcError("fwrite", outPath);
        return 1;
    }
    brlog(TAG, BRLOG_INFO, " copying rest of file...\n");
    if (fseeko(f.in, (off_t)startOffset, SEEK_SET) < 0) {
        libcError("fseek", inPath);
        return 1;
    }
    uint8_t buf[1024];
    while (toCopy > 0) {
        size_t n = toCopy < sizeof(buf) ? (size_t)toCopy : sizeof(buf);
        if (!readExact(f.in, buf, n)) {
            libcError("fread", inPath);
            return 1;
        }
        if (fwrite(buf, 1, n, f.out) != n) {
            libcError("fwrite", outPath);
            return 1;
        }
        toCopy -= n;
    }
    // f.out is cleared first so the destructor does not close it again. fclose is checked because
    // buffered writes can fail there.
    FILE *out = f.out;
    f.out = nullptr;
    if (fclose(out) != 0) {
        libcError("fclose", outPath);
        return 1;
    }
    return 0;
}

} // namespace

int qtfs__main(int argc, char **argv)
{
    // A usage error logs and returns 0.
    if (argc != 3 || !argv || !argv[1] || !argv[2]) {
        brlog(TAG, BRLOG_INFO, "Usage: qt-faststart <infile.mov> <outfile.mov>\n");
        return 0;
    }
    bool outputMade = false;
    int rc = run(argv[1], argv[2], &outputMade);
    // Only an output this run created is removed, never a file left untouched.
    if (rc != 0 && outputMade)
        unlink(argv[2]);
    return rc;
}
