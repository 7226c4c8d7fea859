#pragma once
// What keeps the download workers within a configured tile server's limits: at most so many
// transfers open at once (fewer for a while after the server said "too many"), each over one
// of the source's own connections, requests evenly spaced at its rate, and a pause of every
// request after the server asked to wait. One limiter per source, shared by all workers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/http_fetch.h"
#include "download/provider_rules.h"
#include "tiles/tile_source.h"

class CSourceLimiter {
public:
    // connections of 0 and a rate of 0 limit nothing.
    CSourceLimiter(int32_t connections, double rate) : connections(connections), rate(rate) {}
    // No session may be lent any more.
    ~CSourceLimiter();
    CSourceLimiter(const CSourceLimiter&) = delete;
    CSourceLimiter& operator=(const CSourceLimiter&) = delete;

    // Waits until a transfer may start: fewer are open than the limit that holds, the request's
    // slot has come and no pause holds. Waits sleep on a condition until the next moment
    // something can change, a Release or a WakeAll, and look at stopFlag (and a limit given
    // back) at least every 100 ms; false when the flag is set (nothing is taken).
    bool Acquire(const std::atomic<int32_t>& stopFlag);
    // Gives back the connection of a finished transfer.
    void Release();
    // The session the transfer that Acquire let start goes over. With a limit of connections, one
    // of the source's own sessions, each of one connection, taken in turns by the workers, so
    // that the server never has more connections open than the limit, however many workers
    // fetch (none when the client cannot be set up; abortFlag is watched by a session opened
    // here); without a limit, own. A session that last fetched from the url's host is lent
    // first, as its connection may serve again; else the longest unused.
    CHttpSession* LendSession(CHttpSession* own, const std::string& url, const std::atomic<int32_t>* abortFlag);
    // Gives a lent session back, before Release. One whose server closed a connection is closed
    // rather than kept (as after a back-off, the next transfer starts afresh), and so are those
    // beyond the limit that holds, idle ones first; own is left alone.
    void ReturnSession(CHttpSession* session, bool closedByServer);
    // Closes the source's sessions that no transfer uses, and their connections.
    void CloseIdleSessions();
    // The server answered 429 to a transfer that started at started: fewer transfers may be
    // open for a while.
    void TooManyRequests(RuleClock::time_point started);
    // The transfers that may be open at once now; 0 for no limit.
    int32_t Limit();
    // No transfer starts for the next seconds (a pause already longer stays).
    void PauseFor(int64_t seconds);
    // The seconds asked for by the pause that holds now, or 0 when none does.
    int64_t PauseAsked();
    // Wakes every waiting worker to look at its stop flag, which is set before.
    void WakeAll();

private:
    const int32_t connections;
    const double rate;
    std::mutex lock;
    std::condition_variable changed;
    int32_t open = 0;
    TransferRetreat retreat;
    // Sessions lent, and those kept for the next transfers with their connections open.
    int32_t lent = 0;
    std::vector<CHttpSession*> idle;
    RuleClock::time_point earliest;
    RuleClock::time_point pausedUntil;
    int64_t pauseAsked = 0;
};

// The limiters of the sources the workers have fetched from, by group, made at first use
// from the source's limits; they live as long as the registry (the workers' context).
class CSourceLimiters {
public:
    // None for the built-in source, which is never held back.
    CSourceLimiter* For(const TileSource& source);
    // The pause asked for by the source's server that holds now, in seconds; 0 when none.
    int64_t PauseAsked(const TileSource& source);
    // The transfers the source may have open at once while that is fewer than its connections,
    // after its server said "too many"; 0 otherwise.
    int32_t ReducedLimit(const TileSource& source);
    // Wakes the workers waiting in every limiter, once the stop flag is set.
    void WakeAll();
    // Closes every source's sessions that no transfer uses.
    void CloseIdleSessions();

private:
    std::mutex lock;
    std::map<std::string, std::unique_ptr<CSourceLimiter>> limiters;
};
