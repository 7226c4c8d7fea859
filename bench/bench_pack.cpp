// Packing a cache tree of 100,000 tiles and unpacking the pack into an empty folder, each
// against tar doing the same with the same tree in the same run.
//
// Tree: 40 % street-map PNGs of 7-9 KB, 30 % satellite JPEGs of 13-17 KB, 10 % overlay
// PNGs of 7-9 KB, 10 % missing markers, 10 % small one-colour map and overlay PNGs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ftw.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <FreeImage.h>
#include <zlib.h>

#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "tiles/tile_key.h"

namespace {

constexpr int kTiles = 100000;
constexpr int kTilesPerRow = 250;

std::string root;     // the bench folder, holding tree/, the archives and the unpack targets
std::string treeDir;  // the program folder of the tree: tree/cache/...
double packRatio = 0, unpackRatio = 0, sizeRatio = 0;

void PutBigEndian(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift & 0xFF));
}

// A valid PNG grown to size bytes by a text chunk of varying bytes before IEND.
std::string PadPng(const std::string& png, size_t size, uint32_t seed)
{
    std::string body = "tEXtc" + std::string(1, '\0') + NumberedBytes(seed, size - png.size() - 14);
    std::string chunk;
    PutBigEndian(chunk, static_cast<uint32_t>(body.size() - 4));
    chunk += body;
    PutBigEndian(chunk, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                    static_cast<uInt>(body.size()))));
    std::string out = png;
    out.insert(out.size() - 12, chunk);
    return out;
}

// A valid JPEG grown to size bytes by a comment segment after the start marker.
std::string PadJpeg(const std::string& jpeg, size_t size, uint32_t seed)
{
    const size_t length = size - jpeg.size(); // segment: FF FE, 2 length bytes, data
    std::string segment = "\xFF\xFE";
    segment.push_back(static_cast<char>((length - 2) >> 8));
    segment.push_back(static_cast<char>((length - 2) & 0xFF));
    segment += NumberedBytes(seed, length - 4);
    std::string out = jpeg;
    out.insert(2, segment);
    return out;
}

std::string RowFolder(int type, int zoom, int y)
{
    return treeDir + "/cache/" + TypeFolder(type) + "/" + std::to_string(zoom) + "/" + std::to_string(y);
}

void MakeTree()
{
    const std::string png = PatternPng();
    FIBITMAP* picture = MakeBitmap(256, 256, 24, 0x50, 0x90, 0x70);
    const std::string jpeg = EncodeBitmap(picture, FIF_JPEG, JPEG_QUALITYGOOD);
    FreeImage_Unload(picture);
    std::vector<std::string> pngs, jpegs, blanks;
    for (uint32_t i = 0; i < 64; ++i) {
        pngs.push_back(PadPng(png, 7000 + (i * 977) % 2000, i));
        jpegs.push_back(PadJpeg(jpeg, 13000 + (i * 1291) % 4000, i));
        blanks.push_back(OneBitPng(static_cast<uint8_t>(i * 4), 0xF0, 0xE0));
    }
    blanks.push_back(OneBitPng(0, 0, 0));
    // Ten tiles in a cycle: 4 map, 3 satellite, 1 overlay, 1 marker, 1 blank.
    for (int i = 0; i < kTiles; ++i) {
        const int slot = i % 10, n = i / 10;
        int type = Map;
        std::string bytes;
        bool marker = false;
        if (slot < 4) {
            bytes = pngs[i % pngs.size()];
        } else if (slot < 7) {
            type = Satellite;
            bytes = jpegs[i % jpegs.size()];
        } else if (slot == 7) {
            type = Hybrid;
            bytes = pngs[(i * 7) % pngs.size()];
        } else if (slot == 8) {
            type = n % 3;
            marker = true;
        } else {
            type = n % 2 ? Hybrid : Map;
            bytes = blanks[n % blanks.size()];
        }
        const int zoom = 8 + i % 3;
        const int y = i / (kTilesPerRow * 3);
        const std::string folder = RowFolder(type, zoom, y);
        const std::string name = std::to_string(i) + (marker ? ".404" : std::string(".") + TypeExtension(type));
        if (!FileExists(folder))
            std::filesystem::create_directories(folder);
        WriteBytes(folder + "/" + name, bytes);
    }
}

long long diskUsage = 0;
int AddUsage(const char*, const struct stat* info, int, struct FTW*)
{
    diskUsage += static_cast<long long>(info->st_blocks) * 512;
    return 0;
}

// What du reports for the tree: allocated blocks of its files and folders.
long long DiskUsage(const std::string& path)
{
    diskUsage = 0;
    nftw(path.c_str(), AddUsage, 64, FTW_PHYS);
    return diskUsage;
}

double Seconds(const std::function<void()>& work)
{
    // Every timed run starts with the same clean page cache: the previous run's writes are
    // flushed outside the timing.
    sync();
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Run(const std::string& command)
{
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
        Remove(tarFile);
        Remove(packFile);
        double tar = 0, pack = 0;
        auto timeTar = [&] { tar = Seconds([&] { Run("cd '" + treeDir + "' && tar -cf '" + tarFile + "' cache"); }); };
        auto timePack = [&] {
            pack = Seconds([&] {
                if (chdir(treeDir.c_str()) != 0 || !PackCacheFolder(packFile))
                    state.SkipWithError("packing failed");
            });
        };
        // Alternate the order so neither side always follows the other's writes.
        if (iteration++ % 2) {
            timeTar();
            timePack();
        } else {
            timePack();
            timeTar();
        }
        state.SetIterationTime(pack);
        tarTotal += tar;
        packTotal += pack;
    }
    const double treeUsage = static_cast<double>(DiskUsage(treeDir + "/cache"));
    const double packSize = static_cast<double>(FileSizeOf(packFile));
    state.counters["tar_s"] = tarTotal / iteration;
    state.counters["pack_s"] = packTotal / iteration;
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
        if (chdir(root.c_str()) != 0)
            state.SkipWithError("no bench folder");
        Remove(tarTarget);
        Remove(packTarget);
        std::filesystem::create_directories(tarTarget);
        std::filesystem::create_directories(packTarget);
        double tar = 0, unpack = 0;
        auto timeTar = [&] { tar = Seconds([&] { Run("tar -xf '" + tarFile + "' -C '" + tarTarget + "'"); }); };
        auto timeUnpack = [&] {
            unpack = Seconds([&] {
                auto pack = chdir(packTarget.c_str()) == 0 ? OpenPack(packFile) : nullptr;
                if (!pack || !UnpackToCacheFolder(*pack))
                    state.SkipWithError("unpacking failed");
                if (pack)
                    ClosePack(*pack);
            });
        };
        if (iteration++ % 2) {
            timeTar();
            timeUnpack();
        } else {
            timeUnpack();
            timeTar();
        }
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

BENCHMARK(BM_Pack)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    benchmark::Initialize(&argc, argv);
    int status = 0;
    {
        TempFolder folder; // removed with everything in it at the end
        root = folder.Path();
        treeDir = root + "/tree";
        std::printf("Making a tree of %d tiles in %s ...\n", kTiles, treeDir.c_str());
        std::fflush(stdout);
        MakeTree();
        sync();
        benchmark::RunSpecifiedBenchmarks();
        auto report = [](const char* what, double ratio, double target) {
            if (ratio > 0)
                std::printf("ratio %s = %.3f  (target <= %.2f: %s)\n", what, ratio, target,
                            ratio <= target ? "met" : "NOT met");
        };
        report("pack / tar -cf", packRatio, 1.25);
        report("unpack / tar -xf", unpackRatio, 1.25);
        if (sizeRatio > 0)
            std::printf("pack size / tree disk usage = %.3f\n", sizeRatio);
        if (chdir(root.c_str()) != 0)
            status = 1;
    }
    benchmark::Shutdown();
    FreeImage_DeInitialise();
    return status;
}
