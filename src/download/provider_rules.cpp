/*
 * Works out waits and limits from its arguments alone: no clock is read and no state kept, so the
 * caller passes the time in and stores the slot or retreat for the next call. AfterTooMany halves
 * what TransferLimit gives at that moment, so a 429 during recovery halves the limit regained so
 * far.
 */
#include "download/provider_rules.h"

#include <algorithm>
#include <charconv>

#include <curl/curl.h>

bool AsksToWait(int32_t status)
{
    return status == 429 || status == 503;
}

int64_t RetryAfterSeconds(const std::string& value, int64_t now)
{
    if (value.empty())
        return kDefaultPauseSeconds;
    int64_t seconds = 0;
    const char* end = value.data() + value.size();
    auto [stop, error] = std::from_chars(value.data(), end, seconds);
    // Digits too many for int64_t still ask for a long wait, so they give the cap instead of going
    // to the date parser.
    if (error == std::errc::result_out_of_range && stop == end && value[0] != '-')
        return kMaxPauseSeconds;
    if (error != std::errc() || stop != end || seconds < 0) {
        // Not a number of seconds: an HTTP date in any of its three forms, or nothing usable.
        const time_t date = curl_getdate(value.c_str(), nullptr);
        if (date == -1)
            return kDefaultPauseSeconds;
        seconds = static_cast<int64_t>(date) - now;
    }
    return std::clamp(seconds, kMinPauseSeconds, kMaxPauseSeconds);
}

RequestSlot SpaceRequest(RuleClock::time_point now, RuleClock::time_point earliest, double rate)
{
    // Written as a negation so that NaN, too, counts as no rate and never reaches the division.
    if (!(rate > 0))
        return {now, earliest};
    // Idle time is not saved up: at rate 4, a request long after earliest starts now and the next
    // 250 ms later.
    const RuleClock::time_point start = std::max(now, earliest);
    const auto interval = std::chrono::duration_cast<RuleClock::duration>(std::chrono::duration<double>(1.0 / rate));
    return {start, start + interval};
}

TransferRetreat AfterTooMany(int32_t connections, const TransferRetreat& retreat, const TooManyAnswer& answer)
{
    // When eight open transfers all get a 429, the first answer halves the limit to 4 and the
    // others, started before since, leave it there.
    if (connections <= 0 || (retreat.limit > 0 && answer.started < retreat.since))
        return retreat;
    return {std::max(TransferLimit(connections, retreat, answer.answered) / 2, 1), answer.answered};
}

int32_t TransferLimit(int32_t connections, const TransferRetreat& retreat, RuleClock::time_point now)
{
    if (connections <= 0 || retreat.limit <= 0)
        return connections;
    const RuleClock::duration after = now - retreat.since - kHalvedFor;
    if (after < RuleClock::duration::zero())
        return std::min(retreat.limit, connections);
    // The first transfer comes back as the ten minutes end: a limit of 4 out of 8 becomes 5 at 10
    // minutes, 6 at 11 and 8 at 13.
    const int64_t steps = 1 + after / kRestoreStep;
    return static_cast<int32_t>(std::min<int64_t>(connections, retreat.limit + steps));
}
