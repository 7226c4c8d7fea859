// The window moved from one screen to another of a different device pixel ratio, on a desktop
// of three screens side by side (ratios 2, 1 and 1.5, the offscreen platform's own screens, each
// with its own scale factor): after each move the window, painted anew, is drawn for the new
// ratio, its toolbar pictures as well as every tile on whole device pixels, and a source with
// tiles for dense screens gives its large or its normal tiles, each kind fetched once and kept
// in its own cache, also those being fetched when the window moved.
#include "ui_test_env.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "hidpi_checks.h"
#include "support/loopback_service.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"

namespace {

// The normal tile (x, y) of the usual zoom 3 is of one colour, its large form of another.
QRgb NormalColour(int x, int y)
{
    return qRgb(40 + 20 * x, 30 + 25 * y, 200);
}
QRgb LargeColour(int x, int y)
{
    return qRgb(200, 40 + 20 * x, 30 + 25 * y);
}

std::string Png(int side, QRgb colour)
{
    FIBITMAP* bitmap = MakeBitmap(side, side, 24, uint8_t(qBlue(colour)), uint8_t(qGreen(colour)), uint8_t(qRed(colour)));
    std::string bytes = EncodeBitmap(bitmap, FIF_PNG);
    FreeImage_Unload(bitmap);
    return bytes;
}

QScreen* ScreenOfRatio(qreal ratio)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->devicePixelRatio() == ratio)
            return screen;
    return nullptr;
}

// The frame painted at the ratio of the screen it is on, in device pixels.
QImage Shown(CMainFrame& frame)
{
    return frame.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether every tile of the world in view has come, of the side given.
bool TilesInViewAre(CMapView& view, int32_t side)
{
    for (int32_t r = 0; r < view.store.rows; ++r)
        for (int32_t c = 0; c < view.store.cols; ++c) {
            const int32_t y = view.store.top + r, x = view.store.left + c;
            FIBITMAP* tile = view.store.TileAt(c, r);
            if (x >= 0 && y >= 0 && x < 8 && y < 8 && (!tile || int32_t(FreeImage_GetWidth(tile)) != side))
                return false;
        }
    return true;
}

class ScreenMoveTest : public SourcesFileTest {
protected:
    // The program started on the screen of ratio 2, showing usual zoom 3 of a source with
    // tiles for dense screens at the service, whose answers large(x, y) and normal(x, y) give.
    std::unique_ptr<CTilestashApp> StartWith(const std::function<Answer(int x, int y)>& large,
                                             const std::function<Answer(int x, int y)>& normal)
    {
        service.SetHandler([large, normal](const ServiceRequest& request) -> std::optional<Answer> {
            int z = 0, x = 0, y = 0;
            if (std::sscanf(request.target.c_str(), "/%d/%d/%d", &z, &x, &y) != 3 || z != 3)
                return std::nullopt;
            return request.target.find("@2x.png") != std::string::npos ? large(x, y) : normal(x, y);
        });
        WriteBytes(SourcesFile(), "[g]\nmap=http://" + service.Host() + "/{z}/{x}/{y}{r}.png\nminzoom=3\nmaxzoom=3\n");
        WriteSetting("source", "g");
        WriteSetting("downloadtiles", 1);
        auto app = StartProgram(true);
        if (app && app->MainFrame()->devicePixelRatioF() != 2.0)
            ADD_FAILURE() << "the frame opens on the first screen";
        return app;
    }

    // Moves the frame, restored, onto the screen of the ratio; false when it is not there after.
    static bool MoveTo(CMainFrame& frame, qreal ratio)
    {
        QScreen* target = ScreenOfRatio(ratio);
        if (!target)
            return false;
        frame.showNormal();
        frame.setGeometry(QRect(target->geometry().topLeft() + QPoint(40, 30), QSize(900, 650)));
        return WaitPumping([&] { return frame.screen() == target && frame.devicePixelRatioF() == ratio; });
    }

    LoopbackService service;
};

} // namespace

TEST_F(ScreenMoveTest, AfterAMoveTheWindowIsDrawnForTheNewScreensRatio)
{
    ASSERT_EQ(QGuiApplication::screens().size(), 3);
    auto app = StartWith([](int x, int y) { return Answer::Tile(Png(512, LargeColour(x, y))); },
                         [](int x, int y) { return Answer::Tile(Png(256, NormalColour(x, y))); });
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    CMapView& view = frame.view;

    struct Step {
        qreal ratio;
        const char* cacheRoot;
        int32_t tileSide;
    } steps[] = {
        {1.0, "sources/g/cache", 256},
        {1.5, "sources/g@2x/cache", 512},
        {2.0, "sources/g@2x/cache", 512},
        {1.0, "sources/g/cache", 256},
        {2.0, "sources/g@2x/cache", 512},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ratio);
        ASSERT_TRUE(MoveTo(frame, step.ratio));
        EXPECT_EQ(view.store.Source()->layout.cacheRoot, step.cacheRoot);
        // Odd offsets put every tile edge half-way between two device pixels at 1.5.
        view.originX = -101;
        view.originY = -51;
        view.Redraw();
        // Every tile in view has come, of the size the ratio asks for.
        ASSERT_TRUE(WaitPumping([&] { return TilesInViewAre(view, step.tileSide); }));
        view.repaint();
        QCoreApplication::processEvents();
        const QImage shot = Shown(frame);
        ASSERT_EQ(shot.width(), int(std::lround(frame.width() * step.ratio)));
        // Each device pixel of a tile has that tile's colour: of its large form where the
        // ratio asks for one, each tile edge on a whole device pixel, shared with its neighbour.
        const QPoint origin = view.mapTo(&frame, QPoint(0, 0)) * step.ratio;
        const QRect shown = DeviceRect(view.rect(), step.ratio).translated(origin);
        int64_t checked = 0, differing = 0;
        for (int32_t r = 0; r < view.store.rows; ++r)
            for (int32_t c = 0; c < view.store.cols; ++c) {
                const int32_t y = view.store.top + r, x = view.store.left + c;
                if (x < 0 || y < 0 || x >= 8 || y >= 8)
                    continue;
                const QRgb want = step.tileSide == 512 ? LargeColour(x, y) : NormalColour(x, y);
                const QRect cell =
                    DeviceRect(QRect(view.originX + 256 * c, view.originY + 256 * r, 256, 256), step.ratio).translated(origin);
                const QRect part = cell.intersected(shown);
                for (int py = part.top(); py <= part.bottom(); ++py)
                    for (int px = part.left(); px <= part.right(); ++px) {
                        if (shot.pixel(px, py) != want && differing++ < 3)
                            ADD_FAILURE() << "device pixel " << px << "," << py << " of tile " << x << "," << y
                                          << ": " << std::hex << shot.pixel(px, py);
                        ++checked;
                    }
            }
        EXPECT_GT(checked, 400000);
        EXPECT_EQ(differing, 0);
        EXPECT_TRUE(ToolbarDrawnForRatio(frame, shot, frame.toolBar.mapTo(&frame, QPoint(0, 0)) * step.ratio, step.ratio));
    }
    // Each kind was fetched once, by its own address, and kept apart: coming back to a screen
    // asks for nothing again.
    std::set<std::string> asked;
    int large = 0;
    for (const ServiceRequest& request : service.Requests()) {
        EXPECT_TRUE(asked.insert(request.target).second) << request.target << " asked for again";
        large += request.target.find("@2x") != std::string::npos;
    }
    EXPECT_GT(large, 4);
    EXPECT_GT(int(asked.size()) - large, 4);
    EXPECT_EQ(FileSizeOf("sources/g/cache/map/14/2/1.png"), static_cast<long long>(Png(256, NormalColour(1, 2)).size()));
    EXPECT_EQ(FileSizeOf("sources/g@2x/cache/map/14/2/1.png"), static_cast<long long>(Png(512, LargeColour(1, 2)).size()));
    frame.close();
}

TEST_F(ScreenMoveTest, ATileBeingFetchedForTheScreenLeftIsFetchedForTheNewOne)
{
    // The large tiles are answered late, by a dropped connection: the window has moved
    // meanwhile, and the tiles that were being fetched are wanted in their normal form.
    std::atomic<int> largeAsked{0};
    auto app = StartWith(
        [&](int, int) {
            largeAsked.fetch_add(1);
            Answer dropped = Answer::Drop();
            dropped.delayMs = 1500;
            return dropped;
        },
        [](int x, int y) { return Answer::Tile(Png(256, NormalColour(x, y))); });
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    CMapView& view = frame.view;
    // Both connections the source allows hold a large tile.
    ASSERT_TRUE(WaitPumping([&] { return largeAsked.load() == 2; }));
    const std::string held[] = {service.Requests()[0].target, service.Requests()[1].target};
    ASSERT_TRUE(MoveTo(frame, 1.0));
    ASSERT_TRUE(WaitPumping([&] { return TilesInViewAre(view, 256); })) << largeAsked.load() << " large tiles asked for";
    // The tiles that were being fetched large when the window moved were asked for again.
    std::set<std::string> asked;
    for (const ServiceRequest& request : service.Requests())
        asked.insert(request.target);
    for (const std::string& target : held)
        EXPECT_EQ(asked.count(target.substr(0, target.find("@2x")) + ".png"), 1u) << target;
    frame.close();
}

int main(int argc, char** argv)
{
    // Three screens side by side, the first one's ratio 2, then 1 and 1.5, on the offscreen
    // platform, which moves a window to the screen its new place lies on. Their sizes are in
    // device pixels: each is 1200 x 800 pixels.
    std::string folder = (std::filesystem::temp_directory_path() / "tilestash-screens-XXXXXX").string();
    if (!mkdtemp(folder.data()))
        return 2;
    const std::string config = folder + "/screens.json";
    std::ofstream(config) << R"({"screens": [)"
                             R"({"name": "dense", "x": 0, "y": 0, "width": 2400, "height": 1600},)"
                             R"({"name": "plain", "x": 2400, "y": 0, "width": 1200, "height": 800},)"
                             R"({"name": "scaled", "x": 3600, "y": 0, "width": 1800, "height": 1200}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    setenv("QT_SCREEN_SCALE_FACTORS", "dense=2;plain=1;scaled=1.5", 1);
    const int result = RunWindowTests(argc, argv);
    std::filesystem::remove_all(folder);
    return result;
}
