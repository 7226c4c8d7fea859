// Presence checks and resolving with an MBTiles file or a PMTiles archive open, each against
// the same tiles in a pack, measured in the same run.

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <FreeImage.h>

#include "bench_ratios.h"
#include "archive/mbtiles_export.h"
#include "archive/pmtiles_export.h"
#include "pack/packer.h"
#include "store/tile_store.h"
#include "support/pictures.h"
#include "support/temp_folder.h"

namespace {

constexpr int32_t kZoom = 8;        // 512 x 512 tiles
constexpr int32_t kColumns = 200;   // tiles per row
constexpr int32_t kRows = 100;      // rows with tiles; as many rows again without

// Folders "pack", "mbtiles" and "pmtiles", each with the same 20,000 street-map tiles in its
// one file.
void MakeFolders(const std::string& root)
{
    const std::string png = PatternPng();
    std::string tree = root + "/tree";
    MakeParents(tree + "/x");
    if (chdir(tree.c_str()) != 0)
        return;
    for (int32_t y = 0; y < kRows; ++y)
        for (int32_t x = 0; x < kColumns; ++x)
            WriteBytes(TilePath({x, y, kZoom, Map}), png + std::to_string(y * kColumns + x));
    CTileStore store;
    MakeParents(root + "/pack/x");
    MakeParents(root + "/mbtiles/x");
    MakeParents(root + "/pmtiles/x");
    if (!PackCacheFolder(root + "/pack/tiles.tsp") || !ExportMbtiles(store, Map, root + "/mbtiles/tiles.mbtiles") ||
        !ExportPmtiles(store, Map, root + "/pmtiles/tiles.pmtiles"))
        std::fprintf(stderr, "making the files failed\n");
}

std::string root;

// A store over one folder's file, with the keys asked: stored ones, each followed by one
// that is not.
struct Lookups {
    CTileStore store;
    std::vector<TileKey> keys, stored;
    explicit Lookups(const char* folder)
    {
        if (chdir((root + "/" + folder).c_str()) != 0)
            return;
        store.LoadPacks();
        store.downloadTiles = 0;
        for (int32_t y = 0; y < kRows; ++y)
            for (int32_t x = y % 7; x < kColumns; x += 7) {
                stored.push_back({x, y, kZoom, Map});
                keys.push_back(stored.back());
                keys.push_back({x, y + kRows, kZoom, Map});
            }
    }
};

void TileExistsIn(benchmark::State& state, const char* folder)
{
    Lookups l(folder);
    size_t i = 0, found = 0;
    for (auto _ : state) {
        found += l.store.TileExists(l.keys[i]);
        i = (i + 1) % l.keys.size();
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void ResolveIn(benchmark::State& state, const char* folder)
{
    Lookups l(folder);
    size_t i = 0;
    for (auto _ : state) {
        FIBITMAP* picture = l.store.ResolveTile(l.stored[i], false);
        i = (i + 1) % l.stored.size();
        if (!picture)
            state.SkipWithError("no picture");
        else
            FreeImage_Unload(picture);
    }
}

// The archive's own lookup, without the cache tree's check before it.
template <typename Lookup>
void LookUpIn(benchmark::State& state, const char* folder, Lookup lookup)
{
    Lookups l(folder);
    size_t i = 0, found = 0;
    for (auto _ : state) {
        found += lookup(l.store, l.keys[i]);
        i = (i + 1) % l.keys.size();
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_LookUpPack(benchmark::State& state)
{
    LookUpIn(state, "pack", [](const CTileStore& s, const TileKey& k) { return PackHasTile(**s.packs.begin(), k); });
}
void BM_LookUpPmtiles(benchmark::State& state)
{
    LookUpIn(state, "pmtiles", [](const CTileStore& s, const TileKey& k) { return PmtilesHasTile(*s.pmtiles[0], k); });
}

void BM_TileExistsPack(benchmark::State& state) { TileExistsIn(state, "pack"); }
void BM_TileExistsMbtiles(benchmark::State& state) { TileExistsIn(state, "mbtiles"); }
void BM_ResolvePack(benchmark::State& state) { ResolveIn(state, "pack"); }
void BM_ResolveMbtiles(benchmark::State& state) { ResolveIn(state, "mbtiles"); }
void BM_TileExistsPmtiles(benchmark::State& state) { TileExistsIn(state, "pmtiles"); }
void BM_ResolvePmtiles(benchmark::State& state) { ResolveIn(state, "pmtiles"); }

} // namespace

BENCHMARK(BM_LookUpPack);
BENCHMARK(BM_LookUpPmtiles);
BENCHMARK(BM_TileExistsPack);
BENCHMARK(BM_TileExistsMbtiles);
BENCHMARK(BM_ResolvePack);
BENCHMARK(BM_ResolveMbtiles);
BENCHMARK(BM_TileExistsPmtiles);
BENCHMARK(BM_ResolvePmtiles);

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    int status;
    {
        TempFolder folder;
        root = folder.Path();
        MakeFolders(root);
        status = RunBenchmarksWithRatios(argc, argv,
                                         {{"BM_TileExistsMbtiles", "BM_TileExistsPack", 2.0},
                                          {"BM_ResolveMbtiles", "BM_ResolvePack", 2.0},
                                          {"BM_LookUpPmtiles", "BM_LookUpPack", 1.1},
                                          {"BM_TileExistsPmtiles", "BM_TileExistsPack", 1.1},
                                          {"BM_ResolvePmtiles", "BM_ResolvePack", 1.1}});
        if (chdir(root.c_str()) != 0)
            status = 1;
    }
    FreeImage_DeInitialise();
    return status;
}
