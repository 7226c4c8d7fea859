// 10,000 tiles of about 10 KB fetched from the loopback map service by the eight download
// workers into an empty cache, against the same 10,000 GETs made in the same run by a plain
// loop of eight concurrent transfers that writes nothing.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include "download/download_worker.h"
#include "fixtures/bench_tree.h"
#include "fixtures/curl_multi_baseline.h"
#include "support/loopback_service.h"
#include "support/temp_folder.h"

namespace {

constexpr int kTiles = 10000;
constexpr int kTransfers = 8;
constexpr size_t kTileBytes = 10 * 1024;

LoopbackService* service;
std::vector<TileKey> keys;
double workerRate = 0;
double baselineRate = 0;

void MakeKeys()
{
    // 100 x 100 tiles at zoom 10, in rows as a view or a precache would queue them.
    for (int i = 0; i < kTiles; ++i)
        keys.push_back({i % 100, i / 100, 10, Map});
}

// The eight workers take the 10,000 queued keys and store them into an empty cache.
double RunWorkers(int& stored)
{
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
        service->Endpoints());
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

// Each iteration measures both, in alternating order, so that a change in the machine's load
// between them weighs on both alike. The reported time is the workers'.
void BM_DownloadWorkersVsCurlMulti(benchmark::State& state)
{
    double workerSeconds = 0;
    double baselineSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        int failures = 0;
        int stored = 0;
        double workers = 0, baseline = 0;
        InTurn(
            round++, [&] { baseline = RunCurlMulti(keys, service->Endpoints(), kTransfers, kTileBytes, failures); },
            [&] { workers = RunWorkers(stored); });
        if (failures != 0)
            state.SkipWithError("a baseline transfer failed");
        if (stored != kTiles)
            state.SkipWithError("not every tile was stored");
        state.SetIterationTime(workers);
        workerSeconds += workers;
        baselineSeconds += baseline;
    }
    double tiles = static_cast<double>(state.iterations()) * kTiles;
    workerRate = tiles / workerSeconds;
    baselineRate = tiles / baselineSeconds;
    state.counters["workers_tiles_per_s"] = workerRate;
    state.counters["baseline_tiles_per_s"] = baselineRate;
    state.counters["ratio"] = workerRate / baselineRate;
}

} // namespace

BENCHMARK(BM_DownloadWorkersVsCurlMulti)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
    MakeKeys();
    service = new LoopbackService;
    const std::string tile(kTileBytes, '\x5a');
    service->SetHandler([tile](const ServiceRequest&) -> std::optional<Answer> { return Answer::Tile(tile); });

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (workerRate > 0 && baselineRate > 0) {
        double ratio = workerRate / baselineRate;
        std::printf("workers %.0f tiles/s, baseline %.0f tiles/s, ratio workers / baseline = %.3f"
                    "  (target >= 0.80: %s)\n",
                    workerRate, baselineRate, ratio, ratio >= 0.8 ? "met" : "NOT met");
    }
    delete service;
    curl_global_cleanup();
    return 0;
}
