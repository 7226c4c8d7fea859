#pragma once
// What the download workers are doing, as the window tells it: transfers open now, tiles
// answered so far, the last failure of a server, and a server found unreachable. The workers
// write it around each fetch; any thread reads a copy.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "download/http_fetch.h"

struct DownloadActivity {
    int32_t transfers = 0;
    // Answers that settled a tile: a tile, "not found", or "not modified".
    int64_t tilesAnswered = 0;
    // The last failure: the host ("name[:port]") and what happened ("HTTP 500", "connection
    // refused"); empty when none happened yet.
    std::string errorHost;
    std::string error;
    // A host whose last transfer found no server (refused, no such host, no answer in time),
    // until one of its transfers gets an answer again; empty while none is.
    std::string unreachableHost;
    std::string unreachableReason;
};

// "name[:port]" of an http or https URL; empty for anything else.
std::string HostOfUrl(const std::string& url);

// What a fetch's failure is called in the window; empty for None.
const char* FailureText(FetchFailure failure);

class CDownloadActivity {
public:
    void TransferStarted();
    // After a fetch of url that ended with the status (0 without an answer) and failure. A
    // fetch of a part of a file (an archive's) settles no tile by itself, and any answer but
    // 206 is its server's failure.
    void TransferEnded(const std::string& url, int32_t status, FetchFailure failure, bool part = false);
    // A tile settled by the parts read for it.
    void TileAnswered();
    // A fault that no status tells, such as a server that cannot serve an archive by parts.
    void ProblemSeen(const std::string& url, const std::string& problem);
    DownloadActivity Read() const;

private:
    std::atomic<int32_t> transfers{0};
    std::atomic<int64_t> tilesAnswered{0};
    mutable std::mutex lock;
    DownloadActivity failures;
};

// Tiles a second over the samples (seconds since any start, tiles answered by then), oldest
// first: the change from the oldest to the newest over the time between; 0 for fewer than two
// samples or no time between.
struct ActivitySample {
    double seconds = 0;
    int64_t tiles = 0;
};
double TilesPerSecond(const std::deque<ActivitySample>& samples);
