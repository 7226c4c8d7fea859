// Presence checks and resolving with an MBTiles file or a PMTiles archive open, each against
// the same tiles in a pack, measured in the same run; and reading tiles out of, and exporting
// from, a plain MBTiles table without its unique index, against the same table with it.

#include <cstdio>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <FreeImage.h>

#include "bench_ratios.h"
#include "archive/mbtiles_export.h"
#include "archive/mbtiles_format.h"
#include "archive/pmtiles_export.h"
#include "pack/packer.h"
#include "store/tile_store.h"
#include "support/mbtiles_fixtures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"

namespace {

constexpr int32_t kZoom = 8;        // 512 x 512 tiles
constexpr int32_t kColumns = 200;   // tiles per row
constexpr int32_t kRows = 100;      // rows with tiles; as many rows again without
constexpr int32_t kLargeZoom = 7;   // 1024 x 1024 tiles
constexpr int32_t kLargeSide = 1000; // a million tiles in a square of the large tables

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

// Folders "plain" and "unindexed" with the same 20,000 tiles in a plain tiles table, with and
// without its unique index, and "large" and "large-unindexed" with a million small ones.
void MakePlainFolders(const std::string& root)
{
    const std::string png = PatternPng();
    std::vector<std::tuple<int, int, int, std::string>> tiles, large;
    for (int32_t y = 0; y < kRows; ++y)
        for (int32_t x = 0; x < kColumns; ++x)
            tiles.emplace_back(MbtilesZoom(kZoom), x, FlipRow(y, kZoom), png + std::to_string(y * kColumns + x));
    for (int32_t y = 0; y < kLargeSide; ++y)
        for (int32_t x = 0; x < kLargeSide; ++x)
            large.emplace_back(MbtilesZoom(kLargeZoom), x, FlipRow(y, kLargeZoom), "tile " + std::to_string(y * kLargeSide + x));
    for (const char* folder : {"plain", "unindexed", "large", "large-unindexed"}) {
        MakeParents(root + "/" + folder + "/x");
        const std::string name(folder);
        WritePlainMbtiles(root + "/" + folder + "/tiles.mbtiles", {}, name.starts_with("large") ? large : tiles,
                          name.find("unindexed") == std::string::npos);
    }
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

// One stored tile's bytes after another out of the file of a million, in an order that jumps.
void ReadLargeIn(benchmark::State& state, const char* folder)
{
    Lookups l(folder);
    if (l.store.mbtiles.size() != 1) {
        state.SkipWithError("no file");
        return;
    }
    MbtilesFile& file = *l.store.mbtiles[0];
    const int32_t count = kLargeSide * kLargeSide;
    int32_t i = 0;
    std::string bytes;
    for (auto _ : state) {
        const int32_t tile = static_cast<int32_t>((int64_t(i) * 7919) % count);
        if (!ReadMbtilesBytes(file, {tile % kLargeSide, tile / kLargeSide, kLargeZoom, Map}, bytes))
            state.SkipWithError("a tile is missing");
        i = (i + 1) % count;
    }
}

// An export of the file alone.
void ExportFrom(benchmark::State& state, const char* folder)
{
    Lookups l(folder);
    for (auto _ : state)
        if (!ExportMbtiles(l.store, Map, root + "/export.mbtiles"))
            state.SkipWithError("export failed");
}

void BM_ReadMbtilesIndexed(benchmark::State& state) { ReadLargeIn(state, "large"); }
void BM_ReadMbtilesUnindexed(benchmark::State& state) { ReadLargeIn(state, "large-unindexed"); }
void BM_ExportMbtilesIndexed(benchmark::State& state) { ExportFrom(state, "plain"); }
void BM_ExportMbtilesUnindexed(benchmark::State& state) { ExportFrom(state, "unindexed"); }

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
BENCHMARK(BM_ReadMbtilesIndexed);
BENCHMARK(BM_ReadMbtilesUnindexed);
BENCHMARK(BM_ExportMbtilesIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportMbtilesUnindexed)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    int status;
    {
        TempFolder folder;
        root = folder.Path();
        MakeFolders(root);
        MakePlainFolders(root);
        status = RunBenchmarksWithRatios(argc, argv,
                                         {{"BM_TileExistsMbtiles", "BM_TileExistsPack", 2.0},
                                          {"BM_ResolveMbtiles", "BM_ResolvePack", 2.0},
                                          {"BM_LookUpPmtiles", "BM_LookUpPack", 1.1},
                                          {"BM_TileExistsPmtiles", "BM_TileExistsPack", 1.1},
                                          {"BM_ResolvePmtiles", "BM_ResolvePack", 1.1},
                                          {"BM_ReadMbtilesUnindexed", "BM_ReadMbtilesIndexed", 1.2},
                                          {"BM_ExportMbtilesUnindexed", "BM_ExportMbtilesIndexed", 1.2}});
        if (chdir(root.c_str()) != 0)
            status = 1;
    }
    FreeImage_DeInitialise();
    return status;
}
