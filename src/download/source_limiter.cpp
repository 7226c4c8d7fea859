#include "download/source_limiter.h"

#include <algorithm>
#include <iterator>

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
        } else if (connections <= 0 || open < TransferLimit(connections, retreat, now)) {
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

CSourceLimiter::~CSourceLimiter()
{
    for (CHttpSession* session : idle)
        CloseHttpSession(session);
}

CHttpSession* CSourceLimiter::LendSession(CHttpSession* own, const std::string& url,
                                          const std::atomic<int32_t>* abortFlag)
{
    if (connections <= 0)
        return own;
    const std::string origin = UrlOrigin(url);
    {
        std::lock_guard<std::mutex> guard(lock);
        lent += 1;
        if (!idle.empty()) {
            // Sessions are given back to the end: the front is the longest unused.
            auto chosen = std::find_if(idle.rbegin(), idle.rend(),
                                       [&](const CHttpSession* session) { return session->origin == origin; });
            CHttpSession* session = chosen != idle.rend() ? *chosen : idle.front();
            idle.erase(chosen != idle.rend() ? std::prev(chosen.base()) : idle.begin());
            return session;
        }
    }
    // Every session lent is held by a transfer that Acquire counted, and one is opened only
    // when none is idle, so lent and idle sessions together stay within the limit.
    return OpenHttpSession(abortFlag, true);
}

void CSourceLimiter::ReturnSession(CHttpSession* session, bool closedByServer)
{
    if (connections <= 0)
        return;
    std::vector<CHttpSession*> closing;
    {
        std::lock_guard<std::mutex> guard(lock);
        lent -= 1;
        // After a 429 the server sees its connections fall with the transfers it allows.
        const size_t room = size_t(std::max(TransferLimit(connections, retreat, RuleClock::now()) - lent, 0));
        if (session && !closedByServer)
            idle.push_back(session);
        else
            closing.push_back(session);
        while (idle.size() > room) {
            closing.push_back(idle.front());
            idle.erase(idle.begin());
        }
    }
    for (CHttpSession* unused : closing)
        CloseHttpSession(unused);
}

void CSourceLimiter::TooManyRequests(RuleClock::time_point started)
{
    std::lock_guard<std::mutex> guard(lock);
    retreat = AfterTooMany(connections, retreat, {started, RuleClock::now()});
}

int32_t CSourceLimiter::Limit()
{
    std::lock_guard<std::mutex> guard(lock);
    return TransferLimit(connections, retreat, RuleClock::now());
}

void CSourceLimiter::CloseIdleSessions()
{
    std::vector<CHttpSession*> closing;
    {
        std::lock_guard<std::mutex> guard(lock);
        closing.swap(idle);
    }
    for (CHttpSession* session : closing)
        CloseHttpSession(session);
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

int32_t CSourceLimiters::ReducedLimit(const TileSource& source)
{
    CSourceLimiter* limiter = For(source);
    const int32_t limit = limiter ? limiter->Limit() : 0;
    return limit < source.connections ? limit : 0;
}

void CSourceLimiters::WakeAll()
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [group, limiter] : limiters)
        limiter->WakeAll();
}

void CSourceLimiters::CloseIdleSessions()
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [group, limiter] : limiters)
        limiter->CloseIdleSessions();
}
