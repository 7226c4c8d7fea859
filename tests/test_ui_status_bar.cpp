// The frame's status bar: what the downloads are doing, the place under the pointer with the
// zoom in the usual numbering, why a greyed command asked for by its key does nothing, menus
// that show their items' tooltips; and Map > Go To Place.
#include "ui_test_env.h"

#include <QAction>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include "download/precache.h"
#include "support/loopback_service.h"
#include "support/pictures.h"
#include "ui/status_bar.h"

namespace {

using StatusBarTest = SourcesFileTest;

// Fills the next input dialog with text and accepts it, or cancels it for an empty text.
void AnswerNextInput(const QString& text, QString* shown = nullptr)
{
    QTimer::singleShot(0, [text, shown] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QInputDialog*>(widget); dialog && dialog->isVisible()) {
                if (shown)
                    *shown = dialog->textValue();
                if (text.isEmpty()) {
                    dialog->reject();
                } else {
                    dialog->setTextValue(text);
                    dialog->accept();
                }
            }
    });
}

} // namespace

TEST(StatusBarTexts, ActivityAndPosition)
{
    DownloadActivity quiet;
    DownloadActivity busy;
    busy.transfers = 3;
    DownloadActivity one;
    one.transfers = 1;
    one.errorHost = "tiles.example.org";
    one.error = "HTTP 500";
    struct Case {
        DownloadActivity activity;
        double rate;
        int64_t pause;
        std::string text;
    } cases[] = {
        {quiet, 0, 0, ""},
        {busy, 12.34, 0, "3 transfers, 12.3 tiles/s"},
        {quiet, 0, 60, "the server asked to wait 60 s"},
        {one, 0.5, 0, "1 transfer, 0.5 tiles/s, last error: tiles.example.org: HTTP 500"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ActivityText(c.activity, c.rate, c.pause), c.text);
    EXPECT_EQ(PositionText(GeoPoint{51.5, -0.125}, 5), "51.50000, -0.12500   zoom 12");
    EXPECT_EQ(PositionText(std::nullopt, 17), "zoom 0");
}

TEST_F(StatusBarTest, ThePlaceUnderThePointerAndTheZoomInTheUsualNumbering)
{
    auto app = StartProgram();
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    CMapView& view = frame.view;
    ASSERT_EQ(frame.statusBar(), &frame.statusLine);
    EXPECT_TRUE(frame.statusLine.isVisible());
    // At zoom 17 the whole world is one tile: its centre is 0, 0 and its left edge -180.
    view.OnCmdMsg(ID_ZOOM_LAST);
    // The world's one tile lies at column and row 0 of the grid, left and top of its first cell.
    const int32_t x0 = view.originX - 256 * view.store.left, y0 = view.originY - 256 * view.store.top;
    const int32_t cx = x0 + 128, cy = y0 + 128;
    QTest::mouseMove(&view, QPoint(cx, cy));
    QCoreApplication::processEvents();
    const std::optional<GeoPoint> centre = view.PointerPlace();
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->latitude, 0, 1.5);
    EXPECT_NEAR(centre->longitude, 0, 1.5);
    EXPECT_EQ(frame.statusLine.positionLabel.text().toStdString(), PositionText(centre, 17));
    EXPECT_TRUE(frame.statusLine.positionLabel.text().endsWith("zoom 0"));
    const std::optional<GeoPoint> west = view.PlaceAt(x0, cy);
    ASSERT_TRUE(west);
    EXPECT_NEAR(west->longitude, -180, 1.5);
    // Above the world's north edge there is no place.
    EXPECT_FALSE(view.PlaceAt(cx, y0 - 10));
    // Zooming changes the numbering shown; leaving the map leaves only the zoom.
    view.OnCmdMsg(ID_ZOOM_FIRST + 5);
    EXPECT_TRUE(frame.statusLine.positionLabel.text().endsWith("zoom 14"));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&view, &leave);
    EXPECT_EQ(frame.statusLine.positionLabel.text(), "zoom 14");
    frame.close();
}

TEST_F(StatusBarTest, AGreyedCommandsKeySaysWhyAndMenusShowTooltips)
{
    WriteBytes(SourcesFile(), "[strict]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\n");
    WriteSetting("source", "strict");
    auto app = StartProgram();
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    frame.activateWindow();
    QApplication::setActiveWindow(&frame);
    QCoreApplication::processEvents();
    for (Qt::Key key : {Qt::Key_A, Qt::Key_2}) {
        frame.statusLine.clearMessage();
        QTest::keyClick(&frame.view, key, Qt::ControlModifier);
        EXPECT_EQ(frame.statusLine.currentMessage(), kNoBulkDownloading) << key;
        EXPECT_FALSE(frame.view.selectTileMode);
    }
    // Downloading switched off says so too, on the built-in source.
    frame.view.OnCmdMsg(ID_SOURCE_FIRST);
    frame.view.store.downloadTiles = 0;
    frame.statusLine.clearMessage();
    QTest::keyClick(&frame.view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(frame.statusLine.currentMessage().startsWith("Downloading is switched off"));
    // Every menu shows its items' tooltips, where the reasons are.
    std::vector<QMenu*> menus;
    for (QAction* top : frame.menuBar()->actions())
        menus.push_back(top->menu());
    for (size_t i = 0; i < menus.size(); ++i) {
        EXPECT_TRUE(menus[i]->toolTipsVisible()) << menus[i]->title().toStdString();
        for (QAction* item : menus[i]->actions())
            if (item->menu())
                menus.push_back(item->menu());
    }
    // The four menus, Precache, Map Tiles and Source.
    EXPECT_EQ(menus.size(), 7u);
    frame.close();
}

TEST_F(StatusBarTest, GoToPlaceCentresTheMapThereAtTheZoomShown)
{
    auto view = ShowView(800, 600);
    view->OnCmdMsg(ID_ZOOM_FIRST + 10); // zoom 8, usual 9
    struct Case {
        const char* text;
        double latitude, longitude;
    } cases[] = {
        {"51.5, -0.12", 51.5, -0.12},
        {"geo:40.7128,-74.006", 40.7128, -74.006},
        {"  -33.8688   151.2093 ", -33.8688, 151.2093},
        {"geo:35.68,139.76,40;u=20", 35.68, 139.76},
    };
    RecordedBoxes boxes;
    for (const Case& c : cases) {
        AnswerNextInput(c.text);
        view->OnCmdMsg(ID_MAP_GOTO);
        EXPECT_EQ(view->store.zoom, 8) << c.text;
        const std::optional<GeoPoint> shown = view->PlaceAt(400, 300);
        ASSERT_TRUE(shown) << c.text;
        // Within the ground of one pixel at zoom 9: under a kilometre.
        EXPECT_NEAR(shown->latitude, c.latitude, 0.003) << c.text;
        EXPECT_NEAR(shown->longitude, c.longitude, 0.003) << c.text;
        EXPECT_GE(view->originX, -255);
        EXPECT_LE(view->originX, 0);
    }
    EXPECT_TRUE(boxes.texts.empty());
    // The dialog offers the place at the centre; what is no place is said so and goes nowhere.
    QString offered;
    const int32_t left = view->store.left;
    AnswerNextInput("north of here", &offered);
    view->OnCmdMsg(ID_MAP_GOTO);
    EXPECT_TRUE(offered.startsWith("35.6")) << offered.toStdString();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].substr(0, 33), "\"north of here\" is not a place: g");
    EXPECT_EQ(view->store.left, left);
    // Cancelled, nothing happens.
    AnswerNextInput(QString());
    view->OnCmdMsg(ID_MAP_GOTO);
    EXPECT_EQ(view->store.left, left);
    EXPECT_EQ(boxes.texts.size(), 1u);
}

TEST_F(StatusBarTest, TheDownloadsAsTheyGo)
{
    LoopbackService service;
    const std::string tile = SolidPng(1, 2, 3);
    service.SetHandler([tile](const ServiceRequest& request) {
        return std::optional<Answer>(request.target == "/1/0/0.png" ? Answer::Status(500) : Answer::Tile(tile));
    });
    WriteBytes(SourcesFile(), "[local]\nmap=" + service.Url("/{z}/{x}/{y}.png") + "\n");
    WriteSetting("source", "local");
    auto view = ShowView(800, 600, true);
    CFrameStatusBar bar(*view);
    view->OnCmdMsg(ID_ZOOM_LAST - 1);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (view->workers.Activity().error.empty() && std::chrono::steady_clock::now() < limit)
        QTest::qWait(20);
    bar.RefreshActivity();
    QTest::qWait(50);
    bar.RefreshActivity();
    const std::string text = bar.activityLabel.text().toStdString();
    EXPECT_NE(text.find("last error: " + service.Host() + ": HTTP 500"), std::string::npos) << text;
    EXPECT_GE(view->workers.Activity().tilesAnswered, 1);
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
