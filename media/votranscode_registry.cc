/* The registry of transcoders, the search for one that takes a request,
 * and the ffmpeg transcoder's factory (which requests it takes). */
#include "media/votranscode_ffmpeg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brutil.h"
#include "core/vostream_win32.h"

#define TAG "XCODE"

namespace {

// Slots are filled from the front and are only ever cleared all together, so the used slots stay
// contiguous and the first null slot ends the list.
votranscode_factory_fn g_factories[VOTRANSCODE_FACTORIES];
// Guards g_factories. It is held only while the table is read or changed, never while a factory
// runs.
constinit brmutex_s g_regLock{BRMUTEX_PLAIN, "votranscode registry"};

/* Holds the registry's lock for a scope. */
class RegistryGuard {
public:
    RegistryGuard() : g_(g_regLock) {}

private:
    BrMutexGuard g_;
};

/* Walks a NUL-separated option list ending with an empty text. */
template <class F> void forEachOption(const char *list, F f)
{
    if (!list)
        return;
    // Each entry is followed by its NUL, so stepping strlen + 1 lands on the next entry. An empty
    // entry (a second NUL in a row) ends the walk, and a NULL list counts as empty.
    for (const char *p = list; *p; p += strlen(p) + 1)
        f(p);
}

} // namespace

// Stores the factory in the first free slot. The same factory may be registered twice and is then
// tried twice. Answers BRERR_NOSPACE once all VOTRANSCODE_FACTORIES slots are taken.
int votranscode__register(votranscode_factory_fn factory)
{
    if (!factory)
        return BRERR_INVAL;
    RegistryGuard g;
    for (int i = 0; i < VOTRANSCODE_FACTORIES; i++)
        if (!g_factories[i]) {
            g_factories[i] = factory;
            return 0;
        }
    return BRERR_NOSPACE;
}

void votranscode__unregisterAll(void)
{
    RegistryGuard g;
    memset(g_factories, 0, sizeof(g_factories));
}

int VoXCodeFFMPEG__registerFactory(void)
{
    return votranscode__register(VoXCodeFFMPEG__factory);
}

// Asks each registered factory in order until one answers 0, and that factory has filled *out. The
// source is rewound for the factories and put back at its former offset afterwards. Answers
// BRERR_NOENT when none accepts.
int votranscode__findTranscode(IVoTranscode **out, IVoTranscode *previous, const char *srcOptions,
                               const char *dstOptions, IVoStream *source, int extra)
{
    (void)extra;
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    brlog(TAG, BRLOG_INFO, "FIND TRANSCODE...\n");
    int64_t pos = 0;
    if (source) {
        // A zero-byte relative seek only reports the current offset. A negative answer means the
        // offset cannot be restored later.
        pos = source->seek(0, VOSTREAM_SEEK_CUR);
        if (pos < 0) {
            brlog(TAG, BRLOG_INFO, "Failed to get current stream byte offset, ignoring: %lld\n", (long long)pos);
        } else if (pos != 0) {
            source->seek(0, VOSTREAM_SEEK_SET);
        }
        uint8_t hint[128];
        // These first bytes are read only for the verbose log.
        int n = source->read(hint, sizeof(hint));
        if (n > 0) {
            brlog(TAG, BRLOG_VERBOSE, "Read %d bytes from source stream for hint:\n", n);
            brhexdump(TAG, BRLOG_VERBOSE, hint, n, 0);
        } else {
            brlog(TAG, BRLOG_VERBOSE, "Failed to read from source stream: %d\n", n);
        }
        // Every factory reads the stream from its beginning.
        source->seek(0, VOSTREAM_SEEK_SET);
    }
    std::string mime;
    std::string url;
    forEachOption(srcOptions, [&](const char *o) {
        brlog(TAG, BRLOG_INFO, "SRC FORMAT OPTION: %s\n", o);
        if (strncmp(o, "mimetype=", 9) == 0)
            mime = o + 9;
        else if (strncmp(o, "url=", 4) == 0)
            url = o + 4;
    });
    forEachOption(dstOptions, [&](const char *o) { brlog(TAG, BRLOG_INFO, "DEST FORMAT OPTION: %s\n", o); });
    // Without a mimetype option, the type is taken from the url's path. It stays empty when
    // brmime__typeForPath knows none.
    if (mime.empty() && !url.empty()) {
        const char *m = brmime__typeForPath(url.c_str());
        if (m)
            mime = m;
    }
    VoXCodeRequest_t req = {mime.c_str(), srcOptions, dstOptions};
    int rc = BRERR_NOENT;
    votranscode_factory_fn list[VOTRANSCODE_FACTORIES];
    {
        RegistryGuard g;
        // The table is copied so that the factories run without the lock. A factory may search
        // again (the ffmpeg one does), which would otherwise take the plain lock a second time.
        memcpy(list, g_factories, sizeof(list));
    }
    for (int i = 0; i < VOTRANSCODE_FACTORIES && list[i]; i++) {
        if (list[i](out, previous, &req, source) == 0) {
            brlog(TAG, BRLOG_INFO, "  FOUND TRANSCODER\n");
            rc = 0;
            break;
        }
    }
    if (rc != 0)
        brlog(TAG, BRLOG_INFO, "  NO TRANSCODER FOUND\n");
    // With an unknown offset (pos < 0), the stream is left at its start.
    if (source && pos >= 0) {
        brlog(TAG, BRLOG_VERBOSE, "Restoring stream byte offset to %lld\n", (long long)pos);
        source->seek(pos, VOSTREAM_SEEK_SET);
    }
    return rc;
}

int VoXCodeFFMPEG__newWin32(IVoTranscode **out, VoXCodeFFMPEGOptions_t *options, IVoStream *source);

// Takes requests whose source type begins with "video/" and whose destination options are all
// known to it. It then either hands out the result of an earlier ffmpeg transcode of the same file
// or makes a new ffmpeg transcoder.
int VoXCodeFFMPEG__factory(IVoTranscode **out, IVoTranscode *previous, VoXCodeRequest_t *request,
                           IVoStream *source)
{
    if (!out || !request)
        return BRERR_INVAL;
    if (!request->srcMimeType || strncmp(request->srcMimeType, "video/", 6) != 0) {
        brlog(TAG, BRLOG_INFO, "Failed to discern video\n");
        return BRERR_INVAL;
    }
    brlog(TAG, BRLOG_INFO, "Identified video\n");
    VoXCodeFFMPEGOptions_t o = {};
    std::string mime, quality, duration, url;
    int bad = 0;
    // A single unknown element refuses the whole request, and after one the rest are skipped.
    forEachOption(request->dstOptions, [&](const char *e) {
        if (bad)
            return;
        // A mimetype other than image/jpeg or video/mp4 falls to the last branch and counts as
        // unknown.
        if (strncmp(e, "mimetype=", 9) == 0 &&
            (strcmp(e + 9, "image/jpeg") == 0 || strcmp(e + 9, "video/mp4") == 0)) {
            mime = e + 9;
        } else if (strncmp(e, "width=", 6) == 0) {
            o.width = atoi(e + 6);
        } else if (strncmp(e, "height=", 7) == 0) {
            o.height = atoi(e + 7);
        } else if (strncmp(e, "crop=", 5) == 0) {
            o.crop = atoi(e + 5);
        } else if (strncmp(e, "quality=", 8) == 0 && (strncasecmp(e + 8, "low", 3) == 0 ||
                                                       strncasecmp(e + 8, "med", 3) == 0 ||
                                                       strncasecmp(e + 8, "hi", 2) == 0)) {
            // Only the prefix is compared, ignoring case: "HIGH" and "hi" give "high", "Medium"
            // gives "medium", and "lowest" gives "low".
            quality = strncasecmp(e + 8, "low", 3) == 0 ? "low" : strncasecmp(e + 8, "med", 3) == 0 ? "medium" : "high";
        } else {
            brlog(TAG, BRLOG_WARNING, "Unsupported destination format element: '%s'\n", e);
            bad = 1;
        }
    });
    // A destination type is required. Width, height, crop and quality may be left out, staying 0
    // or NULL.
    if (bad || mime.empty())
        return BRERR_INVAL;
    forEachOption(request->srcOptions, [&](const char *e) {
        if (strncmp(e, "duration=", 9) == 0)
            duration = e + 9;
        else if (strncmp(e, "url=", 4) == 0)
            url = e + 4;
    });
    // These pointers point into the local strings, which outlive the VoXCodeFFMPEG__newWin32 call
    // below.
    o.mimeType = mime.c_str();
    o.quality = quality.empty() ? nullptr : quality.c_str();
    o.duration = duration.empty() ? nullptr : duration.c_str();
    o.sourcePath = url.empty() ? nullptr : url.c_str();
    VoRef<IVoTranscodeImpl> impl;
    // Reuse is considered only when the previous transcoder reports this same factory, so the
    // static_cast below only ever applies to an ffmpeg transcoder.
    if (previous && impl.query(previous, VOTYPE_IID_IVOTRANSCODEIMPL) == 0) {
        bool same = impl->getFactory() == VoXCodeFFMPEG__factory;
        impl.reset();
        VoXCodeFFMPEG *prev = same ? static_cast<VoXCodeFFMPEG *>(previous) : nullptr;
        std::string path;
        VoRef<IVoFileStream> fs;
        if (prev && source && fs.query(source, VOTYPE_IID_IVOFILESTREAM) == 0) {
            // A null buffer asks for the path's length, and the second call fetches it with room
            // for the terminator.
            int len = fs->getPath(nullptr, 0);
            if (len > 0) {
                std::vector<char> b((size_t)len + 1);
                if (fs->getPath(b.data(), len + 1) >= 0)
                    path = b.data();
            }
            fs.reset();
        }
        // The earlier result serves when it came from the same file, has the wanted type, was not
        // cropped and is at least as large on both sides. With no width or height asked (0), any
        // size serves.
        if (prev && !path.empty() && prev->sourcePath() && path == prev->sourcePath() &&
            strcmp(prev->mimeType(), mime.c_str()) == 0 && !prev->cropped() && prev->outWidth() >= o.width &&
            prev->outHeight() >= o.height) {
            brlog(TAG, BRLOG_INFO, "Reusing previous transcode result!\n");
            if (previous->seek(0, VOSTREAM_SEEK_SET) == 0) {
                char src[80];
                // The source list is one "mimetype=..." entry. Writing at most 79 bytes and
                // clamping n to 78 leaves room for the second NUL that ends the list.
                int n = snprintf(src, sizeof(src) - 1, "mimetype=%s", prev->mimeType());
                if (n < 0 || n > (int)sizeof(src) - 2)
                    n = (int)sizeof(src) - 2;
                src[n + 1] = 0;
                // The earlier output becomes the source of a fresh search with no previous, so
                // that search cannot reuse again.
                return votranscode__findTranscode(out, nullptr, src, request->dstOptions, previous, 0);
            }
        }
    }
    // Also reached when reuse was considered but refused, or when the rewind failed.
    return VoXCodeFFMPEG__newWin32(out, &o, source);
}
