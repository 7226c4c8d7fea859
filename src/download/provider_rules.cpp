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
    if (!(rate > 0))
        return {now, earliest};
    const RuleClock::time_point start = std::max(now, earliest);
    const auto interval = std::chrono::duration_cast<RuleClock::duration>(std::chrono::duration<double>(1.0 / rate));
    return {start, start + interval};
}
