// The map view's position model, settings, zoom arithmetic, commands and notification.
#include "ui_test_env.h"

#include <thread>

#include "support/pictures.h"

namespace {

// Drives a shown map view through settings, zooming, commands, tile notifications and resizing,
// and checks its position against world pixels worked out by hand. The position is a zoom level,
// the tile column and row of the first grid cell (left, top) and that cell's offset in the window
// (originX, originY), so window x shows world pixel 256 * left - originX + x. A higher zoom number
// means a smaller world: 8 by 8 tiles at 14, one tile at 17. Settings are cleared before each test
// and read as the view starts, so a test that needs one writes it before ShowView; closing the
// view writes them back.
class ViewTest : public ::testing::Test {
protected:
    void SetUp() override { ClearSettings(); }
    TempFolder folder;
};

TEST_F(ViewTest, FirstWindowWithoutSettingsShowsTheDefaultPlace)
{
    auto view = ShowView(800, 600);
    EXPECT_EQ(view->store.zoom, 14);
    // The centre must show world pixel (512, 768), so the top left corner shows (512 - 400, 768 -
    // 300) = (112, 468). That is tile column 0 at offset -112, and tile row 1 at offset -(468 -
    // 256) = -212.
    EXPECT_EQ(view->store.left, 0);
    EXPECT_EQ(view->store.top, 1);
    EXPECT_EQ(view->originX, -112);
    EXPECT_EQ(view->originY, -212);
    // Five columns starting at -112 end at window pixel 1168, and four rows starting at -212 end
    // at 812, so the grid covers 800 by 600 with room to spare.
    EXPECT_EQ(view->store.cols, 5);
    EXPECT_EQ(view->store.rows, 4);
    EXPECT_FALSE(view->firstSize);
    // World pixel (512, 768) sits at the window centre.
    EXPECT_EQ(WorldX(*view, 400), 512);
    EXPECT_EQ(WorldY(*view, 300), 768);
    EXPECT_EQ(view->store.downloadTiles, 1);
    EXPECT_EQ(view->store.mapType, Map);
    EXPECT_FALSE(view->drawGrid);
    EXPECT_FALSE(view->drawLabels);
}

TEST_F(ViewTest, ResetViewPutsTheFixedPointAtTheCentreOfAnySize)
{
    const QSize sizes[] = {{800, 600}, {1, 1}, {257, 513}, {1920, 1200}, {1025, 3}};
    for (QSize size : sizes) {
        auto view = ShowView(size.width(), size.height());
        // Moves the view away in both zoom and place first, so that the checks below can't pass on
        // the position the view started with.
        view->SetZoomAt(9, 10, 10);
        view->ResetView();
        EXPECT_EQ(view->store.zoom, 14);
        // Half the size is rounded down, so an odd width has its centre at the lower pixel: 257
        // gives 128, and 1 gives 0.
        EXPECT_EQ(WorldX(*view, size.width() / 2), 512) << size.width();
        EXPECT_EQ(WorldY(*view, size.height() / 2), 768) << size.height();
        EXPECT_TRUE(view->originX <= 0 && view->originX >= -255);
        EXPECT_TRUE(view->originY <= 0 && view->originY >= -255);
    }
}

TEST_F(ViewTest, SavedPositionIsRestoredAtTheFirstSizeWithTheSameTopLeftPlace)
{
    int64_t worldX, worldY;
    {
        // The inner block destroys the first view before the second is made, so the position can
        // only travel through the settings that close() writes.
        auto view = ShowView(1000, 700);
        view->SetZoomAt(15, 321, 123);
        worldX = WorldX(*view, 0);
        worldY = WorldY(*view, 0);
        view->close();
    }
    EXPECT_EQ(ReadSetting("zoom").toInt(), 15);
    auto view = ShowView(1600, 900);
    EXPECT_EQ(view->store.zoom, 15);
    // The second window is larger, and it is the corner that must stay, not the centre: the extra
    // width and height uncover more map to the right and below.
    EXPECT_EQ(WorldX(*view, 0), worldX);
    EXPECT_EQ(WorldY(*view, 0), worldY);
    EXPECT_EQ(view->store.cols, 8);
    EXPECT_EQ(view->store.rows, 5);
}

TEST_F(ViewTest, CloseWritesTheNineSettingsAsHeld)
{
    auto view = ShowView(800, 600);
    view->OnCmdMsg(ID_FILE_DOWNLOADTILES);
    view->OnCmdMsg(ID_MAP_SATELLITE);
    view->OnCmdMsg(ID_MAP_DRAWGRID);
    view->SetZoomAt(12, 50, 60);
    view->close();
    // Built after the close, from the fields of the view that is still held, so the last four rows
    // compare the settings with the position the view ended on. The three commands each flipped or
    // chose a value away from its default; drawlabels was never touched and must be written all
    // the same.
    const std::pair<const char*, int> expected[] = {
        {"downloadtiles", 0},
        {"maptype", 1},
        {"drawgrid", 1},
        {"drawlabels", 0},
        {"zoom", 12},
        {"left", view->store.left},
        {"top", view->store.top},
        {"left2", view->originX},
        {"top2", view->originY},
    };
    for (auto [key, value] : expected) {
        QVariant stored = ReadSetting(key);
        ASSERT_TRUE(stored.isValid()) << key;
        EXPECT_EQ(stored.toInt(), value) << key;
    }
}

TEST_F(ViewTest, StoredSwitchesCountAsOnWhenNotZero)
{
    WriteSetting("downloadtiles", 0);
    WriteSetting("maptype", 2);
    // Any number but zero means on, negative ones included, so 7 and -1 both switch their drawing
    // on.
    WriteSetting("drawgrid", 7);
    WriteSetting("drawlabels", -1);
    auto view = ShowView(300, 300);
    EXPECT_EQ(view->store.downloadTiles, 0);
    EXPECT_EQ(view->store.mapType, Hybrid);
    EXPECT_TRUE(view->drawGrid);
    EXPECT_TRUE(view->drawLabels);
}

TEST_F(ViewTest, DamagedOrOutOfRangeSettingsFallBackToTheDefaults)
{
    struct Case {
        const char* key;
        QVariant value;
    };
    // Most values sit just outside what is accepted: zoom runs from -2 to 17, the map type from 0
    // to 2, and the offsets from -383 to 0. The last zoom, 2 to the 40th, has 32 zero low bits, so
    // cutting it down to an int would turn it into the valid zoom 0.
    const Case cases[] = {
        {"maptype", 3}, {"maptype", -1}, {"maptype", "hybrid"}, {"zoom", 18}, {"zoom", -3},
        {"zoom", "x"},  {"left2", 1},    {"left2", -384},       {"top2", 5},  {"top2", -1000},
        {"left", 1 << 30}, {"top", -(1 << 30)}, {"zoom", QVariant(qlonglong(1) << 40)},
    };
    for (const Case& c : cases) {
        // Each case stores a single bad key in an otherwise empty store, so every value checked
        // below has to come out at its default.
        ClearSettings();
        WriteSetting(c.key, c.value);
        auto view = ShowView(800, 600);
        EXPECT_EQ(view->store.mapType, Map) << c.key;
        EXPECT_EQ(view->store.zoom, 14) << c.key;
        EXPECT_EQ(view->store.left, 0) << c.key;
        EXPECT_EQ(view->store.top, 1) << c.key;
        EXPECT_EQ(view->originX, -112) << c.key;
        EXPECT_EQ(view->originY, -212) << c.key;
    }
}

// The world pixel under (x, y), scaled to the new level, lands on the window centre.
TEST_F(ViewTest, SetZoomAtMovesThePointerPointToTheCentreExactly)
{
    const QSize sizes[] = {{800, 600}, {257, 257}, {1000, 700}, {513, 300}, {1920, 1200}, {258, 1}, {1, 258}};
    const std::pair<int, int> changes[] = {{13, 12}, {12, 13}, {17, -2}, {-2, 17}, {14, 11}, {3, 9}, {0, -1}};
    for (QSize size : sizes) {
        auto view = ShowView(size.width(), size.height());
        const int w = size.width(), h = size.height();
        // The corners, the centre and some uneven points. The remainders keep the last one inside
        // even a window one pixel wide or high, where 201 % 1 is 0.
        const QPoint pointers[] = {{0, 0}, {w - 1, h - 1}, {w / 2, h / 2}, {w / 3, h - 1}, {w - 1, 0}, {7 % w, 201 % h}};
        for (auto [from, to] : changes)
            for (QPoint p : pointers) {
                // Each pointer starts from the same place, so an error in one change can't carry
                // over into the next. When from is 14, the reset has already reached it and the
                // SetZoomAt that follows does nothing.
                view->ResetView();
                view->SetZoomAt(from, w / 2, h / 2);
                ASSERT_EQ(view->store.zoom, from);
                int64_t wx = WorldX(*view, p.x()), wy = WorldY(*view, p.y());
                if (to < from) {
                    // Each level down doubles the world's size in pixels, so going from 14 to 11
                    // multiplies a position by 8.
                    wx <<= (from - to);
                    wy <<= (from - to);
                } else {
                    // Halved and rounded down per level.
                    for (int level = from; level < to; ++level) {
                        // Division in C++ rounds toward zero, so negative positions, west or north
                        // of the world's corner, need their own form to round down: -3 gives -((3
                        // + 1) / 2) = -2, where -3 / 2 would give -1.
                        wx = wx >= 0 ? wx / 2 : -((-wx + 1) / 2);
                        wy = wy >= 0 ? wy / 2 : -((-wy + 1) / 2);
                    }
                }
                view->SetZoomAt(to, p.x(), p.y());
                SCOPED_TRACE(testing::Message() << w << "x" << h << " " << from << "->" << to << " at " << p.x()
                                                << "," << p.y());
                EXPECT_EQ(view->store.zoom, to);
                EXPECT_EQ(WorldX(*view, w / 2), wx);
                EXPECT_EQ(WorldY(*view, h / 2), wy);
                // The offset may reach -383 here, further than the -255 that ResetView keeps to;
                // it is the same limit that the stored left2 and top2 are held to.
                EXPECT_TRUE(view->originX <= 0 && view->originX >= -383) << view->originX;
                EXPECT_TRUE(view->originY <= 0 && view->originY >= -383) << view->originY;
            }
    }
}

TEST_F(ViewTest, SetZoomAtKeepsTheOriginCoveringForAPointerOutsideTheWindow)
{
    auto view = ShowView(800, 600);
    const QPoint outside[] = {{-500, 300}, {400, -900}, {-3000, -3000}, {5000, 4000}};
    for (QPoint p : outside) {
        view->ResetView();
        // For the pointer at x = -500 the world pixel is -500 + 112 = -388, and one level down
        // doubles it to -776. The centre must land there even though it lies west of the world's
        // edge.
        int64_t wx = WorldX(*view, p.x()) * 2, wy = WorldY(*view, p.y()) * 2;
        view->SetZoomAt(13, p.x(), p.y());
        EXPECT_EQ(WorldX(*view, 400), wx);
        EXPECT_EQ(WorldY(*view, 300), wy);
        EXPECT_TRUE(view->originX <= 0 && view->originX >= -383) << view->originX;
        EXPECT_TRUE(view->originY <= 0 && view->originY >= -383) << view->originY;
    }
}

TEST_F(ViewTest, SetZoomAtToTheSameOrAnInvalidLevelDoesNothing)
{
    auto view = ShowView(800, 600);
    PaintRecorder paints(view.get());
    for (int level : {14, 18, -3, 1000}) {
        view->SetZoomAt(level, 10, 20);
        EXPECT_EQ(view->store.zoom, 14);
        EXPECT_EQ(view->originX, -112);
        EXPECT_EQ(view->store.left, 0);
    }
    EXPECT_EQ(paints.Count(), 0);
    // A real change must be counted once, which shows that the zero above comes from the view and
    // not from a recorder that sees nothing.
    view->SetZoomAt(13, 10, 20);
    EXPECT_EQ(paints.Count(), 1);
}

TEST_F(ViewTest, CommandsChangeTheStateAndReportTheirCheckMarks)
{
    auto view = ShowView(800, 600);
    PaintRecorder paints(view.get());
    // Asks the view for a command's state as a menu would. It also fails the test when the view
    // doesn't answer for the command or reports it greyed.
    auto checked = [&](int32_t command) {
        CCmdUI ui(command);
        EXPECT_TRUE(view->OnUpdateCmdUI(ui)) << command;
        EXPECT_TRUE(ui.enabled) << command;
        return ui.checked;
    };
    EXPECT_TRUE(checked(ID_FILE_DOWNLOADTILES));
    EXPECT_TRUE(view->OnCmdMsg(ID_FILE_DOWNLOADTILES));
    EXPECT_EQ(view->store.downloadTiles, 0);
    EXPECT_FALSE(checked(ID_FILE_DOWNLOADTILES));
    EXPECT_EQ(paints.Count(), 0) << "the download switch redraws nothing";

    for (int32_t command : {ID_MAP_SATELLITE, ID_MAP_HYBRID, ID_MAP_MAP}) {
        paints.Reset();
        view->OnCmdMsg(command);
        // The three map type commands are numbered in the order of the map types, so the distance
        // from ID_MAP_MAP is the type itself.
        EXPECT_EQ(view->store.mapType, command - ID_MAP_MAP);
        EXPECT_EQ(paints.Count(), 1);
        for (int32_t other : {ID_MAP_MAP, ID_MAP_SATELLITE, ID_MAP_HYBRID})
            EXPECT_EQ(checked(other), other == command);
    }
    view->OnCmdMsg(ID_MAP_DRAWGRID);
    view->OnCmdMsg(ID_MAP_DRAWLABELS);
    EXPECT_TRUE(view->drawGrid && view->drawLabels);
    EXPECT_TRUE(checked(ID_MAP_DRAWGRID) && checked(ID_MAP_DRAWLABELS));
    view->OnCmdMsg(ID_MAP_DRAWGRID);
    EXPECT_FALSE(checked(ID_MAP_DRAWGRID));

    // Zoom commands: 32808 is zoom -2, 32827 zoom 17; the level shown is checked.
    for (int32_t command = ID_ZOOM_FIRST; command <= ID_ZOOM_LAST; ++command)
        EXPECT_EQ(checked(command), command == 32824);
    paints.Reset();
    view->OnCmdMsg(32824);
    EXPECT_EQ(paints.Count(), 0) << "choosing the zoom shown does nothing";
    // The zoom commands keep the window's centre in place. From 14 to -2 is 16 doublings, hence
    // the shift by 16 below: world x 512 becomes 33,554,432.
    int64_t wx = WorldX(*view, 400), wy = WorldY(*view, 300);
    view->OnCmdMsg(32808);
    EXPECT_EQ(view->store.zoom, -2);
    EXPECT_EQ(WorldX(*view, 400), wx << 16);
    EXPECT_EQ(WorldY(*view, 300), wy << 16);
    EXPECT_TRUE(checked(32808));
    view->OnCmdMsg(32827);
    EXPECT_EQ(view->store.zoom, 17);

    view->OnCmdMsg(ID_MAP_RESETVIEW);
    EXPECT_EQ(view->store.zoom, 14);
    EXPECT_EQ(view->originX, -112);

    // False tells the caller that the command is still unhandled, which is what lets a router go
    // on to its next target.
    EXPECT_FALSE(view->OnCmdMsg(57665)) << "not a command of the view";
    CCmdUI other(57664);
    EXPECT_FALSE(view->OnUpdateCmdUI(other));
}

TEST_F(ViewTest, RouterOffersEveryCommandToTheViewFirstAndUpdatesActions)
{
    // Stands in for the frame: it accepts every command and notes it, so anything the view fails
    // to take shows up in seen.
    struct Frame : CCommandTarget {
        std::vector<int32_t> seen;
        bool OnCmdMsg(int32_t command) override
        {
            seen.push_back(command);
            return true;
        }
        bool OnUpdateCmdUI(CCmdUI& ui) override
        {
            ui.Enable(ui.command != 57665);
            return true;
        }
    } frame;
    auto view = ShowView(800, 600);
    CCommandRouter router;
    // The order matters: the frame accepts everything, so if it were added first the view would
    // never get a command.
    router.AddTarget(view.get());
    router.AddTarget(&frame);
    QAction grid("Draw Grid"), satellite("Satellite"), zoom14("Zoom 14"), about("About"), exit("Exit");
    router.BindAction(&grid, ID_MAP_DRAWGRID);
    router.BindAction(&satellite, ID_MAP_SATELLITE);
    router.BindAction(&zoom14, 32824);
    router.BindAction(&about, 57664);
    router.BindAction(&exit, 57665);
    router.UpdateCommandUI();
    // The action was not made checkable here; the update does that itself when the view reports a
    // check mark.
    EXPECT_TRUE(zoom14.isCheckable() && zoom14.isChecked());
    EXPECT_FALSE(satellite.isChecked());
    EXPECT_TRUE(about.isEnabled());
    EXPECT_FALSE(exit.isEnabled()) << "the frame's answer for a command the view does not know";

    satellite.trigger();
    EXPECT_EQ(view->store.mapType, Satellite);
    EXPECT_TRUE(satellite.isChecked());
    grid.trigger();
    EXPECT_TRUE(view->drawGrid);
    EXPECT_TRUE(grid.isChecked());
    about.trigger();
    // Only About got through to the frame, so the view took Satellite and Draw Grid and the router
    // stopped there.
    EXPECT_EQ(frame.seen, std::vector<int32_t>{57664});

    // A change made by input shows on the actions once the application is idle.
    QTest::keyClick(view.get(), Qt::Key_PageUp);
    EXPECT_EQ(view->store.zoom, 15);
    QCoreApplication::processEvents();
    EXPECT_FALSE(zoom14.isChecked());
}

TEST_F(ViewTest, NotificationWithNothingCompletedRepaintsOnlyTheQueueBox)
{
    auto view = ShowView(800, 600);
    PaintRecorder paints(view.get());
    view->TilesChangedPoster().Post();
    QCoreApplication::processEvents();
    ASSERT_EQ(paints.Count(), 1);
    EXPECT_EQ(paints.paints[0].boundingRect(), QRect(0, 0, 150, 20));

    // A finished tile that scrolled away changes nothing visible either.
    paints.Reset();
    // At zoom 14 the world has 8 columns, so column 40 is a copy of column 0, which is on show. It
    // is row 40 that keeps the tile out of sight, as the grid holds rows 1 to 4.
    view->store.completedQueue.Push({40, 40, 14, Map});
    view->OnTilesChanged();
    EXPECT_TRUE(view->store.completedQueue.IsEmpty());
    ASSERT_EQ(paints.Count(), 1);
    EXPECT_EQ(paints.paints[0].boundingRect(), QRect(0, 0, 150, 20));
}

TEST_F(ViewTest, NotificationFromAnotherThreadReloadsTheFinishedTile)
{
    // With downloading off, the tile can only come from the cache file written below, and its
    // neighbour stays empty for the background check.
    WriteSetting("downloadtiles", 0);
    auto view = ShowView(800, 600);
    // Cell (1, 1) shows tile (1, 2) at zoom 14; it arrives in the cache, as a worker leaves it.
    std::string tile = SolidPng(10, 200, 30);
    // The path holds zoom, row, column, while the queue entry gives column before row: 14/2/1.png
    // is the entry {1, 2, 14, Map}. The file must be there before the notification is handled,
    // since that is when the cell is loaded.
    WriteBytes("cache/map/14/2/1.png", tile);
    PaintRecorder paints(view.get());
    std::thread worker([&] {
        view->store.completedQueue.Push({1, 2, 14, Map});
        for (int i = 0; i < 50; ++i)
            view->TilesChangedPoster().Post();
    });
    // All 50 posts are made before this thread handles events again, so they are all waiting
    // together and the single paint expected below is certain to test their merging.
    worker.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(paints.Count(), 1) << "posts made while one waits are handled by it";
    ASSERT_EQ(paints.Count(), 1);
    EXPECT_EQ(paints.paints[0].boundingRect(), view->rect());
    QImage shown = Rendered(*view);
    // SolidPng takes its colour in the opposite order to qRgb, so (10, 200, 30) shows as qRgb(30,
    // 200, 10). The point is 100 pixels into cell (1, 1), at window x -112 + 256 + 100 = 244.
    EXPECT_EQ(shown.pixel(view->originX + 256 + 100, view->originY + 256 + 100), qRgb(30, 200, 10));
    // The cell to the right has no file in the cache yet, so it must still show the plain
    // background.
    EXPECT_EQ(shown.pixel(view->originX + 512 + 100, view->originY + 256 + 100), qRgb(0x99, 0xB3, 0xCC));

    // A tile finished under another copy of the world's column (a precache walks wrapped
    // columns) refreshes the cell that shows it: column 2 is column -6 one world to the west.
    WriteBytes("cache/map/14/2/2.png", SolidPng(200, 10, 30));
    paints.Reset();
    view->store.completedQueue.Push({-6, 2, 14, Map});
    view->TilesChangedPoster().Post();
    QCoreApplication::processEvents();
    ASSERT_EQ(paints.Count(), 1);
    EXPECT_EQ(paints.paints[0].boundingRect(), view->rect());
    shown = Rendered(*view);
    EXPECT_EQ(shown.pixel(view->originX + 512 + 100, view->originY + 256 + 100), qRgb(30, 10, 200));
}

TEST_F(ViewTest, ResizeKeepsTheTopLeftAndOnlyGrowsTheGrid)
{
    auto view = ShowView(800, 600);
    const int left = view->store.left, top = view->store.top, ox = view->originX;
    PaintRecorder paints(view.get());
    view->resize(810, 610); // same number of cells
    QCoreApplication::processEvents();
    EXPECT_EQ(view->store.cols, 5);
    view->resize(1100, 600);
    QCoreApplication::processEvents();
    // Five columns from -112 would still reach pixel 1168, past the new edge, yet a sixth is
    // expected: with the offset at -255 five would end at 1025, short of 1100.
    EXPECT_EQ(view->store.cols, 6);
    EXPECT_EQ(view->store.left, left);
    EXPECT_EQ(view->store.top, top);
    EXPECT_EQ(view->originX, ox);
    // An empty client area (minimised) leaves everything as it is.
    view->OnSize(0, 600);
    EXPECT_EQ(view->store.cols, 6);
}

} // namespace

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
