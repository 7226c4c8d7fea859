// The status image and a zoom-level precache walk, each timed against the bare file opens
// its presence checks make, measured in the same iteration over the same cache folder.
//
// ratio = time of the operation / time of the file opens alone.

#include <chrono>
#include <cstdio>
#include <functional>

#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include "download/precache.h"
#include "support/temp_folder.h"

namespace {

double SecondsOf(const std::function<void()>& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Opens(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::fclose(file);
    return true;
}

// Every covered tile of a zoom level in the walk's order.
template <typename Visit>
void ForEachCoveredTile(int32_t zoom, Visit visit)
{
    for (const CoverageRect& rect : CoverageTable)
        if (rect.zoom == zoom)
            for (int32_t y = rect.minY; y <= rect.maxY; ++y)
                for (int32_t x = rect.minX; x <= rect.maxX; ++x)
                    visit(TileKey{x, y, zoom, Map});
}

// The opens of the presence checks with no packs: the tile file, then, when it fails, the marker.
int64_t OpenAsTheChecksDo(int32_t zoom)
{
    int64_t found = 0;
    ForEachCoveredTile(zoom, [&](const TileKey& key) {
        if (Opens(TilePath(key)) || Opens(MarkerPath(key)))
            ++found;
    });
    return found;
}

// One pass of both before timing, so that neither finds the folder tree colder than the other;
// then they take turns at going first.
template <typename Baseline, typename Operation>
void TimeBoth(benchmark::State& state, Baseline baseline, Operation operation, double& baselineTotal,
              double& operationTotal)
{
    baseline();
    operation();
    bool baselineFirst = true;
    for (auto _ : state) {
        double seconds = 0;
        if (baselineFirst)
            baselineTotal += SecondsOf(baseline);
        seconds = SecondsOf(operation);
        if (!baselineFirst)
            baselineTotal += SecondsOf(baseline);
        baselineFirst = !baselineFirst;
        operationTotal += seconds;
        state.SetIterationTime(seconds);
    }
}

void Report(benchmark::State& state, double operation, double baseline, int64_t opens)
{
    state.counters["opens"] = static_cast<double>(opens);
    state.counters["baseline_s"] = benchmark::Counter(baseline, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = operation / baseline;
}

void RunStatusImage(benchmark::State& state, int64_t cachedTiles)
{
    TempFolder folder;
    int64_t index = 0, made = 0;
    ForEachCoveredTile(6, [&](const TileKey& key) {
        if (made < cachedTiles && index++ % 11 == 0) {
            WriteBytes(TilePath(key), "");
            ++made;
        }
    });
    CTileStore store;
    double operation = 0, baseline = 0;
    int64_t found = 0;
    TimeBoth(
        state, [&] { found = OpenAsTheChecksDo(6); }, [&] { store.WriteStatusImage(6, Map); }, baseline, operation);
    if (found != made)
        state.SkipWithError("the cache does not hold the tiles it was given");
    // A stored tile costs one open that succeeds, any other covered tile two that fail.
    Report(state, operation, baseline, found + 2 * (1136256 - found));
}

void BM_StatusImageZoom6EmptyCache(benchmark::State& state)
{
    RunStatusImage(state, 0);
}

void BM_StatusImageZoom6With100000Tiles(benchmark::State& state)
{
    RunStatusImage(state, 100000);
}

void BM_PrecacheWalkZoom9FullyCached(benchmark::State& state)
{
    TempFolder folder;
    ForEachCoveredTile(9, [](const TileKey& key) { WriteBytes(TilePath(key), ""); });
    CTileStore store;
    double operation = 0, baseline = 0;
    int64_t found = 0;
    TimeBoth(
        state, [&] { found = OpenAsTheChecksDo(9); }, [&] { store.PrecacheZoomLevel(9, Map, {}); }, baseline,
        operation);
    if (found != 65536 || !store.downloadQueue.IsEmpty() || store.downloadQueue.precacheState != 0)
        state.SkipWithError("the walk found tiles to queue in a full cache");
    Report(state, operation, baseline, found);
}

} // namespace

BENCHMARK(BM_StatusImageZoom6EmptyCache)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusImageZoom6With100000Tiles)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrecacheWalkZoom9FullyCached)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FreeImage_DeInitialise();
    return 0;
}
