/* Helpers of the format parser tests: generated fixtures and item maps. */
#ifndef TESTS_MEDIA_FMTTESTUTIL_H
#define TESTS_MEDIA_FMTTESTUTIL_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/vomemstream.h"
#include "core/vostream_win32.h"
#include "media/vofmt.h"
#include "tests/testutil.h"

namespace fmttest {

// Runs the fixture script with kind, the path and the JSON spec, and returns the path even when
// the script fails; a failure is only recorded as a test failure. The arguments are wrapped in
// single quotes, so neither path nor json may contain one.
inline std::string fixture(const TempDir &dir, const char *kind, const std::string &name, const std::string &json)
{
    std::string path = dir.file(name);
    std::string cmd = std::string("/usr/bin/python3 -B " QB_SOURCE_DIR "/tests/media/mkfixture.py ") + kind +
                      " '" + path + "' '" + json + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return path;
}

// A missing or unreadable file gives an empty string, because the stream simply fails.
inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline VoRef<IVoStream> openFile(const std::string &path)
{
    VoStreamWin32 *s = nullptr;
    // s starts null, so an open that fails without setting it yields an empty VoRef after
    // recording the failure.
    EXPECT_EQ(VoStreamWin32__open(&s, path.c_str(), VOSTREAM_READ), 0) << path;
    return VoRef<IVoStream>(s);
}

/* The items of a map as key -> text ("<obj>" for objects). */
inline std::map<std::string, std::string> itemsOf(IVoFormatParser *p)
{
    std::map<std::string, std::string> out;
    VoRef<VoMap> m;
    if (p->getItems(m.out()) != 0)
        return out;
    void *pos = nullptr;
    for (VoMapEntry *e = m->firstEntry(&pos); e; e = m->nextEntry(&pos))
        out[e->key] = (uint32_t)e->votype == VOTYPE_CSTR ? (const char *)e->value : "<obj>";
    return out;
}

/* Runs a parser over a file with pump (readSize 0) or by reads of readSize. */
inline std::map<std::string, std::string> parseFile(const std::string &path, int readSize = 0, int *state = nullptr)
{
    VoRef<IVoStream> s = openFile(path);
    VoRef<IVoFormatParser> p;
    EXPECT_EQ(VoFmtParser__new(s.get(), nullptr, p.out()), 0);
    // A failed construction has already been recorded; returning an empty map lets the test go on
    // and fail on its contents.
    if (!p)
        return {};
    if (readSize == 0) {
        EXPECT_EQ(p->pump(), 0);
    } else {
        std::vector<char> buf(readSize);
        // Reads until read returns 0 or a negative error; the bytes themselves are thrown away,
        // since only the items and the state are checked.
        while (p->read(buf.data(), readSize) > 0) {
        }
    }
    // Items and state are taken before releaseStream, while the parser still holds its stream.
    auto items = itemsOf(p.get());
    if (state)
        *state = p->getState();
    p->releaseStream();
    return items;
}

/* Parses bytes held in memory by pump; the state through `state`. */
inline std::map<std::string, std::string> parseBytes(const std::string &data, int *state = nullptr)
{
    VoRef<IVoMemStream> m;
    // The stream reads straight from data's buffer, so data must outlive the parser.
    EXPECT_EQ(VoMemStream__new(m.out(), (void *)data.data(), data.size(), VOSTREAM_READ), 0);
    VoRef<IVoFormatParser> p;
    EXPECT_EQ(VoFmtParser__new(m.get(), nullptr, p.out()), 0);
    if (!p)
        return {};
    // Unlike parseFile, any result of at least 0 is accepted from pump.
    EXPECT_GE(p->pump(), 0);
    auto items = itemsOf(p.get());
    if (state)
        *state = p->getState();
    p->releaseStream();
    return items;
}

/* The "xze-tn" picture: its bytes and MIME type. */
inline bool pictureOf(IVoFormatParser *p, std::string *bytes, std::string *mime)
{
    VoRef<VoMap> m;
    if (p->getItems(m.out()) != 0)
        return false;
    VoRef<IVoStream> s;
    int vt = VOTYPE_IID_IVOSTREAM;
    // vt asks get for a stream interface; the picture counts only when the lookup succeeds and a
    // stream actually came back.
    bool ok = m->get("xze-tn", &vt, (void **)s.out()) == 0 && s;
    if (ok) {
        VoRef<IVoObjWithMimeType> mt;
        // The MIME type is optional; *mime is left as it was when the stream lacks that interface.
        if (mt.query(s.get(), VOTYPE_IID_IVOOBJWITHMIMETYPE) == 0)
            *mime = mt->getMimeType();
        // Rewinds first, since the parser may have left the stream anywhere, then replaces *bytes
        // with the whole content.
        s->seek(0, VOSTREAM_SEEK_SET);
        char buf[4096];
        int n;
        bytes->clear();
        while ((n = s->read(buf, sizeof(buf))) > 0)
            bytes->append(buf, n);
    }
    return ok;
}

} // namespace fmttest

#endif
