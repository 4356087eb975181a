#include "shell/main_thread_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestro {
namespace {

// Records on which thread it was destroyed.
struct Tracked {
    explicit Tracked(std::atomic<std::thread::id>& where) : m_where(where) {}
    ~Tracked() { m_where = std::this_thread::get_id(); }
    std::atomic<std::thread::id>& m_where;
};

// The test's own thread stands for the main thread: it made the queue and drains it.
class MainThreadQueueTest : public testing::Test {
protected:
    std::atomic<int> wakes{0};
    MainThreadQueue queue{[this] { ++wakes; }};
};

TEST_F(MainThreadQueueTest, RunsWhatEveryThreadPostsInEachThreadsOrderOnTheMainThread)
{
    std::vector<std::pair<int, int>> ran;  // (thread, n), touched on the main thread only
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 100; ++n)
                ASSERT_TRUE(queue.post([&, t, n] {
                    EXPECT_TRUE(queue.on_main_thread());
                    ran.emplace_back(t, n);
                }));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_GE(wakes.load(), 1);
    queue.drain();
    ASSERT_EQ(ran.size(), 400u);
    std::vector<int> next(4, 0);
    for (auto [t, n] : ran) EXPECT_EQ(n, next[t]++) << "thread " << t;
    EXPECT_TRUE(queue.empty());

    // One wake per batch: posting again after a drain asks for another.
    int before = wakes;
    ASSERT_TRUE(queue.post([] {}));
    ASSERT_TRUE(queue.post([] {}));
    EXPECT_EQ(wakes, before + 1);
}

TEST_F(MainThreadQueueTest, ATaskThatThrowsDoesNotStopTheOthers)
{
    int ran = 0;
    ASSERT_TRUE(queue.post([&] { ++ran; }));
    ASSERT_TRUE(queue.post([] { throw std::runtime_error("a task failed"); }));
    ASSERT_TRUE(queue.post([] { throw 42; }));
    ASSERT_TRUE(queue.post([&] { ++ran; }));
    queue.drain();
    EXPECT_EQ(ran, 2);
}

TEST_F(MainThreadQueueTest, AfterCloseNothingRunsAndWhatWasQueuedIsDroppedOnTheMainThread)
{
    std::atomic<std::thread::id> queued_gone;
    bool ran = false;
    ASSERT_TRUE(queue.post([&ran, tracked = std::make_shared<Tracked>(queued_gone)] { ran = true; }));
    queue.close();
    EXPECT_EQ(queued_gone.load(), std::this_thread::get_id());

    std::atomic<std::thread::id> late_gone;
    std::thread([&] {
        EXPECT_FALSE(queue.post([&ran, tracked = std::make_shared<Tracked>(late_gone)] { ran = true; }));
    }).join();
    queue.drain();
    EXPECT_FALSE(ran);
}

TEST_F(MainThreadQueueTest, ASharedObjectIsDestroyedOnTheMainThreadOrNotAtAll)
{
    std::atomic<std::thread::id> gone;
    auto shared = share_from_main_thread(queue, new Tracked(gone));
    std::thread([object = std::move(shared)]() mutable { object.reset(); }).join();
    EXPECT_EQ(gone.load(), std::thread::id());  // not on the worker that let go of it
    queue.drain();
    EXPECT_EQ(gone.load(), std::this_thread::get_id());

    // Let go of on the main thread: destroyed at once.
    std::atomic<std::thread::id> here;
    share_from_main_thread(queue, new Tracked(here)).reset();
    EXPECT_EQ(here.load(), std::this_thread::get_id());

    // After the loop has ended, an object let go of elsewhere stays as it is.
    std::atomic<std::thread::id> late;
    auto* kept = new Tracked(late);
    auto left = share_from_main_thread(queue, kept);
    queue.close();
    std::thread([object = std::move(left)]() mutable { object.reset(); }).join();
    queue.drain();
    EXPECT_EQ(late.load(), std::thread::id());
    delete kept;  // what the ending process leaves behind, so that the leak checker sees no leak
}

// Streamed work asks for a later wake-up, once per batch; work that cannot wait wakes the loop at
// once and takes what was gathered with it, in the order of posting.
TEST(MainThreadQueueGathering, GatheredTasksWaitForOneLaterWakeAndKeepTheirPlace)
{
    int wakes = 0;
    int later_wakes = 0;
    MainThreadQueue queue{[&] { ++wakes; }, [&] { ++later_wakes; }};
    std::vector<int> ran;

    std::thread([&] {
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(queue.post_gathered([&, n] { ran.push_back(n); }));
    }).join();
    EXPECT_EQ(later_wakes, 1);
    EXPECT_EQ(wakes, 0);

    ASSERT_TRUE(queue.post([&] { ran.push_back(3); }));
    EXPECT_EQ(wakes, 1);
    // Already woken at once: more gathered work joins that drain.
    ASSERT_TRUE(queue.post_gathered([&] { ran.push_back(4); }));
    EXPECT_EQ(later_wakes, 1);
    queue.drain();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));

    // A drain ends the batch: the next gathered task asks for a wake-up of its own.
    ASSERT_TRUE(queue.post_gathered([] {}));
    EXPECT_EQ(later_wakes, 2);
    queue.close();
    EXPECT_FALSE(queue.post_gathered([] {}));
    EXPECT_EQ(later_wakes, 2);
}

// Without a way to wake later, gathered work is posted as any other.
TEST_F(MainThreadQueueTest, WithoutALaterWakeGatheredTasksWakeAtOnce)
{
    bool ran = false;
    ASSERT_TRUE(queue.post_gathered([&] { ran = true; }));
    EXPECT_EQ(wakes, 1);
    queue.drain();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestro
