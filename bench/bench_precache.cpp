// The status image and a zoom-level precache walk, each timed against the bare file opens
// its presence checks make, and against one listing of the row folders of the zoom, measured
// in the same iteration over the same cache folder.
//
// ratio = time of the operation / time of the file opens (or of the listing) alone.

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <set>

#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include "download/precache.h"
#include "support/pictures.h"
#include "support/temp_folder.h"

namespace {

// What each cached tile holds: an empty file counts as no tile.
const std::string& CachedTile()
{
    static const std::string tile = SolidPng(90, 120, 40);
    return tile;
}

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

// Every row folder of a zoom level that holds covered tiles, each listed once with readdir;
// the number of entries listed.
int64_t ListRowFolders(int32_t zoom)
{
    std::set<int32_t> rows;
    for (const CoverageRect& rect : CoverageTable)
        if (rect.zoom == zoom)
            for (int32_t y = rect.minY; y <= rect.maxY; ++y)
                rows.insert(y);
    int64_t entries = 0;
    for (int32_t y : rows) {
        const std::string path = TilePath({0, y, zoom, Map});
        DIR* dir = opendir(path.substr(0, path.rfind('/')).c_str());
        if (!dir)
            continue;
        while (const dirent* item = readdir(dir))
            entries += item->d_name[0] != '.';
        closedir(dir);
    }
    return entries;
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

// Every eleventh covered tile of zoom 6 in the walk's order, up to count; how many were made.
int64_t CacheZoom6Tiles(int64_t count)
{
    int64_t index = 0, made = 0;
    ForEachCoveredTile(6, [&](const TileKey& key) {
        if (made < count && index++ % 11 == 0) {
            WriteBytes(TilePath(key), CachedTile());
            ++made;
        }
    });
    return made;
}

void RunStatusImage(benchmark::State& state, int64_t cachedTiles)
{
    TempFolder folder;
    const int64_t made = CacheZoom6Tiles(cachedTiles);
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

// Times operation against one listing of the row folders of zoom, which must list tiles names.
void TimeAgainstListing(benchmark::State& state, int32_t zoom, int64_t tiles, const std::function<void()>& operation)
{
    double operationTotal = 0, baseline = 0;
    int64_t listed = 0;
    TimeBoth(state, [&] { listed = ListRowFolders(zoom); }, operation, baseline, operationTotal);
    if (listed != tiles)
        state.SkipWithError("the listing does not find the tiles the cache was given");
    state.counters["listed"] = static_cast<double>(listed);
    state.counters["baseline_s"] = benchmark::Counter(baseline, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = operationTotal / baseline;
}

// Run it unprivileged too: as root no listed name's permission is asked, so that run leaves
// out the call per name an ordinary user's picture makes.
void BM_StatusImageZoom6With100000TilesAgainstListing(benchmark::State& state)
{
    TempFolder folder;
    const int64_t made = CacheZoom6Tiles(100000);
    CTileStore store;
    TimeAgainstListing(state, 6, made, [&] { store.WriteStatusImage(6, Map); });
}

// What the walk's checks would cost if it listed each row folder instead: its time against
// one listing of the level's row folders.
void BM_PrecacheWalkZoom9FullyCachedAgainstListing(benchmark::State& state)
{
    TempFolder folder;
    ForEachCoveredTile(9, [](const TileKey& key) { WriteBytes(TilePath(key), CachedTile()); });
    CTileStore store;
    TimeAgainstListing(state, 9, 65536, [&] {
        store.PrecacheZoomLevel(9, Map, {});
        if (!store.downloadQueue.IsEmpty())
            state.SkipWithError("the walk found tiles to queue in a full cache");
    });
}

void BM_PrecacheWalkZoom9FullyCached(benchmark::State& state)
{
    TempFolder folder;
    ForEachCoveredTile(9, [](const TileKey& key) { WriteBytes(TilePath(key), CachedTile()); });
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
BENCHMARK(BM_StatusImageZoom6With100000TilesAgainstListing)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrecacheWalkZoom9FullyCached)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrecacheWalkZoom9FullyCachedAgainstListing)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FreeImage_DeInitialise();
    return 0;
}
