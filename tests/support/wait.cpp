/*
 * Polls a condition every 2 ms until it holds or a limit passes, and builds two checks on that
 * poll. FetchAll empties the store's completed queue until each key it pushed has come back, so
 * nothing else may pop from that queue meanwhile. The waiter check counts its threads through
 * atomics and times them from a wake to the last return.
 */
#include "support/wait.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is asked before the clock, so one that already holds succeeds even with a
    // limit of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool FetchAll(CTileStore& store, const std::vector<TileKey>& keys)
{
    std::vector<TileKey> left = keys;
    for (const TileKey& key : keys)
        store.downloadQueue.Push(key);
    return WaitFor([&] {
        TileKey done;
        // erase takes out every equal key, so a key given twice counts as done at its first
        // completion.
        while (store.completedQueue.Pop(done, false))
            std::erase(left, done);
        return left.empty();
    });
}

void ExpectEveryWaiterBackAtOnce(const std::function<WaitAndWake()>& make)
{
    constexpr int kRounds = 10, kWaiters = 8;
    constexpr auto kBound = std::chrono::seconds(3); // for all rounds together
    using Clock = std::chrono::steady_clock;
    Clock::duration afterWakes{};
    for (int round = 0; round < kRounds; ++round) {
        const WaitAndWake subject = make();
        std::atomic<int> started{0}, returned{0}, signalled{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                ++started;
                if (subject.wait())
                    ++signalled;
                ++returned;
            });
        const bool allStarted = WaitFor([&] { return started == kWaiters; }, std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let them reach the wait
        const Clock::time_point woken = Clock::now();
        subject.wake();
        const bool allBack = WaitFor([&] { return returned == kWaiters; }, std::chrono::seconds(20));
        afterWakes += Clock::now() - woken;
        waiters.emplace_back([&] {
            if (subject.wait())
                ++signalled;
            ++returned;
        });
        const bool laterBack = WaitFor([&] { return returned == kWaiters + 1; }, std::chrono::seconds(20));
        // The threads use this round's counters and subject by reference, so they must end before
        // those go; a failed check is told only afterwards.
        for (std::thread& waiter : waiters)
            waiter.join();
        EXPECT_TRUE(allStarted && allBack) << "round " << round << ": " << returned << " of " << kWaiters
                                           << " waiters were back 20 s after the wake";
        EXPECT_TRUE(laterBack) << "round " << round << ": a wait begun after the wake waited";
        EXPECT_EQ(signalled, 0) << "round " << round;
        // A stuck round ends the check, as later ones could each cost the same long waits.
        if (!allBack || !laterBack)
            return;
    }
    EXPECT_LT(afterWakes, kBound) << "the last waiter was back "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(afterWakes).count()
                                  << " ms after the wakes of " << kRounds
                                  << " rounds in all: waiters were not woken, they ended their wait slices";
}
