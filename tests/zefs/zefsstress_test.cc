/*
 * Six threads run the same loop at once against one folder holding eight seeded files, while a
 * recording sink watches the drive. Each pass creates a file named after its thread and pass,
 * writes that name into it, checks that a path lookup returns the very node created, and deletes
 * it on some passes. It then reads a seeded file, pages through the folder, opens the root and
 * checks that a missing name stays missing. Failures go into a shared atomic counter, and after
 * the join the folder must hold the expected count.
 */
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
    VoRef<RecordingSink> sink(new RecordingSink);
    startMulti(sink.get());

    // Atomic because all six threads add to it without a lock.
    std::atomic<int> failures{0};
    auto worker = [&](int t) {
        for (int i = 0; i < 8; i++) {
            std::string mine = "t" + std::to_string(t) + "-" + std::to_string(i);
            VoRef<IZeFSNode> shared = at("/Photos/Shared");
            if (!shared) {
                failures++;
                continue;
            }
            VoRef<IZeFSNode> n(app->createNode(shared.get(), mine.c_str(), 0));
            if (n) {
                VoRef<IZeFSOpenFile> f(app->openFile(n.get(), VOSTREAM_READ | VOSTREAM_WRITE));
                if (!f || f->write(mine.data(), (unsigned)mine.size()) != (int)mine.size())
                    failures++;
                if (f)
                    app->closeFile(f->getHandle());
                if (at(("/Photos/Shared/" + mine).c_str()).get() != n.get())
                    failures++;
                // Passes 0, 3 and 6 of the eight delete their file, so five per thread remain: 8
                // seeded + 6 × 5 = 38, checked at the end.
                if (i % 3 == 0 && app->deleteNode(n.get()) != 0)
                    failures++;
            } else {
                failures++;
            }
            // Only a missing seeded file counts as a failure; the read's result is ignored.
            VoRef<IZeFSNode> s = at(("/Photos/Shared/s" + std::to_string(i % 8)).c_str());
            if (s) {
                VoRef<IZeFSOpenFile> r(app->openFile(s.get(), VOSTREAM_READ));
                char buf[16];
                if (r) {
                    r->pread(buf, sizeof buf, 0);
                    app->closeFile(r->getHandle());
                }
            } else {
                failures++;
            }
            VoRef<IZeFSOpenDirectory> dir(app->openDirectory(shared.get()));
            if (dir) {
                IZeFSNode *page[8];
                int got;
                while ((got = dir->nextN(page, 8)) > 0) {
                    for (int k = 0; k < got; k++) {
                        // Each entry is released at once; only concurrent paging is exercised.
                        VoRef<IZeFSNode> given(page[k]); /* nextN's reference */
                    }
                }
                app->closeDirectory(dir->getHandle());
            }
            VoRef<IZeFSOpenDirectory> rd(app->openDirectory(root().get()));
            if (rd)
                app->closeDirectory(rd->getHandle());
            if (at("/Photos/Shared/none"))
                failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back(worker, t);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    VoRef<IZeFSNode> shared = at("/Photos/Shared");
    ASSERT_TRUE(shared);
    EXPECT_EQ(list(shared.get()).size(), 8u + 6 * 5);
}
