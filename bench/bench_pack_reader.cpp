// Loading a large pack's index, and presence checks of absent tiles, each against a plain
// file operation measured in the same run.

#include <cstdio>
#include <malloc.h>
#include <vector>

#include <FreeImage.h>

#include "bench_ratios.h"
#include "pack/tile_pack.h"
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

// One million entries: 1000 rows of 1000 tiles at zoom 7, a tenth of them with data.
void MakeBigPack()
{
    std::string data(100000 * 8, '\x55');
    std::string out = "TSP2";
    AppendUint48(out, 10 + data.size());
    out += data;
    AppendInt32(out, 1);
    AppendInt32(out, 7);
    AppendInt32(out, 1000);
    for (int32_t y = 0; y < 1000; ++y) {
        AppendInt32(out, y);
        AppendInt32(out, 1000);
        for (int32_t x = 0; x < 1000; ++x) {
            AppendInt32(out, x);
            const int32_t n = y * 1000 + x;
            if (n % 10 == 0) {
                AppendInt32(out, 8);
                AppendUint48(out, 10 + (n / 10) * 8);
            } else {
                AppendInt32(out, n % 2 ? -1 : -2);
                AppendUint48(out, n % 2 ? 0xFF336699 : 0);
            }
        }
    }
    AppendInt32(out, 0);
    AppendInt32(out, 0);
    WriteBytes(kBigPack, out);
}

void BM_ReadPackBytes(benchmark::State& state)
{
    std::vector<char> buffer(64 << 20);
    for (auto _ : state) {
        std::FILE* file = std::fopen(kBigPack, "rb");
        size_t total = 0, n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
            total += n;
        std::fclose(file);
        benchmark::DoNotOptimize(total);
    }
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

} // namespace

BENCHMARK(BM_ReadPackBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailedOpen);
BENCHMARK(BM_TileExistsAbsent)->Arg(0)->Arg(4);

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    folder = new TempFolder;
    MakeBigPack();
    int result = RunBenchmarksWithRatios(argc, argv,
                                         {{"BM_OpenPack", "BM_ReadPackBytes", 3.0},
                                          {"BM_TileExistsAbsent/0", "BM_FailedOpen", 1.5},
                                          {"BM_TileExistsAbsent/4", "BM_FailedOpen", 1.5}});
    delete folder;
    FreeImage_DeInitialise();
    return result;
}
