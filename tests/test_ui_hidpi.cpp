// The window on screens of more than one device pixel per pixel: the whole program at a scale of
// 2 (as QT_SCALE_FACTOR=2 gives it), and the map painted at 1.5.
#include "ui_test_env.h"

#include <cmath>

#include <QToolBar>

#include "hidpi_checks.h"
#include "support/loopback_service.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/wait.h"

namespace {

class HidpiTest : public SourcesFileTest {
protected:
    void SetUp() override
    {
        SourcesFileTest::SetUp();
        // Nothing is fetched: what the cache holds is all there is.
        WriteSetting("downloadtiles", 0);
    }
};

// The view painted into a picture of device pixels at the ratio.
QImage RenderedAt(CMapView& view, qreal ratio)
{
    QImage image(int(std::lround(view.width() * ratio)), int(std::lround(view.height() * ratio)),
                 QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::black);
    view.render(&image);
    return image;
}

// A tile of one colour for each of the first tiles of zoom 14, written into the cache.
QRgb TileColour(int32_t x, int32_t y)
{
    return qRgb(40 + 50 * x, 30 + 60 * y, 200 - 20 * x);
}

// A source whose tiles have a form for screens of ratio 2, at the server of urlBase.
std::string RatioSource(const std::string& urlBase)
{
    return "[g]\nmap=" + urlBase + "/{z}/{x}/{y}{r}.png\n";
}

} // namespace

TEST(DeviceRect, EdgesAreRoundedEachOnItsOwnSoThatNeighboursMeet)
{
    struct Case {
        QRect logical;
        qreal ratio;
        QRect device;
    };
    const Case cases[] = {
        {{0, 0, 256, 256}, 1.0, {0, 0, 256, 256}},
        {{-101, 7, 256, 256}, 1.0, {-101, 7, 256, 256}},
        {{0, 0, 256, 256}, 2.0, {0, 0, 512, 512}},
        {{-101, 7, 256, 256}, 2.0, {-202, 14, 512, 512}},
        // Odd places fall between device pixels at 1.5: both edges rounded alike, the width kept.
        {{-101, 7, 256, 256}, 1.5, {-151, 11, 384, 384}},
        {{155, 263, 256, 256}, 1.5, {233, 395, 384, 384}},
        {{3, 3, 1, 1}, 1.5, {5, 5, 1, 1}},
        {{4, 4, 1, 1}, 1.5, {6, 6, 2, 2}},
        {{0, 0, 256, 256}, 1.25, {0, 0, 320, 320}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(DeviceRect(c.logical, c.ratio), c.device)
            << c.logical.x() << "," << c.logical.y() << " -> " << DeviceRect(c.logical, c.ratio).x() << ","
            << DeviceRect(c.logical, c.ratio).y() << " " << DeviceRect(c.logical, c.ratio).width();
    }
    // Neighbours share their edge at every ratio.
    for (qreal ratio : {1.0, 1.25, 1.5, 1.75, 2.0})
        for (int x = -300; x < 300; x += 7)
            EXPECT_EQ(DeviceRect(QRect(x, 0, 256, 1), ratio).right() + 1,
                      DeviceRect(QRect(x + 256, 0, 256, 1), ratio).left());
}

TEST_F(HidpiTest, TheScreenHasTheRatioOfTheScaleFactor)
{
    // What every other check here stands on.
    EXPECT_EQ(qApp->devicePixelRatio(), 2.0);
}

TEST_F(HidpiTest, ToolbarPicturesAreDrawnForTheScreensRatio)
{
    auto app = StartProgram();
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    ASSERT_EQ(frame.devicePixelRatioF(), 2.0);
    const QImage shot = frame.toolBar.grab().toImage();
    ASSERT_EQ(shot.width(), frame.toolBar.width() * 2);
    EXPECT_TRUE(ToolbarDrawnForRatio(frame, shot, QPoint(0, 0), 2.0));
    frame.close();
}

TEST_F(HidpiTest, ToolbarPicturesKeepTheirDrawingAtEverySize)
{
    // A drawing made at 32 pixels is no enlargement of the 16-pixel one: its edges are as fine
    // as the device's pixels, so its anti-aliased globes differ from both enlargements.
    for (int32_t command : {32772, 32803, 32804, 32805}) {
        const QImage small = ToolbarPicture(command, 16), large = ToolbarPicture(command, 32);
        ASSERT_EQ(large.size(), QSize(32, 32)) << command;
        EXPECT_NE(large, small.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation)) << command;
        EXPECT_NE(large, small.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)) << command;
    }
    // Pictures of whole pixels (the grid, the numbers) are the same squares, twice as large.
    for (int32_t command : {32806, 32810, 32827}) {
        const QImage small = ToolbarPicture(command, 16), large = ToolbarPicture(command, 32);
        EXPECT_EQ(large.convertToFormat(QImage::Format_ARGB32),
                  small.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation).convertToFormat(QImage::Format_ARGB32))
            << command;
    }
    EXPECT_EQ(ToolbarPicture(32803, 24).size(), QSize(24, 24));
    EXPECT_TRUE(ToolbarPicture(32800, 32).isNull());
    EXPECT_TRUE(ToolbarIcon(32800).isNull());
}

TEST_F(HidpiTest, AtOneAndAHalfTilesLieOnWholeDevicePixelsWithoutSeams)
{
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            const QRgb c = TileColour(x, y);
            WriteBytes("cache/map/14/" + std::to_string(y) + "/" + std::to_string(x) + ".png",
                       SolidPng(uint8_t(qBlue(c)), uint8_t(qGreen(c)), uint8_t(qRed(c))));
        }
    auto view = ShowView(700, 600);
    view->GridSetPosition(14, 0, 0);
    // Odd offsets put every tile edge half-way between two device pixels.
    view->originX = -101;
    view->originY = -51;
    view->update();
    const qreal ratio = 1.5;
    const QImage shown = RenderedAt(*view, ratio);
    ASSERT_EQ(shown.width(), 1050);
    // Every device pixel belongs wholly to one tile: the colour of its tile, no seam between
    // tiles, no blend of two along an edge, every tile as wide and as high as the others.
    int mismatched = 0;
    for (int dy = 0; dy < shown.height(); ++dy)
        for (int dx = 0; dx < shown.width(); ++dx) {
            const int col = int(std::floor((dx - std::floor(-101 * ratio + 0.5)) / 384.0));
            const int row = int(std::floor((dy - std::floor(-51 * ratio + 0.5)) / 384.0));
            if (col > 3 || row > 3)
                continue;
            if (shown.pixel(dx, dy) != TileColour(col, row) && mismatched++ < 5)
                ADD_FAILURE() << "device pixel " << dx << "," << dy << " of tile " << col << "," << row << ": "
                              << std::hex << shown.pixel(dx, dy);
        }
    EXPECT_EQ(mismatched, 0);
}

TEST_F(HidpiTest, AtOneAndAHalfAPictureKeepsItsToneInEveryColumn)
{
    // One-pixel stripes, black and white: drawn by repeating pixels, every other stripe would
    // be two device pixels wide and the tile would turn dark; filtered, every stretch of three
    // device columns holds the mean of the two.
    FIBITMAP* stripes = MakeBitmap(256, 256, 24, 0, 0, 0);
    for (int y = 0; y < 256; ++y) {
        BYTE* line = FreeImage_GetScanLine(stripes, y);
        for (int x = 1; x < 256; x += 2)
            line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = 255;
    }
    WriteBytes("cache/map/14/0/0.png", EncodeBitmap(stripes, FIF_PNG));
    FreeImage_Unload(stripes);
    auto view = ShowView(600, 400);
    view->GridSetPosition(14, 0, 0);
    view->originX = -1;
    view->originY = 0;
    const QImage shown = RenderedAt(*view, 1.5);
    // Device columns of tile (0, 0): from -1 to 383, well inside it.
    for (int from = 12; from + 3 <= 360; from += 3) {
        double sum = 0;
        for (int dx = from; dx < from + 3; ++dx)
            sum += qGreen(shown.pixel(dx, 100));
        EXPECT_NEAR(sum / 3, 127.5, 26) << "columns " << from << " to " << from + 2;
    }
}

TEST_F(HidpiTest, ALargeTileIsDrawnPixelForPixelFromItsOwnCache)
{
    WriteBytes(SourcesFile(), RatioSource("http://127.0.0.1:9"));
    WriteSetting("source", "g");
    // Tile (1, 2) of zoom 14: grid cell (1, 1) at the default place. The normal tile of the same
    // place, in the normal cache, is not what a screen of ratio 2 shows.
    FIBITMAP* large = MakePatternBitmap(512, 512, 24);
    WriteBytes("sources/g@2x/cache/map/14/2/1.png", EncodeBitmap(large, FIF_PNG));
    WriteBytes("sources/g/cache/map/14/2/1.png", SolidPng(0, 0, 255));
    auto view = ShowView(800, 600);
    ASSERT_EQ(view->store.Source()->group, "g");
    EXPECT_EQ(view->store.Source()->layout.cacheRoot, "sources/g@2x/cache");
    const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), QSize(1600, 1200));
    const QRect cell = DeviceRect(QRect(view->originX + 256, view->originY + 256, 256, 256), 2.0);
    ASSERT_EQ(cell.size(), QSize(512, 512));
    int differing = 0;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const Pixel p = PixelAt(large, x, y);
            if (shown.pixel(cell.left() + x, cell.top() + y) != qRgb(p.red, p.green, p.blue))
                ++differing;
        }
    EXPECT_EQ(differing, 0) << "of 262144 device pixels";
    FreeImage_Unload(large);
}

TEST_F(HidpiTest, TheLargeTilesAreAskedForByTheirOwnAddressesAndKeptApart)
{
    LoopbackService service;
    // Usual zoom 3 is the program's zoom 14; tile (1, 2) is the window's cell (1, 1).
    FIBITMAP* large = MakePatternBitmap(512, 512, 24);
    const std::string largeBytes = EncodeBitmap(large, FIF_PNG), normalBytes = SolidPng(0, 0, 255);
    service.SetHandler([&](const ServiceRequest& request) -> std::optional<Answer> {
        if (request.target == "/3/1/2@2x.png")
            return Answer::Tile(largeBytes);
        if (request.target == "/3/1/2.png")
            return Answer::Tile(normalBytes);
        return std::nullopt;
    });
    WriteBytes(SourcesFile(), RatioSource("http://" + service.Host()));
    WriteSetting("source", "g");
    WriteSetting("downloadtiles", 1);
    auto view = ShowView(800, 600, true);
    ASSERT_TRUE(WaitFor([&] { return FileSizeOf("sources/g@2x/cache/map/14/2/1.png") > 0; }));
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        FIBITMAP* tile = view->store.TileAt(1, 1);
        return tile && FreeImage_GetWidth(tile) == 512;
    }));
    EXPECT_TRUE(SamePixels(view->store.TileAt(1, 1), large));
    EXPECT_FALSE(std::filesystem::exists("sources/g/cache/map/14/2/1.png"));
    // Every tile was asked for in its form for screens of ratio 2, and only so.
    int tiles = 0;
    for (const ServiceRequest& request : service.Requests()) {
        EXPECT_NE(request.target.find("@2x.png"), std::string::npos) << request.target;
        ++tiles;
    }
    EXPECT_GT(tiles, 1);
    FreeImage_Unload(large);
}

int main(int argc, char** argv)
{
    // The whole program on a screen of two device pixels to a pixel each way.
    setenv("QT_SCALE_FACTOR", "2", 1);
    return RunWindowTests(argc, argv);
}
