#pragma once
// What keeps the download workers within a configured tile server's limits: at most so many
// transfers open at once, requests evenly spaced at its rate, and a pause of every request
// after the server asked to wait. One limiter per source, shared by all workers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "download/provider_rules.h"
#include "tiles/tile_source.h"

class CSourceLimiter {
public:
    // connections of 0 and a rate of 0 limit nothing.
    CSourceLimiter(int32_t connections, double rate) : connections(connections), rate(rate) {}

    // Waits until a transfer may start: a connection is free, the request's slot has come and
    // no pause holds. Waits sleep on a condition until the next moment something can change,
    // a Release or a WakeAll, and look at stopFlag at least every 100 ms; false when it is set
    // (nothing is taken).
    bool Acquire(const std::atomic<int32_t>& stopFlag);
    // Gives back the connection of a finished transfer.
    void Release();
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
    // Wakes the workers waiting in every limiter, once the stop flag is set.
    void WakeAll();

private:
    std::mutex lock;
    std::map<std::string, std::unique_ptr<CSourceLimiter>> limiters;
};
