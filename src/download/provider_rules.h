#pragma once
// How a configured tile server's answers and limits turn into waits: the pause its "slow down"
// answers ask for, and the even spacing of requests at the source's rate.

#include <chrono>
#include <cstdint>
#include <string>

// Pauses are never longer than this, whatever the server asks, and this long when it does not
// say; a date already past still waits a second, so that a server answering so is not hammered.
inline constexpr int64_t kMaxPauseSeconds = 600;
inline constexpr int64_t kDefaultPauseSeconds = 60;
inline constexpr int64_t kMinPauseSeconds = 1;

// Whether the answer asks the client to wait before asking again: 429 and 503.
bool AsksToWait(int32_t status);

// Seconds to pause every request to the source, from a "Retry-After" value (delay-seconds or
// an HTTP date; empty when absent) received at now (seconds since the epoch).
int64_t RetryAfterSeconds(const std::string& value, int64_t now);

using RuleClock = std::chrono::steady_clock;

// When a request may start and when the one after it may: requests at rate per second start
// at least 1/rate apart, never before now nor before earliest (the previous one's "next").
// A rate of 0 or less spaces nothing.
struct RequestSlot {
    RuleClock::time_point start;
    RuleClock::time_point next;
};
RequestSlot SpaceRequest(RuleClock::time_point now, RuleClock::time_point earliest, double rate);
