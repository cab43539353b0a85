/* Drives a window's page from a test. The calling thread is the window's
 * main thread: while it waits it runs the UI server's main-thread queue,
 * so the page's bridge calls are answered meanwhile. */
#ifndef TESTS_WIN2_PAGEEVAL_H
#define TESTS_WIN2_PAGEEVAL_H

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/browser.h"
#include "tests/testutil.h"
#include "win2/bridgewire.h"
#include "win2/browserhost.h"
#include "win2/qbieframe.h"
#include "win2/uiserver.h"

/* One evaluation's answer, filled in by the browser's callback (on the
 * browser's thread) and read by the waiting test. Keep it where it outlives
 * the callback (a std::deque that only grows). */
class PageEvaluation {
public:
    /* The brbrowser__evaluate callback; `user` is the PageEvaluation. */
    static void answered(void *user, int rc, const char *json)
    {
        PageEvaluation *e = static_cast<PageEvaluation *>(user);
        std::lock_guard<std::mutex> g(e->mu_);
        e->rc_ = rc;
        e->json_ = json ? json : "";
        e->done_ = true;
    }

    bool done()
    {
        std::lock_guard<std::mutex> g(mu_);
        return done_;
    }

    /* The answer as JSON, or a text saying why there is none. */
    std::string result()
    {
        std::lock_guard<std::mutex> g(mu_);
        return rc_ == 0 ? json_ : "evaluate failed: " + std::to_string(rc_) + " " + json_;
    }

private:
    std::mutex mu_;
    bool done_ = false;
    int rc_ = 0;
    std::string json_;
};

/* A JSON string answer's text, or a text saying it is none. */
inline std::string pageJsonText(const std::string &json)
{
    WireValue v;
    if (bridgewire__parse(json.data(), json.size(), &v) < 0 || v.kind != WireValue::STRING)
        return "not a text: " + json;
    return v.s;
}

class PageEvaluator {
public:
    /* Runs the main loop until `cond` holds or only a hang would have taken
     * this long. */
    static bool runUntil(UIServer *server, const std::function<bool()> &cond)
    {
        return waitUntil([&] {
            server->mainQueue()->runPending();
            return cond();
        });
    }

    /* The page's value of `expression` as JSON, or a text saying why not. */
    std::string evaluate(UIServer *server, BrowserHost *host, const std::string &expression)
    {
        evaluations_.emplace_back();
        PageEvaluation &e = evaluations_.back();
        int rc = brbrowser__evaluate(host->frame()->browser(), expression.c_str(),
                                     PageEvaluation::answered, &e);
        if (rc < 0)
            return "evaluate: " + std::to_string(rc);
        if (!runUntil(server, [&] { return e.done(); }))
            return "evaluate: no answer";
        return e.result();
    }

    /* A JSON string answer's text. */
    std::string evaluateText(UIServer *server, BrowserHost *host, const std::string &expression)
    {
        return pageJsonText(evaluate(server, host, expression));
    }

private:
    std::deque<PageEvaluation> evaluations_; /* outlive the browser's callbacks */
};

#endif
