#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/zefs/zefsfixture.h"

namespace {
struct Stress : ZeFSTest {};
} // namespace

/* Worker threads of the drive call the core at once: path lookups, reads
 * and writes through handles, listings, creations and deletions, while the
 * background thread refreshes the service list. */
TEST_F(Stress, ManyThreadsAtOnce)
{
    std::string d = add("svc1", "0", "Shared", 1);
    for (int i = 0; i < 8; i++)
        add("svc1", d, "s" + std::to_string(i));
    RecordingSink *sink = new RecordingSink;
    startMulti(sink);

    std::atomic<int> failures{0};
    auto worker = [&](int t) {
        for (int i = 0; i < 8; i++) {
            std::string mine = "t" + std::to_string(t) + "-" + std::to_string(i);
            IZeFSNode *shared = app->nodeByPath("/Photos/Shared");
            if (!shared) {
                failures++;
                continue;
            }
            IZeFSNode *n = app->createNode(shared, mine.c_str(), 0);
            if (n) {
                IZeFSOpenFile *f = app->openFile(n, VOSTREAM_READ | VOSTREAM_WRITE);
                if (!f || f->write(mine.data(), (unsigned)mine.size()) != (int)mine.size())
                    failures++;
                if (f) {
                    app->closeFile(f->getHandle());
                    f->dnref();
                }
                IZeFSNode *again = app->nodeByPath(("/Photos/Shared/" + mine).c_str());
                if (again != n)
                    failures++;
                vo__release(again);
                if (i % 3 == 0 && app->deleteNode(n) != 0)
                    failures++;
                n->dnref();
            } else {
                failures++;
            }
            IZeFSNode *s = app->nodeByPath(("/Photos/Shared/s" + std::to_string(i % 8)).c_str());
            if (s) {
                IZeFSOpenFile *r = app->openFile(s, VOSTREAM_READ);
                char buf[16];
                if (r) {
                    r->pread(buf, sizeof buf, 0);
                    app->closeFile(r->getHandle());
                    r->dnref();
                }
                s->dnref();
            } else {
                failures++;
            }
            IZeFSOpenDirectory *dir = app->openDirectory(shared);
            if (dir) {
                IZeFSNode *page[8];
                int got;
                while ((got = dir->nextN(page, 8)) > 0)
                    for (int k = 0; k < got; k++)
                        page[k]->dnref();
                app->closeDirectory(dir->getHandle());
                dir->dnref();
            }
            IZeFSNode *root = app->getRootNode();
            IZeFSOpenDirectory *rd = app->openDirectory(root);
            if (rd) {
                app->closeDirectory(rd->getHandle());
                rd->dnref();
            }
            root->dnref();
            vo__release(shared);
            IZeFSNode *missing = app->nodeByPath("/Photos/Shared/none");
            if (missing)
                failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back(worker, t);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    IZeFSNode *shared = app->nodeByPath("/Photos/Shared");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(list(shared).size(), 8u + 6 * 5);
    shared->dnref();
    sink->dnref();
}
