// Painting and dragging a 1920 x 1200 map view whose 9 x 6 cells all hold tiles, each against
// one plain copy of a 1920 x 1200 32-bit frame measured in the same run.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <FreeImage.h>
#include <QApplication>
#include <QSettings>

#include "bench_ratios.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "ui/map_view.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1200;

CMapView* view;

// The offscreen platform reports on every drag that it cannot grab the pointer for real.
void QuietGrabWarnings(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (!message.contains(QLatin1String("does not support grabbing")))
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

void BM_FrameMemcpy(benchmark::State& state)
{
    std::vector<uint32_t> from(size_t(kWidth) * kHeight, 0x99B3CC), to(size_t(kWidth) * kHeight);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameMemcpy);

void BM_FullRepaint(benchmark::State& state)
{
    for (auto _ : state)
        view->Redraw();
}
BENCHMARK(BM_FullRepaint);

// A pointer move of one pixel while dragging: the origin moves, nothing is resolved.
void BM_DragStepWithinGrid(benchmark::State& state)
{
    view->ResetView();
    view->originX = -128;
    view->OnLButtonDown(960, 600, Qt::NoModifier);
    int x = 960, step = 1;
    for (auto _ : state) {
        x += step;
        step = -step;
        view->OnMouseMove(x, 600, Qt::NoModifier);
    }
    view->OnLButtonUp(x, 600);
}
BENCHMARK(BM_DragStepWithinGrid);

// A move of one tile's width: one column leaves, one enters and is read from the cache.
void BM_DragStepScrollingColumn(benchmark::State& state)
{
    view->ResetView();
    view->originX = -128;
    view->OnLButtonDown(960, 600, Qt::NoModifier);
    int x = 960, step = 256;
    for (auto _ : state) {
        x += step;
        step = -step;
        view->OnMouseMove(x, 600, Qt::NoModifier);
    }
    view->OnLButtonUp(x, 600);
}
BENCHMARK(BM_DragStepScrollingColumn);

} // namespace

int main(int argc, char** argv)
{
    std::string config = (std::filesystem::temp_directory_path() / "tilestash-bench-XXXXXX").string();
    if (!mkdtemp(config.data()))
        return 2;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 1);
    setenv("TILESTASH_SATELLITE_HOST", "127.0.0.1:9", 1);
    FreeImage_Initialise(FALSE);
    int result;
    {
        QApplication app(argc, argv);
        qInstallMessageHandler(QuietGrabWarnings);
        TempFolder folder;
        {
            QSettings settings("Tilestash", "Tilestash");
            settings.setValue("downloadtiles", 0);
        }
        // Every tile of zoom 14 is cached, so every cell and every entering column holds one.
        FIBITMAP* pattern = MakePatternBitmap(256, 256, 24);
        std::string tile = EncodeBitmap(pattern, FIF_PNG);
        FreeImage_Unload(pattern);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                WriteBytes("cache/map/14/" + std::to_string(y) + "/" + std::to_string(x) + ".png", tile);
        auto owned = std::make_unique<CMapView>();
        view = owned.get();
        view->resize(kWidth, kHeight);
        view->show();
        QCoreApplication::processEvents();
        std::printf("view %d x %d, grid %d x %d, empty cells %d\n", view->width(), view->height(), view->store.cols,
                    view->store.rows, [] {
                        int empty = 0;
                        for (int r = 0; r < view->store.rows; ++r)
                            for (int c = 0; c < view->store.cols; ++c)
                                empty += view->store.TileAt(c, r) == nullptr;
                        return empty;
                    }());
        result = RunBenchmarksWithRatios(argc, argv,
                                         {{"BM_FullRepaint", "BM_FrameMemcpy", 3.0},
                                          {"BM_DragStepWithinGrid", "BM_FrameMemcpy", 3.0},
                                          {"BM_DragStepScrollingColumn", "BM_FrameMemcpy", 0.0}});
        owned.reset();
    }
    FreeImage_DeInitialise();
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
    return result;
}
