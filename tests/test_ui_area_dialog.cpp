// File > Precache > Area... in a real window: the dialog opens on the map as shown, draws its
// area over the map while it is open, counts as the inputs change and shows the source's
// refusals; a job started from it runs against a loopback map service behind the progress
// dialog with its answers by kind, is cancelled with its journal kept, and is resumed from the
// dialog without asking again for a tile it already has.
#include "ui_test_env.h"
#include "area_dialog_steps.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "area/area_files.h"
#include "area/area_rows.h"
#include "download/area_job.h"
#include "download/precache.h"
#include "support/loopback_service.h"
#include "support/pictures.h"
#include "support/wait.h"
#include "tiles/geo_position.h"
#include "ui/area_dialog.h"
#include "ui/menu_table.h"

namespace {

bool WaitForCensus(CAreaDialog& dialog)
{
    return QTest::qWaitFor([&] { return dialog.CensusShown(); }, 60000);
}

// Until the files of the inputs and of the interrupted job are read, off the window thread.
bool WaitForRead(CAreaDialog& dialog)
{
    return QTest::qWaitFor([&] { return !dialog.Reading(); }, 120000);
}

std::string Text(const QLabel* label)
{
    return label->text().toStdString();
}

// A box a little inside tile (x, y) of a usual zoom, as the coordinates fields take it.
std::string BoxInsideTile(int64_t x, int64_t y, int32_t zoom)
{
    const double n = std::ldexp(1.0, zoom), inset = 1e-3;
    char text[160];
    std::snprintf(text, sizeof text, "%.6f,%.6f,%.6f,%.6f", LongitudeAt(x / n) + inset, LatitudeAt((y + 1) / n) + inset,
                  LongitudeAt((x + 1) / n) - inset, LatitudeAt(y / n) - inset);
    return text;
}

using AreaDialogTest = SourcesFileTest;

} // namespace

TEST_F(AreaDialogTest, OpensOnTheMapAsShownCountsAsTheInputsChangeAndDrawsTheAreaWhileOpen)
{
    // The item sits in File > Precache under the zoom levels, the other items as they were.
    const std::vector<MenuEntry>& precache = MenuBarTable()[0].children[2].children;
    ASSERT_EQ(precache[1].text, "A&rea...");
    EXPECT_EQ(precache[1].command, ID_PRECACHE_AREA);
    EXPECT_EQ(precache[0].text, "&Map Tiles");
    EXPECT_EQ(precache[3].command, ID_PRECACHE_STATUSIMAGE);

    auto view = ShowView(800, 600);
    const int32_t zoom = UsualZoom(view->store.zoom);
    // The tile under client pixel (100, 100) and its four tiles of the next zoom are cached.
    const int64_t x = WorldX(*view, 100) / 256, y = WorldY(*view, 100) / 256;
    const std::string tile = PatternPng();
    std::vector<TileKey> cached = {{int32_t(x), int32_t(y), view->store.zoom, Map}};
    for (int i = 0; i < 4; ++i)
        cached.push_back({int32_t(2 * x + i % 2), int32_t(2 * y + i / 2), view->store.zoom - 1, Map});
    for (const TileKey& key : cached) {
        MakeParents(TilePath(key));
        WriteBytes(TilePath(key), tile);
    }
    view->GridRebuild();
    const QImage plain = Rendered(*view);

    WithAreaDialog(*view, [&](CAreaDialog& dialog) {
        // The map as shown, edge to edge.
        EXPECT_TRUE(dialog.shownChoice->isChecked());
        EXPECT_FALSE(dialog.west->isEnabled());
        const GeoPoint northWest = *view->PlaceAt(0, 0), southEast = *view->PlaceAt(799, 599);
        const double pixel = 360.0 / (256 << zoom);
        EXPECT_NEAR(dialog.west->text().toDouble(), northWest.longitude, pixel);
        EXPECT_NEAR(dialog.north->text().toDouble(), northWest.latitude, pixel);
        EXPECT_NEAR(dialog.east->text().toDouble(), southEast.longitude, pixel);
        EXPECT_NEAR(dialog.south->text().toDouble(), southEast.latitude, pixel);
        // From the zoom shown, two finer ones.
        EXPECT_EQ(dialog.firstZoom->value(), zoom);
        EXPECT_EQ(dialog.lastZoom->value(), zoom + 2);
        EXPECT_TRUE(view->AreaShown().has_value());
        EXPECT_NE(Rendered(*view).pixel(400, 300), plain.pixel(400, 300)) << "the area shown is drawn";

        // Typed coordinates: one tile of the zoom shown, so four of the next and 16 of the one after.
        TypeBox(dialog, BoxInsideTile(x, y, zoom));
        EXPECT_EQ(Text(dialog.figures).rfind("The area holds 21 map tiles at zooms " + std::to_string(zoom) + "-" +
                                                 std::to_string(zoom + 2),
                                             0),
                  0u)
            << Text(dialog.figures);
        ASSERT_TRUE(WaitForCensus(dialog));
        const std::string line = Text(dialog.figures);
        const std::string notCached = ", 16 of them not cached yet; about ";
        ASSERT_NE(line.find(notCached), std::string::npos) << line;
        // The finest zoom holds none: it weighs as the cached zooms do, 16 tiles of the size.
        const double kilobytes = std::stod(line.substr(line.find(notCached) + notCached.size()));
        EXPECT_NEAR(kilobytes, 16.0 * double(tile.size()) / 1024, 0.06) << line;
        EXPECT_NE(line.find(" KB to download"), std::string::npos) << line;
        EXPECT_TRUE(dialog.start->isEnabled());
        EXPECT_FALSE(dialog.refusal->isVisible());

        // Only that tile is drawn over.
        const QImage shown = Rendered(*view);
        const int tileLeft = int(256 * (x - view->store.left)) + view->originX;
        const int tileTop = int(256 * (y - view->store.top)) + view->originY;
        const QPoint inside[] = {{tileLeft + 5, tileTop + 5}, {tileLeft + 250, tileTop + 250}};
        const QPoint outside[] = {{tileLeft + 261, tileTop + 5}, {tileLeft + 5, tileTop + 261}, {790, 590}};
        for (const QPoint& point : inside) {
            if (view->rect().contains(point)) {
                EXPECT_NE(shown.pixel(point), plain.pixel(point)) << point.x() << "," << point.y();
            }
        }
        for (const QPoint& point : outside) {
            if (view->rect().contains(point)) {
                EXPECT_EQ(shown.pixel(point), plain.pixel(point)) << point.x() << "," << point.y();
            }
        }

        // Another zoom range: the count follows at once.
        dialog.lastZoom->setValue(zoom + 1);
        EXPECT_EQ(Text(dialog.figures).rfind("The area holds 5 map tiles", 0), 0u) << Text(dialog.figures);
        ASSERT_TRUE(WaitForCensus(dialog));
        EXPECT_EQ(Text(dialog.figures).rfind("The area holds 5 map tiles at zooms " + std::to_string(zoom) + "-" +
                                                 std::to_string(zoom + 1) + ", 0 of them not cached yet",
                                             0),
                  0u)
            << Text(dialog.figures);
        dialog.reject();
    });
    EXPECT_FALSE(view->AreaShown().has_value());
    EXPECT_TRUE(Rendered(*view) == plain) << "nothing is drawn over the map once the dialog is closed";
}

TEST_F(AreaDialogTest, TheSourcesRulesTheMomentsAndBadInputsAreShownAndStopTheStart)
{
    const std::string url = "http://127.0.0.1:9/{z}/{x}/{y}.png";
    WriteBytes(SourcesFile(), "[closed]\nmap=" + url + "\nbulk=false\n\n[capped]\nmap=" + url +
                                  "\nbulk=true\nmaxtiles=10\n");
    WriteBytes("bad.geojson", "{\"type\": \"Polygon\", \"coordinates\": [[[0, 0], [1, 0], [0, 0]]]}");
    WriteBytes("ride.gpx", "<gpx><trk><trkseg><trkpt lat=\"45\" lon=\"5\"/><trkpt lat=\"47\" lon=\"9\"/></trkseg>"
                           "</trk></gpx>");
    WriteBytes("broken.gpx", "<gpx><trk><trkseg><trkpt lat=\"45\"/></trkseg></trk></gpx>");
    const std::string here = folder.Path() + "/";

    enum Input { Box, GeoJson, Gpx };
    const struct Case {
        std::string source;
        bool downloading;
        Input input;
        std::string text; // the box, or the file
        int first, last;
        std::string refusal; // empty: the job may start
        std::string figures; // how the figures begin
    } cases[] = {
        {"", true, Box, "0,0,40,40", 2, 5, "", "The area holds 22 map tiles at zooms 2-5"},
        {"closed", true, Box, "0,0,40,40", 2, 5, kNoBulkDownloading, "The area holds 22 map tiles"},
        {"capped", true, Box, "0,0,40,40", 2, 5,
         "The area holds 22 tiles, more than the 10 that the tile source allows in one job (maxtiles)",
         "The area holds 22 map tiles"},
        {"capped", true, Box, "0,0,40,40", 2, 3, "", "The area holds 2 map tiles at zooms 2-3"},
        {"", false, Box, "0,0,40,40", 2, 5, "Downloading is switched off: File > Download Tiles switches it on",
         "The area holds 22"},
        {"", true, Box, "170,-10,-170,10", 0, 3, "", "The area holds 13 map tiles at zooms 0-3"},
        {"", true, Box, "0,40,10,30", 2, 5, "Not an area: the south edge must lie south of the north edge", ""},
        {"", true, Box, "0,,10,30", 2, 5,
         "Not an area: a box is four numbers WEST,SOUTH,EAST,NORTH in degrees, not '0,,10,30'", ""},
        {"", true, GeoJson, "bad.geojson", 2, 4,
         here + "bad.geojson: at coordinates[0]: a ring is an array of at least four positions", ""},
        {"", true, GeoJson, "", 2, 4, "Choose a GeoJSON file", ""},
        {"", true, Gpx, "ride.gpx", 4, 5, "", "The area holds "},
        {"", true, Gpx, "broken.gpx", 4, 5, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.text + " " + std::to_string(c.first) + "-" + std::to_string(c.last));
        WriteSetting("source", QString::fromStdString(c.source));
        WriteSetting("downloadtiles", c.downloading ? 1 : 0);
        auto view = ShowView(800, 600);
        ASSERT_EQ(view->store.Source()->group, c.source);
        // The tiles the window shows, queued for when the workers run.
        const int32_t queued = view->store.downloadQueue.Count();
        WithAreaDialog(*view, [&](CAreaDialog& dialog) {
            dialog.firstZoom->setValue(c.first);
            dialog.lastZoom->setValue(c.last);
            if (c.input == Box) {
                TypeBox(dialog, c.text);
            } else {
                (c.input == Gpx ? dialog.gpxChoice : dialog.geoJsonChoice)->click();
                QLineEdit* path = c.input == Gpx ? dialog.gpxPath : dialog.geoJsonPath;
                Type(path, c.text);
                QTest::keyClick(path, Qt::Key_Return);
                ASSERT_TRUE(WaitForRead(dialog));
            }
            std::string refusal = c.refusal;
            if (c.text == "broken.gpx") {
                // The reader's own message, whatever it says, naming the file.
                GeoArea area;
                ASSERT_FALSE(ReadGpxFile(here + c.text, 1000, area, refusal));
                EXPECT_EQ(refusal.rfind(here + "broken.gpx: ", 0), 0u) << refusal;
            }
            EXPECT_EQ(Text(dialog.refusal), refusal);
            EXPECT_EQ(dialog.refusal->isVisible(), !refusal.empty());
            EXPECT_EQ(dialog.start->isEnabled(), refusal.empty());
            EXPECT_EQ(Text(dialog.figures).rfind(c.figures, 0), 0u) << Text(dialog.figures);
            EXPECT_EQ(view->AreaShown().has_value(), !c.figures.empty());
            if (c.input == Gpx && refusal.empty()) {
                // The corridor reaches as far as the width says.
                GeoArea area;
                std::string error;
                ASSERT_TRUE(ReadGpxFile(here + c.text, 1000, area, error)) << error;
                const int64_t narrow = CountAreaTiles(area, c.first, c.last);
                EXPECT_EQ(Text(dialog.figures).rfind("The area holds " + std::to_string(narrow) + " map tiles", 0), 0u)
                    << Text(dialog.figures);
                dialog.width->setValue(200000);
                ASSERT_TRUE(WaitForRead(dialog));
                ASSERT_TRUE(ReadGpxFile(here + c.text, 200000, area, error)) << error;
                const int64_t wide = CountAreaTiles(area, c.first, c.last);
                EXPECT_GT(wide, narrow);
                EXPECT_EQ(Text(dialog.figures).rfind("The area holds " + std::to_string(wide) + " map tiles", 0), 0u)
                    << Text(dialog.figures);
            }
            if (!c.figures.empty()) {
                EXPECT_TRUE(WaitForCensus(dialog));
            }
            dialog.reject();
        });
        // Counting queues nothing.
        EXPECT_EQ(view->store.downloadQueue.Count(), queued);
    }
}

TEST_F(AreaDialogTest, AnInterruptedJobIsToldAndResumedOnlyWhereItIsTheSameJob)
{
    WriteBytes(SourcesFile(), "[other]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\nbulk=true\n");
    const std::string gone = folder.Path() + "/gone.geojson";
    AreaJobRecord record;
    record.spec = {AreaKind::Box, "-20,-10,40,50", 0};
    record.firstZoom = 2;
    record.lastZoom = 4;
    GeoArea area;
    std::string error;
    ASSERT_TRUE(ParseBoxArea(record.spec.text, area, error));
    record.total = CountAreaTiles(area, 2, 4);
    record.done = 3;
    const std::string told = "An interrupted job: the box -20,-10,40,50 at zooms 2-4, 3 of " +
                             std::to_string(record.total) + " map tiles settled";
    const std::string toldMore = "An interrupted job: the box -20,-10,40,50 at zooms 2-4, 3 of " +
                                 std::to_string(record.total + 1) + " map tiles settled";
    const struct Case {
        std::string name;
        std::function<void(AreaJobRecord&)> change;
        std::string note; // empty: it may be resumed
    } cases[] = {
        {"the same job", [](AreaJobRecord&) {}, told + "."},
        {"another source", [](AreaJobRecord& r) { r.source = "other"; },
         told + "; it belongs to the tile source other: choose it in the Map menu to resume the job."},
        {"other tiles", [](AreaJobRecord& r) { r.total += 1; },
         toldMore + "; it cannot be resumed: the tile source no longer serves the same tiles of its area."},
        {"a file gone", [&](AreaJobRecord& r) { r.spec = {AreaKind::GeoJson, gone, 0}; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AreaJobRecord saved = record;
        c.change(saved);
        ASSERT_TRUE(WriteAreaJournal(kAreaJournal, saved));
        auto view = ShowView(800, 600);
        WithAreaDialog(*view, [&](CAreaDialog& dialog) {
            ASSERT_TRUE(WaitForRead(dialog));
            const std::string note = Text(dialog.interrupted);
            if (c.name == "a file gone") {
                EXPECT_EQ(note.rfind("An interrupted job: the GeoJSON file " + gone + " at zooms 2-4", 0), 0u) << note;
                EXPECT_NE(note.find("; it cannot be resumed: " + gone + ": "), std::string::npos) << note;
            } else {
                EXPECT_EQ(note, c.note);
            }
            EXPECT_EQ(dialog.resume->isEnabled(), c.name == "the same job");
            dialog.reject();
        });
        EXPECT_TRUE(FileExists(kAreaJournal)) << "the journal is kept";
    }
    // A journal that is not one is told of, and nothing is resumed.
    WriteBytes(kAreaJournal, "not a journal\n");
    auto view = ShowView(800, 600);
    WithAreaDialog(*view, [&](CAreaDialog& dialog) {
        EXPECT_EQ(Text(dialog.interrupted),
                  std::string(kAreaJournal) + ": line 1 is not part of an area job's journal");
        EXPECT_FALSE(dialog.resume->isEnabled());
        dialog.reject();
    });
}

namespace {

// Answers the file dialogs with the paths given, in turn, and keeps what they were asked.
class ChosenFiles : public IFileDialogSeam {
public:
    explicit ChosenFiles(std::vector<std::string> paths) : paths(std::move(paths)), previous(SetFileDialogSeam(this)) {}
    ~ChosenFiles() override { SetFileDialogSeam(previous); }
    bool Choose(const FileDialogRequest& request, std::string& path) override
    {
        asked.push_back(request);
        if (asked.size() > paths.size())
            return false;
        path = paths[asked.size() - 1];
        return true;
    }
    std::vector<FileDialogRequest> asked;

private:
    std::vector<std::string> paths;
    IFileDialogSeam* previous;
};

} // namespace

TEST_F(AreaDialogTest, AFileChosenThroughBrowseIsReadAndACancelledChoiceKeepsTheOneBefore)
{
    // A square with a square hole: 15 tiles of zoom 5.
    WriteBytes("area.geojson", R"({"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [
        [[0, 0], [40, 0], [40, 40], [0, 40], [0, 0]], [[10, 10], [30, 10], [30, 30], [10, 30], [10, 10]]]}})");
    ChosenFiles files({folder.Path() + "/area.geojson"});
    auto view = ShowView(800, 600);
    WithAreaDialog(*view, [&](CAreaDialog& dialog) {
        EXPECT_FALSE(dialog.geoJsonBrowse->isEnabled()) << "until the GeoJSON choice is made";
        dialog.geoJsonChoice->click();
        dialog.firstZoom->setValue(5);
        dialog.lastZoom->setValue(5);
        EXPECT_EQ(Text(dialog.refusal), "Choose a GeoJSON file");
        dialog.geoJsonBrowse->click();
        ASSERT_TRUE(WaitForRead(dialog));
        ASSERT_EQ(files.asked.size(), 1u);
        EXPECT_TRUE(files.asked[0].open);
        EXPECT_NE(files.asked[0].filter.find("*.geojson"), std::string::npos) << files.asked[0].filter;
        EXPECT_EQ(dialog.geoJsonPath->text().toStdString(), folder.Path() + "/area.geojson");
        EXPECT_EQ(Text(dialog.figures).rfind("The area holds 15 map tiles at zoom 5", 0), 0u) << Text(dialog.figures);
        EXPECT_TRUE(dialog.start->isEnabled());
        // The dialog cancelled: the file chosen before stays.
        dialog.geoJsonBrowse->click();
        EXPECT_EQ(files.asked.size(), 2u);
        EXPECT_EQ(dialog.geoJsonPath->text().toStdString(), folder.Path() + "/area.geojson");
        EXPECT_EQ(Text(dialog.figures).rfind("The area holds 15 map tiles at zoom 5", 0), 0u) << Text(dialog.figures);
        EXPECT_TRUE(WaitForCensus(dialog));
        dialog.reject();
    });
}

namespace {

// The square from 0 to 40 degrees with its east and west sides drawn through so many points,
// written out long, that the file takes tens of megabytes: a detailed outline of a plain area.
std::string DetailedSquare(int pointsPerSide)
{
    std::string text = R"({"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [[[0, 0])";
    char point[64];
    for (const double longitude : {40.0, 0.0})
        for (int i = 0; i <= pointsPerSide; ++i) {
            const double latitude = 40.0 * (longitude > 0 ? i : pointsPerSide - i) / pointsPerSide;
            std::snprintf(point, sizeof point, ", [%.1f, %.17e]", longitude, latitude);
            text += point;
        }
    return text + ", [0, 0]]]}}";
}

} // namespace

TEST_F(AreaDialogTest, ALargeFileIsReadWhileTheWindowGoesOnTheLatestChoiceWinsAndTheDialogClosesMidRead)
{
    const std::string large = folder.Path() + "/large.geojson", small = folder.Path() + "/small.geojson";
    const std::string detailed = DetailedSquare(400000);
    ASSERT_GT(detailed.size(), size_t{20} << 20);
    WriteBytes(large, detailed);
    // The same square with a square hole.
    WriteBytes(small, R"({"type": "Polygon", "coordinates": [[[0, 0], [40, 0], [40, 40], [0, 40], [0, 0]],
        [[10, 10], [30, 10], [30, 30], [10, 30], [10, 10]]]})");
    GeoArea square, holed, quarter;
    std::string error;
    ASSERT_TRUE(ParseBoxArea("0,0,40,40", square, error)) << error;
    ASSERT_TRUE(ReadGeoJsonFile(small, holed, error)) << error;
    const int64_t squareTiles = CountAreaTiles(square, 5, 5), holedTiles = CountAreaTiles(holed, 5, 5);
    ASSERT_TRUE(ParseBoxArea("0,0,20,20", quarter, error)) << error;
    const int64_t quarterTiles = CountAreaTiles(quarter, 5, 5);
    ASSERT_GT(squareTiles, holedTiles);
    ASSERT_NE(quarterTiles, squareTiles);
    const auto holds = [](int64_t tiles) { return "The area holds " + std::to_string(tiles) + " map tiles at zoom 5"; };

    auto view = ShowView(800, 600);
    WithAreaDialog(*view, [&](CAreaDialog& dialog) {
        dialog.geoJsonChoice->click();
        dialog.firstZoom->setValue(5);
        dialog.lastZoom->setValue(5);
        // The window's events go on while the file is read.
        int ticksWhileReading = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ticksWhileReading += dialog.Reading(); });
        tick.start(1);
        Type(dialog.geoJsonPath, large);
        QTest::keyClick(dialog.geoJsonPath, Qt::Key_Return);
        EXPECT_TRUE(dialog.Reading());
        EXPECT_EQ(Text(dialog.figures), "Reading " + large + "...");
        EXPECT_FALSE(dialog.start->isEnabled());
        EXPECT_FALSE(view->AreaShown().has_value());
        ASSERT_TRUE(WaitForRead(dialog));
        EXPECT_GT(ticksWhileReading, 0);
        EXPECT_EQ(Text(dialog.figures).rfind(holds(squareTiles), 0), 0u) << Text(dialog.figures);
        EXPECT_TRUE(dialog.start->isEnabled());
        EXPECT_TRUE(view->AreaShown().has_value());
        ASSERT_TRUE(WaitForCensus(dialog));

        // Another file chosen while the large one is read again: only the last one counts.
        dialog.gpxChoice->click();
        dialog.geoJsonChoice->click();
        EXPECT_TRUE(dialog.Reading());
        Type(dialog.geoJsonPath, small);
        QTest::keyClick(dialog.geoJsonPath, Qt::Key_Return);
        ASSERT_TRUE(WaitForRead(dialog));
        EXPECT_EQ(Text(dialog.figures).rfind(holds(holedTiles), 0), 0u) << Text(dialog.figures);
        ASSERT_TRUE(WaitForCensus(dialog));
        // A box chosen while a file is read stands; the file's answer, were it to come, would not.
        Type(dialog.geoJsonPath, large);
        QTest::keyClick(dialog.geoJsonPath, Qt::Key_Return);
        EXPECT_TRUE(dialog.Reading());
        TypeBox(dialog, "0,0,20,20");
        EXPECT_FALSE(dialog.Reading());
        ASSERT_TRUE(WaitForCensus(dialog));
        EXPECT_EQ(Text(dialog.figures).rfind(holds(quarterTiles), 0), 0u) << Text(dialog.figures);

        // Closed while the large file is read: the read is given up and its thread joined.
        dialog.geoJsonChoice->click();
        EXPECT_TRUE(dialog.Reading());
        dialog.reject();
    });
    EXPECT_FALSE(view->AreaShown().has_value());
}

namespace {

// A loopback map service that answers tiles slowly enough for a job to be caught running.
class AreaJobWindowTest : public SourcesFileTest {
protected:
    void SetUp() override
    {
        SourcesFileTest::SetUp();
        service.SetHandler([tile = PatternPng()](const ServiceRequest& request) -> std::optional<Answer> {
            Answer answer = Answer::Tile(tile);
            answer.delayMs = request.isTile ? 25 : 0;
            return answer;
        });
        setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    }
    void TearDown() override
    {
        setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 1);
        SourcesFileTest::TearDown();
    }

    // Requests for tiles of the job's zooms (the window asks for the tiles it shows besides).
    std::map<TileKey, int> JobRequests(int32_t first, int32_t last) const
    {
        std::map<TileKey, int> asked;
        for (const ServiceRequest& request : service.Requests())
            if (request.isTile && UsualZoom(request.key.zoom) >= first && UsualZoom(request.key.zoom) <= last)
                ++asked[request.key];
        return asked;
    }

    LoopbackService service;
};

} // namespace

TEST_F(AreaJobWindowTest, AJobShowsItsAnswersByKindIsCancelledAndResumesFromTheDialog)
{
    RecordedBoxes boxes;
    auto view = ShowView(800, 600, true);
    const std::string box = "-20,-10,40,50";
    const int32_t first = 5, last = 7; // apart from the zoom shown
    GeoArea area;
    std::string error;
    ASSERT_TRUE(ParseBoxArea(box, area, error));
    const int64_t total = CountAreaTiles(area, first, last);
    ASSERT_GT(total, 500);

    // Cancelled once a quarter of the tiles are done, as the progress dialog says.
    std::string label;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* progress = view->findChild<QProgressDialog*>();
        if (!progress || progress->wasCanceled())
            return;
        label = progress->labelText().toStdString();
        long long done = 0, of = 0;
        const size_t line = label.find('\n');
        if (line != std::string::npos && std::sscanf(label.c_str() + line + 1, "%lld of %lld", &done, &of) == 2 &&
            of == total && done >= total / 4)
            progress->cancel();
    });
    watch.start(20);
    WithAreaDialog(*view, [&](CAreaDialog& dialog) {
        EXPECT_FALSE(dialog.resume->isEnabled()) << "no job to resume yet";
        dialog.firstZoom->setValue(first);
        dialog.lastZoom->setValue(last);
        TypeBox(dialog, box);
        EXPECT_EQ(Text(dialog.figures).rfind("The area holds " + std::to_string(total) + " map tiles", 0), 0u);
        dialog.start->click();
    });
    watch.stop();
    EXPECT_TRUE(boxes.texts.empty()) << "a cancelled job says nothing: " << boxes.texts[0];
    for (const char* kind : {"stored ", "not modified ", "missing ", "asked to wait ", "failed ", " tiles/s"})
        EXPECT_NE(label.find(kind), std::string::npos) << kind << " in " << label;
    AreaJobRecord record;
    ASSERT_TRUE(ReadAreaJournal(kAreaJournal, record, error)) << error;
    EXPECT_EQ(record.total, total);
    EXPECT_EQ(record.spec.text, box);
    EXPECT_GT(record.done, 0);
    EXPECT_LT(record.done, total);
    // What was queued before the cancel is still fetched; the resumed job begins after it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view->store.downloadQueue.IsEmpty() && view->workers.Context()->busy.load() == 0; }, 60000));
    EXPECT_TRUE(view->store.downloadQueue.precacheState.load() == 0) << "other precaches may start again";

    WithAreaDialog(*view, [&](CAreaDialog& dialog) {
        const std::string note = "An interrupted job: the box " + box + " at zooms 5-7, " +
                                 std::to_string(record.done) + " of " + std::to_string(total) + " map tiles settled.";
        EXPECT_EQ(Text(dialog.interrupted), note);
        ASSERT_TRUE(dialog.resume->isEnabled());
        dialog.resume->click();
    });
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Done precaching the area! " + std::to_string(total) + " map tiles at zooms 5-7.");
    EXPECT_FALSE(FileExists(kAreaJournal));
    // Every tile of the area asked for once, before the cancel or after it, and stored.
    const std::map<TileKey, int> asked = JobRequests(first, last);
    EXPECT_EQ(int64_t(asked.size()), total);
    for (const auto& [key, times] : asked)
        EXPECT_EQ(times, 1) << key.x << "," << key.y << "," << key.zoom;
    for (const auto& [key, times] : asked)
        ASSERT_TRUE(view->store.TileExists(TileKey{key.x, key.y, key.zoom, Map})) << key.x << "," << key.y;
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
