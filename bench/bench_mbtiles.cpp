// Exporting a cache tree of 100,000 street-map tiles into an MBTiles file, against packing the
// same tree in the same run, and the size of the export against the pack's; and exporting the
// same tree into a PMTiles archive against the MBTiles export, time and size.
//
// Tree: every tile its own bytes (PNGs of 7-9 KB), a tenth of them small one-colour PNGs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "archive/mbtiles_export.h"
#include "archive/pmtiles_export.h"
#include "pack/packer.h"
#include "store/tile_store.h"
#include "fixtures/bench_tree.h"
#include "support/pack_fixtures.h"

namespace {

// Two benchmarks each write two archive formats from one tree and time both writers within every
// iteration. Each enters the tree's folder, clears the old outputs, hands the two timing lambdas
// to InTurn, then turns the sums and the final file sizes into counters and ratios. The ratios go
// into namespace-scope variables, which the callback in main reads, so they carry figures only
// once the benchmarks have run. The paths travel the other way, from main's call to
// RunTreeBenchmarks into root and treeDir.
constexpr int kTiles = 100000;

std::string root;    // the bench folder, holding tree/ and the outputs
std::string treeDir; // the program folder of the tree
// A ratio stays 0 when its benchmark is filtered out or returns early for want of a tree.
double exportRatio = 0, sizeRatio = 0, pmtilesRatio = 0, pmtilesSizeRatio = 0;

void BM_ExportAgainstPack(benchmark::State& state)
{
    const std::string packFile = root + "/tree.tsp", exportFile = root + "/tree.mbtiles";
    double packTotal = 0, exportTotal = 0;
    int iteration = 0;
    // PackCacheFolder is given only the output path, so the working folder decides which tree gets
    // packed.
    if (chdir(treeDir.c_str()) != 0) {
        state.SkipWithError("no tree");
        return;
    }
    CTileStore store; // the tree alone: no packs open
    for (auto _ : state) {
        std::remove(packFile.c_str());
        std::remove(exportFile.c_str());
        double pack = 0, exported = 0;
        // The lambdas only store their seconds in the locals above; the sums are taken after
        // InTurn, whichever ran first.
        auto timePack = [&] {
            pack = FlushedSeconds([&] {
                if (!PackCacheFolder(packFile))
                    state.SkipWithError("packing failed");
            });
        };
        auto timeExport = [&] {
            exported = FlushedSeconds([&] {
                if (!ExportMbtiles(store, Map, exportFile))
                    state.SkipWithError("export failed");
            });
        };
        // The post-increment passes 0, 1, 2, 3 and leaves 4 behind, the divisor for the averages
        // below.
        InTurn(iteration++, timeExport, timePack);
        state.SetIterationTime(exported);
        packTotal += pack;
        exportTotal += exported;
    }
    // Both files are removed at the start of each iteration, so these are the sizes from the last
    // one.
    const double packSize = static_cast<double>(FileSizeOf(packFile));
    const double exportSize = static_cast<double>(FileSizeOf(exportFile));
    state.counters["pack_s"] = packTotal / iteration;
    state.counters["export_s"] = exportTotal / iteration;
    state.counters["export/pack"] = exportTotal / packTotal;
    state.counters["pack_MB"] = packSize / 1e6;
    state.counters["mbtiles_MB"] = exportSize / 1e6;
    // A ratio of sums, not a mean of ratios: exports of 2 s and 2 s against packs of 1 s and 4 s
    // give 4 / 5 = 0.8, not 1.25.
    exportRatio = exportTotal / packTotal;
    sizeRatio = exportSize / packSize;
}

BENCHMARK(BM_ExportAgainstPack)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_PmtilesAgainstMbtiles(benchmark::State& state)
{
    const std::string mbtilesFile = root + "/tree.mbtiles", pmtilesFile = root + "/tree.pmtiles";
    double mbtilesTotal = 0, pmtilesTotal = 0;
    int iteration = 0;
    if (chdir(treeDir.c_str()) != 0) {
        state.SkipWithError("no tree");
        return;
    }
    CTileStore store;
    for (auto _ : state) {
        // The other benchmark writes to this same path; removing and rebuilding the file here
        // keeps the two independent.
        std::remove(mbtilesFile.c_str());
        std::remove(pmtilesFile.c_str());
        double mbtiles = 0, pmtiles = 0;
        auto timePmtiles = [&] {
            pmtiles = FlushedSeconds([&] {
                if (!ExportPmtiles(store, Map, pmtilesFile))
                    state.SkipWithError("PMTiles export failed");
            });
        };
        auto timeMbtiles = [&] {
            mbtiles = FlushedSeconds([&] {
                if (!ExportMbtiles(store, Map, mbtilesFile))
                    state.SkipWithError("MBTiles export failed");
            });
        };
        InTurn(iteration++, timePmtiles, timeMbtiles);
        // Only the PMTiles time becomes the benchmark's own time; the MBTiles time shows up in the
        // counters and the ratio.
        state.SetIterationTime(pmtiles);
        mbtilesTotal += mbtiles;
        pmtilesTotal += pmtiles;
    }
    const double mbtilesSize = static_cast<double>(FileSizeOf(mbtilesFile));
    const double pmtilesSize = static_cast<double>(FileSizeOf(pmtilesFile));
    state.counters["mbtiles_s"] = mbtilesTotal / iteration;
    state.counters["pmtiles_s"] = pmtilesTotal / iteration;
    state.counters["mbtiles_MB"] = mbtilesSize / 1e6;
    state.counters["pmtiles_MB"] = pmtilesSize / 1e6;
    pmtilesRatio = pmtilesTotal / mbtilesTotal;
    pmtilesSizeRatio = pmtilesSize / mbtilesSize;
}

BENCHMARK(BM_PmtilesAgainstMbtiles)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return RunTreeBenchmarks(argc, argv, kTiles, Map, root, treeDir, [] {
        // The first name is the numerator, so a value below 1 means that it was quicker or
        // smaller.
        ReportRatio("export / pack", exportRatio, 1.5);
        ReportRatio("export size / pack size", sizeRatio, 1.1);
        ReportRatio("PMTiles export / MBTiles export", pmtilesRatio, 1.0);
        ReportRatio("PMTiles size / MBTiles size", pmtilesSizeRatio, 0.98);
    });
}
