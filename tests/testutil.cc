#include "tests/testutil.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/brlog.h"
#include "core/brthread.h"

LogCapture::LogCapture(int level) : old_level_(brlog__getLevel())
{
    brlog__setLevel(level);
    brlog__setSink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
    brlog__clearSink(&LogCapture::sink, this);
    brlog__setLevel(old_level_);
}

void LogCapture::sink(void *user, const char *tag, int level, const char *fmt, va_list ap)
{
    auto *self = static_cast<LogCapture *>(user);
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.push_back(std::string(tag) + "|" + std::to_string(level) + "|" + buf);
}

std::vector<std::string> LogCapture::lines()
{
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

bool LogCapture::contains(const std::string &needle)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &l : lines_)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

static std::atomic<int64_t> g_fake_ticks;
static std::atomic<int64_t> g_fake_wall;
static int64_t fake_ticks() { return g_fake_ticks.load(); }
static int64_t fake_wall() { return g_fake_wall.load(); }

FakeClock::FakeClock(int64_t ticks, int64_t wall)
{
    g_fake_ticks = ticks;
    g_fake_wall = wall;
    brtime__setSource(fake_ticks, fake_wall);
}

FakeClock::~FakeClock() { brtime__setSource(nullptr, nullptr); }

void FakeClock::advance(int64_t ms)
{
    g_fake_ticks += ms;
    g_fake_wall += ms;
}

void FakeClock::setTicks(int64_t t) { g_fake_ticks = t; }
void FakeClock::setWall(int64_t w) { g_fake_wall = w; }

TempDir::TempDir()
{
    std::string tmpl = std::string(QB_BINARY_DIR) + "/tmp";
    std::filesystem::create_directories(tmpl);
    tmpl += "/t_XXXXXX";
    char *p = mkdtemp(tmpl.data());
    if (!p)
        abort();
    path_ = p;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string bytesToHex(const std::string &bytes)
{
    static const char *h = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o += h[c >> 4];
        o += h[c & 15];
    }
    return o;
}

std::vector<std::string> pythonEach(const std::string &body, const std::vector<std::string> &inputs)
{
    TempDir dir;
    {
        std::ofstream in(dir.file("in"));
        for (auto &l : inputs)
            in << bytesToHex(l) << "\n";
        std::ofstream py(dir.file("t.py"));
        py << "import sys, base64, urllib.parse\n"
              "ins = [bytes.fromhex(l.strip()) for l in open(sys.argv[1])]\n"
           << body << "\n";
    }
    std::string cmd = "/usr/bin/python3 " + dir.file("t.py") + " " + dir.file("in") + " > " + dir.file("out");
    std::vector<std::string> r;
    if (system(cmd.c_str()) == 0) {
        std::ifstream out(dir.file("out"));
        for (std::string l; std::getline(out, l);)
            r.push_back(l);
    }
    /* Missing answers compare unequal to any real one. */
    r.resize(inputs.size(), "<no answer from python3>");
    return r;
}
