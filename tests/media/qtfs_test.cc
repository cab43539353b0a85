#include "media/qtfs.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

const std::string kScript = QB_SOURCE_DIR "/tests/media/qtfscheck.py";

std::string make(const TempDir &dir, const std::string &name, const std::string &json)
{
    std::string path = dir.file(name);
    // Single quotes keep the shell from splitting the path or the JSON, so neither may contain a
    // quote.
    std::string cmd = "/usr/bin/python3 -B " + kScript + " make '" + path + "' '" + json + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return path;
}

std::string verify(const TempDir &dir, const std::string &in, const std::string &out)
{
    std::string res = dir.file("verify.txt");
    // The script's standard output goes to verify.txt and comes back as the result; a nonzero exit
    // is recorded but does not stop the test.
    std::string cmd = "/usr/bin/python3 -B " + kScript + " verify '" + in + "' '" + out + "' > '" + res + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream f(res);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

int qtfs(const std::string &in, const std::string &out)
{
    // The strings are copied so that argv can hold writable char pointers, as the entry point
    // takes char * rather than const.
    std::string a0 = "qtfs", a1 = in, a2 = out;
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    return qtfs__main(3, argv);
}

TEST(Qtfs, MovesTheMovieBoxAndShiftsChunkOffsets)
{
    TempDir dir;
    struct {
        const char *name, *json;
    } cases[] = {
        {"stco", "{\"table\":\"stco\"}"},
        {"co64", "{\"table\":\"co64\",\"chunks\":9}"},
        {"large", "{\"large_mdat\":true}"},
        {"free", "{\"order\":[\"ftyp\",\"free\",\"mdat\",\"moov\"]}"},
        {"noftyp", "{\"order\":[\"mdat\",\"moov\"]}"},
    };
    for (auto &c : cases) {
        std::string in = make(dir, std::string(c.name) + ".mp4", c.json);
        std::string out = dir.file(std::string(c.name) + "-out.mp4");
        ASSERT_EQ(qtfs(in, out), 0) << c.name;
        EXPECT_EQ(verify(dir, in, out), "OK") << c.name;
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // Every output must be readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(Qtfs, NothingToDo)
{
    TempDir dir;
    LogCapture log(BRLOG_INFO);
    std::string first = make(dir, "first.mp4", "{\"order\":[\"ftyp\",\"moov\",\"mdat\"]}");
    // A result of 0 with no output file means there was nothing to do: here the movie box already
    // comes before the media.
    EXPECT_EQ(qtfs(first, dir.file("o1")), 0);
    EXPECT_FALSE(exists(dir.file("o1")));
    EXPECT_TRUE(log.contains("last atom in file was not a moov atom"));

    std::string uuid = make(dir, "uuid.mp4", "{\"order\":[\"ftyp\",\"uuid\",\"mdat\",\"moov\"]}");
    EXPECT_EQ(qtfs(uuid, dir.file("o2")), 0);
    EXPECT_FALSE(exists(dir.file("o2")));
    EXPECT_TRUE(log.contains("encountered non-QT top-level atom"));

    std::string empty = dir.file("empty.mp4");
    // An empty input also succeeds without writing anything.
    std::ofstream(empty).close();
    EXPECT_EQ(qtfs(empty, dir.file("o3")), 0);
    EXPECT_FALSE(exists(dir.file("o3")));

    char a0[] = "qtfs";
    char *argv[] = {a0, nullptr};
    // With no file arguments the usage text goes to the log and the result is still 0.
    EXPECT_EQ(qtfs__main(1, argv), 0);
    EXPECT_TRUE(log.contains("Usage: qt-faststart <infile.mov> <outfile.mov>"));
}

TEST(Qtfs, Failures)
{
    TempDir dir;
    LogCapture log(BRLOG_INFO);
    std::string cmov = make(dir, "cmov.mp4", "{\"cmov\":true}");
    EXPECT_EQ(qtfs(cmov, dir.file("o1")), 1);
    EXPECT_TRUE(log.contains("this utility does not support compressed moov atoms yet"));
    EXPECT_FALSE(exists(dir.file("o1")));

    /* A 32-bit offset that would pass 2^32 fails instead of wrapping. */
    std::string wrap = make(dir, "wrap.mp4", "{\"bare\":true,\"chunks\":1,\"first_co64\":4294967290}");
    EXPECT_EQ(qtfs(wrap, dir.file("o2")), 1);
    EXPECT_FALSE(exists(dir.file("o2")));

    EXPECT_EQ(qtfs(dir.file("missing.mp4"), dir.file("o3")), 1);

    /* The output named as the input never truncates it. */
    std::string in = make(dir, "same.mp4", "{}");
    std::string before = slurp(in);
    // Naming the input as the output returns 1, and the input's bytes are compared to show they
    // are unchanged.
    EXPECT_EQ(qtfs(in, in), 1);
    EXPECT_TRUE(slurp(in) == before);
}

TEST(Qtfs, Co64CarriesIntoTheHighHalf)
{
    TempDir dir;
    // first_co64 is 2^32 - 16, and moving the 32-byte moov ahead of mdat adds 32, giving 2^32 +
    // 16, so the sum must carry into the upper 32 bits.
    std::string in = make(dir, "c.mp4", "{\"bare\":true,\"table\":\"co64\",\"chunks\":1,\"first_co64\":4294967280}");
    std::string out = dir.file("c-out.mp4");
    ASSERT_EQ(qtfs(in, out), 0);
    std::string b = slurp(out);
    /* ftyp (32 bytes), then the 32-byte moov whose one entry ends it. */
    ASSERT_GE(b.size(), 64u);
    // The moov's size field takes 4 bytes at offset 32, so its type sits at 36..39.
    ASSERT_EQ(b.substr(32 + 4, 4), "moov");
    uint64_t v = 0;
    // Reads the table's one entry, moov offset 24, as a big-endian 64-bit value.
    for (int i = 0; i < 8; i++)
        v = v << 8 | (uint8_t)b[32 + 24 + i];
    EXPECT_EQ(v, (1ull << 32) + 16);
}

TEST(Qtfs, HostileInputs)
{
    TempDir dir;
    std::string good = slurp(make(dir, "h.mp4", "{\"chunks\":3}"));
    std::vector<std::string> cases;
    // Truncations at 0, 37, 74, … bytes, each short of the whole file.
    for (size_t cut = 0; cut < good.size(); cut += 37)
        cases.push_back(good.substr(0, cut));
    std::vector<size_t> spots;
    for (size_t i = 0; i < 12; i++)
        spots.push_back(i);
    size_t moov = good.find("moov");
    // Starting at moov's size field (four bytes before its type), every fifth byte to the end is
    // also flipped, along with the first 12 bytes, each to 0x00, 0xff, 0x01 and 0x07.
    for (size_t i = moov - 4; i < good.size(); i += 5)
        spots.push_back(i);
    for (size_t i : spots)
        for (unsigned char v : {0x00, 0xff, 0x01, 0x07}) {
            std::string bad = good;
            bad[i] = (char)v;
            cases.push_back(bad);
        }
    std::string in = dir.file("hostile.mp4"), out = dir.file("hostile-out.mp4");
    for (auto &c : cases) {
        std::ofstream(in, std::ios::binary | std::ios::trunc) << c;
        unlink(out.c_str());
        int rc = qtfs(in, out);
        // Every input must give 0 or 1. A failure must leave no output, and a success that writes
        // one keeps the input's size, since the box is moved, not resized.
        EXPECT_TRUE(rc == 0 || rc == 1);
        if (rc == 1) {
            EXPECT_FALSE(exists(out));
        }
        if (rc == 0 && exists(out)) {
            EXPECT_EQ(slurp(out).size(), c.size());
        }
    }
}

} // namespace
