#pragma once
// The answers the download workers had, by kind, since the store was made: read by the jobs
// that show what their requests brought.

#include <atomic>
#include <cstdint>

struct AnswerTally {
    std::atomic<int64_t> stored{0};      // a tile written
    std::atomic<int64_t> notModified{0}; // a stale tile found still good
    std::atomic<int64_t> missing{0};     // marked missing
    std::atomic<int64_t> askedToWait{0}; // the server asked every client to wait
    std::atomic<int64_t> failed{0};
    std::atomic<int64_t> bytes{0};       // of the tiles written
};
