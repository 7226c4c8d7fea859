#pragma once
// Tiles that were fetched but could not be written into the cache: how many, the first cause,
// and whether the disk is full. Shared by the workers and whoever reports, under its lock.

#include <cstdint>
#include <mutex>
#include <string>

class CWriteFailures {
public:
    // Counts a tile that could not be written, with the cause in words and whether the disk
    // is full.
    void Add(const std::string& cause, bool full);
    int32_t Count();
    // The first failure's cause in words ("No space left on device"); empty when none.
    std::string FirstCause();
    // Whether a failure said that no more can be written anywhere on the disk.
    bool DiskFull();
    void Clear();

    // Whether an error number means the disk (or the process's share of it) is full.
    static bool IsDiskFull(int error);

private:
    std::mutex lock;
    int32_t count = 0;
    std::string firstCause;
    bool diskFull = false;
};
