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
#include "tests/platform/evalanswer.h"
#include "tests/testutil.h"
#include "win2/bridgewire.h"
#include "win2/browserhost.h"
#include "win2/qbieframe.h"
#include "win2/uiserver.h"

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
    /* Runs the main loop until `cond` holds or kPageHangMs passed (what
     * it awaits is a browser's doing). */
    static bool runUntil(UIServer *server, const std::function<bool()> &cond)
    {
        return waitUntil([&] {
            server->mainQueue()->runPending();
            return cond();
        }, kPageHangMs);
    }

    /* The page's value of `expression` as JSON, or a text saying why not. */
    std::string evaluate(UIServer *server, BrowserHost *host, const std::string &expression)
    {
        evaluations_.emplace_back();
        EvalAnswer &e = evaluations_.back();
        int rc = brbrowser__evaluate(host->frame()->browser(), expression.c_str(),
                                     EvalAnswer::fn, &e);
        if (rc < 0)
            return "evaluate: " + std::to_string(rc);
        if (!runUntil(server, [&] { return e.isDone(); }))
            return "evaluate: no answer";
        return resultOf(e);
    }

    /* An answer as JSON, or a text saying why there is none. */
    static std::string resultOf(EvalAnswer &e)
    {
        std::lock_guard<std::mutex> g(e.mu);
        return e.rc == 0 ? e.json : "evaluate failed: " + std::to_string(e.rc) + " " + e.json;
    }

    /* A JSON string answer's text. */
    std::string evaluateText(UIServer *server, BrowserHost *host, const std::string &expression)
    {
        return pageJsonText(evaluate(server, host, expression));
    }

private:
    std::deque<EvalAnswer> evaluations_; /* outlive the browser's callbacks */
};

#endif
