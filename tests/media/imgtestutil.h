/* Helpers shared by the image tests: files, outside tools, PPM pictures and
 * streams over test bytes. */
#ifndef TESTS_MEDIA_IMGTESTUTIL_H
#define TESTS_MEDIA_IMGTESTUTIL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/vomemstream.h"
#include "media/voimg.h"

namespace imgtest {

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
}

/* Runs a shell command; true when it exited 0. */
inline bool run(const std::string &cmd)
{
    int rc = system((cmd + " 2>/dev/null").c_str());
    return rc == 0;
}

/* A plain RGB picture, rows packed (3 x width bytes each). */
struct Rgb {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    const uint8_t *at(int x, int y) const { return &px[((size_t)y * w + x) * 3]; }
    uint8_t *at(int x, int y) { return &px[((size_t)y * w + x) * 3]; }
};

/* A smooth picture with some edges, so that DCT scaling and rotations
 * show. */
inline Rgb pattern(int w, int h)
{
    Rgb p;
    p.w = w;
    p.h = h;
    p.px.resize((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *q = p.at(x, y);
            q[0] = (uint8_t)(x * 255 / (w > 1 ? w - 1 : 1));
            q[1] = (uint8_t)(y * 255 / (h > 1 ? h - 1 : 1));
            q[2] = (uint8_t)(((x / 8 + y / 8) & 1) ? 200 : 40);
        }
    return p;
}

inline std::string toPPM(const Rgb &p)
{
    std::string s = "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
    s.append(reinterpret_cast<const char *>(p.px.data()), p.px.size());
    return s;
}

/* Reads a binary 8-bit PPM as written by djpeg. */
inline bool fromPPM(const std::string &s, Rgb *out)
{
    int w = 0, h = 0, max = 0, n = 0;
    if (sscanf(s.c_str(), "P6 %d %d %d%n", &w, &h, &max, &n) != 3 || max != 255)
        return false;
    size_t off = (size_t)n + 1;
    if (s.size() < off + (size_t)w * h * 3)
        return false;
    out->w = w;
    out->h = h;
    out->px.assign(s.begin() + (long)off, s.begin() + (long)off + (long)w * h * 3);
    return true;
}

/* The image's pixels without the row padding. */
inline Rgb fromImg(const VoImg *img)
{
    Rgb p;
    p.w = img->width;
    p.h = img->height;
    p.px.resize((size_t)p.w * p.h * 3);
    for (int y = 0; y < p.h; y++)
        memcpy(&p.px[(size_t)y * p.w * 3], img->pixels + (size_t)y * img->stride,
               (size_t)p.w * 3);
    return p;
}

inline VoRef<VoImg> toImg(const Rgb &p)
{
    VoRef<VoImg> img;
    if (VoImg__new(img.out(), 0, p.w, p.h, 24) < 0)
        return img;
    for (int y = 0; y < p.h; y++)
        memcpy(img->pixels + (size_t)y * img->stride, &p.px[(size_t)y * p.w * 3],
               (size_t)p.w * 3);
    return img;
}

/* A read-only stream over a copy of the bytes. */
class BytesStream {
public:
    explicit BytesStream(const std::string &data) : data_(data)
    {
        VoMemStream__new(s_.out(), data_.empty() ? nullptr : &data_[0], data_.size(), VOSTREAM_READ);
    }
    IVoStream *get() { return s_.get(); }

private:
    std::string data_;
    VoRef<IVoMemStream> s_;
};

/* A stream that hands out at most `chunk` bytes a read and answers BRERR_AGAIN
 * before every `stallEvery`-th read (0: never): the network's manners.
 * With `overclaim` it also claims that many bytes more than it stored, as a
 * broken stream would. */
class TrickleStream final : public IVoStream {
public:
    TrickleStream(const std::string &data, unsigned chunk, int stallEvery = 0,
                  int overclaim = 0)
        : data_(data), chunk_(chunk), stallEvery_(stallEvery), overclaim_(overclaim)
    {
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int read(void *buf, unsigned len) override
    {
        if (stallEvery_ && (++reads_ % stallEvery_) == 0)
            return BRERR_AGAIN;
        size_t n = data_.size() - pos_;
        if (n > len)
            n = len;
        if (n > chunk_)
            n = chunk_;
        memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return n > 0 ? (int)n + overclaim_ : 0;
    }
    int write(const void *, unsigned) override { return BRERR_INVAL; }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_NOTIMPL; }

private:
    std::string data_;
    size_t pos_ = 0;
    unsigned chunk_;
    int stallEvery_;
    int overclaim_;
    int reads_ = 0;
};

/* A memory stream to write into, and its bytes. */
class SinkStream {
public:
    SinkStream() { VoMemStream__new(s_.out(), nullptr, 65536, VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW); }
    IVoStream *get() { return s_.get(); }
    std::string bytes()
    {
        char *d = nullptr;
        int n = 0;
        s_->getBuffer(&d, &n);
        return std::string(d, (size_t)n);
    }

private:
    VoRef<IVoMemStream> s_;
};

} // namespace imgtest

#endif
