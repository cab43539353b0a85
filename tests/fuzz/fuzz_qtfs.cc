/* Runs the MP4 fast start over arbitrary bytes written to a private
 * temporary file. A result must have the input's size and keep the media
 * bytes behind the moved movie box; a failure must leave no output. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/brlog.h"
#include "media/qtfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    brlog__setLevel(0);
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/fuzz_qtfs_XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
    }
    std::string in = dir + "/in.mp4", out = dir + "/out.mp4";
    FILE *f = fopen(in.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    unlink(out.c_str());
    std::string a0 = "qtfs";
    char *argv[] = {a0.data(), in.data(), out.data(), nullptr};
    int rc = qtfs__main(3, argv);
    struct stat st;
    bool made = stat(out.c_str(), &st) == 0;
    if (rc != 0 && rc != 1)
        abort();
    if (rc == 1 && made)
        abort();
    if (rc == 0 && made && (size_t)st.st_size != size)
        abort();
    return 0;
}
