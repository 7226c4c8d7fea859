#pragma once
// How a configured tile server's answers and limits turn into waits: the pause its "slow down"
// answers ask for, the transfers it may have open at once after it said "too many", and the
// even spacing of requests at the source's rate.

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

// After a 429 the source's transfers open at once are halved (never below 1) for kHalvedFor,
// then given back one each kRestoreStep while no other 429 comes, up to its connections.
inline constexpr std::chrono::minutes kHalvedFor{10};
inline constexpr std::chrono::minutes kRestoreStep{1};

// A 429 answer: when its transfer started and when the answer came.
struct TooManyAnswer {
    RuleClock::time_point started;
    RuleClock::time_point answered;
};

// Where the 429s so far have left a source's limit: halved to limit at since; a limit of 0
// when none came.
struct TransferRetreat {
    int32_t limit = 0;
    RuleClock::time_point since;
};

// The retreat after one more 429, the answers taken in the order they came. The limit that
// holds when it comes is halved; a transfer that started before the last halving tells nothing
// of the new limit and changes nothing. connections of 0 limit nothing, and are never halved.
TransferRetreat AfterTooMany(int32_t connections, const TransferRetreat& retreat, const TooManyAnswer& answer);

// The transfers the source may have open at once at now: its connections, or less after a 429.
int32_t TransferLimit(int32_t connections, const TransferRetreat& retreat, RuleClock::time_point now);
