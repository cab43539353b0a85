/* One answer of brbrowser__evaluate, for the tests that drive a browser:
 * the callback (on the browser's thread) fills it in, the test waits for
 * isDone(). It must outlive the callback. */
#ifndef TESTS_PLATFORM_EVALANSWER_H
#define TESTS_PLATFORM_EVALANSWER_H

#include <mutex>
#include <string>

#include "platform/browser.h"
#include "tests/testutil.h"

struct EvalAnswer {
    std::mutex mu;
    bool done = false;
    int rc = 0;
    std::string json; /* the value's JSON, the failure's text or "(null)" */

    /* The brbrowser__evaluate callback; `user` is the EvalAnswer. */
    static void fn(void *user, int rc, const char *json)
    {
        EvalAnswer *a = static_cast<EvalAnswer *>(user);
        std::lock_guard<std::mutex> g(a->mu);
        a->rc = rc;
        a->json = json ? json : "(null)";
        a->done = true;
    }
    bool isDone()
    {
        std::lock_guard<std::mutex> g(mu);
        return done;
    }
};

/* Evaluates `expr` in `b` and waits, from a thread no answer waits for,
 * until the answer came or kPageHangMs passed: "rc:json",
 * "refused:rc" when the browser refused the call, "hung" without answer. */
inline std::string evalAnswer(brbrowser_s *b, const std::string &expr)
{
    /* Kept when the wait gives up: the answer may still come. */
    EvalAnswer *a = new EvalAnswer();
    int rc = brbrowser__evaluate(b, expr.c_str(), EvalAnswer::fn, a);
    if (rc < 0) {
        delete a;
        return "refused:" + std::to_string(rc);
    }
    if (!waitUntil([&] { return a->isDone(); }, kPageHangMs))
        return "hung";
    std::string r = std::to_string(a->rc) + ":" + a->json;
    delete a;
    return r;
}

#endif
