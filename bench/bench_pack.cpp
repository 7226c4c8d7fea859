// Packing a cache tree of 100,000 tiles and unpacking the pack into an empty folder, each
// against tar doing the same with the same tree in the same run.
//
// Tree: 40 % street-map PNGs of 7-9 KB, 30 % satellite JPEGs of 13-17 KB, 10 % overlay
// PNGs of 7-9 KB, 10 % missing markers, 10 % small one-colour map and overlay PNGs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ftw.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <FreeImage.h>

#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"
#include "fixtures/bench_tree.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "tiles/tile_key.h"

namespace {

constexpr int kTiles = 100000;

// Must be an absolute path: the tar commands use archive names built from it after a cd, and the
// unpack step opens the pack after a chdir.
std::string root;     // the bench folder, holding tree/, the archives and the unpack targets
std::string treeDir;  // the program folder of the tree: tree/cache/...
// Left by the two benchmarks for the closing report in main; a value stays 0 when its benchmark
// did not run to its end.
double packRatio = 0, unpackRatio = 0, sizeRatio = 0;

// nftw hands its callback no user pointer, so the running total lives here and only one walk may
// run at a time.
long long diskUsage = 0;
int AddUsage(const char*, const struct stat* info, int, struct FTW*)
{
    // st_blocks counts 512-byte units whatever the file system's block size: a 300-byte file in
    // one 4096-byte block has 8 of them and adds 4096.
    diskUsage += static_cast<long long>(info->st_blocks) * 512;
    return 0;
}

// What du reports for the tree: allocated blocks of its files and folders.
long long DiskUsage(const std::string& path)
{
    diskUsage = 0;
    // FTW_PHYS counts symbolic links themselves instead of following them; 64 caps the folders
    // nftw holds open at once.
    nftw(path.c_str(), AddUsage, 64, FTW_PHYS);
    return diskUsage;
}

void Run(const std::string& command)
{
    // Non-zero covers both a shell that could not start and a command that failed; either ends the
    // whole program, as no ratio can be formed without tar's time.
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

void Remove(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void BM_Pack(benchmark::State& state)
{
    const std::string tarFile = root + "/tree.tar", packFile = root + "/tree.tsp";
    double tarTotal = 0, packTotal = 0;
    int iteration = 0;
    for (auto _ : state) {
        // Cleared outside the timed parts, so that both write new files. The last pass's archives
        // stay behind as the input of BM_Unpack.
        Remove(tarFile);
        Remove(packFile);
        double tar = 0, pack = 0;
        auto timeTar = [&] { tar = FlushedSeconds([&] { Run("cd '" + treeDir + "' && tar -cf '" + tarFile + "' cache"); }); };
        auto timePack = [&] {
            pack = FlushedSeconds([&] {
                // PackCacheFolder is given only the output file, so the working directory has to
                // select the tree.
                if (chdir(treeDir.c_str()) != 0 || !PackCacheFolder(packFile))
                    state.SkipWithError("packing failed");
            });
        };
        InTurn(iteration++, timePack, timeTar);
        state.SetIterationTime(pack);
        tarTotal += tar;
        packTotal += pack;
    }
    const double treeUsage = static_cast<double>(DiskUsage(treeDir + "/cache"));
    const double packSize = static_cast<double>(FileSizeOf(packFile));
    state.counters["tar_s"] = tarTotal / iteration;
    state.counters["pack_s"] = packTotal / iteration;
    // A ratio of totals, not a mean of ratios: packs of 3 s and 3 s against tars of 2 s and 4 s
    // give 6 / 6 = 1, not 1.125.
    state.counters["pack/tar"] = packTotal / tarTotal;
    state.counters["tree_du_MB"] = treeUsage / 1e6;
    state.counters["tar_MB"] = static_cast<double>(FileSizeOf(tarFile)) / 1e6;
    state.counters["pack_MB"] = packSize / 1e6;
    state.counters["pack/du"] = packSize / treeUsage;
    packRatio = packTotal / tarTotal;
    sizeRatio = packSize / treeUsage;
}

void BM_Unpack(benchmark::State& state)
{
    const std::string tarFile = root + "/tree.tar", packFile = root + "/tree.tsp";
    if (FileSizeOf(tarFile) < 0 || FileSizeOf(packFile) < 0) {
        state.SkipWithError("run with the pack benchmark first");
        return;
    }
    const std::string tarTarget = root + "/from-tar", packTarget = root + "/from-pack";
    double tarTotal = 0, unpackTotal = 0;
    int iteration = 0;
    for (auto _ : state) {
        // The previous pass left the process inside packTarget, which is about to be deleted; the
        // shell that runs tar would inherit that dead directory.
        if (chdir(root.c_str()) != 0)
            state.SkipWithError("no bench folder");
        Remove(tarTarget);
        Remove(packTarget);
        std::filesystem::create_directories(tarTarget);
        std::filesystem::create_directories(packTarget);
        double tar = 0, unpack = 0;
        auto timeTar = [&] { tar = FlushedSeconds([&] { Run("tar -xf '" + tarFile + "' -C '" + tarTarget + "'"); }); };
        auto timeUnpack = [&] {
            unpack = FlushedSeconds([&] {
                // The target is chosen by chdir alone. If that fails, pack stays null and nothing
                // is unpacked into the wrong folder.
                auto pack = chdir(packTarget.c_str()) == 0 ? OpenPack(packFile) : nullptr;
                if (!pack || !UnpackToCacheFolder(*pack))
                    state.SkipWithError("unpacking failed");
                // Closing counts towards the measured time, and also happens after a failed
                // unpack.
                if (pack)
                    ClosePack(*pack);
            });
        };
        InTurn(iteration++, timeUnpack, timeTar);
        state.SetIterationTime(unpack);
        tarTotal += tar;
        unpackTotal += unpack;
    }
    state.counters["tar_s"] = tarTotal / iteration;
    state.counters["unpack_s"] = unpackTotal / iteration;
    state.counters["unpack/tar"] = unpackTotal / tarTotal;
    unpackRatio = unpackTotal / tarTotal;
    state.counters["unpacked_du_MB"] = static_cast<double>(DiskUsage(packTarget + "/cache")) / 1e6;
}

// Manual time keeps the clearing and tar's run, both inside the loop, out of the reported time.
// Registration order matters: BM_Unpack reads what BM_Pack wrote.
BENCHMARK(BM_Pack)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return RunTreeBenchmarks(argc, argv, kTiles, -1, root, treeDir, [] {
        ReportRatio("pack / tar -cf", packRatio, 1.25);
        ReportRatio("unpack / tar -xf", unpackRatio, 1.25);
        // Without a finished pack run there is no size to compare, so the line is left out.
        if (sizeRatio > 0)
            std::printf("pack size / tree disk usage = %.3f\n", sizeRatio);
    });
}
