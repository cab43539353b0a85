/* Cancel switches: a thrown switch ends the socket wait of the thread it is
 * installed on (a call whose reply never comes fails with BRERR_CANCELED)
 * and every later wait of that thread; calls on other threads go on. Over
 * the stand-in, whose "hold" switch keeps replies back. */
#include "net/brhttp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>
#include <thread>

#include "core/vourl.h"
#include "net/vorpcgeneric.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

/* One "echo" call to `url` on a thread of its own, with `cancel` installed
 * there (may be NULL); then a second one when `again` is set. The results. */
std::future<std::pair<int, int>> callOnThread(const std::string &url, brhttp_cancel_s *cancel,
                                              bool again)
{
    return std::async(std::launch::async, [url, cancel, again] {
        brhttp_cancel__install(cancel);
        VoRef<IVoURL> u;
        VoRef<VoRPCGeneric> g;
        int first = VoURL__new(u.out(), url.c_str());
        if (first == 0)
            first = VoRPCGeneric__new(u.get(), g.out());
        if (first == 0)
            first = VoRPCGeneric__call(g.get(), "echo", "a", "1", (const char *)nullptr);
        int second = again ? VoRPCGeneric__call(g.get(), "echo", "a", "2", (const char *)nullptr)
                           : 0;
        brhttp_cancel__install(nullptr);
        return std::make_pair(first, second);
    });
}

TEST(BRHTTPCancel, AThrownSwitchEndsItsThreadsWaitsOnly)
{
    Standin s;
    ASSERT_EQ(s.start(), 0);
    ASSERT_EQ(s.set(R"({"hold": true})"), 0);
    brhttp_cancel_s *cancel = nullptr;
    ASSERT_EQ(brhttp_cancel__new(&cancel), 0);

    auto cancelled = callOnThread(s.url("/svc/api"), cancel, true);
    auto other = callOnThread(s.url("/svc/api"), nullptr, false);
    ASSERT_TRUE(waitUntil([&] { return s.heldReplies() == 2; }));

    brhttp_cancel__throw(cancel);
    /* Its call failed as cancelled, and so did the next one without a
     * request: the switch stays thrown. */
    auto r = cancelled.get();
    EXPECT_EQ(r.first, BRERR_CANCELED);
    EXPECT_EQ(r.second, BRERR_CANCELED);
    EXPECT_EQ(s.requests().size(), 2u);

    /* The other thread's call was left alone: it gets its reply. */
    EXPECT_EQ(s.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_EQ(s.set(R"({"hold": false})"), 0);
    EXPECT_GE(other.get().first, 0);
    brhttp_cancel__free(cancel);
}

} // namespace
