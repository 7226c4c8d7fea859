#pragma once
// How often, and how soon, a tile that failed to download is asked for again, where retries
// are bounded: each attempt waits twice as long as the one before, and after a few the tile is
// given up until it is asked for anew.

#include <chrono>
#include <cstdint>

inline constexpr int32_t kRetryAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstRetryDelay{2000};

struct RetryStep {
    bool giveUp = false;
    // How long after the failure the next attempt is made; 0 when given up.
    std::chrono::milliseconds delay{0};
};

// What follows a tile's failedAttempts-th failed attempt (1 for its first): another after 2 s,
// 4 s, 8 s, 16 s, and none after the fifth. A count below 1 counts as the first.
RetryStep NextRetry(int32_t failedAttempts);
