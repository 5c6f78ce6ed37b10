// The worker thread of the snapshot phase: order, results, exceptions, stopping.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tcp/thread.h"

namespace {

// Runs callables on the worker through Enqueue and checks what they leave behind, either in
// captured locals or in the returned futures. The captured vectors and strings carry no lock: the
// test may read them only once Join or the destructor has waited for the worker. Futures need no
// Join, since get() itself waits for its task.
TEST(CThread, RunsTasksInQueueOrderOnOneNamedThread) {
    std::vector<int> order;
    std::vector<std::thread::id> ids;
    std::string name;
    {
        // The inner block ends the thread's life before the locals it writes to by reference,
        // which are declared outside.
        CThread thr;
        for (int i = 0; i < 200; ++i) {
            thr.Enqueue([&order, &ids, i] {
                order.push_back(i);
                ids.push_back(std::this_thread::get_id());
            });
        }
        thr.Enqueue([&name] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
        });
        thr.Join();
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_NE(ids.front(), std::this_thread::get_id());
    EXPECT_EQ(name, "PktHdr");
}

TEST(CThread, FutureCarriesResultAndException) {
    CThread thr;
    auto sum = thr.Enqueue([](int a, int b) { return a + b; }, 2, 40);
    auto fails = thr.Enqueue([]() -> int { throw std::logic_error("bad frame"); });
    auto after = thr.Enqueue([] { return std::string("still running"); });
    // Joined first: the worker drops its share of the stored exception before the test
    // reads it (the shared count lives in uninstrumented library code, which ThreadSanitizer
    // cannot see).
    thr.Join();
    EXPECT_EQ(sum.get(), 42);
    // The inner catch checks the text and rethrows, so that EXPECT_THROW can check the type as
    // well; without the rethrow it would see no exception.
    EXPECT_THROW(
        {
            try {
                fails.get();
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "bad frame");
                throw;
            }
        },
        std::logic_error);
    EXPECT_EQ(after.get(), "still running");
}

TEST(CThread, MoveOnlyArgumentsAndOwnedCaptures) {
    CThread thr;
    auto owned = std::make_unique<int>(7);
    // The closure owns a unique_ptr and cannot be copied, so this compiles only while Enqueue
    // moves its callable.
    auto f = thr.Enqueue([p = std::move(owned)] { return *p * 6; });
    EXPECT_EQ(f.get(), 42);
}

TEST(CThread, JoinRunsEverythingQueuedFirst) {
    std::atomic<int> done{0};
    CThread thr;
    // The sleeping task holds the worker back, so the increments are most likely still waiting
    // when Join is called.
    thr.Enqueue([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    for (int i = 0; i < 50; ++i) thr.Enqueue([&done] { done.fetch_add(1); });
    thr.Join();
    EXPECT_EQ(done.load(), 50);
}

TEST(CThread, EnqueueAfterJoinThrows) {
    CThread thr;
    thr.Join();
    try {
        thr.Enqueue([] {});
        FAIL() << "Enqueue after Join must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Enqueue on stopped CThread");
    }
    thr.Join();  // a second Join is harmless
}

TEST(CThread, DestructorJoins) {
    std::atomic<int> done{0};
    {
        CThread thr;
        for (int i = 0; i < 10; ++i) thr.Enqueue([&done] { done.fetch_add(1); });
    }
    EXPECT_EQ(done.load(), 10);
}

}  // namespace
