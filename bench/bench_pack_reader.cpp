// Loading a large pack's index, a start over a folder of ten thousand small packs, and presence
// checks of absent tiles, each against a plain file operation measured in the same run; for the
// largest pack also the memory it takes while it opens and after, as multiples of its index's
// size on disk.

#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "bench_ratios.h"
#include "pack/tile_pack.h"
#include "platform/filesystem.h"
#include "support/pack_builder.h"
#include "support/temp_folder.h"
#include "store/tile_store.h"

namespace {

TempFolder* folder;
const char* kBigPack = "big.tsp";

// Bytes the allocator has handed out and not taken back.
double HeapBytes()
{
    struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The process's resident memory now and at its peak since ResetPeakResident, in bytes.
double StatusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(line.find(':') + 1)) * 1024;
    return 0;
}
double ResidentBytes() { return StatusBytes("VmRSS:"); }
double PeakResidentBytes() { return StatusBytes("VmHWM:"); }
void ResetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// rows x perRow entries at zoom 7, a tenth of them with data, the others alternately uniform
// and missing; returns the size of the index.
int64_t MakePack(const char* path, int32_t rows, int32_t perRow)
{
    const int64_t entries = int64_t(rows) * perRow;
    const int64_t dataSize = (entries + 9) / 10 * 8;
    std::FILE* file = std::fopen(path, "wb");
    std::string out = "TSP2";
    AppendUint48(out, 10 + dataSize);
    out += std::string(static_cast<size_t>(dataSize), '\x55');
    AppendInt32(out, 1);
    AppendInt32(out, 7);
    AppendInt32(out, rows);
    for (int32_t y = 0; y < rows; ++y) {
        AppendInt32(out, y);
        AppendInt32(out, perRow);
        for (int32_t x = 0; x < perRow; ++x) {
            AppendInt32(out, x);
            const int64_t n = int64_t(y) * perRow + x;
            if (n % 10 == 0) {
                AppendInt32(out, 8);
                AppendUint48(out, 10 + (n / 10) * 8);
            } else {
                AppendInt32(out, n % 2 ? -1 : -2);
                AppendUint48(out, n % 2 ? 0xFF336699 : 0);
            }
        }
        std::fwrite(out.data(), 1, out.size(), file);
        out.clear();
    }
    AppendInt32(out, 0);
    AppendInt32(out, 0);
    std::fwrite(out.data(), 1, out.size(), file);
    std::fclose(file);
    return 12 + 8 + int64_t(rows) * 8 + entries * kPackEntrySize;
}

// One million entries: 1000 rows of 1000 tiles.
void MakeBigPack()
{
    MakePack(kBigPack, 1000, 1000);
}

// Ten million entries: 2500 rows of 4000 tiles, 140 MB of index.
const char* kHugePack = "huge.tsp";
int64_t hugeIndexBytes = 0;

void ReadWhole(benchmark::State& state, const char* path)
{
    std::vector<char> buffer(64 << 20);
    for (auto _ : state) {
        std::FILE* file = std::fopen(path, "rb");
        size_t total = 0, n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
            total += n;
        std::fclose(file);
        benchmark::DoNotOptimize(total);
    }
}

void BM_ReadPackBytes(benchmark::State& state)
{
    ReadWhole(state, kBigPack);
}

void BM_ReadHugePackBytes(benchmark::State& state)
{
    ReadWhole(state, kHugePack);
}

void BM_OpenPack(benchmark::State& state)
{
    for (auto _ : state) {
        auto pack = OpenPack(kBigPack);
        benchmark::DoNotOptimize(pack.get());
    }
    const double before = HeapBytes();
    auto pack = OpenPack(kBigPack);
    state.counters["entries"] = static_cast<double>(pack->index[Map].tiles.size());
    state.counters["index_MiB"] = (HeapBytes() - before) / (1 << 20);
}

void BM_OpenHugePack(benchmark::State& state)
{
    for (auto _ : state) {
        auto pack = OpenPack(kHugePack);
        benchmark::DoNotOptimize(pack.get());
    }
    malloc_trim(0);
    const double before = ResidentBytes();
    ResetPeakResident();
    auto pack = OpenPack(kHugePack);
    const double peak = PeakResidentBytes();
    // Free memory the allocator keeps for reuse (the read buffer) is not the pack's.
    malloc_trim(0);
    const double index = static_cast<double>(hugeIndexBytes);
    state.counters["entries"] = static_cast<double>(pack->index[Map].tiles.size());
    state.counters["index_MB"] = index / 1e6;
    state.counters["peak_x"] = (peak - before) / index;                  // target <= 1.1
    state.counters["resident_x"] = (ResidentBytes() - before) / index; // target <= 1
}

void BM_FailedOpen(benchmark::State& state)
{
    for (auto _ : state) {
        std::FILE* file = std::fopen("cache/map/12/34/56.png", "rb");
        benchmark::DoNotOptimize(file);
    }
}

void BM_TileExistsAbsent(benchmark::State& state)
{
    CTileStore store;
    for (int i = 0; i < state.range(0); ++i) {
        std::string name = "pack" + std::to_string(i) + ".tsp";
        PackBuilder builder;
        for (int32_t x = 0; x < 2000; ++x)
            builder.Missing({x, 34, 12, Map});
        builder.Write(name);
    }
    store.LoadPacks();
    const TileKey key{56, 34, 12, Map};
    for (auto _ : state)
        benchmark::DoNotOptimize(store.TileExists(key));
    for (int i = 0; i < state.range(0); ++i)
        std::remove(("pack" + std::to_string(i) + ".tsp").c_str());
}

// The packs' share of the presence check above: the same absent key looked up in four packs.
void BM_PackHasTileAbsent(benchmark::State& state)
{
    std::vector<std::unique_ptr<TilePack>> packs;
    for (int i = 0; i < 4; ++i) {
        std::string name = "lookup" + std::to_string(i) + ".tsp";
        PackBuilder builder;
        for (int32_t x = 0; x < 2000; ++x)
            builder.Missing({x, 34, 12, Map});
        builder.Write(name);
        packs.push_back(OpenPack(name));
        std::remove(name.c_str());
    }
    const TileKey key{56, 34, 12, Map};
    for (auto _ : state)
        for (const auto& pack : packs)
            benchmark::DoNotOptimize(PackHasTile(*pack, key));
}

// A folder of ten thousand small packs, one tile each, as a user's who keeps many.
const char* kManyPacks = "many";
constexpr int kManyPackCount = 10000;

void MakeManyPacks()
{
    MakeFolder(kManyPacks);
    const std::string tile(400, 'x');
    for (int i = 0; i < kManyPackCount; ++i)
        PackBuilder().Data({i % 1024, i / 1024, 7, Map}, tile).Write(std::string(kManyPacks) + "/p" + std::to_string(i) + ".tsp");
}

int OpenDescriptors()
{
    return static_cast<int>(ListDirectory("/proc/self/fd").size());
}

// The baseline of the start below: every file of the folder read whole, once each.
void BM_ReadManyPackFiles(benchmark::State& state)
{
    std::string bytes;
    for (auto _ : state)
        for (const std::string& name : PackFolderOrder(kManyPacks))
            benchmark::DoNotOptimize(ReadFileWhole(std::string(kManyPacks) + "/" + name, bytes, 1 << 20));
}

// What the start spends on that folder: every pack opened and its index read, the descriptors
// held afterwards a few.
void BM_LoadManyPacks(benchmark::State& state)
{
    if (chdir(kManyPacks) != 0)
        return state.SkipWithError("no folder of packs");
    const int before = OpenDescriptors();
    int held = 0;
    size_t loaded = 0;
    for (auto _ : state) {
        CTileStore store;
        store.LoadPacks();
        loaded = store.packs.size();
        held = OpenDescriptors() - before;
    }
    if (chdir("..") != 0)
        return state.SkipWithError("lost the folder");
    state.counters["packs"] = static_cast<double>(loaded);
    state.counters["descriptors_held"] = held;
}

} // namespace

BENCHMARK(BM_ReadManyPackFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadManyPacks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPackBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHugePackBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenHugePack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailedOpen);
BENCHMARK(BM_TileExistsAbsent)->Arg(0)->Arg(4);
BENCHMARK(BM_PackHasTileAbsent);

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    folder = new TempFolder;
    MakeBigPack();
    hugeIndexBytes = MakePack(kHugePack, 2500, 4000);
    MakeManyPacks();
    int result = RunBenchmarksWithRatios(argc, argv,
                                         {{"BM_LoadManyPacks", "BM_ReadManyPackFiles", 2.0},
                                          {"BM_OpenPack", "BM_ReadPackBytes", 2.0},
                                          {"BM_OpenHugePack", "BM_ReadHugePackBytes", 3.0},
                                          {"BM_TileExistsAbsent/0", "BM_FailedOpen", 1.3},
                                          {"BM_TileExistsAbsent/4", "BM_FailedOpen", 1.3},
                                          {"BM_PackHasTileAbsent", "BM_FailedOpen", 0}});
    delete folder;
    FreeImage_DeInitialise();
    return result;
}
