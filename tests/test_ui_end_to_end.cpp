// From an empty cache to a painted map: a real view, its eight workers and a loopback map service.
#include "ui_test_env.h"

#include <QTest>

#include "support/loopback_service.h"
#include "support/pictures.h"

namespace {

// Every tile of the service has a colour of its own.
QRgb ColourOf(const TileKey& key)
{
    // The multipliers 29 and 23 are odd, so a colour repeats only after 256 rows or columns, well
    // beyond one window. Tile x 12 gives blue 276 & 0xFF = 20, and zoom 14 gives red 114.
    return qRgb(100 + key.zoom, (key.y * 29) & 0xFF, (key.x * 23) & 0xFF);
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        // Only map tiles exist here. A satellite tile or any other request gets a not-found
        // answer, so a picture on screen can only have come from a map request.
        service.SetHandler([](const ServiceRequest& request) -> std::optional<Answer> {
            if (!request.isTile || request.key.type != Map)
                return Answer::NotFound();
            QRgb colour = ColourOf(request.key);
            return Answer::Tile(SolidPng(uint8_t(qBlue(colour)), uint8_t(qGreen(colour)), uint8_t(qRed(colour))));
        });
        // The service is a member, so it already exists and knows its host here. The variables
        // must be set before a test creates its view.
        setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
        setenv("TILESTASH_SATELLITE_HOST", service.Host().c_str(), 1);
    }
    void TearDown() override
    {
        // The service goes away with the fixture, so the process-wide variables must stop naming
        // it before the next test runs.
        setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 1);
        setenv("TILESTASH_SATELLITE_HOST", "127.0.0.1:9", 1);
    }

    // Whether every cell of the window shows its own tile.
    static bool ShowsEveryTile(CMapView& view)
    {
        QImage shown = Rendered(view);
        for (int r = 0; r < view.store.rows; ++r)
            for (int c = 0; c < view.store.cols; ++c) {
                // The middle of the part of the cell inside the window.
                QRect visible = QRect(view.originX + 256 * c, view.originY + 256 * r, 256, 256) & view.rect();
                // A cell wholly outside the window has no pixel to sample, so it counts neither
                // for nor against.
                if (visible.isEmpty())
                    continue;
                int x = visible.center().x(), y = visible.center().y();
                // Columns wrap round the world, so a cell past the last column shows a tile from
                // the start of the row. Rows don't wrap: those beyond either pole are skipped
                // below.
                TileKey key{WrapX(view.store.left + c, view.store.zoom), view.store.top + r, view.store.zoom, Map};
                if (key.y < 0 || key.y >= TilesPerAxis(key.zoom))
                    continue;
                if (shown.pixel(x, y) != ColourOf(key))
                    return false;
            }
        return true;
    }

    // Declared before the service and so destroyed after it: the working folder outlives the
    // server.
    TempFolder folder;
    LoopbackService service;
};

TEST_F(EndToEndTest, TilesArriveAreStoredAndAppearWithoutInput)
{
    ASSERT_FALSE(std::filesystem::exists("cache")) << "the cache starts empty";
    auto view = ShowView(800, 600, true);
    // The wait runs the event loop between polls, which lets notifications posted by the workers
    // be handled while the test sends no input.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ShowsEveryTile(*view); }, 30000));
    // Stored in the cache tree as served, byte for byte.
    for (int r = 0; r < view->store.rows; ++r)
        for (int c = 0; c < view->store.cols; ++c) {
            TileKey key{view->store.left + c, view->store.top + r, 14, Map};
            QRgb colour = ColourOf(key);
            EXPECT_EQ(ReadBytes(TilePath(key)), SolidPng(uint8_t(qBlue(colour)), uint8_t(qGreen(colour)),
                                                         uint8_t(qRed(colour))))
                << TilePath(key);
        }
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->store.downloadQueue.GetDisplayCount() == 0; }, 30000));
    // At the starting place the top left cell is tile (0, 1), so this pixel must be exactly (114,
    // 29, 0).
    EXPECT_EQ(Rendered(*view).pixel(1, 1), ColourOf({0, 1, 14, Map})) << "no queue box once the queue is empty";

    // Zooming in: the new level's tiles arrive the same way.
    view->SetZoomAt(13, 300, 200);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ShowsEveryTile(*view); }, 30000));
}

TEST_F(EndToEndTest, ClosingSavesTheNineSettingsAndANewViewRestoresThem)
{
    int zoom, left, top, originX, originY;
    {
        auto view = ShowView(900, 700, true);
        view->OnCmdMsg(ID_MAP_DRAWGRID);
        view->OnCmdMsg(ID_MAP_DRAWLABELS);
        view->SetZoomAt(12, 700, 100);
        QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
        QTest::mouseMove(view.get(), QPoint(170, 40));
        QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(170, 40));
        view->OnCmdMsg(ID_FILE_DOWNLOADTILES);
        // Read after the last change and before closing, so these are the values that the close
        // has to save.
        zoom = view->store.zoom;
        left = view->store.left;
        top = view->store.top;
        originX = view->originX;
        originY = view->originY;
        view->close();
    }
    // The first view is already destroyed by the end of its block, so what this one shows can only
    // come from the settings.
    auto view = ShowView(900, 700, true);
    EXPECT_EQ(view->store.downloadTiles, 0);
    // The map type wasn't changed above, so this checks that the default survives the round trip.
    EXPECT_EQ(view->store.mapType, Map);
    EXPECT_TRUE(view->drawGrid);
    EXPECT_TRUE(view->drawLabels);
    EXPECT_EQ(view->store.zoom, zoom);
    EXPECT_EQ(view->store.left, left);
    EXPECT_EQ(view->store.top, top);
    EXPECT_EQ(view->originX, originX);
    EXPECT_EQ(view->originY, originY);
}

} // namespace

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
