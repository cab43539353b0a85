/* The HTTP file stream against the service stand-in (ranged and linear
 * reads, PUT writes at offsets, truncation, 416 and 417, a server ignoring
 * Range, write retries under the fake clock) and a raw peer (a PUT broken
 * after data went out). */
#include "net/vohttpstream.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/vomemstream.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

const char *KEY = "dev1/svc1/42";

std::string pattern(size_t n, int seed = 0)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + seed + i / 251) % 26);
    return s;
}

class Obs : public IVoHTTPRequestObserver {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int onRequest(BRHTTPConnection *, BRHTTPRequest *req, const char *method, const char *path,
                  const char *protocol) override
    {
        calls++;
        lastMethod = method;
        return BRHTTPRequest__addRequestHeader(req, "X-Obs", "1");
    }
    int calls = 0;
    std::string lastMethod;
    virtual ~Obs() = default;
};

struct Stream : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(s.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, 5000, 64), 0);
        url = s.url("/svc/files/") + KEY;
    }
    VoRef<IVoHTTPStream> open(unsigned openFlags, unsigned mode, const char *const *headers = nullptr)
    {
        VoRef<IVoHTTPStream> st;
        EXPECT_EQ(VoHTTPStream__newFromText(st.out(), pool.get(), url.c_str(), openFlags, mode, headers), 0);
        return st;
    }
    std::vector<StandinRequest> reqs(const char *method)
    {
        std::vector<StandinRequest> out;
        for (auto &r : s.requests())
            if (r.method == method)
                out.push_back(r);
        return out;
    }
    Standin s;
    VoRef<IVoHTTPConnPool> pool;
    std::string url;
};

TEST_F(Stream, RangedReadsAskForExactlyTheBytesAndEndAt416)
{
    std::string data = pattern(10000);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, 0);
    std::vector<char> buf(4096);
    ASSERT_EQ(st->pread(buf.data(), 4096, 0), 4096);
    EXPECT_EQ(std::string(buf.data(), 4096), data.substr(0, 4096));
    ASSERT_EQ(st->pread(buf.data(), 4096, 9000), 1000);
    EXPECT_EQ(std::string(buf.data(), 1000), data.substr(9000));
    EXPECT_EQ(st->pread(buf.data(), 4096, 10000), 0);
    EXPECT_EQ(st->pread(buf.data(), 10, 20000), 0);
    auto gets = reqs("GET");
    ASSERT_EQ(gets.size(), 4u);
    ASSERT_TRUE(gets[0].header("Range"));
    EXPECT_EQ(*gets[0].header("Range"), "bytes=0-4095");
    EXPECT_EQ(*gets[1].header("Range"), "bytes=9000-13095");
    EXPECT_EQ(gets[2].status, 416);
    /* Every request went over the one pooled connection. */
    for (auto &g : gets)
        EXPECT_EQ(g.conn, gets[0].conn);

    /* read and seek move the position. */
    EXPECT_EQ(st->seek(9990, VOSTREAM_SEEK_SET), 9990);
    EXPECT_EQ(st->read(buf.data(), 100), 10);
    EXPECT_EQ(st->seek(0, VOSTREAM_SEEK_CUR), 10000);
    EXPECT_EQ(st->close(), 0);
    st.reset();
}

/* The Range header of each GET, in order. */
std::vector<std::string> getRanges(const std::vector<StandinRequest> &gets)
{
    std::vector<std::string> out;
    for (auto &g : gets)
        out.push_back(g.header("Range") ? *g.header("Range") : "(none)");
    return out;
}

std::string rangeText(int64_t from, int64_t count)
{
    return "bytes=" + std::to_string(from) + "-" + std::to_string(from + count - 1);
}

const int64_t W = VOHTTPSTREAM_WINDOW_FIRST;
const int64_t M = VOHTTPSTREAM_WINDOW_MAX;

/* The Range a GET for the window from `from` starts with. */
std::string rangeFrom(int64_t from)
{
    return "bytes=" + std::to_string(from) + "-";
}

/* A reader that took the first window whole gets the rest of the file in
 * one more, asked for once the first ended and on its connection; the end
 * of the file is known from it. */
TEST_F(Stream, LinearReadsAskAFirstWindowThenTheRestOnItsConnection)
{
    std::string data = pattern((size_t)(5 * W + 1000), 3);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
    std::string got;
    std::vector<char> buf(70000);
    for (;;) {
        int r = st->read(buf.data(), (unsigned)buf.size());
        ASSERT_GE(r, 0);
        if (r == 0)
            break;
        got.append(buf.data(), r);
    }
    EXPECT_TRUE(got == data);
    auto gets = reqs("GET");
    EXPECT_EQ(getRanges(gets), (std::vector<std::string>{rangeText(0, W), rangeText(W, M)}));
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].conn, gets[0].conn);

    /* An earlier offset starts again with a first window. */
    ASSERT_EQ(st->pread(buf.data(), 100, 100), 100);
    EXPECT_EQ(std::string(buf.data(), 100), data.substr(100, 100));
    ASSERT_EQ(st->pread(buf.data(), 100, 200), 100);
    EXPECT_EQ(std::string(buf.data(), 100), data.substr(200, 100));
    gets = reqs("GET");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(*gets[2].header("Range"), rangeText(100, W));
    st.reset(); /* the destructor closes */
}

/* Reads of one stream in the orders the kernel's read-ahead sends them on
 * several threads, after a first read at the start: every byte right, each
 * byte fetched once. */
TEST_F(Stream, OutOfOrderReadsNearTheOpenGetFetchEachByteOnce)
{
    const int64_t C = 128 * 1024; /* one read */
    /* E: a little past the first window, within the farthest skip of
     * where the first reads end. */
    const int64_t E = W + 2 * C, size = E + 5000;
    static_assert(W - 2 * C <= VOHTTPSTREAM_GAP_MAX, "the end is within a skip");
    std::string data = pattern((size_t)size, 11);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    struct Case {
        const char *name;
        std::vector<int64_t> offsets;
    } cases[] = {
        {"neighbours swapped", {0, 2 * C, C, 4 * C, 3 * C}},
        {"three reversed", {0, 3 * C, 2 * C, C, 4 * C}},
        {"across the first window's edge", {0, W + C / 2, W - C / 2, 2 * C}},
        {"a skip spanning two windows", {0, W + C, C, W, 2 * C}},
        {"to the end of the file", {0, 2 * C, C, E - C, E, E - 2 * C}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(s.clear(), 0);
        VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
        std::vector<char> buf((size_t)C);
        int64_t end = 0;
        for (int64_t off : c.offsets) {
            int want = (int)std::min<int64_t>(C, size - off);
            ASSERT_EQ(st->pread(buf.data(), (unsigned)C, off), want) << off;
            EXPECT_TRUE(std::string(buf.data(), want) == data.substr(off, want)) << off;
            end = std::max(end, off + want);
        }
        /* The windows follow each other without overlap. */
        auto gets = reqs("GET");
        int64_t next = 0, win = W, last = 0;
        for (auto &g : gets) {
            ASSERT_TRUE(g.header("Range"));
            EXPECT_EQ(*g.header("Range"), rangeText(next, win));
            last = next;
            next += win;
            win = M;
        }
        EXPECT_GE(next, end);
        EXPECT_LT(last, end);
        st.reset();
    }
}

TEST_F(Stream, ReadsFarAheadOrBehindStartAnotherWindow)
{
    /* One byte beyond the farthest skip from where the first read ends. */
    const int64_t far = 1000 + VOHTTPSTREAM_GAP_MAX + 1;
    std::string data = pattern((size_t)(far + 3 * W), 4);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
    std::vector<char> buf(1000);
    ASSERT_EQ(st->pread(buf.data(), 1000, 0), 1000);
    ASSERT_EQ(st->pread(buf.data(), 1000, far), 1000);
    EXPECT_TRUE(std::string(buf.data(), 1000) == data.substr((size_t)far, 1000));
    /* Behind: the bytes were not kept. */
    ASSERT_EQ(st->pread(buf.data(), 1000, 500), 1000);
    EXPECT_TRUE(std::string(buf.data(), 1000) == data.substr(500, 1000));
    EXPECT_EQ(getRanges(reqs("GET")), (std::vector<std::string>{
                                          rangeText(0, W), rangeText(far, W), rangeText(500, W)}));
    st.reset();
}

/* The kernel's first read-ahead requests of a file reach the stream on
 * several threads in any order: a first read a little into the file (the
 * second request overtook the first) reads from the file's start, so the
 * read it overtook is served from the same GET, not from a second one
 * that ends the first. Beyond the farthest skip it starts where it reads. */
TEST_F(Stream, AFirstReadALittleIntoTheFileReadsFromItsStart)
{
    std::string data = pattern((size_t)(2 * W + VOHTTPSTREAM_GAP_MAX), 5);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    std::vector<char> buf((size_t)W);
    struct Case {
        int64_t first;
        std::vector<std::string> ranges;
    } cases[] = {
        {W, {rangeText(0, W), rangeText(W, M)}},
        {VOHTTPSTREAM_GAP_MAX + 1, {rangeText(VOHTTPSTREAM_GAP_MAX + 1, W), rangeText(0, W)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(s.clear(), 0);
        VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
        ASSERT_EQ(st->pread(buf.data(), 1000, c.first), 1000);
        EXPECT_TRUE(std::string(buf.data(), 1000) == data.substr((size_t)c.first, 1000));
        ASSERT_EQ(st->pread(buf.data(), (unsigned)W, 0), (int)W);
        EXPECT_TRUE(std::string(buf.data(), (size_t)W) == data.substr(0, (size_t)W));
        EXPECT_EQ(getRanges(reqs("GET")), c.ranges);
        st.reset();
    }
}

TEST_F(Stream, ShortAndEmptyFilesEndWithoutAnotherRequest)
{
    for (size_t size : {(size_t)0, (size_t)10, (size_t)W}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(s.clear(), 0);
        std::string data = pattern(size, 2);
        ASSERT_EQ(s.putFile(KEY, data), 0);
        VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
        std::vector<char> buf(size + 100);
        EXPECT_EQ(st->pread(buf.data(), (unsigned)buf.size(), 0), (int)size);
        EXPECT_EQ(std::string(buf.data(), size), data);
        EXPECT_EQ(st->pread(buf.data(), 100, (int64_t)size), 0);
        auto gets = reqs("GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].status, size ? 206 : 416);
        st.reset();
    }
}

/* Bytes kept from a skip, received ahead by the pump, or still coming in
 * an open GET never answer a read after the stream wrote over them. */
TEST_F(Stream, AWriteForgetsWhatReadsFetched)
{
    const int64_t C = 64 * 1024;
    struct Case {
        const char *name;
        int64_t size, readAt; /* a read at readAt keeps [readAt - C, readAt) */
    } cases[] = {
        {"one window", 4 * C, C},
        {"pumped window", 3 * W, W + 2 * C},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = pattern((size_t)c.size, 6);
        ASSERT_EQ(s.putFile(KEY, data), 0);
        VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
        std::vector<char> buf((size_t)C);
        for (int64_t off = 0; off < c.readAt - C; off += C)
            ASSERT_EQ(st->pread(buf.data(), (unsigned)C, off), (int)C);
        ASSERT_EQ(st->pread(buf.data(), (unsigned)C, c.readAt), (int)C); /* skips one read */
        std::string patch(100, 'Z');
        int64_t kept = c.readAt - C + 10, ahead = c.readAt + C + 10;
        ASSERT_EQ(st->pwrite(patch.data(), 100, kept), 100);
        ASSERT_EQ(st->pwrite(patch.data(), 100, ahead), 100);
        ASSERT_EQ(st->sync(), 0);
        std::string want = data;
        want.replace((size_t)kept, 100, patch);
        want.replace((size_t)ahead, 100, patch);
        ASSERT_EQ(st->pread(buf.data(), (unsigned)C, c.readAt - C), (int)C);
        EXPECT_TRUE(std::string(buf.data(), C) == want.substr(c.readAt - C, C));
        ASSERT_EQ(st->pread(buf.data(), (unsigned)C, c.readAt + C), (int)C);
        EXPECT_TRUE(std::string(buf.data(), C) == want.substr(c.readAt + C, C));
        st.reset();
    }
}

/* The pump receives from the second window on; a jump leaves it while it
 * still holds a GET, and reading goes on right. */
TEST_F(Stream, AJumpAwayFromThePumpReadsOnRight)
{
    std::string data = pattern((size_t)(15 * W), 12);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
    const int64_t C = 128 * 1024;
    std::vector<char> buf((size_t)C);
    /* Into the second window, past the pump's ring. */
    static_assert(14 * W > VOHTTPSTREAM_PUMP_RING, "the second window outgrows the ring");
    for (int64_t off = 0; off < W + C; off += C) {
        ASSERT_EQ(st->pread(buf.data(), (unsigned)C, off), (int)C);
        ASSERT_EQ(memcmp(buf.data(), data.data() + off, (size_t)C), 0) << off;
    }
    for (int64_t off : {(int64_t)100, 11 * W, 5 * W + 7}) {
        for (int i = 0; i < 3; i++) {
            int64_t at = off + i * C;
            ASSERT_EQ(st->pread(buf.data(), (unsigned)C, at), (int)C);
            ASSERT_EQ(memcmp(buf.data(), data.data() + at, (size_t)C), 0) << at;
        }
    }
    auto gets = getRanges(reqs("GET"));
    ASSERT_EQ(gets.size(), 5u);
    EXPECT_EQ(gets[2], rangeText(100, W));
    EXPECT_EQ(gets[3], rangeText(11 * W, W));
    EXPECT_EQ(gets[4], rangeText(5 * W + 7, W));
    st.reset();
}

/* A connection that breaks inside a pumped window: the bytes that came are
 * answered, and the read after them asks again from there (a read that
 * begins right at the break gets the failure instead). */
TEST_F(Stream, APumpedGetThatBreaksIsAskedForAgain)
{
    std::string data = pattern((size_t)(3 * W), 13);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
    const int64_t C = 100000;
    std::vector<char> buf((size_t)C);
    std::string got;
    int failures = 0;
    /* The second GET (the first the pump holds) breaks 300000 bytes in. */
    ASSERT_EQ(s.rule(R"({"method": "GET", "range": ")" + rangeFrom(W) +
                     R"(", "times": 1, "set": {"drop_at": 300000}})"),
              0);
    while ((int64_t)got.size() < 3 * W) {
        unsigned want = (unsigned)std::min<int64_t>(C, (int64_t)got.size() < W ? W - (int64_t)got.size() : C);
        int r = st->pread(buf.data(), want, (int64_t)got.size());
        if (r < 0) {
            ASSERT_EQ(++failures, 1) << r;
            continue;
        }
        ASSERT_GT(r, 0);
        got.append(buf.data(), r);
    }
    EXPECT_TRUE(got == data);
    auto gets = reqs("GET");
    ASSERT_EQ(gets.size(), 3u);
    ASSERT_TRUE(gets[2].header("Range"));
    long long from = -1, to = -1;
    ASSERT_EQ(sscanf(gets[2].header("Range")->c_str(), "bytes=%lld-%lld", &from, &to), 2);
    EXPECT_GT(from, W);
    EXPECT_LT(from, W + 300000);
    EXPECT_GE(to, 3 * W - 1);
    st.reset();
}

/* A window the pump holds that fails: the bytes before the fault are
 * answered, and the GET is asked for again from there; a read that begins
 * at the fault reports it with its meaning (never as bytes or as the end
 * of the file). Small reads leave the receives mostly to the pump's
 * thread, whole-window reads mostly to the reader. */
TEST_F(Stream, AFailingPumpedWindowIsReportedThenAskedForAgain)
{
    const int64_t size = 3 * W + 777;
    std::string data = pattern((size_t)size, 15);
    struct Case {
        const char *name;
        const char *set; /* the second GET's switches */
        int code;        /* what a read at the fault answers */
        bool atStart;    /* before any byte of the window: always reported */
    } cases[] = {
        {"connection dropped mid-window", R"({"drop_at": 300000})", BRERR_EOF, false},
        {"short range reply", R"({"framing": "eof", "drop_at": 300000})", BRERR_IO, false},
        {"Content-Range elsewhere", R"({"status": 206, "status_body": "abcd",
            "extra_headers": [["Content-Range", "bytes 0-3/9999999"]]})", BRERR_IO, true},
        {"range refused", R"({"status": 500, "status_body": "no"})", BRERR_IO, true},
    };
    for (unsigned readLen : {16u * 1024, (unsigned)W}) {
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(readLen));
            ASSERT_EQ(s.clear(), 0);
            ASSERT_EQ(s.putFile(KEY, data), 0);
            VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
            std::vector<char> buf(readLen);
            std::string got;
            int failures = 0;
            int64_t failedAt = -1;
            ASSERT_EQ(s.rule(R"({"method": "GET", "range": ")" + rangeFrom(W) +
                             R"(", "times": 1, "set": )" + c.set + "}"),
                      0);
            while ((int64_t)got.size() < size) {
                int r = st->pread(buf.data(), readLen, (int64_t)got.size());
                if (r < 0) {
                    ASSERT_EQ(++failures, 1) << r;
                    EXPECT_EQ(r, c.code);
                    failedAt = (int64_t)got.size();
                    continue;
                }
                ASSERT_GT(r, 0) << "the end of the file at " << got.size();
                got.append(buf.data(), (size_t)r);
            }
            EXPECT_EQ(st->pread(buf.data(), readLen, size), 0);
            EXPECT_TRUE(got == data);
            /* The third GET starts where the second failed. */
            auto gets = reqs("GET");
            ASSERT_GE(gets.size(), 3u);
            ASSERT_TRUE(gets[2].header("Range"));
            long long from = -1;
            ASSERT_EQ(sscanf(gets[2].header("Range")->c_str(), "bytes=%lld-", &from), 1);
            if (c.atStart) {
                EXPECT_EQ(failures, 1);
                EXPECT_EQ(failedAt, W);
                EXPECT_EQ(from, W);
            } else {
                EXPECT_GT(from, W);
                EXPECT_LT(from, W + 300000);
                if (failures) {
                    EXPECT_EQ(failedAt, from);
                }
            }
            st.reset();
        }
    }
}

/* A pool that counts the connections given back to it. */
class CountingPool : public IVoHTTPConnPool {
public:
    explicit CountingPool(IVoHTTPConnPool *inner) : inner_(VoRef<IVoHTTPConnPool>::retain(inner)) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int getConnection(IVoURL *url, BRHTTPConnection **out) override
    {
        return inner_->getConnection(url, out);
    }
    int getConnectionForURL(const char *url, BRHTTPConnection **out) override
    {
        return inner_->getConnectionForURL(url, out);
    }
    int releaseConnection(IVoURL *url, BRHTTPConnection *conn) override
    {
        released++;
        return inner_->releaseConnection(url, conn);
    }
    int releaseConnectionForURL(const char *url, BRHTTPConnection *conn) override
    {
        released++;
        return inner_->releaseConnectionForURL(url, conn);
    }
    int clear() override { return inner_->clear(); }
    std::atomic<int> released{0};

private:
    virtual ~CountingPool() = default;
    VoRef<IVoHTTPConnPool> inner_;
};

/* A reader that stays away after a read into a pumped window: the pump's
 * thread receives the rest of the window meanwhile (its GET ends and the
 * connection goes back to the pool), and the next reads get those bytes.
 * The second window, the pump's, ends with the file, half a ring in. Also
 * when the reader first waited long for that window's body: the thread,
 * which looks less often while it finds the reader in, still sees it
 * leave. */
class PumpAhead : public Stream, public ::testing::WithParamInterface<int> {};

TEST_P(PumpAhead, ThePumpReceivesAheadWhileTheReaderIsAway)
{
    const int64_t rest = VOHTTPSTREAM_PUMP_RING / 2; /* the second window's bytes fit the ring */
    const int64_t second = W; /* where the second window starts */
    std::string data = pattern((size_t)(second + rest), 16);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    if (GetParam() > 0) {
        ASSERT_EQ(s.rule(R"({"method": "GET", "range": ")" + rangeFrom(W) +
                         R"(", "times": 1, "set": {"body_delay_ms": )" +
                         std::to_string(GetParam()) + "}}"),
                  0);
    }
    VoRef<CountingPool> counting(new CountingPool(pool.get()));
    VoRef<IVoHTTPStream> st;
    ASSERT_EQ(VoHTTPStream__newFromText(st.out(), counting.get(), url.c_str(), 0,
                                        VOHTTPSTREAM_MODE_LINEAR, nullptr),
              0);
    std::vector<char> buf((size_t)W);
    std::string got;
    auto readTo = [&](int64_t end) {
        while ((int64_t)got.size() < end) {
            unsigned want = (unsigned)std::min<int64_t>(W, end - (int64_t)got.size());
            int r = st->pread(buf.data(), want, (int64_t)got.size());
            ASSERT_GT(r, 0) << got.size();
            got.append(buf.data(), (size_t)r);
        }
    };
    readTo(second); /* the first window */
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil([&] { return counting->released.load() == 1; }));
    readTo(second + 1000);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil([&] { return counting->released.load() == 2; }));
    readTo(second + rest);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(reqs("GET").size(), 2u);
    st.reset();
}

/* The second window's body at once, or after a wait in which the thread
 * looks at the reader many times (it backs off to its longest interval). */
INSTANTIATE_TEST_SUITE_P(BodyDelayMs, PumpAhead, ::testing::Values(0, 500));

std::atomic<int> g_abandoned{0};
int abandoned() { return g_abandoned.load(); }

/* A reader whose request was abandoned stops waiting for the pump's bytes
 * (the pump goes on); the next read gets them. */
TEST_F(Stream, AnAbandonedReadStopsWaitingForThePump)
{
    std::string data = pattern((size_t)(3 * W), 14);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
    std::vector<char> buf((size_t)W);
    /* The second window's body comes late. */
    ASSERT_EQ(s.rule(R"({"method": "GET", "range": ")" + rangeFrom(W) +
                     R"(", "times": 1, "set": {"body_delay_ms": 1000}})"),
              0);
    ASSERT_EQ(st->pread(buf.data(), (unsigned)W, 0), (int)W);
    brthread__setInterruptCheck(abandoned);
    g_abandoned = 1;
    EXPECT_EQ(st->pread(buf.data(), 1000, W), BRERR_INTR);
    g_abandoned = 0;
    brthread__setInterruptCheck(nullptr);
    ASSERT_EQ(st->pread(buf.data(), (unsigned)W, W), (int)W);
    EXPECT_TRUE(std::string(buf.data(), W) == data.substr((size_t)W, (size_t)W));
    EXPECT_EQ(reqs("GET").size(), 2u);
    st.reset();
}

/* A body that stalls while the reader receives it itself fails the read
 * once the connection's read time-out passed; it is not waited for. */
TEST_F(Stream, AStalledBodyTheReaderReceivesTimesOut)
{
    std::string data = pattern((size_t)(3 * W), 15);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPConnPool> quick;
    ASSERT_EQ(VoHTTPConnPool__new(quick.out(), nullptr, 200, 64), 0);
    VoRef<IVoHTTPStream> st;
    ASSERT_EQ(VoHTTPStream__newFromText(st.out(), quick.get(), url.c_str(), 0,
                                        VOHTTPSTREAM_MODE_LINEAR, nullptr),
              0);
    std::vector<char> buf((size_t)W);
    /* The second window's body stalls longer than any time-out; only a
     * read that waits it out gets bytes. */
    ASSERT_EQ(s.rule(R"({"method": "GET", "range": ")" + rangeFrom(W) +
                     R"(", "set": {"body_delay_ms": 30000}})"),
              0);
    ASSERT_EQ(st->pread(buf.data(), (unsigned)W, 0), (int)W);
    EXPECT_LT(st->pread(buf.data(), 1000, W), 0);
    st.reset();
}

TEST_F(Stream, ReadsOnManyThreadsInAnyOrderGetTheirBytes)
{
    const int64_t C = 32 * 1024;
    const int threads = 4, perThread = 40;
    std::string data = pattern((size_t)(C * threads * perThread), 8);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            std::vector<char> buf((size_t)C);
            for (int i = 0; i < perThread; i++) {
                int64_t off = (int64_t)(i * threads + (threads - 1 - t)) * C;
                if (st->pread(buf.data(), (unsigned)C, off) != (int)C ||
                    memcmp(buf.data(), data.data() + off, (size_t)C) != 0)
                    bad++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    st.reset();
}

TEST_F(Stream, ContentRangeThatIsNotTheOneAskedForFails)
{
    ASSERT_EQ(s.putFile(KEY, pattern(1000)), 0);
    const char *values[] = {"bytes 500-3/1000", "bytes 500-x/1000", "bytes 500-1000/1000",
                            "bytes 500-99999999999999999999/*", "bytes 500-600", "items 500-600/1000",
                            "bytes 500-600/1000 trailing"};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        ASSERT_EQ(s.rule(std::string(R"({"method": "GET", "times": 1, "set": {"status": 206,
            "status_body": "abcd", "extra_headers": [["Content-Range", ")") + v + R"("]]}})"), 0);
        VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
        char buf[4];
        EXPECT_EQ(st->pread(buf, 4, 500), BRERR_IO);
        /* The next read asks again. */
        EXPECT_EQ(st->pread(buf, 4, 500), 4);
        st.reset();
    }
}

TEST_F(Stream, ServerIgnoringRangeIsDiscardedOnceAndRefusesWrites)
{
    std::string data = pattern(5000, 1);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    ASSERT_EQ(s.set(R"({"ignore_range": true})"), 0);
    VoRef<IVoHTTPStream> st = open(0, 0);
    std::vector<char> buf(300);
    ASSERT_EQ(st->pread(buf.data(), 300, 1000), 300);
    EXPECT_EQ(std::string(buf.data(), 300), data.substr(1000, 300));
    /* The GET stays open for the next bytes. */
    ASSERT_EQ(st->pread(buf.data(), 300, 1300), 300);
    EXPECT_EQ(std::string(buf.data(), 300), data.substr(1300, 300));
    EXPECT_EQ(reqs("GET").size(), 1u);
    EXPECT_TRUE(static_cast<VoHTTPStream *>(st.get())->stateFlags() & VOHTTPSTREAM_STATE_NORANGE);
    EXPECT_EQ(st->pwrite("x", 1, 0), BRERR_UNSUPPORTED);
    EXPECT_EQ(reqs("PUT").size(), 0u);
    st.reset();
}

TEST_F(Stream, PartialContentMustStartAtTheOffsetAskedFor)
{
    ASSERT_EQ(s.putFile(KEY, pattern(1000)), 0);
    ASSERT_EQ(s.rule(R"({"method": "GET", "times": 1, "set": {"status": 206,
        "status_body": "abcd", "extra_headers": [["Content-Range", "bytes 0-3/1000"]]}})"), 0);
    VoRef<IVoHTTPStream> st = open(0, 0);
    char buf[4];
    EXPECT_EQ(st->pread(buf, 4, 500), BRERR_IO);
    /* The stand-in's own answer starts right and is taken. */
    EXPECT_EQ(st->pread(buf, 4, 500), 4);
    st.reset();
}

TEST_F(Stream, SequentialWritesShareOnePutAndAJumpStartsAnother)
{
    VoRef<Obs> obs(new Obs());
    VoRef<IVoURL> u;
    ASSERT_EQ(VoURL__new(u.out(), url.c_str()), 0);
    VoRef<IVoHTTPStream> st;
    ASSERT_EQ(VoHTTPStream__newWithObserver(st.out(), pool.get(), u.get(), 0, 0, obs.get()), 0);
    std::string a = pattern(100, 1), b = pattern(100, 2), c = pattern(30, 3);
    EXPECT_EQ(st->pwrite(a.data(), 100, 0), 100);
    EXPECT_EQ(st->pwrite(b.data(), 100, 100), 100);
    EXPECT_EQ(reqs("PUT").size(), 0u); /* still streaming */
    EXPECT_EQ(st->pwrite(c.data(), 30, 50), 30);
    EXPECT_EQ(st->sync(), 0);
    auto puts = reqs("PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(*puts[0].header("Range"), "bytes=0-");
    EXPECT_EQ(*puts[0].header("Expect"), "100-Continue");
    EXPECT_TRUE(puts[0].chunked);
    EXPECT_EQ(puts[0].body, a + b);
    EXPECT_EQ(puts[0].chunks, (std::vector<long long>{100, 100}));
    EXPECT_EQ(*puts[1].header("Range"), "bytes=50-");
    EXPECT_EQ(puts[1].body, c);
    EXPECT_TRUE(puts[0].header("X-Obs"));
    EXPECT_EQ(obs->calls, 2);
    std::string file;
    ASSERT_EQ(s.getFile(KEY, &file), 200);
    EXPECT_EQ(file, a.substr(0, 50) + c + a.substr(80) + b);

    /* Reads see what was written. */
    char buf[200];
    ASSERT_EQ(st->pread(buf, 200, 0), 200);
    EXPECT_EQ(std::string(buf, 200), file);
}

TEST_F(Stream, HeadersAndContentLengthFromTheCaller)
{
    const char *headers[] = {"Cookie", "valtoken=abc;", "X-Empty", "", "Content-Length", "5", nullptr};
    VoRef<IVoHTTPStream> st = open(0, 0, headers);
    EXPECT_EQ(st->pwrite("hello", 5, 0), 5);
    EXPECT_EQ(st->sync(), 0);
    auto puts = reqs("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_FALSE(puts[0].chunked);
    EXPECT_EQ(puts[0].body, "hello");
    ASSERT_TRUE(puts[0].header("X-Empty"));
    EXPECT_EQ(*puts[0].header("X-Empty"), "");
    EXPECT_EQ(*puts[0].header("Cookie"), "valtoken=abc;");
    st.reset();
}

TEST_F(Stream, TruncationReplacesTheWholeFile)
{
    struct Case {
        int64_t offset;
        std::string want;
        size_t puts;
    } cases[] = {
        {0, "NEW", 1},
        {10, std::string(10, '\0') + "NEW", 2},
    };
    for (auto &c : cases) {
        s.clear();
        ASSERT_EQ(s.putFile(KEY, pattern(5000)), 0);
        VoRef<IVoHTTPStream> st = open(VOHTTPSTREAM_OPEN_TRUNC, 0);
        EXPECT_EQ(st->pwrite("NEW", 3, c.offset), 3);
        EXPECT_EQ(st->close(), 0);
        auto puts = reqs("PUT");
        ASSERT_EQ(puts.size(), c.puts) << c.offset;
        EXPECT_EQ(puts[0].header("Range"), nullptr);
        if (c.puts == 2) {
            EXPECT_EQ(puts[0].bodyLen, 0);
            EXPECT_EQ(*puts[1].header("Range"), "bytes=10-");
        }
        std::string file;
        ASSERT_EQ(s.getFile(KEY, &file), 200);
        EXPECT_EQ(file, c.want) << c.offset;
        /* Only the first write truncates. */
        EXPECT_EQ(st->pwrite("Z", 1, 0), 1);
        EXPECT_EQ(st->sync(), 0);
        EXPECT_EQ(*reqs("PUT").back().header("Range"), "bytes=0-");
        st.reset();
    }
}

TEST_F(Stream, RefusedPutAndFailedPutStatus)
{
    ASSERT_EQ(s.rule(R"({"method": "PUT", "times": 1, "set": {"expect_status": 417}})"), 0);
    VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_RETRY);
    EXPECT_EQ(st->pwrite("abc", 3, 0), BRERR_UNSUPPORTED);
    EXPECT_EQ(st->pwrite("abc", 3, 0), BRERR_HTTPREFUSE2);
    EXPECT_EQ(reqs("PUT").size(), 1u);
    st.reset();

    ASSERT_EQ(s.rule(R"({"method": "PUT", "times": 1, "set": {"status": 500}})"), 0);
    st = open(0, 0);
    EXPECT_EQ(st->pwrite("abc", 3, 0), 3);
    EXPECT_EQ(st->sync(), BRERR_IO);
    EXPECT_EQ(st->sync(), 0);
    /* A final error also surfaces at the next write that finishes the PUT. */
    ASSERT_EQ(s.rule(R"({"method": "PUT", "times": 1, "set": {"status": 403}})"), 0);
    EXPECT_EQ(st->pwrite("abc", 3, 0), 3);
    EXPECT_EQ(st->pwrite("abc", 3, 100), BRERR_IO);
    st.reset();
}

TEST_F(Stream, RetriesWaitDoublingOnTheTickClock)
{
    LogCapture log(BRLOG_INFO);
    FakeClock clock;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            clock.advance(50);
            usleep(500);
        }
    });
    /* Three connections are reset before the interim answer; the fourth
     * takes the PUT. */
    RawPeer peer;
    const char *reset = R"([{"recv": "head"}, {"rst": true}])";
    std::string script = std::string("[") + reset + "," + reset + "," + reset + R"(,
        [{"recv": "head"}, {"send": "HTTP/1.1 100 Continue\r\n\r\n"}, {"recv": 14},
         {"send": "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}, {"wait_close": true}]])";
    ASSERT_EQ(peer.start(script), 0);
    std::string u = "http://127.0.0.1:" + std::to_string(peer.port()) + "/files/a/b/c";
    VoRef<IVoHTTPStream> st;
    ASSERT_EQ(VoHTTPStream__newFromText(st.out(), nullptr, u.c_str(), 0, VOHTTPSTREAM_MODE_RETRY, nullptr), 0);
    int64_t t0 = brtime__getTicks();
    int rc = st->pwrite("data", 4, 0);
    int64_t waited = brtime__getTicks() - t0;
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(st->sync(), 0);
    done = true;
    ticker.join();
    EXPECT_GE(waited, 3500);
    int retries = 0;
    for (auto &l : log.lines())
        if (l.find("@@@ Retry [") != std::string::npos)
            retries++;
    EXPECT_EQ(retries, 3);
    EXPECT_TRUE(log.contains("@@@ Retry [1/10] pwrite in 500ms: -35"));
    EXPECT_TRUE(log.contains("@@@ Retry [2/10] pwrite in 1000ms"));
    EXPECT_TRUE(log.contains("@@@ Retry [3/10] pwrite in 2000ms"));
    st.reset();
    peer.stop();

    /* Without the retry flag the first failure is returned. */
    RawPeer once;
    ASSERT_EQ(once.start(std::string("[") + reset + "]"), 0);
    u = "http://127.0.0.1:" + std::to_string(once.port()) + "/files/a/b/c";
    ASSERT_EQ(VoHTTPStream__newFromText(st.out(), nullptr, u.c_str(), 0, 0, nullptr), 0);
    EXPECT_EQ(st->pwrite("data", 4, 0), BRERR_CONNRESET);
    st.reset();
}

TEST_F(Stream, BrokenPutAfterDataIsNotRetriedAndSyncReportsIt)
{
    TempDir dir;
    RawPeer peer;
    ASSERT_EQ(peer.start(R"([[{"recv": "head"}, {"send": "HTTP/1.1 100 Continue\r\n\r\n"},
                             {"recv": 60}, {"rst": true}],
                            [{"recv": "head"}, {"send": "HTTP/1.1 100 Continue\r\n\r\n"},
                             {"wait_close": true}]])",
                         dir.file("peer.log")), 0);
    std::string u = "http://127.0.0.1:" + std::to_string(peer.port()) + "/files/a/b/c";
    VoRef<IVoHTTPStream> st;
    ASSERT_EQ(VoHTTPStream__newFromText(st.out(), nullptr, u.c_str(), 0, VOHTTPSTREAM_MODE_RETRY, nullptr), 0);
    std::string first = pattern(100);
    EXPECT_EQ(st->pwrite(first.data(), 100, 0), 100);
    ASSERT_TRUE(peer.waitClosed(0)); /* the reset was sent */
    std::string second = pattern(100000);
    int rc = st->pwrite(second.data(), (unsigned)second.size(), 100);
    EXPECT_LT(rc, 0);
    EXPECT_LT(st->sync(), 0);
    EXPECT_EQ(st->sync(), 0); /* reported once */
    st.reset();
    peer.stop();
    /* No second connection: the write was not resent on its own. */
    FILE *f = fopen(dir.file("peer.log").c_str(), "r");
    ASSERT_TRUE(f);
    std::string logText;
    char line[4096];
    while (fgets(line, sizeof line, f))
        logText += line;
    fclose(f);
    EXPECT_EQ(logText.find("CONN 2"), std::string::npos) << logText;
}

TEST_F(Stream, SeekTable)
{
    VoRef<IVoHTTPStream> st = open(0, 0);
    struct Case {
        int64_t start, offset;
        int whence;
        int64_t want;
    } cases[] = {
        {3, -5, VOSTREAM_SEEK_CUR, 0}, {3, 4, VOSTREAM_SEEK_CUR, 7}, {3, 10, VOSTREAM_SEEK_SET, 10},
        {3, -1, VOSTREAM_SEEK_SET, 0}, {3, 0, VOSTREAM_SEEK_END, BRERR_UNSUPPORTED}, {3, 0, 9, BRERR_INVAL},
    };
    for (auto &c : cases) {
        st->seek(c.start, VOSTREAM_SEEK_SET);
        EXPECT_EQ(st->seek(c.offset, c.whence), c.want) << c.offset << " " << c.whence;
    }
    VoRef<IVoObj> p;
    EXPECT_EQ(p.query(st.get(), VOTYPE_IID_IVOSEEKABLESTREAM), 0);
    EXPECT_EQ(p.query(st.get(), VOTYPE_IID_IVOMAP), BRERR_NOENT);
}

TEST_F(Stream, ConcurrentRangedReadsFromManyThreads)
{
    std::string data = pattern(200000, 5);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, 0);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            std::vector<char> buf(3000);
            for (int i = 0; i < 15; i++) {
                int64_t off = ((t * 7919 + i * 104729) % 197000);
                if (st->pread(buf.data(), 3000, off) != 3000 ||
                    std::string(buf.data(), 3000) != data.substr(off, 3000))
                    bad++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    st.reset();
}

TEST_F(Stream, SendToCopiesTheWholeFile)
{
    std::string data = pattern(300000, 9);
    ASSERT_EQ(s.putFile(KEY, data), 0);
    VoRef<IVoHTTPStream> st = open(0, VOHTTPSTREAM_MODE_LINEAR);
    VoRef<IVoMemStream> out;
    ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 4096,
                               VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), 0);
    EXPECT_EQ(st->sendTo(out.get(), -1), (int64_t)data.size());
    char *d = nullptr;
    int n = 0;
    out->getBuffer(&d, &n);
    EXPECT_EQ(std::string(d, n), data);
}

} // namespace
