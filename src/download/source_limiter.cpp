#include "download/source_limiter.h"

#include <algorithm>

namespace {

// The longest a waiting worker sleeps before it looks at the stop flag again.
constexpr auto kStopSlice = std::chrono::milliseconds(100);

} // namespace

bool CSourceLimiter::Acquire(const std::atomic<int32_t>& stopFlag)
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        if (stopFlag.load(std::memory_order_relaxed) != 0)
            return false;
        const RuleClock::time_point now = RuleClock::now();
        RuleClock::time_point wake = now + kStopSlice;
        if (now < pausedUntil) {
            wake = std::min(wake, pausedUntil);
        } else if (connections <= 0 || open < connections) {
            const RequestSlot slot = SpaceRequest(now, earliest, rate);
            if (slot.start <= now) {
                earliest = slot.next;
                open += 1;
                return true;
            }
            wake = std::min(wake, slot.start);
        }
        // A full set of connections waits for a Release, which notifies.
        changed.wait_until(guard, wake);
    }
}

void CSourceLimiter::Release()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        open -= 1;
    }
    // A waiter for the pause or its slot may be woken first; the one for a connection must be too.
    changed.notify_all();
}

void CSourceLimiter::WakeAll()
{
    // Under the lock, so that a waiter between its look at the flag and its wait is not missed.
    std::lock_guard<std::mutex> guard(lock);
    changed.notify_all();
}

void CSourceLimiter::PauseFor(int64_t seconds)
{
    std::lock_guard<std::mutex> guard(lock);
    const RuleClock::time_point until = RuleClock::now() + std::chrono::seconds(seconds);
    if (until > pausedUntil) {
        pausedUntil = until;
        pauseAsked = seconds;
    }
}

int64_t CSourceLimiter::PauseAsked()
{
    std::lock_guard<std::mutex> guard(lock);
    return RuleClock::now() < pausedUntil ? pauseAsked : 0;
}

CSourceLimiter* CSourceLimiters::For(const TileSource& source)
{
    if (source.IsBuiltIn())
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<CSourceLimiter>& limiter = limiters[source.group];
    if (!limiter)
        limiter = std::make_unique<CSourceLimiter>(source.connections, source.rate);
    return limiter.get();
}

int64_t CSourceLimiters::PauseAsked(const TileSource& source)
{
    CSourceLimiter* limiter = For(source);
    return limiter ? limiter->PauseAsked() : 0;
}

void CSourceLimiters::WakeAll()
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [group, limiter] : limiters)
        limiter->WakeAll();
}
