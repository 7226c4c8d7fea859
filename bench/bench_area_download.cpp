// An area job of about 100,000 tiles fetched from a loopback map service by the eight download
// workers into an empty cache, against the same GETs made in the same run by a plain loop of
// eight concurrent transfers that writes nothing. Also the job's peak memory growth, which
// should not follow the number of tiles.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "download/area_job.h"
#include "download/download_worker.h"
#include "fixtures/curl_multi_baseline.h"
#include "support/area_tiles.h"
#include "support/bomb_pictures.h"
#include "support/temp_folder.h"

namespace {

constexpr int kTransfers = 8;
constexpr size_t kTileBytes = 10 * 1024;
// A third of the world at zoom 9: 512 rows of 200 columns.
constexpr const char* kBox = "-180,-85.06,-40,85.06";
constexpr int32_t kZoom = 9;

CurlMultiBench* bench;
double peakGrowthMb = -1;

std::vector<TileKey> MakeKeys()
{
    GeoArea area;
    std::string error;
    ParseBoxArea(kBox, area, error);
    return AreaKeys(area, kZoom, kZoom);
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
    workers.Start(store, {}, bench->Endpoints());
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

void BM_AreaJobVsCurlMulti(benchmark::State& state)
{
    bench->CompareWithBaseline(state, "job", [](std::string& failure) {
        int64_t stored = 0;
        const double seconds = RunJob(stored);
        if (stored != static_cast<int64_t>(bench->Keys().size()))
            failure = "not every tile of the area was stored";
        return seconds;
    });
    state.counters["tiles"] = static_cast<double>(bench->Keys().size());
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
    CurlMultiBench program(MakeKeys(), kTileBytes, kTransfers);
    bench = &program;
    program.RunBenchmarks(argc, argv);
    const double jobRate = program.subjectRate, baselineRate = program.baselineRate;
    const size_t tiles = program.Keys().size();
    if (jobRate > 0 && baselineRate > 0) {
        const double ratio = jobRate / baselineRate;
        std::printf("area job %.0f tiles/s, baseline %.0f tiles/s over %zu tiles, ratio job / baseline = %.3f"
                    "  (target >= 0.80: %s)\n",
                    jobRate, baselineRate, tiles, ratio, ratio >= 0.8 ? "met" : "NOT met");
    }
    if (peakGrowthMb >= 0)
        std::printf("area job of %zu tiles: peak memory growth %.1f MB\n", tiles, peakGrowthMb);
    return 0;
}
