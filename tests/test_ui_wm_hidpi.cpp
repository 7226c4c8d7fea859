// The whole program on a real X screen of two device pixels to a pixel (QT_SCALE_FACTOR=2),
// under a window manager (run by window_manager.sh), taken as a screenshot: the large tiles of
// a source drawn pixel for pixel, and the toolbar pictures drawn for the screen.
#include "ui_test_env.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "hidpi_checks.h"
#include "support/pictures.h"

namespace {

class WindowManagerHidpiTest : public SourcesFileTest {};

} // namespace

TEST_F(WindowManagerHidpiTest, TheScreenShowsLargeTilesAndToolbarPicturesPixelForPixel)
{
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    WriteBytes(SourcesFile(), "[g]\nmap=http://127.0.0.1:9/{z}/{x}/{y}{r}.png\n");
    WriteSetting("source", "g");
    WriteSetting("downloadtiles", 0);
    auto app = StartProgram();
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    CMapView& view = frame.view;
    ASSERT_TRUE(WaitPumping([&] { return frame.isMaximized() && frame.windowHandle()->isExposed(); }));
    ASSERT_EQ(frame.devicePixelRatioF(), 2.0);
    ASSERT_EQ(view.store.Source()->pictureSide, 512);

    // A large tile of a pattern in every cell the window shows, written into the cache for
    // screens of ratio 2, then read into the grid.
    FIBITMAP* large = MakePatternBitmap(512, 512, 24);
    const std::string bytes = EncodeBitmap(large, FIF_PNG);
    for (int32_t r = 0; r < view.store.rows; ++r)
        for (int32_t c = 0; c < view.store.cols; ++c) {
            const TileKey key{WrapX(view.store.left + c, view.store.zoom), view.store.top + r, view.store.zoom, Map};
            if (key.y >= 0 && key.y < TilesPerAxis(key.zoom))
                WriteBytes(TilePath(key, view.store.Source()->layout), bytes);
        }
    view.GridRebuild();
    view.Redraw();
    QTest::qWait(500);

    QScreen* screen = frame.screen();
    const QImage shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), screen->geometry().size() * 2);

    // Every device pixel of the map shows its tile's pixel as it is, one to one. The window
    // manager may place the window on any device pixel, half-way between two of Qt's pixels:
    // the map is looked for within a device pixel of where Qt's coordinates put it.
    const QPoint viewOrigin = view.mapToGlobal(QPoint(0, 0)) * 2;
    int64_t checked = 0, fewest = -1;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const QPoint origin = viewOrigin + QPoint(dx, dy);
            const QRect shown = DeviceRect(view.rect(), 2.0).translated(origin).intersected(shot.rect());
            int64_t differing = 0;
            checked = 0;
            for (int32_t r = 0; r < view.store.rows; ++r)
                for (int32_t c = 0; c < view.store.cols; ++c) {
                    const QRect cell =
                        DeviceRect(QRect(view.originX + 256 * c, view.originY + 256 * r, 256, 256), 2.0).translated(origin);
                    const QRect part = cell.intersected(shown);
                    if (part.isEmpty() || view.store.top + r < 0)
                        continue;
                    for (int y = part.top(); y <= part.bottom(); ++y)
                        for (int x = part.left(); x <= part.right(); ++x) {
                            const Pixel p = PixelAt(large, x - cell.left(), y - cell.top());
                            differing += shot.pixel(x, y) != qRgb(p.red, p.green, p.blue);
                            ++checked;
                        }
                }
            if (fewest < 0 || differing < fewest)
                fewest = differing;
        }
    EXPECT_GT(checked, 200000);
    EXPECT_EQ(fewest, 0) << "device pixels of " << checked << " differ";
    EXPECT_TRUE(ToolbarDrawnForRatio(frame, shot, frame.toolBar.mapToGlobal(QPoint(0, 0)) * 2, 2.0));
    FreeImage_Unload(large);
    frame.close();
}

int main(int argc, char** argv)
{
    setenv("QT_SCALE_FACTOR", "2", 1);
    return RunWindowTests(argc, argv);
}
