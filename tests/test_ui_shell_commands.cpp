// The File menu's commands run from the frame: pack, unpack and export with their dialogs
// and messages, the precache commands with their prompts, enable rule and selection click, and
// the status image.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <QApplication>
#include <QMenuBar>
#include <QProgressDialog>
#include <QTimer>
#include <sqlite3.h>

#include "download/precache.h"
#include "pack/tile_pack.h"
#include "support/loopback_service.h"
#include "support/pack_builder.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/tile_fixtures.h"
#include "ui/app.h"
#include "ui/long_jobs.h"
#include "ui/main_frame.h"
#include "ui/menu_table.h"
#include "ui_test_env.h"

namespace {

namespace fs = std::filesystem;

const char* const kFilter = "Tilestash Packs (*.tsp)|*.tsp|All Files (*.*)|*.*||";
const std::string kPrompt =
    "The only way to stop the precaching process is to close the program.\r\nBegin precaching image tiles?";

// Answers every message box from a script (Yes/No boxes: No, OK boxes: OK when it runs out).
class ScriptedBoxes : public IMessageBoxSeam {
public:
    ScriptedBoxes() : previous(SetMessageBoxSeam(this)) {}
    ~ScriptedBoxes() override { SetMessageBoxSeam(previous); }

    MessageResult Show(const MessageBoxRequest& request) override
    {
        shown.push_back(request);
        if (!answers.empty()) {
            MessageResult answer = answers.front();
            answers.pop_front();
            return answer;
        }
        return request.buttons == MbYesNo ? IdNo : IdOk;
    }

    std::vector<MessageBoxRequest> shown;
    std::deque<MessageResult> answers;

private:
    IMessageBoxSeam* previous;
};

// Answers file dialogs with a path, or cancels when there is none.
class ScriptedDialogs : public IFileDialogSeam {
public:
    ScriptedDialogs() : previous(SetFileDialogSeam(this)) {}
    ~ScriptedDialogs() override { SetFileDialogSeam(previous); }

    bool Choose(const FileDialogRequest& request, std::string& path) override
    {
        asked.push_back(request);
        if (answers.empty())
            return false;
        path = answers.front();
        answers.pop_front();
        return !path.empty();
    }

    std::vector<FileDialogRequest> asked;
    std::deque<std::string> answers; // an empty string cancels

private:
    IFileDialogSeam* previous;
};

void ExpectBox(const MessageBoxRequest& box, const std::string& text, MessageButtons buttons, MessageIcon icon)
{
    EXPECT_EQ(box.caption, "Tilestash");
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.buttons, buttons) << text;
    EXPECT_EQ(box.icon, icon) << text;
}

// Pumps events until done() holds; bounded, so a fault fails instead of hanging.
bool WaitUntil(const std::function<bool()>& done, int seconds = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every file below root, with its bytes, by path relative to root; folders end in "/".
std::map<std::string, std::string> Tree(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).string();
        files[entry.is_directory() ? relative + "/" : relative] = entry.is_directory() ? "" : ReadBytes(entry.path());
    }
    return files;
}

// A frame started as the program starts it, in a program folder of the test's own.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        SetExecutablePathSeam([this] { return program.Path() + "/tilestash"; });
    }
    void TearDown() override
    {
        app.reset();
        SetExecutablePathSeam(nullptr);
    }

    CMainFrame& Start()
    {
        app = std::make_unique<CTilestashApp>();
        EXPECT_TRUE(app->InitInstance());
        QCoreApplication::processEvents();
        return *app->MainFrame();
    }
    CMapView& View() { return app->MainFrame()->view; }
    bool Run(int32_t command) { return app->MainFrame()->Router().Dispatch(command); }
    bool Enabled(int32_t command) { return app->MainFrame()->Router().Query(command).enabled; }

    TempFolder program;
    ScriptedBoxes boxes;
    ScriptedDialogs dialogs;
    std::unique_ptr<CTilestashApp> app;
};

// ---------------------------------------------------------------- pack and unpack

void WriteFixtureTree()
{
    PutTile({3, 5, 10, Map}, PatternPng());
    PutTile({-3, 5, 10, Map}, SolidPng(10, 20, 30));
    PutMarker({4, 5, 10, Map});
    PutTile({0, 0, -2, Map}, PatternPng());
    PutTile({9, 7, 12, Satellite}, PatternJpeg());
    PutTile({1, 2, 8, Hybrid}, SolidPng(0, 0, 0, 0));
    PutMarker({2, 2, 8, Hybrid});
    PutTile({0, 1, 11, Map}, "");
    fs::create_directories("cache/map/9/1"); // a row without tiles
}

TEST_F(CommandTest, PackAsksForASaveFileAndReportsTheOutcome)
{
    WriteFixtureTree();
    Start();

    // Cancelled: nothing is written, nothing is said.
    dialogs.answers = {""};
    EXPECT_TRUE(Run(ID_FILE_PACKCACHEFOLDER));
    ASSERT_EQ(dialogs.asked.size(), 1u);
    const FileDialogRequest& asked = dialogs.asked[0];
    EXPECT_FALSE(asked.open);
    EXPECT_EQ(asked.defaultExtension, "tsp");
    EXPECT_EQ(asked.filter, kFilter);
    EXPECT_EQ(asked.flags, uint32_t(FdOverwritePrompt | FdHideReadOnly | FdPathMustExist | FdNoReadOnlyReturn));
    EXPECT_EQ(asked.folder, program.Path());
    EXPECT_TRUE(boxes.shown.empty());

    const std::string path = program.Path() + "/all.tsp";
    dialogs.answers = {path};
    EXPECT_TRUE(Run(ID_FILE_PACKCACHEFOLDER));
    ASSERT_EQ(boxes.shown.size(), 1u);
    ExpectBox(boxes.shown[0], "Done packing cache folder!", MbOk, MbIconInformation);
    std::unique_ptr<TilePack> pack = OpenPack(path);
    ASSERT_TRUE(pack);
    EXPECT_TRUE(PackHasTile(*pack, {9, 7, 12, Satellite}));
    EXPECT_TRUE(PackHasMissingMarker(*pack, {4, 5, 10, Map}));
    ClosePack(*pack);
    // The new pack is not opened by the running view.
    EXPECT_TRUE(View().store.packs.empty());
    EXPECT_EQ(fs::current_path().string(), program.Path());

    // A file that cannot be created.
    dialogs.answers = {program.Path() + "/no/such/folder/x.tsp"};
    EXPECT_TRUE(Run(ID_FILE_PACKCACHEFOLDER));
    ASSERT_EQ(boxes.shown.size(), 2u);
    ExpectBox(boxes.shown[1], "Failed to pack cache folder!", MbOk, MbIconError);
}

TEST_F(CommandTest, PackingOverAPackTheViewHasOpenLeavesTheOpenPackReadable)
{
    const TileKey packed{5, 6, 12, Map};
    PackBuilder().Data(packed, PatternPng()).Write("world.tsp");
    PutTile({1, 1, 9, Map}, PatternPng());
    Start();
    ASSERT_EQ(View().store.packs.size(), 1u);

    dialogs.answers = {program.Path() + "/world.tsp"};
    Run(ID_FILE_PACKCACHEFOLDER);
    ExpectBox(boxes.shown.at(0), "Done packing cache folder!", MbOk, MbIconInformation);
    // The file now holds the tree's pack; the view reads on from the pack it opened at start.
    std::unique_ptr<TilePack> fresh = OpenPack("world.tsp");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(PackHasTile(*fresh, {1, 1, 9, Map}));
    EXPECT_FALSE(PackHasTile(*fresh, packed));
    ClosePack(*fresh);
    TilePack& open = **View().store.packs.begin();
    Picture tile(ReadPackTile(open, packed));
    Picture expected(DecodeBytes(PatternPng(), FIF_PNG));
    ASSERT_TRUE(tile && expected);
    Picture expected24(FreeImage_ConvertTo24Bits(expected.get()));
    EXPECT_TRUE(SamePixels(tile.get(), expected24.get()));
}

TEST_F(CommandTest, PackMadeFromATreeUnpacksIntoAnEmptyProgramFolderAsThatTree)
{
    WriteFixtureTree();
    const std::map<std::string, std::string> original = Tree(program.Path() + "/cache");
    Start();
    const std::string path = program.Path() + "/tree.tsp";
    dialogs.answers = {path};
    Run(ID_FILE_PACKCACHEFOLDER);

    {
        TempFolder empty; // now the working folder: an empty program folder
        dialogs.answers = {path};
        EXPECT_TRUE(Run(ID_FILE_UNPACKMAPPACKFILE));
        ASSERT_EQ(dialogs.asked.size(), 2u);
        const FileDialogRequest& asked = dialogs.asked[1];
        EXPECT_TRUE(asked.open);
        EXPECT_EQ(asked.defaultExtension, "tsp");
        EXPECT_EQ(asked.filter, kFilter);
        EXPECT_EQ(asked.flags, uint32_t(FdFileMustExist | FdHideReadOnly));
        ASSERT_EQ(boxes.shown.size(), 2u);
        ExpectBox(boxes.shown[1], "Done unpacking map pack!", MbOk, MbIconInformation);

        std::map<std::string, std::string> restored = Tree(empty.Path() + "/cache");
        // Same folders and files; every data tile and marker byte for byte. The small
        // one-bit tiles come back as pictures of the same single colour.
        ASSERT_EQ(restored.size(), original.size());
        for (const auto& [name, bytes] : original) {
            ASSERT_TRUE(restored.count(name)) << name;
            const std::string& back = restored.at(name);
            if (back == bytes)
                continue;
            Picture before(DecodeBytes(bytes, FIF_PNG)), after(DecodeBytes(back, FIF_PNG));
            ASSERT_TRUE(before && after) << name;
            EXPECT_EQ(FreeImage_GetBPP(before.get()), 1u) << name;
            Picture before32(FreeImage_ConvertTo32Bits(before.get())), after32(FreeImage_ConvertTo32Bits(after.get()));
            EXPECT_TRUE(SamePixels(before32.get(), after32.get())) << name;
        }
    }
}

TEST_F(CommandTest, UnpackOfAFileThatIsNoPackReportsFailureAndWritesNothing)
{
    Start();
    WriteBytes("notapack.tsp", "TSP1 and then some bytes");
    dialogs.answers = {"", program.Path() + "/notapack.tsp", program.Path() + "/missing.tsp"};
    Run(ID_FILE_UNPACKMAPPACKFILE); // cancelled
    EXPECT_TRUE(boxes.shown.empty());
    Run(ID_FILE_UNPACKMAPPACKFILE);
    Run(ID_FILE_UNPACKMAPPACKFILE);
    ASSERT_EQ(boxes.shown.size(), 2u);
    for (const MessageBoxRequest& box : boxes.shown)
        ExpectBox(box, "Failed to unpack map pack file!", MbOk, MbIconError);
    EXPECT_FALSE(fs::exists("cache"));
}

// ---------------------------------------------------------------- export to MBTiles

// Tiles in one MBTiles file, counted with SQLite's own interface; -1 when it is none.
int MbtilesTileCount(const std::string& path)
{
    sqlite3* db = nullptr;
    int count = -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tiles", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
}

TEST_F(CommandTest, ExportWritesTheShownLayersAndReportsTheOutcome)
{
    WriteFixtureTree();
    Start();

    dialogs.answers = {""};
    EXPECT_TRUE(Run(ID_FILE_EXPORTMBTILES));
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_FALSE(dialogs.asked[0].open);
    EXPECT_EQ(dialogs.asked[0].defaultExtension, "mbtiles");
    EXPECT_EQ(dialogs.asked[0].filter, "MBTiles Files (*.mbtiles)|*.mbtiles|All Files (*.*)|*.*||");
    EXPECT_TRUE(boxes.shown.empty());

    // The map view: its street-map tiles inside the world, without the marker and without the
    // empty file, which is no tile.
    dialogs.answers = {program.Path() + "/streets.mbtiles"};
    EXPECT_TRUE(Run(ID_FILE_EXPORTMBTILES));
    ASSERT_EQ(boxes.shown.size(), 1u);
    ExpectBox(boxes.shown[0], "Done exporting to MBTiles!", MbOk, MbIconInformation);
    EXPECT_EQ(MbtilesTileCount("streets.mbtiles"), 2);

    // The hybrid view: the satellite layer and, beside it, the overlay layer.
    EXPECT_TRUE(Run(ID_MAP_HYBRID));
    dialogs.answers = {program.Path() + "/both.mbtiles"};
    EXPECT_TRUE(Run(ID_FILE_EXPORTMBTILES));
    ASSERT_EQ(boxes.shown.size(), 2u);
    ExpectBox(boxes.shown[1], "Done exporting to MBTiles!", MbOk, MbIconInformation);
    EXPECT_EQ(MbtilesTileCount("both.mbtiles"), 1);
    EXPECT_EQ(MbtilesTileCount("both-overlay.mbtiles"), 1);

    dialogs.answers = {program.Path() + "/no/such/folder/x.mbtiles"};
    EXPECT_TRUE(Run(ID_FILE_EXPORTMBTILES));
    ASSERT_EQ(boxes.shown.size(), 3u);
    ExpectBox(boxes.shown[2], "Failed to export to MBTiles!", MbOk, MbIconError);

    // Cancel in the progress dialog as soon as the window's events run: the old file stays
    // and nothing more is said.
    EXPECT_TRUE(Run(ID_MAP_MAP));
    WriteBytes("old.mbtiles", "old");
    QTimer canceller;
    QObject::connect(&canceller, &QTimer::timeout, [this, &canceller] {
        if (auto* progress = View().findChild<QProgressDialog*>()) {
            progress->cancel();
            canceller.stop();
        }
    });
    canceller.start(0);
    dialogs.answers = {program.Path() + "/old.mbtiles"};
    EXPECT_TRUE(Run(ID_FILE_EXPORTMBTILES));
    EXPECT_FALSE(canceller.isActive());
    EXPECT_EQ(boxes.shown.size(), 3u);
    EXPECT_TRUE(ReadBytes("old.mbtiles") == "old");
    EXPECT_EQ(View().findChild<QProgressDialog*>(), nullptr); // gone with its job
}

// A layer without tiles gives no file in any format, and the window says why, not "Done".
TEST_F(CommandTest, ExportOfALayerWithoutTilesSaysSoAndWritesNothing)
{
    PutTile({0, 1, 11, Map}, ""); // an empty file is no tile
    PutMarker({4, 5, 10, Map});
    Start();
    for (int32_t command : {ID_FILE_EXPORTMBTILES, ID_FILE_EXPORTPMTILES, ID_FILE_EXPORTGEOPACKAGE}) {
        SCOPED_TRACE(command);
        boxes.shown.clear();
        dialogs.answers = {program.Path() + "/empty.out"};
        EXPECT_TRUE(Run(command));
        ASSERT_EQ(boxes.shown.size(), 1u);
        ExpectBox(boxes.shown[0], "There are no tiles of that layer to export.", MbOk, MbIconInformation);
        EXPECT_FALSE(fs::exists("empty.out"));
    }
}

TEST_F(CommandTest, TheHybridViewsTwoExportsTakeTheirPlacesTogetherOrNotAtAll)
{
    WriteFixtureTree();
    Start();
    const std::string path = program.Path() + "/both.mbtiles";
    auto expectOld = [&](const char* why) {
        EXPECT_EQ(ReadBytes("both.mbtiles"), "old satellite") << why;
        EXPECT_EQ(ReadBytes("both-overlay.mbtiles"), "old overlay") << why;
    };
    WriteBytes("both.mbtiles", "old satellite");
    WriteBytes("both-overlay.mbtiles", "old overlay");

    // Cancelled when the overlay layer begins, after the satellite layer was written whole.
    int starts = 0;
    EXPECT_FALSE(ExportJob(View().store, Hybrid, path, [&](int64_t done, int64_t) { return done > 0 || ++starts < 2; }));
    EXPECT_EQ(starts, 2);
    expectOld("cancelled in the overlay layer");

    // The overlay's file cannot be replaced: a folder has its name.
    std::filesystem::rename("both-overlay.mbtiles", "kept");
    std::filesystem::create_directory("both-overlay.mbtiles");
    EXPECT_FALSE(ExportJob(View().store, Hybrid, path));
    EXPECT_TRUE(std::filesystem::is_directory("both-overlay.mbtiles"));
    std::filesystem::remove("both-overlay.mbtiles");
    std::filesystem::rename("kept", "both-overlay.mbtiles");
    expectOld("a folder under the overlay's name");

    EXPECT_TRUE(ExportJob(View().store, Hybrid, path));
    EXPECT_EQ(MbtilesTileCount("both.mbtiles"), 1);
    EXPECT_EQ(MbtilesTileCount("both-overlay.mbtiles"), 1);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(program.Path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names.count("both.mbtiles") + names.count("both-overlay.mbtiles"), 2u);
    for (const std::string& name : names)
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// ---------------------------------------------------------------- precache commands

TEST_F(CommandTest, PrecacheAndSelectionCommandsAreEnabledOnlyWhileIdleAndDownloading)
{
    Start();
    CTileQueue& queue = View().store.downloadQueue;
    for (int32_t state : {0, 1, 2})
        for (int32_t download : {0, 1}) {
            queue.precacheState = state;
            View().store.downloadTiles = download;
            bool expected = state == 0 && download != 0;
            for (int32_t command = 32773; command <= 32798; ++command) {
                CCmdUI ui = app->MainFrame()->Router().Query(command);
                EXPECT_EQ(ui.enabled, expected) << command << " state " << state << " download " << download;
                EXPECT_FALSE(ui.checked) << command;
            }
            EXPECT_TRUE(Enabled(ID_PRECACHE_STATUSIMAGE));
            EXPECT_TRUE(Enabled(ID_FILE_PACKCACHEFOLDER));
            EXPECT_TRUE(Enabled(ID_FILE_UNPACKMAPPACKFILE));
        }
    // A disabled command does nothing when it arrives anyway.
    queue.precacheState = 1;
    Run(32784);
    Run(ID_PRECACHE_SELECTALL);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_FALSE(View().selectTileMode);
    queue.precacheState = 0;
}

TEST_F(CommandTest, SelectionCommandsToggleTheModeAndSwitchItsDepth)
{
    Start();
    struct Step {
        int32_t command;
        bool mode;
        int32_t bottom;
    };
    const std::vector<std::vector<Step>> cases = {
        {{32797, true, 0}, {32797, false, 0}},
        {{32797, true, 0}, {32798, true, 2}, {32798, false, 2}},
        {{32798, true, 2}, {32797, true, 0}, {32797, false, 0}},
    };
    for (const auto& steps : cases) {
        View().selectTileMode = false;
        View().selectBottomZoom = 0;
        for (const Step& step : steps) {
            EXPECT_TRUE(Run(step.command));
            EXPECT_EQ(View().selectTileMode, step.mode) << step.command;
            EXPECT_EQ(View().selectBottomZoom, step.bottom) << step.command;
        }
    }
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(CommandTest, SelectionClickOutsideTheRangeOfLevelsIsRefused)
{
    Start();
    struct Case {
        int32_t command;
        int32_t zoom;
        std::string message;
    };
    const std::vector<Case> cases = {
        {32797, 10, "You must zoom in to level 9 or lower in order to select a tile."},
        {32797, 17, "You must zoom in to level 9 or lower in order to select a tile."},
        {32797, 0, "You must zoom out to level 1 or higher in order to select a tile."},
        {32798, 12, "You must zoom in to level 11 or lower in order to select a tile."},
        {32798, 2, "You must zoom out to level 3 or higher in order to select a tile."},
        {32798, -2, "You must zoom out to level 3 or higher in order to select a tile."},
    };
    for (const Case& c : cases) {
        View().selectTileMode = false;
        Run(c.command);
        Run(kZoomCommandBase + c.zoom);
        ASSERT_EQ(View().store.zoom, c.zoom);
        boxes.shown.clear();
        QTest::mouseClick(&View(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
        ASSERT_EQ(boxes.shown.size(), 1u) << c.zoom;
        ExpectBox(boxes.shown[0], c.message, MbOk, MbIconExclamation);
        EXPECT_TRUE(View().selectTileMode);
        EXPECT_FALSE(View().dragging);
        EXPECT_EQ(View().store.downloadQueue.precacheState.load(), 0);
    }
}

// Points the view's workers at a loopback service that has every tile.
class LoopbackCommandTest : public CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        service.SetHandler([](const ServiceRequest& request) -> std::optional<Answer> {
            if (!request.isTile)
                return std::nullopt;
            if (request.key.type == Satellite)
                return Answer::Tile(SolidJpeg(200, 100, 50), "image/jpeg");
            return Answer::Tile(SolidPng(50, 100, 200));
        });
        setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
        setenv("TILESTASH_SATELLITE_HOST", service.Host().c_str(), 1);
    }
    void TearDown() override
    {
        CommandTest::TearDown();
        setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 1);
        setenv("TILESTASH_SATELLITE_HOST", "127.0.0.1:9", 1);
    }

    // The job has walked its tiles and the workers have fetched everything queued.
    bool PrecacheDone()
    {
        CTileStore& store = View().store;
        return store.downloadQueue.precacheState.load() == 0 && store.downloadQueue.IsEmpty();
    }

    LoopbackService service;
};

TEST_F(LoopbackCommandTest, ZoomLevelCommandAsksThenFillsTheCacheWithTheWholeLevel)
{
    Start();
    // Answered No: nothing starts, the selection mode stays.
    Run(ID_PRECACHE_SELECTALL);
    boxes.answers = {IdNo};
    EXPECT_TRUE(Run(32783)); // zoom 16
    ASSERT_EQ(boxes.shown.size(), 1u);
    ExpectBox(boxes.shown[0], kPrompt, MbYesNo, MbIconQuestion);
    EXPECT_TRUE(View().selectTileMode);
    EXPECT_EQ(View().store.downloadQueue.precacheState.load(), 0);

    // Yes: the level of map tiles, then a level of satellite tiles, end up in the cache.
    std::vector<TileKey> level;
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x)
            if (IsCovered(x, y, 16))
                level.push_back({x, y, 16, Map});
    ASSERT_FALSE(level.empty());
    boxes.answers = {IdYes};
    EXPECT_TRUE(Run(32783));
    EXPECT_FALSE(View().selectTileMode);
    // The queue empties when the last tile is taken, before it has been fetched.
    ASSERT_TRUE(WaitUntil([&] {
        return PrecacheDone() && std::all_of(level.begin(), level.end(), [](const TileKey& key) {
                   return FileExists(TilePath(key));
               });
    }));
    for (const TileKey& key : level) {
        EXPECT_TRUE(FileExists(TilePath(key))) << key;
        EXPECT_EQ(service.RequestCountFor(key), 1) << key;
    }
    EXPECT_EQ(View().store.downloadQueue.precacheLeft.load(), 0);

    boxes.answers = {IdYes};
    EXPECT_TRUE(Run(32796)); // satellite, zoom 17
    ExpectBox(boxes.shown.back(), kPrompt, MbYesNo, MbIconQuestion);
    ASSERT_TRUE(WaitUntil([&] { return PrecacheDone() && FileExists(TilePath({0, 0, 17, Satellite})); }));
    EXPECT_EQ(ReadBytes(TilePath({0, 0, 17, Satellite})), SolidJpeg(200, 100, 50));
}

TEST_F(LoopbackCommandTest, SelectionClickPromptsWithTheCountAndQueuesTheTilesUnderTheCell)
{
    CMainFrame& frame = Start();
    CMapView& view = frame.view;
    Run(ID_PRECACHE_SELECTTO2);
    Run(kZoomCommandBase + 3);
    ASSERT_EQ(view.store.zoom, 3);
    // A point inside grid cell (1, 1).
    const QPoint click(view.originX + 256 + 40, view.originY + 256 + 70);
    ASSERT_LT(click.x(), view.width());
    ASSERT_LT(click.y(), view.height());
    const int32_t x = view.store.left + 1, y = view.store.top + 1;
    const std::string expectedPrompt = "This action will precache up to 5 tiles.\r\n" + kPrompt;

    // No: the selection stays on and nothing is queued.
    boxes.answers = {IdNo};
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, click);
    ASSERT_EQ(boxes.shown.size(), 1u);
    ExpectBox(boxes.shown[0], expectedPrompt, MbYesNo, MbIconQuestion);
    EXPECT_TRUE(view.selectTileMode);
    EXPECT_FALSE(view.dragging);

    // Yes, in the hybrid view: the selected tile and its four children at zoom 2, overlay tiles.
    Run(32805);
    boxes.answers = {IdYes};
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, click);
    ASSERT_EQ(boxes.shown.size(), 2u);
    ExpectBox(boxes.shown[1], expectedPrompt, MbYesNo, MbIconQuestion);
    EXPECT_FALSE(view.selectTileMode);
    std::vector<TileKey> expected;
    if (IsCovered(x, y, 3))
        expected.push_back({x, y, 3, Hybrid});
    for (int32_t dy = 0; dy < 2; ++dy)
        for (int32_t dx = 0; dx < 2; ++dx)
            if (IsCovered(2 * x + dx, 2 * y + dy, 2))
                expected.push_back({2 * x + dx, 2 * y + dy, 2, Hybrid});
    ASSERT_FALSE(expected.empty()) << "pick a covered cell";
    ASSERT_TRUE(WaitUntil([&] {
        if (!PrecacheDone())
            return false;
        for (const TileKey& key : expected)
            if (!FileExists(TilePath(key)))
                return false;
        return true;
    }));
    // Only the overlay tiles of the selection were asked for at zoom 2.
    for (const ServiceRequest& request : service.Requests()) {
        if (request.isTile && request.key.zoom == 2) {
            EXPECT_EQ(request.key.type, Hybrid) << request.target;
        }
    }
}

TEST_F(LoopbackCommandTest, TilesPrecachedUnderACellWestOfTheWorldShowInThatCell)
{
    // Browsed without downloading, so the cells keep their placeholders.
    WriteSetting("downloadtiles", 0);
    CMainFrame& frame = Start();
    CMapView& view = frame.view;
    // Column 0 at -1 shows world column 31 of zoom 3; row 1 a covered tile of it.
    int32_t covered = 0;
    while (covered < TilesPerAxis(3) && !IsCovered(WrapX(-1, 3), covered, 3))
        ++covered;
    ASSERT_LT(covered, TilesPerAxis(3));
    view.GridSetPosition(3, -1, covered - 1);
    view.originX = view.originY = 0;
    const int32_t row = 1;
    EXPECT_EQ(view.CellPicture(0, row).pixel(10, 10), view.PlaceholderPicture().pixel(10, 10));

    Run(ID_FILE_DOWNLOADTILES);
    Run(ID_PRECACHE_SELECTTO2);
    boxes.answers = {IdYes};
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier,
                      QPoint(128, 256 * row + 128));
    ASSERT_EQ(boxes.shown.size(), 1u);
    // The job walks the wrapped column; the cell of the unwrapped one takes the tile.
    EXPECT_TRUE(WaitUntil([&] { return view.CellPicture(0, row).pixel(10, 10) == qRgb(200, 100, 50); }, 20));
    EXPECT_TRUE(FileExists(TilePath({WrapX(-1, 3), view.store.top + row, 3, Map})));
}

TEST_F(CommandTest, ClosingDuringAWalkJoinsTheJobBeforeTheStoreGoes)
{
    Start();
    boxes.answers = {IdYes};
    Run(32773); // zoom 6: over a million tiles to examine
    CTileQueue& queue = View().store.downloadQueue;
    ASSERT_TRUE(WaitUntil([&] { return queue.precacheState.load() == 1 && queue.precacheLeft.load() < 1136256; }));
    EXPECT_FALSE(Enabled(32773));
    EXPECT_FALSE(Enabled(ID_PRECACHE_SELECTALL));
    app->MainFrame()->close();
    // The walk ends at its next tile; the frame, view and store go without anything left running.
    EXPECT_EQ(app->ExitInstance(), 0);
    EXPECT_EQ(app->MainFrame(), nullptr);
}

// ---------------------------------------------------------------- status image

TEST_F(CommandTest, StatusImageIsWrittenAtZoomSixAndRefusedBelow)
{
    // A covered tile of zoom 6 that is cached, and one that is marked missing.
    std::vector<TileKey> covered;
    for (const CoverageRect& rect : CoverageTable)
        if (rect.zoom == 6)
            covered.push_back({rect.minX, rect.minY, 6, Map});
    ASSERT_GE(covered.size(), 2u);
    PutTile(covered[0], PatternPng());
    PutMarker(covered[1]);
    Start();

    Run(kZoomCommandBase + 5);
    EXPECT_TRUE(Run(ID_PRECACHE_STATUSIMAGE));
    ASSERT_EQ(boxes.shown.size(), 1u);
    ExpectBox(boxes.shown[0], "You must zoom out to level 6 or higher in order to generate a status image.", MbOk,
              MbIconExclamation);
    EXPECT_FALSE(FileExists("Status.png"));

    Run(kZoomCommandBase + 6);
    EXPECT_TRUE(Run(ID_PRECACHE_STATUSIMAGE));
    EXPECT_EQ(boxes.shown.size(), 1u);
    ASSERT_TRUE(FileExists(program.Path() + "/Status.png"));
    Picture status(FreeImage_Load(FIF_PNG, "Status.png", 0));
    ASSERT_TRUE(status);
    EXPECT_EQ(FreeImage_GetWidth(status.get()), 2048u);
    EXPECT_EQ(FreeImage_GetHeight(status.get()), 2048u);
    auto indexAt = [&](const TileKey& key) {
        BYTE index = 255;
        FreeImage_GetPixelIndex(status.get(), unsigned(key.x), unsigned(2047 - key.y), &index);
        return int(index);
    };
    EXPECT_EQ(indexAt(covered[0]), 1);
    EXPECT_EQ(indexAt(covered[1]), 2);
}

// ---------------------------------------------------------------- blocking commands

// Records, at every paint of the frame's parts, whether the command's work had begun and
// whether a menu was still drawn.
class WorkPaints : public QObject {
public:
    WorkPaints(CMainFrame& frame, std::function<bool()> workBegun) : frame(frame), workBegun(std::move(workBegun))
    {
        frame.view.installEventFilter(this);
        frame.menuBar()->installEventFilter(this);
    }

    // A paint of the map and one of the menu bar, both before the work, with no menu open and
    // no menu title highlighted.
    bool RepaintedBeforeTheWork() const { return cleanViewPaints > 0 && cleanBarPaints > 0; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !workBegun() && !QApplication::activePopupWidget() &&
            !frame.menuBar()->activeAction())
            ++(watched == &frame.view ? cleanViewPaints : cleanBarPaints);
        return false;
    }

private:
    CMainFrame& frame;
    std::function<bool()> workBegun;
    int cleanViewPaints = 0;
    int cleanBarPaints = 0;
};

TEST_F(CommandTest, BlockingCommandsLetTheirMenuOrDialogGoAndTheWindowRepaintFirst)
{
    PackBuilder().Data({3, 5, 10, Map}, PatternPng()).Write(program.Path() + "/world.tsp");
    CMainFrame& frame = Start();
    QApplication::setActiveWindow(&frame);
    Run(kZoomCommandBase + 17);
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string madeFile;
    };
    const Case cases[] = {
        {"status image from the File menu by its access letters",
         [&] {
             QTest::keyClick(&frame, Qt::Key_F, Qt::AltModifier);
             QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_P);
             QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_G);
         },
         "Status.png"},
        {"unpacking after its open dialog",
         [&] {
             dialogs.answers = {program.Path() + "/world.tsp"};
             Run(ID_FILE_UNPACKMAPPACKFILE);
         },
         "cache/map/10/5/3.png"},
        {"packing after its save dialog",
         [&] {
             dialogs.answers = {program.Path() + "/packed.tsp"};
             Run(ID_FILE_PACKCACHEFOLDER);
         },
         "packed.tsp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(FileExists(c.madeFile));
        WorkPaints paints(frame, [&] { return FileExists(c.madeFile); });
        c.run();
        EXPECT_TRUE(FileExists(c.madeFile));
        EXPECT_TRUE(paints.RepaintedBeforeTheWork());
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
