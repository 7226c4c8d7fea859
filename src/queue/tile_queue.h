#pragma once
// Thread-safe collections of tile keys shared by the view, the download workers and precache walks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "platform/events.h"
#include "tiles/tile_key.h"

// First-in-first-out queue of keys without duplicates.
class CTileQueue {
public:
    // Non-zero once the program shuts down (download queue only).
    std::atomic<int32_t> stop{0};
    // 0 no precache, 1 a walk is running, 2 the walk ended but its keys may still be queued.
    std::atomic<int32_t> precacheState{0};
    // Tiles the running walk has still to examine.
    std::atomic<int32_t> precacheLeft{0};
    // Non-zero once StopPrecache ended the precache in progress; cleared when a walk begins.
    std::atomic<int32_t> precacheStopped{0};

    void Push(const TileKey& key);
    // Push, unless the key is queued or taken: looked at in one step with the push, so that a
    // key a worker has just popped is never queued again while it is being fetched.
    void PushUnlessTaken(const TileKey& key);
    // The head key; with wait, blocks until a key arrives or the queue is stopped. False once
    // stop is set: at once after Stop, within a 1 s wait slice when the flag alone is set.
    bool Pop(TileKey& key, bool wait);
    // Pop with wait that also gives up, with false, when giveWay() is true while no key is
    // queued: looked at before waiting, after every wait slice and after every WakeWaiters.
    // The key popped counts as taken until Release.
    bool PopUnless(TileKey& key, const std::function<bool()>& giveWay);
    void Release(const TileKey& key);
    // Whether the key is queued or taken now.
    bool Holds(const TileKey& key);
    // Wakes the threads waiting in Pop to look again, without adding a key.
    void WakeWaiters();
    // Sets stop and wakes every thread waiting in Pop or Pause, all at once.
    void Stop();
    // Sleeps for ms, or less when the queue is stopped meanwhile.
    void Pause(int ms);
    void Cancel(const TileKey& key);
    void Clear();
    int32_t GetDisplayCount();
    bool IsEmpty();
    // Number of queued keys, read under the lock.
    int32_t Count();
    // Records a walk as running (state 1) if none is, in one step with the check, so that two
    // starts in the same moment cannot both go ahead; false when one runs or its keys are queued.
    bool BeginPrecache();
    // Ends a walk: state 2, or 0 when nothing of it is left queued (tested under the lock).
    void FinishPrecache();
    // Begins the walk of a precache over tiles: precacheLeft, then state 1, and not stopped.
    void BeginWalk(int32_t tiles);
    // Ends the precache in progress before its end, as on a full disk: its walk is to stop at
    // its next tile, and every queued key is dropped. Nothing while no precache is in progress.
    void StopPrecache();
    // Whether a walk is to end now: the program ends or the precache was stopped.
    bool WalkStopped() const;

private:
    bool Take(TileKey& key, bool wait, const std::function<bool()>* giveWay);
    // Drops every queued key; the lock is held.
    void DropKeys();

    std::deque<TileKey> keys;
    // The same keys as keys, so that whether one is queued is known without a walk of the
    // queue, which a large precache makes long.
    std::set<TileKey> queued;
    // Keys popped by PopUnless and not yet released; a key may be taken twice where Push
    // repeats it.
    std::multiset<TileKey> taken;
    std::mutex lock;
    CAutoResetEvent wakeEvent;
    // Set once by Stop.
    CManualResetEvent stopping;
};

// Ordered set of keys, in key order.
class CTileKeySet {
public:
    void Insert(const TileKey& key);
    bool Contains(const TileKey& key);
    bool PopFirst(TileKey& key);
    void Erase(const TileKey& key);
    int32_t Count();

private:
    std::set<TileKey> keys;
    std::mutex lock;
};
