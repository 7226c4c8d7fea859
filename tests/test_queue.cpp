#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "queue/tile_queue.h"
#include "support/wait.h"

namespace {

std::vector<TileKey> Drain(CTileQueue& queue)
{
    std::vector<TileKey> keys;
    TileKey key;
    while (queue.Pop(key, false))
        keys.push_back(key);
    return keys;
}

const TileKey A{1, 0, 14, Map}, B{2, 0, 14, Map}, C{-1, 0, 14, Satellite};

} // namespace

TEST(Events, InterruptWakesEveryWaiterAtOnceAndForGood)
{
    ExpectEveryWaiterBackAtOnce([] {
        auto event = std::make_shared<CAutoResetEvent>();
        return WaitAndWake{[event] { return event->Wait(60000); }, [event] { event->Interrupt(); }};
    });
    ExpectEveryWaiterBackAtOnce([] {
        auto event = std::make_shared<CManualResetEvent>();
        return WaitAndWake{[event] { return event->Wait(60000); }, [event] { event->Interrupt(); }};
    });
    CAutoResetEvent autoReset;
    CManualResetEvent manualReset;
    autoReset.Interrupt();
    manualReset.Interrupt();
    // A signal still counts after an interrupt.
    autoReset.Set();
    EXPECT_TRUE(autoReset.Wait(0));
    EXPECT_FALSE(autoReset.Wait(0));
    manualReset.Set();
    EXPECT_TRUE(manualReset.Wait(0));
}

TEST(TileQueue, StopWakesEveryThreadInPopAndInPause)
{
    ExpectEveryWaiterBackAtOnce([] {
        auto queue = std::make_shared<CTileQueue>();
        return WaitAndWake{[queue] {
                               TileKey key;
                               if (queue->Pop(key, true))
                                   return true;
                               queue->Pause(60000);
                               return false;
                           },
                           [queue] {
                               queue->Stop();
                               EXPECT_EQ(queue->stop.load(), 1);
                           }};
    });
}

TEST(TileQueue, OrderDuplicatesCancelClear)
{
    CTileQueue queue;
    EXPECT_TRUE(queue.IsEmpty());
    queue.Push(A);
    queue.Push(B);
    queue.Push(A); // already queued: not moved, not doubled
    queue.Push(C);
    EXPECT_EQ(queue.Count(), 3);
    EXPECT_EQ(queue.GetDisplayCount(), 3);
    queue.Cancel({9, 9, 9, Map}); // not queued: nothing happens
    queue.Cancel(B);
    EXPECT_EQ(Drain(queue), (std::vector<TileKey>{A, C}));

    queue.Push(A);
    queue.Push(B);
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    TileKey key;
    EXPECT_FALSE(queue.Pop(key, false));
}

// From a worker's pop to the end of its fetch a key is neither queued nor cached: asking for it
// then must not queue a second request.
TEST(TileQueue, AKeyTakenByAWorkerIsNotQueuedAgainUntilReleased)
{
    CTileQueue queue;
    const std::function<bool()> never = [] { return false; };
    queue.Push(A);
    queue.PushUnlessTaken(B);
    queue.PushUnlessTaken(B); // already queued
    TileKey key;
    ASSERT_TRUE(queue.PopUnless(key, never));
    EXPECT_EQ(key, A);
    queue.PushUnlessTaken(A);
    EXPECT_TRUE(queue.Holds(A));
    EXPECT_EQ(Drain(queue), (std::vector<TileKey>{B}));
    EXPECT_FALSE(queue.Holds(B));

    queue.Push(A); // a plain push repeats a taken key: it is then taken twice
    ASSERT_TRUE(queue.PopUnless(key, never));
    queue.Release(A); // one of the two takings ends; the other still holds the key
    queue.PushUnlessTaken(A);
    EXPECT_TRUE(queue.IsEmpty());
    queue.Release(A);
    EXPECT_FALSE(queue.Holds(A));
    queue.PushUnlessTaken(A);
    EXPECT_EQ(Drain(queue), (std::vector<TileKey>{A}));
}

TEST(TileQueue, PrecacheSuspendsPruningAndCountsInTheDisplay)
{
    CTileQueue queue;
    queue.Push(A);
    queue.Push(B);
    for (int32_t state : {1, 2}) {
        queue.precacheState = state;
        queue.Cancel(A);
        queue.Clear();
        EXPECT_EQ(queue.Count(), 2) << state;
    }
    queue.precacheLeft = 40;
    EXPECT_EQ(queue.GetDisplayCount(), 42);
    queue.precacheLeft = 0;

    // Popping the last key ends state 2 but not state 1.
    TileKey key;
    queue.precacheState = 1;
    ASSERT_TRUE(queue.Pop(key, false));
    ASSERT_TRUE(queue.Pop(key, false));
    EXPECT_EQ(queue.precacheState, 1);
    queue.Push(A);
    queue.precacheState = 2;
    queue.Push(B);
    ASSERT_TRUE(queue.Pop(key, false));
    EXPECT_EQ(queue.precacheState, 2);
    ASSERT_TRUE(queue.Pop(key, false));
    EXPECT_EQ(queue.precacheState, 0);

    queue.precacheState = 1;
    queue.FinishPrecache();
    EXPECT_EQ(queue.precacheState, 0);
    queue.Push(A);
    queue.precacheState = 1;
    queue.FinishPrecache();
    EXPECT_EQ(queue.precacheState, 2);
}

TEST(TileQueue, StoppingAPrecacheDropsItsKeysAndEndsItsWalkUntilTheNextWalkBegins)
{
    // The precache's state when it is stopped: none, a walk running, the walk over with keys left.
    struct Case {
        int32_t state;
        bool stopped;       // whether there was a precache to stop
        int32_t stateAfter; // a running walk ends the precache itself
    } cases[] = {{0, false, 0}, {1, true, 1}, {2, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        CTileQueue queue;
        queue.Push(A);
        queue.Push(B);
        queue.precacheState = c.state;
        queue.StopPrecache();
        EXPECT_EQ(queue.WalkStopped(), c.stopped);
        EXPECT_EQ(queue.precacheState.load(), c.stateAfter);
        EXPECT_EQ(queue.Count(), c.stopped ? 0 : 2);
        EXPECT_EQ(queue.stop.load(), 0) << "the workers go on";
        // The next walk is not stopped by what stopped this one.
        queue.precacheState = 0;
        queue.BeginWalk(5);
        EXPECT_FALSE(queue.WalkStopped());
        EXPECT_EQ(queue.precacheState.load(), 1);
        EXPECT_EQ(queue.GetDisplayCount(), c.stopped ? 5 : 7);
    }
    // The program's end stops every walk alike.
    CTileQueue queue;
    queue.Stop();
    EXPECT_TRUE(queue.WalkStopped());
}

// However a key left the queue, it is not held any more, and a push queues it again, at the
// tail; one still queued is held and not queued twice.
TEST(TileQueue, AKeyThatLeftTheQueueIsQueuedAgainByTheNextPush)
{
    const struct {
        const char* how;
        std::function<void(CTileQueue&)> leave;
    } cases[] = {
        {"popped", [](CTileQueue& q) { TileKey key; ASSERT_TRUE(q.Pop(key, false)); ASSERT_EQ(key, A); }},
        {"popped by a worker and released",
         [](CTileQueue& q) {
             TileKey key;
             ASSERT_TRUE(q.PopUnless(key, [] { return false; }));
             q.Release(key);
         }},
        {"cancelled", [](CTileQueue& q) { q.Cancel(A); }},
        {"cleared", [](CTileQueue& q) { q.Clear(); }},
        {"dropped with a stopped precache",
         [](CTileQueue& q) {
             q.precacheState = 2;
             q.StopPrecache();
         }},
    };
    for (const auto& c : cases) {
        for (bool unlessTaken : {false, true}) {
            SCOPED_TRACE(std::string(c.how) + (unlessTaken ? ", pushed unless taken" : ", pushed"));
            CTileQueue queue;
            queue.Push(A);
            queue.Push(B);
            queue.Push(C);
            c.leave(queue);
            EXPECT_FALSE(queue.Holds(A));
            const std::vector<TileKey> left = Drain(queue);
            for (const TileKey& key : left)
                queue.Push(key);
            unlessTaken ? queue.PushUnlessTaken(A) : queue.Push(A);
            EXPECT_TRUE(queue.Holds(A));
            for (const TileKey& key : left) {
                EXPECT_TRUE(queue.Holds(key));
                queue.Push(key); // still queued: neither moved nor doubled
            }
            std::vector<TileKey> expected = left;
            expected.push_back(A);
            EXPECT_EQ(Drain(queue), expected);
        }
    }
}

TEST(TileQueue, WaitingPopWakesOnPush)
{
    CTileQueue queue;
    TileKey got;
    std::thread consumer([&] { EXPECT_TRUE(queue.Pop(got, true)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Push(B);
    consumer.join();
    EXPECT_EQ(got, B);
}

TEST(TileQueue, WaitingPopGivesUpOnceStopIsSet)
{
    CTileQueue queue;
    std::atomic<bool> returned{false};
    bool result = true;
    std::thread consumer([&] {
        TileKey key;
        result = queue.Pop(key, true);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    queue.stop = 1;
    consumer.join();
    EXPECT_FALSE(result);
    // Once stopped, Pop refuses even with keys queued.
    queue.Push(A);
    TileKey key;
    EXPECT_FALSE(queue.Pop(key, false));
}

TEST(TileQueue, BurstWhileNobodyWaitsLeavesOneSignal)
{
    CTileQueue queue;
    queue.Push(A);
    queue.Push(B);
    queue.Push(C);
    Drain(queue);
    // Three pushes left one signal: the first waiter passes the wait but finds the queue
    // empty and waits again; with no further push it stays until stop is set.
    std::atomic<int> popped{0};
    std::thread consumer([&] {
        TileKey key;
        if (queue.Pop(key, true))
            ++popped;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(popped, 0);
    queue.Push(A);
    consumer.join();
    EXPECT_EQ(popped, 1);
}

// Eight workers waiting when a burst of keys arrives: the pushes coalesce into fewer signals
// than waiters, and a waiter that missed one must still find the keys after its wait slice
// (the back-off barrier waits for every worker, so one stranded worker stalls them all).
TEST(TileQueue, WaitersThatMissedTheSignalOfABurstStillTakeItsKeys)
{
    CTileQueue queue;
    constexpr int kWaiters = 8;
    std::atomic<int> popped{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            TileKey key;
            if (queue.Pop(key, true))
                ++popped;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < kWaiters; ++i)
        queue.Push({i, 0, 10, Map});
    // A hang guard far beyond the one-second slice, not a speed check.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (popped < kWaiters && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(popped, kWaiters);
    EXPECT_TRUE(queue.IsEmpty());
    queue.stop = 1;
    for (auto& t : waiters)
        t.join();
}

TEST(TileQueue, ManyProducersAndConsumers)
{
    CTileQueue queue;
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<TileKey>> seen(4);
    for (int c = 0; c < 4; ++c)
        threads.emplace_back([&, c] {
            TileKey key;
            while (queue.Pop(key, true)) {
                seen[c].push_back(key);
                ++consumed;
            }
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                queue.Push({i, p, 10, Map});
        });
    while (consumed < kProducers * kPerProducer)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    queue.stop = 1;
    for (auto& t : threads)
        t.join();
    std::set<TileKey> all;
    for (auto& keys : seen)
        all.insert(keys.begin(), keys.end());
    EXPECT_EQ(all.size(), size_t(kProducers * kPerProducer));
    // Each consumer saw one producer's keys in the order they were pushed.
    for (auto& keys : seen)
        for (size_t i = 1; i < keys.size(); ++i) {
            if (keys[i].y == keys[i - 1].y) {
                EXPECT_LT(keys[i - 1].x, keys[i].x);
            }
        }
}

TEST(TileKeySet, InsertContainsPopFirst)
{
    CTileKeySet set;
    TileKey key;
    EXPECT_FALSE(set.PopFirst(key));
    const std::vector<TileKey> inserted = {{0, 0, 3, Satellite}, {5, 1, 14, Map}, {0, 0, 13, Map},
                                           {-1, 1, 14, Map},     {3, -1, 14, Map}, {5, 1, 14, Map}};
    for (const TileKey& k : inserted)
        set.Insert(k);
    EXPECT_TRUE(set.Contains({-1, 1, 14, Map}));
    EXPECT_FALSE(set.Contains({-1, 1, 14, Hybrid}));
    std::vector<TileKey> order;
    while (set.PopFirst(key))
        order.push_back(key);
    EXPECT_EQ(order, (std::vector<TileKey>{{0, 0, 13, Map}, {3, -1, 14, Map}, {-1, 1, 14, Map}, {5, 1, 14, Map},
                                           {0, 0, 3, Satellite}}));
}
