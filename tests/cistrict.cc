/* Under CI, a skipped test is a failure.
 *
 * CTest shows a case that printed GoogleTest's "[  SKIPPED ]" as skipped
 * (gtest_discover_tests sets that), which keeps a machine without FUSE,
 * chromium or namespaces from passing tests it never ran. CI must not stay
 * green on such a machine: with CI=true in the environment, this printer,
 * linked into every test program in place of GoogleTest's own, reports a
 * skipped case as "QB: ... skipped under CI" (a failure pattern of the
 * tests' CMakeLists) and prints no skip line CTest would take for a skip.
 * A case on the allow-list of tests/CMakeLists.txt runs with
 * QB_TEST_SKIP_ALLOWED set and keeps its skip. Runs on GoogleTest's main
 * thread, which delivers every event. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

namespace {

bool strictSkips()
{
    const char *ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0 && !getenv("QB_TEST_SKIP_ALLOWED");
}

class CiSkipPrinter : public testing::TestEventListener {
public:
    explicit CiSkipPrinter(testing::TestEventListener *inner) : inner_(inner) {}

    void OnTestProgramStart(const testing::UnitTest &u) override { inner_->OnTestProgramStart(u); }
    void OnTestIterationStart(const testing::UnitTest &u, int i) override { inner_->OnTestIterationStart(u, i); }
    void OnEnvironmentsSetUpStart(const testing::UnitTest &u) override { inner_->OnEnvironmentsSetUpStart(u); }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest &u) override { inner_->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const testing::TestSuite &s) override { inner_->OnTestSuiteStart(s); }
    void OnTestStart(const testing::TestInfo &t) override { inner_->OnTestStart(t); }
    void OnTestPartResult(const testing::TestPartResult &r) override { inner_->OnTestPartResult(r); }
    void OnTestSuiteEnd(const testing::TestSuite &s) override { inner_->OnTestSuiteEnd(s); }
    void OnEnvironmentsTearDownStart(const testing::UnitTest &u) override { inner_->OnEnvironmentsTearDownStart(u); }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest &u) override { inner_->OnEnvironmentsTearDownEnd(u); }
    void OnTestProgramEnd(const testing::UnitTest &u) override { inner_->OnTestProgramEnd(u); }

    void OnTestEnd(const testing::TestInfo &t) override
    {
        if (!t.result()->Skipped()) {
            inner_->OnTestEnd(t);
            return;
        }
        refused_++;
        printf("[  FAILED  ] %s.%s\nQB: %s.%s skipped under CI (CI=true runs every test; "
               "allowed skips: tests/CMakeLists.txt)\n",
               t.test_suite_name(), t.name(), t.test_suite_name(), t.name());
        fflush(stdout);
    }

    void OnTestIterationEnd(const testing::UnitTest &u, int i) override
    {
        if (refused_ == 0) {
            inner_->OnTestIterationEnd(u, i);
            return;
        }
        /* GoogleTest's summary would list the cases as skipped. */
        printf("[==========] %d test(s) ran; %d skipped under CI, which counts as failed.\n",
               u.test_to_run_count(), refused_);
        fflush(stdout);
    }

private:
    std::unique_ptr<testing::TestEventListener> inner_;
    int refused_ = 0;
};

struct InstallCiSkipPrinter {
    InstallCiSkipPrinter()
    {
        if (!strictSkips())
            return;
        testing::TestEventListeners &all = testing::UnitTest::GetInstance()->listeners();
        testing::TestEventListener *printer = all.Release(all.default_result_printer());
        if (printer)
            all.Append(new CiSkipPrinter(printer));
    }
} g_installCiSkipPrinter;

} // namespace
