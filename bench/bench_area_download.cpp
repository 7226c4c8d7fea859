// An area job of about 100,000 tiles fetched from a loopback map service by the eight download
// workers into an empty cache, against the same GETs made in the same run by a plain loop of
// eight concurrent transfers that writes nothing. Also the job's peak memory growth, which
// should not follow the number of tiles.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include "download/area_job.h"
#include "download/download_worker.h"
#include "fixtures/bench_tree.h"
#include "fixtures/curl_multi_baseline.h"
#include "support/area_tiles.h"
#include "support/bomb_pictures.h"
#include "support/loopback_service.h"
#include "support/temp_folder.h"

namespace {

constexpr int kTransfers = 8;
constexpr size_t kTileBytes = 10 * 1024;
// A third of the world at zoom 9: 512 rows of 200 columns.
constexpr const char* kBox = "-180,-85.06,-40,85.06";
constexpr int32_t kZoom = 9;

LoopbackService* service;
std::vector<TileKey> keys;
double jobRate = 0, baselineRate = 0;
double peakGrowthMb = -1;

void MakeKeys()
{
    GeoArea area;
    std::string error;
    ParseBoxArea(kBox, area, error);
    keys = AreaKeys(area, kZoom, kZoom);
}

// The area job with the eight workers, into an empty cache; the tiles stored.
double RunJob(int64_t& stored)
{
    TempFolder folder;
    CTileStore store;
    CDownloadWorkers workers;
    // As the command line runs a job.
    workers.boundedRetries = true;
    workers.queueCompleted = false;
    workers.Start(store, {}, service->Endpoints());
    AreaJob job{store, {}, {}, {}};
    job.record.spec = {AreaKind::Box, kBox, 0};
    job.record.firstZoom = job.record.lastZoom = kZoom;
    std::string error;
    LoadArea(job.record.spec, job.area, error);
    job.record.total = CountServedTiles(*store.Source(), job.area, kZoom, kZoom, Map);
    const auto start = std::chrono::steady_clock::now();
    RunAreaJob(job);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    workers.Stop();
    stored = job.progress->stored.load();
    return seconds;
}

// Each iteration measures both, in alternating order, so that a change in the machine's load
// between them weighs on both alike. The reported time is the job's.
void BM_AreaJobVsCurlMulti(benchmark::State& state)
{
    double jobSeconds = 0, baselineSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        int failures = 0;
        int64_t stored = 0;
        double job = 0, baseline = 0;
        InTurn(
            round++, [&] { baseline = RunCurlMulti(keys, service->Endpoints(), kTransfers, kTileBytes, failures); },
            [&] { job = RunJob(stored); });
        if (failures != 0)
            state.SkipWithError("a baseline transfer failed");
        if (stored != static_cast<int64_t>(keys.size()))
            state.SkipWithError("not every tile of the area was stored");
        state.SetIterationTime(job);
        jobSeconds += job;
        baselineSeconds += baseline;
    }
    const double tiles = static_cast<double>(state.iterations()) * static_cast<double>(keys.size());
    jobRate = tiles / jobSeconds;
    baselineRate = tiles / baselineSeconds;
    state.counters["tiles"] = static_cast<double>(keys.size());
    state.counters["job_tiles_per_s"] = jobRate;
    state.counters["baseline_tiles_per_s"] = baselineRate;
    state.counters["ratio"] = jobRate / baselineRate;
}

void BM_AreaJobPeakMemory(benchmark::State& state)
{
    for (auto _ : state) {
        int64_t stored = 0;
        double seconds = 0;
        const std::optional<int64_t> growth = PeakMemoryGrowth([&] { seconds = RunJob(stored); });
        state.SetIterationTime(seconds);
        if (growth)
            peakGrowthMb = static_cast<double>(*growth) / (1024 * 1024);
    }
    state.counters["peak_growth_MB"] = peakGrowthMb;
}

} // namespace

BENCHMARK(BM_AreaJobVsCurlMulti)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaJobPeakMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
    if (jobRate > 0 && baselineRate > 0) {
        const double ratio = jobRate / baselineRate;
        std::printf("area job %.0f tiles/s, baseline %.0f tiles/s over %zu tiles, ratio job / baseline = %.3f"
                    "  (target >= 0.80: %s)\n",
                    jobRate, baselineRate, keys.size(), ratio, ratio >= 0.8 ? "met" : "NOT met");
    }
    if (peakGrowthMb >= 0)
        std::printf("area job of %zu tiles: peak memory growth %.1f MB\n", keys.size(), peakGrowthMb);
    delete service;
    curl_global_cleanup();
    return 0;
}
