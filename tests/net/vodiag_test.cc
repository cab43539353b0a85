/* The diagnostics page registry: names without regard to case, duplicates,
 * removal of the very object only, pages outliving their removal while
 * referenced, and the page writer's fragments. */
#include "net/vodiag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/vomemstream.h"

namespace {

// Counts live TestPage objects. TearDown expects 0, so every test must release the references it
// takes, and shutdown must release the registry's own.
std::atomic<int> g_alive{0};

// A page whose constructor and destructor update g_alive, so tests can see exactly when the last
// reference goes. Rendering writes a section header with the page's name.
class TestPage : public IVoDiagWebUI {
public:
    explicit TestPage(std::string name) : name_(std::move(name)) { g_alive++; }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        // Answers for both the base object interface and the page interface, and adds a reference
        // that the caller then owns.
        if (iid == VOTYPE_IID_IVOOBJ || iid == VOTYPE_IID_IVODIAGWEBUI) {
            upref();
            *out = static_cast<IVoDiagWebUI *>(this);
            return 0;
        }
        return BRERR_NOENT;
    }
    const char *getName() override { return name_.c_str(); }
    int render(VoDiagPageRequest *page) override
    {
        return page->diag->sectionBegin(page, name_.c_str());
    }
    virtual ~TestPage() { g_alive--; }

private:
    std::string name_;
};

struct Diag : ::testing::Test {
    void TearDown() override
    {
        // Shutdown runs after every test to empty the registry. Its result is not checked, because
        // a test may already have shut the registry down.
        VoDiag__shutdown();
        EXPECT_EQ(g_alive.load(), 0);
    }
};

std::string text(IVoMemStream *s)
{
    char *d = nullptr;
    int n = 0;
    // getBuffer gives the written bytes and their count; a null buffer becomes an empty string.
    s->getBuffer(&d, &n);
    return std::string(d ? d : "", n);
}

TEST_F(Diag, DuplicateNamesKeepTheFirstAndLookupIgnoresCase)
{
    VoRef<TestPage> a(new TestPage("HTTPConnPool"));
    VoRef<TestPage> b(new TestPage("httpconnpool"));
    // Removing a page before anything has been registered reports BRERR_BADSTATE rather than
    // BRERR_NOENT, because no registry object exists yet.
    EXPECT_EQ(VoDiag__unregisterPage(a.get()), BRERR_BADSTATE); /* no object yet */
    EXPECT_EQ(VoDiag__registerPage(a.get()), 0);
    // The second name differs only in case, so it counts as a duplicate and the first page stays
    // registered.
    EXPECT_EQ(VoDiag__registerPage(b.get()), BRERR_BUSY);
    EXPECT_EQ(VoDiag__pageCount(), 1);

    VoRef<IVoDiagWebUI> found;
    ASSERT_EQ(VoDiag__findPage("httpconnpool", found.out()), 0);
    EXPECT_EQ(found.get(), a.get());
    EXPECT_EQ(VoDiag__findPage("Logging", found.out()), BRERR_NOENT);

    /* Another object under the same name is not removed. */
    EXPECT_EQ(VoDiag__unregisterPage(b.get()), BRERR_NOENT);
    EXPECT_EQ(VoDiag__pageCount(), 1);
    // Removing the registered object works once; a repeat gives BRERR_NOENT.
    EXPECT_EQ(VoDiag__unregisterPage(a.get()), 0);
    EXPECT_EQ(VoDiag__unregisterPage(a.get()), BRERR_NOENT);
    EXPECT_EQ(VoDiag__pageCount(), 0);
}

TEST_F(Diag, FoundPageOutlivesItsRemovalAndShutdownReleasesThePages)
{
    VoRef<TestPage> a(new TestPage("Logging"));
    ASSERT_EQ(VoDiag__registerPage(a.get()), 0);
    a.reset(); /* the registry holds the only reference now */
    VoRef<IVoDiagWebUI> found;
    ASSERT_EQ(VoDiag__findPage("LOGGING", found.out()), 0);
    // Removal drops the registry's reference, but found still holds one, so the page stays alive
    // with a count of 1.
    EXPECT_EQ(VoDiag__unregisterPage(found.get()), 0);
    EXPECT_EQ(g_alive.load(), 1);

    VoRef<IVoMemStream> out;
    // A growing memory stream that allocates and owns its buffer collects the rendered HTML.
    ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 256, VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), 0);
    VoRef<IVoDiag> writer;
    ASSERT_EQ(VoDiag__getWriter(writer.out()), 0);
    VoDiagPageRequest req{};
    req.diag = writer.get();
    req.out = out.get();
    // The removed page still renders through the shared writer.
    EXPECT_EQ(found->render(&req), 0);
    EXPECT_NE(text(out.get()).find("Logging"), std::string::npos);
    found.reset();
    EXPECT_EQ(g_alive.load(), 0);

    /* Shutdown drops what is still registered. */
    VoRef<TestPage> created(new TestPage("x"));
    ASSERT_EQ(VoDiag__registerPage(created.get()), 0);
    VoRef<IVoDiagWebUI> x;
    ASSERT_EQ(VoDiag__findPage("x", x.out()), 0);
    x.reset();
    created.reset(); /* the registry holds the only reference now */
    // The registry's reference alone keeps this page alive.
    EXPECT_EQ(g_alive.load(), 1);
    writer.reset();
    out.reset();
    // Shutdown releases the page that is still registered. A second shutdown has nothing to shut
    // down and reports BRERR_BADSTATE.
    EXPECT_EQ(VoDiag__shutdown(), 0);
    EXPECT_EQ(g_alive.load(), 0);
    EXPECT_EQ(VoDiag__shutdown(), BRERR_BADSTATE);
}

TEST_F(Diag, WriterFragments)
{
    VoRef<TestPage> b(new TestPage("b page"));
    VoRef<TestPage> a(new TestPage("A"));
    ASSERT_EQ(VoDiag__registerPage(b.get()), 0);
    ASSERT_EQ(VoDiag__registerPage(a.get()), 0);
    // Sets the base path that the page header uses for its links.
    ASSERT_EQ(VoDiag__setBasePath("/diag/"), 0);

    VoRef<IVoDiag> writer;
    ASSERT_EQ(VoDiag__getWriter(writer.out()), 0);
    IVoDiag *w = writer.get();
    struct Case {
        const char *name;
        int (*write)(IVoDiag *, VoDiagPageRequest *);
        const char *want;
    } cases[] = {
        {"section", [](IVoDiag *d, VoDiagPageRequest *p) { return d->sectionBegin(p, "T") | d->sectionEnd(p); },
         "<div class=\"diag_subsect\"><div class=\"diag_subsecthead\">T</div>"
         "<div class=\"diag_subsectbody\"></div></div>"},
        {"table no titles", [](IVoDiag *d, VoDiagPageRequest *p) { return d->tableBegin(p, nullptr) | d->tableEnd(p); },
         "<table bgcolor=\"#999999\" cellspacing=\"1\"></table>"},
        {"table titles", [](IVoDiag *d, VoDiagPageRequest *p) { return d->tableBegin(p, "a", "b", nullptr); },
         "<table bgcolor=\"#999999\" cellspacing=\"1\"><tr bgcolor=\"#e9e9e9\"><td><b>a</b></td>"
         "<td><b>b</b></td></tr>"},
        {"row", [](IVoDiag *d, VoDiagPageRequest *p) {
             // With the plain values "v" and "w", rowValue's last argument makes no difference to
             // the output.
             return d->rowHeader(p, "k") | d->rowValue(p, "v", 0) | d->rowValue(p, "w", 1); },
         "<tr><th align=\"left\" valign=\"top\" width=\"200\" bgcolor=\"#e9e9e9\">k</th>"
         "<td valign=\"top\" bgcolor=\"#ffffff\">v</td><td valign=\"top\" bgcolor=\"#ffffff\">w</td></tr>"},
        {"footer", [](IVoDiag *d, VoDiagPageRequest *p) { return d->pageFooter(p); },
         "</td></tr></table></body></html>"},
    };
    // Each fragment writes into its own fresh stream so the whole output can be compared exactly.
    // The lambdas join return codes with |, which gives 0 only when every call returned 0.
    for (auto &c : cases) {
        VoRef<IVoMemStream> out;
        ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 64, VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), 0);
        VoDiagPageRequest req{};
        req.diag = w;
        req.out = out.get();
        EXPECT_EQ(c.write(w, &req), 0) << c.name;
        EXPECT_EQ(text(out.get()), c.want) << c.name;
    }

    /* The header lists the pages in name order under the request's base. */
    VoRef<IVoMemStream> out;
    ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 64, VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), 0);
    VoDiagPageRequest req{};
    req.diag = w;
    req.out = out.get();
    // With no base set in the request, urlBase gives the one set by setBasePath.
    EXPECT_STREQ(w->urlBase(&req), "/diag/");
    ASSERT_EQ(w->pageHeader(&req, "HTTPConnPool"), 0);
    std::string h = text(out.get());
    EXPECT_NE(h.find("<title>Zelmwork Diagnostics : HTTPConnPool</title>"), std::string::npos);
    size_t pa = h.find("<a href=\"/diag/A\">A</a>");
    // The space in the link target is percent-encoded as %20, while the link text keeps it.
    size_t pb = h.find("<a href=\"/diag/b%20page\">b page</a>");
    EXPECT_NE(pa, std::string::npos);
    EXPECT_NE(pb, std::string::npos);
    EXPECT_LT(pa, pb);

    // A base set on the request overrides the registry-wide base.
    req.urlBase = "/proxied/";
    EXPECT_STREQ(w->urlBase(&req), "/proxied/");
    /* A HEAD request gets no frame. */
    ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 64, VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), 0);
    req.out = out.get();
    req.method = "HEAD";
    // With method HEAD, the header and footer write nothing.
    EXPECT_EQ(w->pageHeader(&req, nullptr), 0);
    EXPECT_EQ(w->pageFooter(&req), 0);
    EXPECT_EQ(text(out.get()), "");
}

TEST_F(Diag, ConcurrentRegistrationFromManyThreads)
{
    std::vector<std::thread> ts;
    std::atomic<int> dup{0};
    // Four threads each register and remove 200 pages spread over 20 shared names, so
    // registrations collide. A duplicate is refused with BRERR_BUSY, and only a page that got in
    // is removed, so the registry ends empty.
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&dup, t] {
            for (int i = 0; i < 200; i++) {
                VoRef<TestPage> p(new TestPage("page" + std::to_string(i % 20)));
                int rc = VoDiag__registerPage(p.get());
                if (rc == BRERR_BUSY)
                    dup++;
                else if (rc == 0)
                    VoDiag__unregisterPage(p.get());
            }
            (void)t;
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(VoDiag__pageCount(), 0);
}

} // namespace
