/* The media benchmark's driver (bench/mediabench runs it): the preview and
 * the thumbnail of each photo, by the calls the import task makes for them
 * (zeimport__decodePreview, zeimport__makeThumbnail, JPEG at the task's
 * quality), written as OUTDIR/NAME_pv.jpg and OUTDIR/NAME_tn.jpg.
 *
 *   previewdriver OUTDIR PHOTO...
 *
 * Prints "NAME WxH wxh" per photo (preview and thumbnail sizes); exits 0
 * when every photo gave both, 1 otherwise. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "client/zeimport/zeimport.h"
#include "core/vostream_win32.h"
#include "media/voimagedecoderjpeg.h"
#include "media/voimg.h"

namespace {

int writeJPEG(VoImg *img, const std::string &path)
{
    VoRef<VoStreamWin32> out;
    int rc = VoStreamWin32__open(out.out(), path.c_str(), VOSTREAM_WRITE | VOSTREAM_CREAT | VOSTREAM_TRUNC);
    if (rc < 0)
        return rc;
    rc = VoImg__encodeJPEG(img, out.get(), ZEIMPORT_JPEG_QUALITY);
    int closed = out->close();
    return rc < 0 ? rc : closed;
}

int onePhoto(const char *outDir, const char *path)
{
    const char *slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.resize(dot);

    VoRef<VoStreamWin32> in;
    int rc = VoStreamWin32__open(in.out(), path, VOSTREAM_READ);
    VoRef<VoImg> pv, tn;
    if (rc >= 0)
        rc = zeimport__decodePreview(pv.out(), in.get());
    if (rc >= 0)
        rc = writeJPEG(pv.get(), std::string(outDir) + "/" + name + "_pv.jpg");
    if (rc >= 0)
        rc = zeimport__makeThumbnail(tn.out(), pv.get(), 1);
    if (rc >= 0)
        rc = writeJPEG(tn.get(), std::string(outDir) + "/" + name + "_tn.jpg");
    if (rc < 0) {
        fprintf(stderr, "previewdriver: %s: %d\n", path, rc);
        return rc;
    }
    printf("%s %dx%d %dx%d\n", name.c_str(), pv->width, pv->height, tn->width, tn->height);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: previewdriver OUTDIR PHOTO...\n");
        return 2;
    }
    int failed = 0;
    for (int i = 2; i < argc; i++)
        if (onePhoto(argv[1], argv[i]) < 0)
            failed++;
    return failed ? 1 : 0;
}
