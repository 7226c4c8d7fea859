#pragma once
// The failed tiles of downloads whose retries are bounded: how often each has failed, when its
// next attempt is due, and which were given up. Shared by the workers, the retry timer and the
// view, each call under the ledger's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tiles/tile_key.h"

class CRetryLedger {
public:
    using Clock = std::chrono::steady_clock;

    // Counts a failed attempt of the key; the number of its failed attempts so far (a key given
    // up and asked for anew starts again from 1).
    int32_t CountFailure(const TileKey& key);
    // The key is to be asked for again at due.
    void Schedule(const TileKey& key, Clock::time_point due);
    // The key is tried no more: its attempts are forgotten and it counts as given up.
    void GiveUp(const TileKey& key);
    // The key was fetched: its attempts are forgotten, and it no longer counts as given up.
    void Forget(const TileKey& key);
    // Waits until a key is due and hands out every due key (their attempts are kept); false
    // once stop is set, looked at after every 1000 ms at most and at Interrupt.
    bool TakeDue(std::vector<TileKey>& due, const std::atomic<int32_t>& stop);
    // Wakes TakeDue to look at its stop flag, which is set before.
    void Interrupt();
    // Keys waiting for their next attempt.
    int32_t Waiting();
    // Keys given up and not fetched since.
    int32_t GivenUp();
    // Keys that failed and were not fetched since: waiting, given up, or dropped from the
    // queue meanwhile (after a refusal).
    int32_t Unfetched();
    // Whether the key is one of those.
    bool IsUnfetched(const TileKey& key);
    // Forgets everything (another source is shown).
    void Clear();

private:
    // Forgets the key's attempts; the caller holds the lock.
    void Drop(const TileKey& key);

    struct Entry {
        int32_t failures = 0;
        bool scheduled = false;
        Clock::time_point due;
    };
    // Takes the key out of the schedule when it is in it; the caller holds the lock.
    void Unschedule(const TileKey& key, Entry& entry);

    std::mutex lock;
    std::condition_variable changed;
    std::map<TileKey, Entry> entries;
    // The scheduled keys by their due time, so that handing out what is due never looks at
    // keys still waiting: a dead server leaves thousands of them.
    std::set<std::pair<Clock::time_point, TileKey>> schedule;
    std::set<TileKey> givenUp;
};
