/*
 * Follows failed tile keys from their first failure to success or giving up. entries holds the
 * attempts, and schedule orders by due time the keys that wait for another one. TakeDue sleeps
 * until the earliest of these is due and hands it out, while its entry stays so that the next
 * CountFailure goes on counting.
 */
#include "queue/retry_ledger.h"

#include <algorithm>

int32_t CRetryLedger::CountFailure(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    // Taken out of givenUp before it gets an entry, so that Unfetched, which adds both sizes, does
    // not count it twice.
    givenUp.erase(key);
    return ++entries[key].failures;
}

void CRetryLedger::Schedule(const TileKey& key, Clock::time_point due)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry& entry = entries[key];
        // The old pair is found by the old due time, so it must go before entry.due is
        // overwritten; otherwise the key would be handed out twice.
        Unschedule(key, entry);
        entry.scheduled = true;
        entry.due = due;
        schedule.emplace(due, key);
    }
    // The new time may be earlier than the one TakeDue sleeps towards, so it must work out its
    // wake again.
    changed.notify_all();
}

void CRetryLedger::GiveUp(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    Drop(key);
    givenUp.insert(key);
}

void CRetryLedger::Forget(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    Drop(key);
    givenUp.erase(key);
}

void CRetryLedger::Drop(const TileKey& key)
{
    auto found = entries.find(key);
    if (found != entries.end()) {
        Unschedule(key, found->second);
        entries.erase(found);
    }
}

void CRetryLedger::Unschedule(const TileKey& key, Entry& entry)
{
    if (entry.scheduled)
        schedule.erase({entry.due, key});
    entry.scheduled = false;
}

bool CRetryLedger::TakeDue(std::vector<TileKey>& due, const std::atomic<int32_t>& stop)
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        if (stop.load(std::memory_order_relaxed) != 0)
            return false;
        const Clock::time_point now = Clock::now();
        // Ordered by time, the loop stops at the first later key: at 7 s, keys due at 5 s and 7 s
        // go out and one due at 9 s stays.
        while (!schedule.empty() && schedule.begin()->first <= now) {
            const TileKey key = schedule.begin()->second;
            schedule.erase(schedule.begin());
            entries[key].scheduled = false;
            due.push_back(key);
        }
        if (!due.empty())
            return true;
        // A key due in 300 ms ends the sleep then; one due in 5 s leaves it at 1 s.
        Clock::time_point wake = now + std::chrono::milliseconds(1000);
        if (!schedule.empty())
            wake = std::min(wake, schedule.begin()->first);
        changed.wait_until(guard, wake);
    }
}

void CRetryLedger::Interrupt()
{
    // Under the lock, so that a waiter between its look at the flag and its wait is not missed.
    std::lock_guard<std::mutex> guard(lock);
    changed.notify_all();
}

int32_t CRetryLedger::Waiting()
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int32_t>(schedule.size());
}

int32_t CRetryLedger::GivenUp()
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int32_t>(givenUp.size());
}

int32_t CRetryLedger::Unfetched()
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int32_t>(entries.size() + givenUp.size());
}

bool CRetryLedger::IsUnfetched(const TileKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    return entries.count(key) > 0 || givenUp.count(key) > 0;
}

void CRetryLedger::Clear()
{
    std::lock_guard<std::mutex> guard(lock);
    entries.clear();
    schedule.clear();
    givenUp.clear();
}
