/*
 * Hands tile keys to waiting threads in order of arrival, queues none twice, and tracks the
 * progress of a precache. Pushes add a key under the lock and then signal; Take, behind both Pop
 * and PopUnless, looks at the list and sleeps in turn until it has a key, a stop or a reason to
 * give way. keys and queued must change together under the lock. The precache state goes from 1 to
 * 2 when a walk ends with keys still queued, and to 0 once the queue is empty.
 */
#include "queue/tile_queue.h"

#include <algorithm>

void CTileQueue::Push(const TileKey& key)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // A key already queued keeps its place: pushing A, B, A leaves A, B.
        if (queued.insert(key).second)
            keys.push_back(key);
    }
    wakeEvent.Set();
}

void CTileQueue::PushUnlessTaken(const TileKey& key)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // taken is tested first, so that a refused key is not left in queued without being in
        // keys.
        if (taken.count(key) != 0 || !queued.insert(key).second)
            return;
        keys.push_back(key);
    }
    wakeEvent.Set();
}

void CTileQueue::Release(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    // Erasing by iterator removes one copy; erasing by key would remove them all, and a key taken
    // twice would look free after one Release.
    auto it = taken.find(key);
    if (it != taken.end())
        taken.erase(it);
}

bool CTileQueue::Holds(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    return taken.count(key) != 0 || queued.count(key) != 0;
}

bool CTileQueue::Pop(TileKey& key, bool wait)
{
    return Take(key, wait, nullptr);
}

bool CTileQueue::PopUnless(TileKey& key, const std::function<bool()>& giveWay)
{
    return Take(key, true, &giveWay);
}

void CTileQueue::WakeWaiters()
{
    wakeEvent.WakeAll();
}

bool CTileQueue::Take(TileKey& key, bool wait, const std::function<bool()>* giveWay)
{
    if (stop.load(std::memory_order_relaxed) != 0)
        return false;
    std::unique_lock<std::mutex> guard(lock);
    while (keys.empty()) {
        guard.unlock();
        // giveWay runs with the lock released, so it may call this queue, whose mutex cannot be
        // locked twice by one thread.
        if (!wait || (giveWay && (*giveWay)()))
            return false;
        // The list is looked at again after every slice, signalled or not: pushes that come
        // in a burst leave fewer signals than there are waiters, and a waiter that missed one
        // would otherwise sleep beside queued keys until some later push.
        wakeEvent.Wait(1000);
        if (stop.load(std::memory_order_relaxed) != 0)
            return false;
        guard.lock();
    }
    // A stop set while this thread was on its way in wins over the keys queued meanwhile.
    if (stop.load(std::memory_order_relaxed) != 0)
        return false;
    key = keys.front();
    keys.pop_front();
    queued.erase(key);
    // Marked under the same lock that took it out of queued, so Holds and PushUnlessTaken see no
    // gap between the two.
    if (giveWay)
        taken.insert(key);
    // Only state 2 ends here: in state 1 an empty queue just means that the workers have caught up
    // with the walk.
    if (keys.empty() && precacheState.load(std::memory_order_relaxed) == 2)
        precacheState.store(0, std::memory_order_relaxed);
    return true;
}

void CTileQueue::Stop()
{
    stop.store(1, std::memory_order_relaxed);
    // The flag is set before the wake, so that a woken thread finds it and does not go back to
    // sleep.
    wakeEvent.Interrupt();
    stopping.Set();
}

void CTileQueue::Pause(int ms)
{
    stopping.Wait(ms);
}

void CTileQueue::Cancel(const TileKey& key)
{
    // During a precache the queued keys may be the walk's, so none is removed.
    if (precacheState.load(std::memory_order_relaxed) != 0)
        return;
    std::lock_guard<std::mutex> guard(lock);
    // The set answers first, so the queue is searched only for a key known to be in it and find
    // cannot return the end.
    if (queued.erase(key) != 0)
        keys.erase(std::find(keys.begin(), keys.end(), key));
}

void CTileQueue::Clear()
{
    if (precacheState.load(std::memory_order_relaxed) != 0)
        return;
    std::lock_guard<std::mutex> guard(lock);
    DropKeys();
}

void CTileQueue::DropKeys()
{
    keys.clear();
    queued.clear();
}

int32_t CTileQueue::GetDisplayCount()
{
    std::lock_guard<std::mutex> guard(lock);
    // With 300 tiles left to examine and 12 keys queued, this gives 312.
    return precacheLeft.load(std::memory_order_relaxed) + static_cast<int32_t>(keys.size());
}

bool CTileQueue::IsEmpty()
{
    std::lock_guard<std::mutex> guard(lock);
    return keys.empty();
}

int32_t CTileQueue::Count()
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int32_t>(keys.size());
}

bool CTileQueue::BeginPrecache()
{
    int32_t idle = 0;
    return precacheState.compare_exchange_strong(idle, 1, std::memory_order_relaxed);
}

void CTileQueue::FinishPrecache()
{
    std::lock_guard<std::mutex> guard(lock);
    // The lock keeps Take from popping the last key between the test and the store, which would
    // leave state 2 with an empty queue.
    precacheState.store(keys.empty() ? 0 : 2, std::memory_order_relaxed);
}

void CTileQueue::BeginWalk(int32_t tiles)
{
    precacheStopped.store(0, std::memory_order_relaxed);
    precacheLeft.store(tiles, std::memory_order_relaxed);
    precacheState.store(1, std::memory_order_relaxed);
}

void CTileQueue::StopPrecache()
{
    std::lock_guard<std::mutex> guard(lock);
    const int32_t state = precacheState.load(std::memory_order_relaxed);
    if (state == 0)
        return;
    precacheStopped.store(1, std::memory_order_relaxed);
    // Drops the whole queue, keys pushed from outside the walk included.
    DropKeys();
    // A walk still running ends the precache itself once it sees the flag.
    if (state == 2)
        precacheState.store(0, std::memory_order_relaxed);
}

bool CTileQueue::WalkStopped() const
{
    return stop.load(std::memory_order_relaxed) != 0 || precacheStopped.load(std::memory_order_relaxed) != 0;
}

void CTileKeySet::Insert(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    keys.insert(key);
}

bool CTileKeySet::Contains(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    return keys.count(key) != 0;
}

bool CTileKeySet::PopFirst(TileKey& key)
{
    // The test and the removal share one lock, so two threads cannot be given the same key.
    std::lock_guard<std::mutex> guard(lock);
    if (keys.empty())
        return false;
    key = *keys.begin();
    keys.erase(keys.begin());
    return true;
}

void CTileKeySet::Erase(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    keys.erase(key);
}

int32_t CTileKeySet::Count()
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int32_t>(keys.size());
}
