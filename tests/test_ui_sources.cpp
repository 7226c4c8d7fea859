// Map > Source: the sources files read at start, the grid rebuilt from the chosen source's
// cache, the choice kept across a restart, a removed source falling back to the built-in one,
// map types a source lacks greyed out, and bad entries reported once.
#include "ui_test_env.h"

#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include "pack/tile_pack.h"
#include "support/pictures.h"
#include "ui/app.h"
#include "ui/main_frame.h"
#include "ui/menu_table.h"
#include "tiles/sources_file.h"
#include "ui/source_files.h"

namespace fs = std::filesystem;

namespace {

// Answers every file dialog with the file of that name in the folder it starts in.
class FolderDialogs : public IFileDialogSeam {
public:
    // Installs itself as the seam and keeps the one that was there. The members are initialised in
    // the order of their declaration, so the folder list and the name are ready by the time the
    // seam is set.
    explicit FolderDialogs(std::string name) : name(std::move(name)), previous(SetFileDialogSeam(this)) {}
    // Puts the earlier seam back, so nested instances must end in the reverse order of their
    // creation, as locals do.
    ~FolderDialogs() override { SetFileDialogSeam(previous); }
    bool Choose(const FileDialogRequest& request, std::string& path) override
    {
        // Records where the dialog would have opened, which tells the test which source's folder
        // the view chose, and then answers as if the user had accepted.
        folders.push_back(request.folder);
        path = request.folder + "/" + name;
        return true;
    }
    std::vector<std::string> folders;

private:
    std::string name;
    IFileDialogSeam* previous;
};

// Adds to the sources file fixture a way to read one known grid cell, by which the tests tell
// whose cache filled the grid.
class SourceTest : public SourcesFileTest {
protected:
    // The colour of the top-left pixel of grid cell (1, 1): tile (1, 2) of zoom 14 in an
    // 800 x 600 window at the default place.
    static Pixel CellColour(CMapView& view)
    {
        FIBITMAP* tile = view.store.TileAt(1, 1);
        // A missing tile becomes a pixel of -1 values that equals no real colour, so the
        // comparison fails with a message instead of reading through null.
        return tile ? PixelAt(tile, 0, 0) : Pixel{-1, -1, -1, -1};
    }
};

// Both permit precaching, so that only their layers decide the precache commands.
const std::string kTwoSources = "[atlas]\n"
                                "name=Streets & Roads\n"
                                "attribution=Map data: the contributors\n"
                                "map=http://127.0.0.1:9/{z}/{x}/{y}.png\n"
                                "bulk=true\n"
                                "[photos]\n"
                                "name=Photos\n"
                                "satellite=http://127.0.0.1:9/q/{q}.jpg\n"
                                "bulk=true\n";

} // namespace

// Puts the same tile in two caches with different colours, so the colour in the grid shows which
// source's cache was read.
TEST_F(SourceTest, SwitchingRebuildsTheGridFromTheSourcesCacheAndTheChoiceSurvivesARestart)
{
    WriteBytes(SourcesFile(), kTwoSources);
    WriteBytes(TilePath({1, 2, 14, Map}), SolidPng(10, 20, 30));
    // The same tile as the line above, in the tree of the [atlas] group, whose name is also its
    // folder name under "sources".
    WriteBytes("sources/atlas/cache/map/14/2/1.png", SolidPng(200, 100, 50));
    {
        auto view = ShowView(800, 600);
        // The built-in source comes first and the two of the file follow in order, so index 0 is
        // the built-in one and index 1 is [atlas].
        ASSERT_EQ(view->sources.size(), 3u);
        EXPECT_EQ(view->sources[1].name, "Streets & Roads");
        EXPECT_EQ(view->sourceIndex, 0u);
        EXPECT_EQ(CellColour(*view), (Pixel{10, 20, 30, 255}));

        // The built-in source shows no credit: the corner shows the tile under it.
        const QColor button = view->palette().color(QPalette::Button);
        // (799, 599) is the bottom right pixel of the 800 x 600 view. It takes the button colour
        // only when the current source has an attribution to show.
        EXPECT_NE(QColor(Rendered(*view).pixel(799, 599)), button);
        // A source's command is ID_SOURCE_FIRST plus its index in the list.
        EXPECT_TRUE(view->OnCmdMsg(ID_SOURCE_FIRST + 1));
        EXPECT_EQ(view->sourceIndex, 1u);
        EXPECT_EQ(QColor(Rendered(*view).pixel(799, 599)), button);
        EXPECT_EQ(view->store.Source()->group, "atlas");
        EXPECT_EQ(CellColour(*view), (Pixel{200, 100, 50, 255}));
        const QImage shown = Rendered(*view);
        // Looks 10 pixels into cell (1, 1), which starts one 256 pixel tile right of and below the
        // origin. Pixel lists its channels with blue first, so {200, 100, 50} in the store is
        // qRgb(50, 100, 200) on the screen.
        EXPECT_EQ(shown.pixel(view->originX + 256 + 10, view->originY + 256 + 10), qRgb(50, 100, 200));
        for (int32_t i = 0; i < 3; ++i) {
            CCmdUI ui(ID_SOURCE_FIRST + i);
            ASSERT_TRUE(view->OnUpdateCmdUI(ui));
            EXPECT_TRUE(ui.checkable);
            EXPECT_EQ(ui.checked, i == 1) << i;
            EXPECT_TRUE(ui.enabled) << i;
        }
        // While a precache walk queues the current source's tiles, no other source is chosen.
        view->store.downloadQueue.precacheState = 1;
        CCmdUI during(ID_SOURCE_FIRST);
        view->OnUpdateCmdUI(during);
        EXPECT_FALSE(during.enabled);
        // Set back before OnClose, so the view closes as it would with no precache walk running.
        view->store.downloadQueue.precacheState = 0;
        // Closing the view is the step after which the stored choice is read. The source is saved
        // by its group name, not by its index.
        view->OnClose();
    }
    EXPECT_EQ(ReadSetting("source").toString().toStdString(), "atlas");
    {
        // A fresh view in its own scope plays the part of the restart: it has nothing but the
        // settings and files on disk to go by.
        auto view = ShowView(800, 600);
        EXPECT_EQ(view->sourceIndex, 1u);
        EXPECT_EQ(CellColour(*view), (Pixel{200, 100, 50, 255}));
        // Back to the built-in source: its own cache again, and the choice is saved as such.
        EXPECT_TRUE(view->OnCmdMsg(ID_SOURCE_FIRST));
        EXPECT_EQ(CellColour(*view), (Pixel{10, 20, 30, 255}));
        view->OnClose();
    }
    EXPECT_EQ(ReadSetting("source").toString().toStdString(), "");
}

// Packs both sources under the same file name in different folders, then restores a deleted tile
// from the pack of the chosen source.
TEST_F(SourceTest, PackAndUnpackWorkOnTheCurrentSourceInItsOwnFolder)
{
    WriteBytes(SourcesFile(), kTwoSources);
    const std::string tile = SolidPng(200, 100, 50);
    WriteBytes("sources/atlas/cache/map/14/2/1.png", tile);
    WriteBytes(TilePath({1, 2, 14, Map}), SolidPng(10, 20, 30));
    RecordedBoxes boxes;
    FolderDialogs dialogs("atlas.tsp");
    auto view = ShowView(800, 600);
    EXPECT_TRUE(view->OnCmdMsg(ID_SOURCE_FIRST + 1));
    view->OnPackCacheFolder();
    view->OnCmdMsg(ID_SOURCE_FIRST);
    view->OnPackCacheFolder();
    const std::string osmFolder = fs::absolute("sources/atlas").string();
    // The dialog starts in the chosen source's folder, and for the built-in source in the current
    // directory.
    EXPECT_EQ(dialogs.folders, (std::vector<std::string>{osmFolder, fs::current_path().string()}));
    EXPECT_EQ(boxes.texts, (std::vector<std::string>{"Done packing cache folder!", "Done packing cache folder!"}));

    // The source's pack holds its own tile only; the built-in pack the built-in one.
    for (const auto& [path, colour] : {std::pair{osmFolder + "/atlas.tsp", Pixel{200, 100, 50, 255}},
                                       std::pair{std::string("atlas.tsp"), Pixel{10, 20, 30, 255}}}) {
        std::unique_ptr<TilePack> pack = OpenPack(path);
        ASSERT_TRUE(pack) << path;
        FIBITMAP* read = ReadPackTile(*pack, {1, 2, 14, Map});
        ASSERT_TRUE(read) << path;
        EXPECT_EQ(PixelAt(read, 0, 0), colour) << path;
        // The bitmap from ReadPackTile is released here by the caller, and the pack is closed
        // afterwards.
        FreeImage_Unload(read);
        ClosePack(*pack);
    }

    // Unpacked on the source, into the source's tree.
    fs::remove("sources/atlas/cache/map/14/2/1.png");
    // The built-in source was current for the second pack, so the view has to be switched back
    // before unpacking.
    view->OnCmdMsg(ID_SOURCE_FIRST + 1);
    view->OnUnpackPackFile();
    EXPECT_EQ(dialogs.folders.back(), osmFolder);
    // The tile file was removed above, so its exact bytes can only have come back out of the pack.
    EXPECT_EQ(ReadBytes("sources/atlas/cache/map/14/2/1.png"), tile);
    EXPECT_EQ(boxes.texts.back(), "Done unpacking map pack!");
}

TEST_F(SourceTest, APortableCopyReadsTheFileBesideItsExecutableAfterTheSettingsFolders)
{
    const std::string program = folder.Path() + "/portable";
    fs::create_directories(program);
    // The lambda holds its own copy of the folder, and the seam makes the program believe that its
    // executable lies there.
    SetExecutablePathSeam([program] { return program + "/tilestash"; });
    WriteBytes(SourcesFile(), "[a]\nname=From settings\nmap=http://h/{z}/{x}/{y}.png\n");
    // Repeats group [a] and adds [b], so one entry collides with the settings folder's file and
    // one does not.
    WriteBytes(program + "/sources.ini", "[a]\nname=Beside\nmap=http://h/{q}\n[b]\nmap=http://h/{q}\n");
    std::vector<std::string> problems;
    const std::vector<TileSource> sources = ReadTileSources(problems);
    // Reset before the assertions, because a failing ASSERT leaves the test at once and the seam
    // would stay in place for the tests that follow.
    SetExecutablePathSeam(nullptr);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_TRUE(sources[0].IsBuiltIn());
    EXPECT_EQ(sources[1].name, "From settings");
    EXPECT_EQ(sources[2].group, "b");
    EXPECT_EQ(problems, (std::vector<std::string>{program + "/sources.ini:1: [a]: a source of this group was read "
                                                            "before; this one is left out"}));
}

TEST_F(SourceTest, ARemovedSourceFallsBackToTheBuiltInOne)
{
    WriteBytes(SourcesFile(), kTwoSources);
    WriteBytes(TilePath({1, 2, 14, Map}), SolidPng(10, 20, 30));
    // No group in the file has this name, while the sources themselves are still there. The second
    // half tests the reverse: a name that was valid until its file was removed.
    WriteSetting("source", "gone");
    {
        auto view = ShowView(800, 600);
        EXPECT_EQ(view->sourceIndex, 0u);
        EXPECT_TRUE(view->store.Source()->IsBuiltIn());
        EXPECT_EQ(CellColour(*view), (Pixel{10, 20, 30, 255}));
    }
    WriteSetting("source", "atlas");
    fs::remove(SourcesFile());
    auto view = ShowView(800, 600);
    EXPECT_EQ(view->sources.size(), 1u);
    EXPECT_TRUE(view->store.Source()->IsBuiltIn());
    EXPECT_EQ(CellColour(*view), (Pixel{10, 20, 30, 255}));
    // A command of a source that is not there does nothing.
    EXPECT_TRUE(view->OnCmdMsg(ID_SOURCE_FIRST + 1));
    // OnCmdMsg reports the command as handled although no source has index 1, and the current
    // source stays as it was.
    EXPECT_EQ(view->sourceIndex, 0u);
}

// Mixes one good entry with three bad ones, each of a different kind, and checks that the good one
// survives and that both reports list the same problems.
TEST_F(SourceTest, BadEntriesAreLeftOutAndReportedOnceOnStderrAndInOneBox)
{
    WriteBytes(SourcesFile(), "[good]\nmap=http://h/{z}/{x}/{y}.png\n"
                              "[zoomy]\nmap=http://h/{z}/{x}/{y}.png\nmaxzoom=25\n"
                              "[odd]\nmap=http://h/{z}/{x}/{y}.png\ncolour=red\n"
                              "[bad%20name]\nmap=http://h/{z}/{x}/{y}.png\n");
    RecordedBoxes boxes;
    ::testing::internal::CaptureStderr();
    // The sources are read while the view is set up, so the capture of the standard error has to
    // surround this call.
    auto view = ShowView(800, 600);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(view->sources.size(), 2u);
    EXPECT_EQ(view->sources[1].group, "good");
    const std::string file = SourcesFile();
    // In the file's order, each naming the line at fault.
    const std::vector<std::string> problems = {
        file + ":5: [zoomy] maxzoom: the zoom must lie from 0 to 19; the source is left out",
        file + ":8: [odd] colour: unknown field; the source is left out",
        file + ":9: [bad%20name]: the group name may hold only letters, digits, '-' and '_'; the source is left out",
    };
    ASSERT_EQ(boxes.texts.size(), 1u);
    std::string box, lines;
    for (const std::string& problem : problems) {
        // The box holds the bare messages, while on the standard error each line starts with the
        // program's name.
        box += problem + "\n";
        lines += "tilestash: " + problem + "\n";
    }
    EXPECT_EQ(boxes.texts[0], box);
    EXPECT_EQ(errors, lines);
    // A good file shows no box at all.
    WriteBytes(SourcesFile(), kTwoSources);
    auto second = ShowView(800, 600);
    EXPECT_EQ(boxes.texts.size(), 1u);
}

// Runs the whole program and checks that the menu, the toolbar and the update pass agree on which
// map types a source offers.
TEST_F(SourceTest, TheMenuListsEverySourceAndMissingLayersGreyOutTheirCommandsAndButtons)
{
    WriteBytes(SourcesFile(), kTwoSources);
    {
        auto app = StartProgram();
        ASSERT_TRUE(app);
        CMainFrame& frame = *app->MainFrame();

        QMenu* sourceMenu = nullptr;
        for (QAction* top : frame.menuBar()->actions())
            if (top->text() == "&Map")
                for (QAction* item : top->menu()->actions())
                    if (item->menu() && item->text() == "S&ource")
                        sourceMenu = item->menu();
        ASSERT_NE(sourceMenu, nullptr);
        std::vector<std::string> names;
        for (QAction* item : sourceMenu->actions())
            names.push_back(item->text().toStdString());
        // The "&" in the source's name is doubled in the menu text, because Qt would otherwise
        // take it as a mnemonic marker and not show it.
        EXPECT_EQ(names, (std::vector<std::string>{"Tilestash map service", "Streets && Roads", "Photos"}));

        // The satellite-only source: the map and hybrid commands go grey, the view shows its
        // satellite layer.
        frame.MenuAction(ID_SOURCE_FIRST + 2)->trigger();
        // Runs the update pass directly, so that the states read below belong to the source just
        // chosen without any menu having to open.
        frame.Router().UpdateCommandUI();
        EXPECT_TRUE(frame.MenuAction(ID_SOURCE_FIRST + 2)->isChecked());
        EXPECT_FALSE(frame.MenuAction(ID_SOURCE_FIRST)->isChecked());
        // The source has no map layer, so choosing it also moves the view to a type it does have.
        EXPECT_EQ(frame.view.store.mapType, Satellite);
        for (int32_t command : {ID_MAP_MAP, ID_MAP_SATELLITE, ID_MAP_HYBRID}) {
            const bool has = command == ID_MAP_SATELLITE;
            EXPECT_EQ(frame.MenuAction(command)->isEnabled(), has) << command;
            EXPECT_EQ(frame.ToolbarAction(command)->isEnabled(), has) << command;
        }
        // So do the zoom-level precache of map tiles, while the satellite one stays.
        EXPECT_FALSE(frame.MenuAction(ID_PRECACHE_MAP_FIRST)->isEnabled());
        // Asks the view itself instead of going through a menu action. The source permits
        // precaching with bulk=true, so the layer alone decides the answer.
        CCmdUI satellitePrecache(ID_PRECACHE_SAT_FIRST);
        frame.view.OnUpdateCmdUI(satellitePrecache);
        EXPECT_TRUE(satellitePrecache.enabled);
        // A greyed command does nothing, from its accelerator either.
        frame.Router().Dispatch(ID_MAP_MAP);
        EXPECT_EQ(frame.view.store.mapType, Satellite);

        // The map-only source: only the map type is left.
        frame.MenuAction(ID_SOURCE_FIRST + 1)->trigger();
        frame.Router().UpdateCommandUI();
        EXPECT_EQ(frame.view.store.mapType, Map);
        EXPECT_TRUE(frame.ToolbarAction(ID_MAP_MAP)->isEnabled());
        EXPECT_FALSE(frame.ToolbarAction(ID_MAP_SATELLITE)->isEnabled());
        EXPECT_FALSE(frame.ToolbarAction(ID_MAP_HYBRID)->isEnabled());
        EXPECT_TRUE(frame.MenuAction(ID_PRECACHE_MAP_FIRST)->isEnabled());

        // The built-in source has every layer.
        frame.MenuAction(ID_SOURCE_FIRST)->trigger();
        frame.Router().UpdateCommandUI();
        for (int32_t command : {ID_MAP_MAP, ID_MAP_SATELLITE, ID_MAP_HYBRID})
            EXPECT_TRUE(frame.ToolbarAction(command)->isEnabled()) << command;
        frame.close();
    }
    fs::current_path(folder.Path());
}

TEST_F(SourceTest, OnlyARegularFileOfBoundedSizeIsRead)
{
    // A pipe without a writer would hold an ordinary open for good.
    ASSERT_EQ(mkfifo(SourcesFile().c_str(), 0600), 0);
    std::vector<std::string> problems;
    // The one source left is the built-in one, which stays available when the file is refused.
    EXPECT_EQ(ReadTileSources(problems).size(), 1u);
    EXPECT_EQ(problems, std::vector<std::string>{SourcesFile() + ": not a regular file; no source of it is used"});
    fs::remove(SourcesFile());

    // A file past the bound is refused whole without being parsed; one at the bound is read.
    std::string large = "[a]\nmap=http://h/{z}/{x}/{y}.png\n";
    // Each filler line is 100 bytes: two for "; ", 97 letters and the line feed. It is a comment
    // line, so it adds size but no source.
    const std::string comment = "; " + std::string(97, 'x') + "\n";
    while (large.size() + comment.size() <= kMaxSourcesFileBytes)
        large += comment;
    // The loop stops when another 100 byte line would no longer fit, so at most 99 spaces bring
    // the text to exactly the bound.
    large += std::string(kMaxSourcesFileBytes - large.size(), ' ');
    WriteBytes(SourcesFile(), large);
    problems.clear();
    EXPECT_EQ(ReadTileSources(problems).size(), 2u);
    EXPECT_TRUE(problems.empty());
    // One byte more than the file that was just accepted, which pins the limit from both sides.
    WriteBytes(SourcesFile(), large + " ");
    EXPECT_EQ(ReadTileSources(problems).size(), 1u);
    EXPECT_EQ(problems,
              std::vector<std::string>{SourcesFile() + ": the file is larger than 1 MB; no source of it is used"});
}

TEST_F(SourceTest, ASettingsFolderWhosePathIsNotUtf8IsFound)
{
    // Copied into a string before setenv replaces the value. The variable must already be set, as
    // a std::string cannot be built from a null pointer.
    const std::string saved = std::getenv("XDG_CONFIG_HOME");
    // The single byte 0xE9 at the end of the name is not valid UTF-8, so a path converted through
    // a Unicode string would no longer match the folder on disk.
    const std::string odd = folder.Path() + "/caf\xe9";
    fs::create_directories(odd + "/Tilestash");
    setenv("XDG_CONFIG_HOME", odd.c_str(), 1);
    WriteBytes(odd + "/Tilestash/sources.ini", "[a]\nmap=http://h/{z}/{x}/{y}.png\n");
    std::vector<std::string> problems;
    const std::vector<TileSource> sources = ReadTileSources(problems);
    // Put back before the assertions, so a failure does not leave later tests with the odd folder.
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1].group, "a");
    EXPECT_TRUE(problems.empty());
}

TEST_F(SourceTest, ASettingsStoreThatIsNoRegularFileIsNeitherReadNorWritten)
{
    // Creates the store with a zoom other than the default, so that reading 14 below shows that
    // nothing was taken from it.
    WriteSetting("zoom", 9);
    const std::string store = SettingsFolder() + "/Tilestash.conf";
    fs::remove(store);
    ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
    ::testing::internal::CaptureStderr();
    {
        auto view = ShowView(800, 600);
        // The defaults, and nothing kept.
        EXPECT_EQ(view->store.zoom, 14);
        // Closing is when the view would save its settings. The store must still be a pipe
        // afterwards, so it was neither written to nor replaced by a new file.
        view->OnClose();
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_fifo(store));
    // Searches for the message instead of comparing the whole output, so other lines on the
    // standard error do not matter.
    EXPECT_NE(errors.find(store + ": not a regular file; the settings are neither read nor kept"), std::string::npos)
        << errors;
    fs::remove(store);
}

TEST_F(SourceTest, TenThousandProblemsGiveABoxThatFitsTheScreen)
{
    std::vector<std::string> problems;
    for (int i = 0; i < 10000; ++i)
        problems.push_back(SourcesFile() + ":" + std::to_string(i + 1) + ": [g" + std::to_string(i) + "] " +
                           std::string(300, 'w') + "; the source is left out");
    const std::string text = SourceProblemsText(problems);
    // The text names the first eight problems, [g0] to [g7], and counts the rest: 10000 - 8 =
    // 9992. That is why [g8] must not appear.
    EXPECT_NE(text.find("... and 9992 more, listed under Show Details and on the standard error."), std::string::npos);
    EXPECT_EQ(text.find("[g8]"), std::string::npos);

    // The real box, measured while it is open.
    QRect shown, screen;
    bool okOnScreen = false;
    // The box blocks until it is closed, so the measuring is queued beforehand and runs from the
    // box's own event loop.
    QTimer::singleShot(0, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                // frameGeometry() includes the window frame and availableGeometry() leaves out
                // areas such as panels, so the comparison is between what the user really sees and
                // the room there is.
                shown = box->frameGeometry();
                screen = box->screen()->availableGeometry();
                QAbstractButton* ok = box->button(QMessageBox::Ok);
                // The button's position is relative to the box, so its corner is converted to
                // screen coordinates before it is compared with the screen.
                okOnScreen = ok && screen.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()));
                // Closes the box so that ReportSourceProblems can return; without this the test
                // would wait for ever.
                box->accept();
            }
    });
    ::testing::internal::CaptureStderr();
    // The standard error is captured around this call and dropped, which keeps ten thousand long
    // lines out of the test's output.
    ReportSourceProblems(problems);
    ::testing::internal::GetCapturedStderr();
    // Still empty if the timer found no visible message box, in which case the checks below would
    // mean nothing.
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(screen.contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height() << " on " << screen.width() << "x"
                                        << screen.height();
    EXPECT_TRUE(okOnScreen);
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
