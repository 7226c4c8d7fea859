// Areas: counting 10^7 tiles by rows and spans against visiting each of them, the count of
// tiles not cached yet over 10^6 cached ones against one bare listing of their row folders, and
// the same count and the size estimate over 10^6 tiles held in a pack or an MBTiles file against
// one walk over its index.
//
// ratio = time of the count / time of its baseline, both measured in this run.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "area/area_rows.h"
#include "store/area_census.h"
#include "support/area_tiles.h"
#include "support/mbtiles_fixtures.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"

namespace {

double SecondsOf(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

GeoArea Box(const char* text)
{
    GeoArea area;
    std::string error;
    if (!ParseBoxArea(text, area, error))
        std::fprintf(stderr, "%s\n", error.c_str());
    return area;
}

// Western and central Europe over zooms 0 to 15: about 10^7 tiles.
constexpr const char* kEurope = "-5,38,25,58";
constexpr int32_t kLastZoom = 15;

void Report(benchmark::State& state, double operation, double baseline, int64_t tiles)
{
    state.counters["tiles"] = static_cast<double>(tiles);
    state.counters["ms"] = benchmark::Counter(operation * 1000, benchmark::Counter::kAvgIterations);
    state.counters["baseline_ms"] = benchmark::Counter(baseline * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = operation / baseline;
}

void BM_AreaCountOf10MillionTiles(benchmark::State& state)
{
    const GeoArea area = Box(kEurope);
    double operation = 0, baseline = 0;
    int64_t counted = 0, visited = 0;
    for (auto _ : state) {
        const double seconds = SecondsOf([&] { counted = CountAreaTiles(area, 0, kLastZoom); });
        // The same tiles one by one, as a count that lists them would go.
        baseline += SecondsOf([&] {
            visited = 0;
            for (int32_t zoom = 0; zoom <= kLastZoom; ++zoom)
                ForEachAreaTile(area, zoom,
                                [&](int32_t x, int32_t y) { benchmark::DoNotOptimize(visited += (x ^ y) >= 0); });
        });
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    if (counted != visited || counted < 10000000)
        state.SkipWithError("the count is not the number of tiles visited, or below 10^7");
    Report(state, operation, baseline, counted);
}

// A hole in the middle of a polygon of 200 corners, over zooms 0 to 15.
void BM_AreaCountOfAPolygonWithAHole(benchmark::State& state)
{
    GeoArea area;
    AreaPolygon& polygon = area.polygons.emplace_back();
    for (const double radius : {12.0, 4.0}) {
        auto& ring = polygon.rings.emplace_back();
        for (int i = 0; i < 200; ++i) {
            const double angle = 2 * M_PI * i / 200 * (radius > 5 ? 1 : -1);
            ring.push_back(ToWorld(10 + radius * std::cos(angle) * (1 + 0.1 * std::sin(7 * angle)),
                                   50 + radius * 0.6 * std::sin(angle)));
        }
    }
    double operation = 0;
    int64_t counted = 0;
    for (auto _ : state) {
        const double seconds = SecondsOf([&] { counted = CountAreaTiles(area, 0, 15); });
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["tiles"] = static_cast<double>(counted);
    state.counters["ms"] = benchmark::Counter(operation * 1000, benchmark::Counter::kAvgIterations);
}

// Zoom 10 of the whole world with every tile but one in 21 cached: 10^6 tile files.
void BM_AreaNotCachedOver1MillionCached(benchmark::State& state)
{
    TempFolder folder;
    constexpr int32_t kZoom = 10, kProgramZoom = kMaxZoom - kZoom, n = 1 << kZoom;
    // A real picture in each: an empty file counts as no tile.
    const std::string tile = SolidPng(90, 120, 40);
    int64_t made = 0;
    for (int32_t y = 0; y < n; ++y) {
        const std::string row = TilePath({0, y, kProgramZoom, Map});
        MakeParents(row);
        for (int32_t x = 0; x < n; ++x)
            if ((y * n + x) % 21 != 0) {
                std::FILE* file = std::fopen(TilePath({x, y, kProgramZoom, Map}).c_str(), "wb");
                if (file) {
                    made += std::fwrite(tile.data(), tile.size(), 1, file) == 1;
                    std::fclose(file);
                }
            }
    }
    const GeoArea area = Box("-180,-85.06,180,85.06");
    CTileStore store;
    double operation = 0, baseline = 0;
    AreaCensus census;
    int64_t listed = 0;
    const auto list = [&] {
        listed = 0;
        for (int32_t y = 0; y < n; ++y) {
            const std::string path = TilePath({0, y, kProgramZoom, Map});
            DIR* dir = opendir(path.substr(0, path.rfind('/')).c_str());
            if (!dir)
                continue;
            while (const dirent* item = readdir(dir))
                listed += item->d_name[0] != '.';
            closedir(dir);
        }
    };
    list();
    for (auto _ : state) {
        const double seconds = SecondsOf([&] { census = TakeAreaCensus(store, area, kZoom, kZoom, Map); });
        baseline += SecondsOf(list);
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    if (census.tiles != int64_t{n} * n || census.tiles - census.notCached != made || listed != made)
        state.SkipWithError("the census does not count the tiles the cache holds");
    Report(state, operation, baseline, census.tiles - census.notCached);
}

// Zoom 10 of the whole world, 10^6 tiles, held in an MBTiles file alone: the census of a box at
// zoom 11, which nothing holds, is all estimate, weighing a spread of them. Baseline: one walk
// over the file's index, as counting what it holds takes.
constexpr int32_t kHeldZoom = 10, kHeldSide = 1 << kHeldZoom;

// Every tile of kHeldZoom in "held.mbtiles" in the working folder, loaded into store; the
// bytes of each.
std::string HoldWorldInMbtiles(CTileStore& store)
{
    FIBITMAP* bitmap = MakeBitmap(1, 1, 24, 90, 120, 40);
    const std::string tile = EncodeBitmap(bitmap, FIF_PNG);
    FreeImage_Unload(bitmap);
    std::vector<std::tuple<int, int, int, std::string>> tiles;
    tiles.reserve(size_t{kHeldSide} * kHeldSide);
    for (int32_t y = 0; y < kHeldSide; ++y)
        for (int32_t x = 0; x < kHeldSide; ++x)
            tiles.emplace_back(kHeldZoom, x, kHeldSide - 1 - y, tile);
    WritePlainMbtiles("held.mbtiles", {{"format", "png"}}, tiles, true);
    store.LoadPacks();
    return tile;
}

// Every tile of kHeldZoom in "held.tsp" in the working folder, loaded into store.
void HoldWorldInPack(CTileStore& store)
{
    const std::string tile = SolidPng(90, 120, 40);
    PackBuilder pack;
    for (int32_t y = 0; y < kHeldSide; ++y)
        for (int32_t x = 0; x < kHeldSide; ++x)
            pack.Data({x, y, kMaxZoom - kHeldZoom, Map}, tile);
    pack.Write("held.tsp");
    store.LoadPacks();
}

// Times the census against one walk over the indexes of the packs and MBTiles files, as counting
// what they hold takes; check says whether the last census is right, given the tiles the walk met.
template <typename Check>
void CensusAgainstIndexWalk(benchmark::State& state, const CTileStore& store, const GeoArea& area, int32_t zoom,
                            Check check)
{
    double operation = 0, baseline = 0;
    AreaCensus census;
    int64_t walked = 0;
    for (auto _ : state) {
        const double seconds = SecondsOf([&] { census = TakeAreaCensus(store, area, zoom, zoom, Map); });
        baseline += SecondsOf([&] {
            walked = 0;
            const auto count = [&](int32_t, int32_t, const PackEntry&) { ++walked; };
            for (const auto& pack : store.packs)
                ForEachPackEntry(*pack, Map, kMaxZoom - kHeldZoom, count);
            for (const auto& file : store.mbtiles)
                ForEachIndexEntry(file->index, kMaxZoom - kHeldZoom, count);
        });
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    if (walked != int64_t{kHeldSide} * kHeldSide || !check(census))
        state.SkipWithError("the census does not count what the file holds");
    Report(state, operation, baseline, walked);
}

// Zoom 10 of the whole world, 10^6 tiles, held in an MBTiles file alone: the census of a box at
// zoom 11, which nothing holds, is all estimate, weighing a spread of them.
void BM_AreaEstimateOver1MillionArchivedTiles(benchmark::State& state)
{
    TempFolder folder;
    CTileStore store;
    const std::string tile = HoldWorldInMbtiles(store);
    CensusAgainstIndexWalk(state, store, Box("5,45,6,46"), kHeldZoom + 1, [&](const AreaCensus& census) {
        return census.hasEstimate && census.notCached != 0 &&
               census.estimatedBytes == static_cast<int64_t>(tile.size()) * census.notCached;
    });
}

bool AllCached(const AreaCensus& census)
{
    return census.tiles == int64_t{kHeldSide} * kHeldSide && census.notCached == 0;
}

// The same file: the not-cached count of the whole of its zoom, which it holds through.
void BM_AreaNotCachedOver1MillionArchivedTiles(benchmark::State& state)
{
    TempFolder folder;
    CTileStore store;
    HoldWorldInMbtiles(store);
    CensusAgainstIndexWalk(state, store, Box("-180,-85.06,180,85.06"), kHeldZoom, AllCached);
}

// The same count over the world's tiles at that zoom held in a pack.
void BM_AreaNotCachedOver1MillionPackedTiles(benchmark::State& state)
{
    TempFolder folder;
    CTileStore store;
    HoldWorldInPack(store);
    CensusAgainstIndexWalk(state, store, Box("-180,-85.06,180,85.06"), kHeldZoom, AllCached);
}

} // namespace

BENCHMARK(BM_AreaCountOf10MillionTiles)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaCountOfAPolygonWithAHole)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaNotCachedOver1MillionCached)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaEstimateOver1MillionArchivedTiles)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaNotCachedOver1MillionPackedTiles)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaNotCachedOver1MillionArchivedTiles)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
