// 10,000 tiles of about 10 KB fetched from the loopback map service by the eight download
// workers into an empty cache, against the same 10,000 GETs made in the same run by a plain
// loop of eight concurrent transfers that writes nothing.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "download/download_worker.h"
#include "fixtures/curl_multi_baseline.h"
#include "support/temp_folder.h"

namespace {

constexpr int kTiles = 10000;
constexpr int kTransfers = 8;
constexpr size_t kTileBytes = 10 * 1024;

CurlMultiBench* bench;

std::vector<TileKey> MakeKeys()
{
    // 100 x 100 tiles at zoom 10, in rows as a view or a precache would queue them.
    std::vector<TileKey> keys;
    for (int i = 0; i < kTiles; ++i)
        keys.push_back({i % 100, i / 100, 10, Map});
    return keys;
}

// The eight workers take the 10,000 queued keys and store them into an empty cache.
double RunWorkers(int& stored)
{
    const std::vector<TileKey>& keys = bench->Keys();
    TempFolder folder;
    CTileStore store;
    std::mutex mutex;
    std::condition_variable done;
    int notified = 0;
    for (const TileKey& key : keys)
        store.downloadQueue.Push(key);
    CDownloadWorkers workers;
    auto start = std::chrono::steady_clock::now();
    workers.Start(
        store,
        [&] {
            std::lock_guard<std::mutex> guard(mutex);
            if (++notified == kTiles)
                done.notify_one();
        },
        bench->Endpoints());
    {
        std::unique_lock<std::mutex> guard(mutex);
        done.wait(guard, [&] { return notified >= kTiles; });
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    workers.Stop();
    stored = 0;
    for (const TileKey& key : keys)
        stored += FileExists(TilePath(key)) ? 1 : 0;
    return seconds;
}

void BM_DownloadWorkersVsCurlMulti(benchmark::State& state)
{
    bench->CompareWithBaseline(state, "workers", [](std::string& failure) {
        int stored = 0;
        const double seconds = RunWorkers(stored);
        if (stored != kTiles)
            failure = "not every tile was stored";
        return seconds;
    });
}

} // namespace

BENCHMARK(BM_DownloadWorkersVsCurlMulti)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    CurlMultiBench program(MakeKeys(), kTileBytes, kTransfers);
    bench = &program;
    program.RunBenchmarks(argc, argv);
    const double workerRate = program.subjectRate, baselineRate = program.baselineRate;
    if (workerRate > 0 && baselineRate > 0) {
        double ratio = workerRate / baselineRate;
        std::printf("workers %.0f tiles/s, baseline %.0f tiles/s, ratio workers / baseline = %.3f"
                    "  (target >= 0.80: %s)\n",
                    workerRate, baselineRate, ratio, ratio >= 0.8 ? "met" : "NOT met");
    }
    return 0;
}
