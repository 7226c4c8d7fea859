#pragma once
// Progress of a long job (packing, unpacking, exporting, the status image).

#include <cstdint>
#include <functional>

// Told how many of the job's steps are done of how many there are; the job goes on while it
// returns true and stops as soon as it returns false. An empty one lets the job run through.
using JobProgressFn = std::function<bool(int64_t done, int64_t total)>;

// Whether the job may go on; asks only every so many steps, and always at the last one.
inline bool ReportProgress(const JobProgressFn& progress, int64_t done, int64_t total)
{
    constexpr int64_t kEvery = 64;
    if (!progress || (done % kEvery != 0 && done != total))
        return true;
    return progress(done, total);
}
