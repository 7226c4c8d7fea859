// The resolver and the grid against plain decodes of the same files, measured in the same run.

#include <string>
#include <sys/resource.h>
#include <vector>

#include <FreeImage.h>

#include "bench_ratios.h"
#include "platform/allocator.h"
#include "support/bomb_pictures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "store/tile_store.h"

namespace {

TempFolder* folder;

// A tile as the service sends map tiles: 8-bit palettised; or at 24 bits.
std::string MapTilePng(int bpp)
{
    FIBITMAP* pattern = MakePatternBitmap(256, 256, 24);
    std::string bytes;
    if (bpp == 8) {
        FIBITMAP* quantized = FreeImage_ColorQuantize(pattern, FIQ_WUQUANT);
        bytes = EncodeBitmap(quantized, FIF_PNG);
        FreeImage_Unload(quantized);
    } else {
        bytes = EncodeBitmap(pattern, FIF_PNG);
    }
    FreeImage_Unload(pattern);
    return bytes;
}

// A single tile at zoom 12 of either depth; the whole of zoom 14 (8 x 8 tiles) at 24 bits.
void MakeCache()
{
    WriteBytes(TilePath({1, 1, 12, Map}), MapTilePng(8));
    WriteBytes(TilePath({2, 1, 12, Map}), MapTilePng(24));
    const std::string tile = MapTilePng(24);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            WriteBytes(TilePath({x, y, 14, Map}), tile);
}

TileKey SingleTile(int64_t bpp)
{
    return {bpp == 8 ? 1 : 2, 1, 12, Map};
}

void BM_LoadAndConvert(benchmark::State& state)
{
    const std::string path = TilePath(SingleTile(state.range(0)));
    for (auto _ : state) {
        FIBITMAP* loaded = FreeImage_Load(FIF_PNG, path.c_str(), 0);
        FIBITMAP* converted = FreeImage_ConvertTo24Bits(loaded);
        FreeImage_Unload(loaded);
        benchmark::DoNotOptimize(converted);
        FreeImage_Unload(converted);
    }
}

void BM_ResolveCachedTile(benchmark::State& state)
{
    CTileStore store;
    const TileKey key = SingleTile(state.range(0));
    for (auto _ : state) {
        FIBITMAP* picture = store.ResolveTile(key, true);
        benchmark::DoNotOptimize(picture);
        FreeImage_Unload(picture);
    }
}

// The files a 9 x 6 grid at (0, 0) of zoom 14 shows, column 8 wrapping to 0.
void DecodeCells(int32_t cols, int32_t rows)
{
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) {
            FIBITMAP* bitmap = FreeImage_Load(FIF_PNG, TilePath({WrapX(c, 14), r, 14, Map}).c_str(), 0);
            benchmark::DoNotOptimize(bitmap);
            FreeImage_Unload(bitmap);
        }
}

void BM_PlainDecodes54(benchmark::State& state)
{
    for (auto _ : state)
        DecodeCells(9, 6);
}

long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void BM_RebuildGrid9x6(benchmark::State& state)
{
    CTileStore store;
    store.ResizeGrid(9, 6);
    const long faultsBefore = MinorFaults();
    for (auto _ : state)
        store.RebuildGrid();
    state.counters["queued"] = store.downloadQueue.Count();
    // Pages faulted in again after the allocator handed them back.
    state.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - faultsBefore),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_PlainDecodes6(benchmark::State& state)
{
    for (auto _ : state)
        DecodeCells(1, 6);
}

void BM_ScrollEast9x6(benchmark::State& state)
{
    CTileStore store;
    store.ResizeGrid(9, 6);
    // Columns wrap every 8 tiles, so every entering column is cached.
    for (auto _ : state)
        store.ScrollEast();
    state.counters["queued"] = store.downloadQueue.Count();
}

// Nothing cached under a covered zoom -2 tile: the overlay chain climbs 20 levels and the
// satellite chain is climbed again at each of them.
void BM_ResolveHybridNothingCached(benchmark::State& state)
{
    CTileStore store;
    const TileKey key{0, 560 << 8, -2, Hybrid};
    for (auto _ : state) {
        FIBITMAP* picture = store.ResolveTile(key, true);
        benchmark::DoNotOptimize(picture);
        if (picture)
            FreeImage_Unload(picture);
    }
    state.counters["queued"] = store.downloadQueue.Count();
}

// A few hundred bytes claiming a 16000 x 16000 satellite tile (argument 1) or a 20000 x 20000
// map tile (0), at zoom 17 as they were found; resolving them must cost less than a real tile.
void BM_ResolveClaimingTile(benchmark::State& state)
{
    TempFolder own; // keeps the claim off the other benchmarks' ancestors
    const bool jpeg = state.range(0) == 1;
    const TileKey key{0, 0, 17, jpeg ? Satellite : Map};
    WriteBytes(TilePath(key), jpeg ? JpegClaiming(16000, 16000) : PngClaiming(20000, 20000, false, 1));
    CTileStore store;
    const auto resolve = [&] {
        FIBITMAP* picture = store.ResolveTile(key, true);
        benchmark::DoNotOptimize(picture);
        if (picture)
            FreeImage_Unload(picture);
    };
    const auto growth = PeakMemoryGrowth(resolve);
    for (auto _ : state)
        resolve();
    state.counters["peak_MB"] = growth ? static_cast<double>(*growth) / 1e6 : -1;
}

} // namespace

BENCHMARK(BM_LoadAndConvert)->Arg(8)->Arg(24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveCachedTile)->Arg(8)->Arg(24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainDecodes54)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildGrid9x6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDecodes6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollEast9x6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveHybridNothingCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveClaimingTile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    KeepFreedPictureMemory();
    FreeImage_Initialise(FALSE);
    folder = new TempFolder;
    MakeCache();
    int result = RunBenchmarksWithRatios(argc, argv,
                                         {{"BM_ResolveCachedTile/8", "BM_LoadAndConvert/8", 1.1},
                                          {"BM_ResolveCachedTile/24", "BM_LoadAndConvert/24", 1.1},
                                          {"BM_RebuildGrid9x6", "BM_PlainDecodes54", 1.08},
                                          {"BM_ScrollEast9x6", "BM_PlainDecodes6", 0},
                                          {"BM_ResolveHybridNothingCached", "BM_ResolveCachedTile/8", 0},
                                          {"BM_ResolveClaimingTile/0", "BM_ResolveCachedTile/24", 1.0},
                                          {"BM_ResolveClaimingTile/1", "BM_ResolveCachedTile/24", 1.0}});
    delete folder;
    FreeImage_DeInitialise();
    return result;
}
