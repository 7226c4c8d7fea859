// The window with bad local state: settings holding every out-of-range value, and the pack
// and unpack commands on a read-only program folder, a "cache" that is a file, a pack that
// is a folder and a full disk, which end with the commands' own failure messages.

#include <climits>
#include <deque>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pack/tile_pack.h"
#include "support/local_state.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/tile_fixtures.h"
#include "ui/menu_table.h"
#include "ui_test_env.h"

namespace {

namespace fs = std::filesystem;

// Set once in main, before the tests run. A process with root's privileges can write despite mode
// 0555, so the read-only test skips itself when this stays false.
bool permissionsBind = false;

// ---------------------------------------------------------------- settings

struct BadSetting {
    const char* key;
    QVariant value;
};

// Builds one entry per case: nine keys times six values that suit no key make 54, and the edge
// values for single keys add 22.
std::vector<BadSetting> BadSettings()
{
    std::vector<BadSetting> settings;
    // The shift is done on a qlonglong because 1 << 40 does not fit an int. Its low 32 bits are
    // all zero, so a reader that merely cut it to an int would see 0.
    const std::vector<QVariant> anyKey = {INT_MIN, INT_MAX, QVariant(qlonglong(1) << 40), QVariant("abc"),
                                          QVariant(""), QVariant(-1.5)};
    for (const char* key : {"downloadtiles", "maptype", "drawgrid", "drawlabels", "zoom", "left", "top", "left2",
                            "top2"})
        for (const QVariant& value : anyKey)
            settings.push_back({key, value});
    for (int value : {-1, 3, 7})
        settings.push_back({"maptype", value});
    for (int value : {-3, 18, 1000})
        settings.push_back({"zoom", value});
    // 1 and -384 lie one step outside the range -383 to 0 that ExpectSaneAndUsable accepts for the
    // origin.
    for (int value : {1, 256, -384, -1000000})
        for (const char* key : {"left2", "top2"})
            settings.push_back({key, value});
    // Takes 16777216 itself and the number one beyond it, in both signs, so the edge is tried as
    // well as the far side.
    for (int value : {(1 << 24) + 1, -(1 << 24) - 1, 1 << 24, -(1 << 24)})
        for (const char* key : {"left", "top"})
            settings.push_back({key, value});
    return settings;
}

// Whatever was stored, the view's state stays inside its model, and moving around in it
// (every zoom level, scrolling, dragging, the wheel, painting with labels) stays safe.
void ExpectSaneAndUsable(CMapView& view, const std::string& what)
{
    // These checks come before any input, so they judge the state as loaded and not one that a
    // later command has put right.
    EXPECT_GE(view.store.zoom, kMinZoom) << what;
    EXPECT_LE(view.store.zoom, kMaxZoom) << what;
    EXPECT_GE(view.store.mapType, 0) << what;
    EXPECT_LT(view.store.mapType, kMapTypeCount) << what;
    EXPECT_GE(view.originX, -383) << what;
    EXPECT_LE(view.originX, 0) << what;
    EXPECT_GE(view.originY, -383) << what;
    EXPECT_LE(view.originY, 0) << what;
    view.drawGrid = view.drawLabels = true;
    Rendered(view);
    for (int32_t command : {int32_t(ID_ZOOM_FIRST), int32_t(ID_ZOOM_LAST), ID_ZOOM_FIRST + 5, ID_ZOOM_LAST - 3})
        view.OnCmdMsg(command);
    for (int key : {Qt::Key_Left, Qt::Key_Up, Qt::Key_Right, Qt::Key_Down, Qt::Key_PageUp, Qt::Key_PageDown})
        for (int i = 0; i < 3; ++i) {
            view.OnKeyDown(key, Qt::NoModifier);
            view.OnKeyUp(key, Qt::NoModifier);
        }
    // The drag ends far outside the window, 2400 pixels to the left and 4700 down from where it
    // began, so one move crosses many tiles.
    view.OnLButtonDown(400, 300, Qt::NoModifier);
    view.OnMouseMove(-2000, 5000, Qt::NoModifier);
    view.OnLButtonUp(-2000, 5000);
    // A wheel notch is 120 units, so this is 40 notches one way and then 40 back, in single
    // events. The points sit near opposite corners of an 800 by 600 view and fall outside a 1 by 1
    // view.
    view.OnMouseWheel(-120 * 40, view.mapToGlobal(QPoint(10, 10)));
    view.OnMouseWheel(120 * 40, view.mapToGlobal(QPoint(790, 590)));
    Rendered(view);
    // Checked again because the zoom commands, keys and wheel above could each have pushed the
    // zoom past its limits.
    EXPECT_GE(view.store.zoom, kMinZoom) << what;
    EXPECT_LE(view.store.zoom, kMaxZoom) << what;
}

TEST(BadSettings, EveryOutOfRangeValueFallsBackAndTheMapStaysUsable)
{
    for (const BadSetting& setting : BadSettings()) {
        const std::string what = std::string(setting.key) + " = " + setting.value.toString().toStdString();
        // Each case starts from empty settings, so a failure belongs to the one value named in
        // what.
        ClearSettings();
        WriteSetting(setting.key, setting.value);
        auto view = ShowView(800, 600);
        ExpectSaneAndUsable(*view, what);
        // What the view writes back is a sane state again.
        view->OnClose();
        // The first view is gone before the second opens, so the second one starts from what the
        // first stored.
        view.reset();
        auto again = ShowView(800, 600);
        EXPECT_GE(ReadSetting("zoom").toInt(), kMinZoom) << what;
        EXPECT_LE(ReadSetting("zoom").toInt(), kMaxZoom) << what;
        EXPECT_GE(ReadSetting("left2").toInt(), -383) << what;
        EXPECT_LE(ReadSetting("top2").toInt(), 0) << what;
        // HasFailure covers the whole test so far, so the loop stops at the first bad value and
        // the later ones do not bury its message.
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST(BadSettings, AllAtTheirExtremesAtOnce)
{
    for (int extreme : {INT_MIN, INT_MAX, -1}) {
        ClearSettings();
        for (const char* key : {"downloadtiles", "maptype", "drawgrid", "drawlabels", "zoom", "left", "top", "left2",
                                "top2"})
            WriteSetting(key, extreme);
        // The settings are written once per extreme and not reset between sizes.
        for (QSize size : {QSize(800, 600), QSize(1, 1), QSize(4000, 3000)}) {
            auto view = ShowView(size.width(), size.height());
            ExpectSaneAndUsable(*view, std::to_string(extreme));
        }
    }
    // Leaves no extreme values behind for the tests that follow.
    ClearSettings();
}

// ---------------------------------------------------------------- command failures

class ScriptedBoxes : public IMessageBoxSeam {
public:
    // Installs itself and keeps the seam it replaced, which the destructor puts back. Nested
    // instances must therefore end in reverse order of creation.
    ScriptedBoxes() : previous(SetMessageBoxSeam(this)) {}
    ~ScriptedBoxes() override { SetMessageBoxSeam(previous); }
    MessageResult Show(const MessageBoxRequest& request) override
    {
        // Records the request and answers at once, so a command runs on to its end with no one
        // there to press a button.
        shown.push_back(request);
        return IdOk;
    }
    std::vector<MessageBoxRequest> shown;

private:
    IMessageBoxSeam* previous;
};

class ScriptedDialogs : public IFileDialogSeam {
public:
    ScriptedDialogs() : previous(SetFileDialogSeam(this)) {}
    ~ScriptedDialogs() override { SetFileDialogSeam(previous); }
    bool Choose(const FileDialogRequest&, std::string& path) override
    {
        // With no answer queued the dialog counts as cancelled, and path is left as it was.
        if (answers.empty())
            return false;
        path = answers.front();
        answers.pop_front();
        return true;
    }
    std::deque<std::string> answers;

private:
    IFileDialogSeam* previous;
};

class CommandFailures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        view = ShowView(400, 300);
    }
    // Runs a command with path chosen in its dialog; the one message it ends with.
    std::string Run(int32_t command, const std::string& path)
    {
        boxes.shown.clear();
        dialogs.answers = {path};
        view->OnCmdMsg(command);
        // Any count but one comes back as text such as "(0 messages)". That matches none of the
        // expected messages, so the caller's comparison fails and shows the count, and shown[0] is
        // never read from an empty list.
        if (boxes.shown.size() != 1)
            return "(" + std::to_string(boxes.shown.size()) + " messages)";
        EXPECT_EQ(boxes.shown[0].caption, "Tilestash");
        // rfind with position 0 can only match at the start, so this asks whether the text begins
        // with "Done". "Done unpacking map pack!" must carry the information icon, and a "Failed"
        // text the error icon.
        EXPECT_EQ(boxes.shown[0].icon, boxes.shown[0].text.rfind("Done", 0) == 0 ? MbIconInformation : MbIconError);
        return boxes.shown[0].text;
    }
    std::string Pack(const std::string& path) { return Run(ID_FILE_PACKCACHEFOLDER, path); }
    std::string Unpack(const std::string& path) { return Run(ID_FILE_UNPACKMAPPACKFILE, path); }

    // Members are destroyed in reverse order, so the view goes first, while both seams are still
    // installed and the folder still exists.
    TempFolder program;
    ScriptedBoxes boxes;
    ScriptedDialogs dialogs;
    std::unique_ptr<CMapView> view;
};

const std::string kPacked = "Done packing cache folder!";
const std::string kPackFailed = "Failed to pack cache folder!";
const std::string kUnpacked = "Done unpacking map pack!";
const std::string kUnpackFailed = "Failed to unpack map pack file!";

void WriteSomePack(const std::string& path)
{
    PackBuilder().Data({1, 2, 10, Map}, SolidPng(1, 2, 3)).Missing({2, 2, 10, Map}).Write(path);
}

TEST_F(CommandFailures, ReadOnlyProgramFolderAndRowFolder)
{
    if (!permissionsBind)
        GTEST_SKIP() << "permission bits do not bind for this process";
    WriteSomePack("in.tsp");
    // Mode 0555 takes away writing but still allows reading and entering. The pack has to be
    // written before this, and Unpack can still open it, so what fails is creating the output.
    ASSERT_EQ(chmod(".", 0555), 0);
    EXPECT_EQ(Pack(program.Path() + "/out.tsp"), kPackFailed);
    EXPECT_EQ(Unpack(program.Path() + "/in.tsp"), kUnpackFailed);
    // Must be undone before PutTile below, which needs to create the cache folder here.
    ASSERT_EQ(chmod(".", 0755), 0);
    EXPECT_FALSE(FileExists("out.tsp"));
    EXPECT_FALSE(FileExists("cache"));
    // A read-only row folder cannot take an unpacked tile; the tile there stays.
    PutTile({0, 0, 14, Map}, SolidPng(9, 9, 9));
    PackBuilder().Data({0, 0, 14, Map}, SolidPng(1, 1, 1)).Write("row.tsp");
    ASSERT_EQ(chmod("cache/map/14/0", 0555), 0);
    EXPECT_EQ(Unpack(program.Path() + "/row.tsp"), kUnpackFailed);
    // Packing only reads the row folder and writes to the program folder, which is writable again,
    // so it succeeds.
    EXPECT_EQ(Pack(program.Path() + "/out.tsp"), kPacked);
    ASSERT_EQ(chmod("cache/map/14/0", 0755), 0);
    // The pack held colour 1, 1, 1 for this same tile, so finding 9, 9, 9 shows that the old
    // picture survived.
    EXPECT_EQ(ReadBytes("cache/map/14/0/0.png"), SolidPng(9, 9, 9));
}

TEST_F(CommandFailures, CacheThatIsAFileAndPackThatIsAFolder)
{
    WriteBytes("cache", "not a folder");
    WriteSomePack("in.tsp");
    EXPECT_EQ(Unpack(program.Path() + "/in.tsp"), kUnpackFailed);
    EXPECT_EQ(Pack(program.Path() + "/empty.tsp"), kPacked); // nothing to pack is no failure
    fs::create_directory("folder.tsp");
    EXPECT_EQ(Pack(program.Path() + "/folder.tsp"), kPackFailed);
    EXPECT_EQ(Unpack(program.Path() + "/folder.tsp"), kUnpackFailed);
    WriteBytes("nopack.tsp", "TSP1 not a pack");
    EXPECT_EQ(Unpack(program.Path() + "/nopack.tsp"), kUnpackFailed);
    EXPECT_EQ(ReadBytes("cache"), "not a folder");
    EXPECT_TRUE(fs::is_directory("folder.tsp"));
}

TEST_F(CommandFailures, FullDisk)
{
    FullDisk disk("disk");
    const std::string folder = program.Path() + "/disk";
    // Relative paths now lead into the disk, so the cache lands on it, while in.tsp goes one level
    // up and takes none of its space.
    ASSERT_EQ(chdir("disk"), 0);
    PutTile({0, 0, 14, Map}, SolidPng(9, 9, 9));
    WriteSomePack("../in.tsp");
    const std::string before = ReadBytes("cache/map/14/0/0.png");
    // Filled only after the tile is stored and its bytes are read, since storing it needs room.
    disk.Fill();
    EXPECT_EQ(Pack(folder + "/out.tsp"), kPackFailed);
    EXPECT_EQ(Unpack(program.Path() + "/in.tsp"), kUnpackFailed);
    // A failed pack must not leave a partial file under the chosen name.
    EXPECT_FALSE(FileExists("out.tsp"));
    EXPECT_EQ(ReadBytes("cache/map/14/0/0.png"), before);
    disk.Free();
    // The same two commands now succeed, which ties the failures above to the lack of space.
    EXPECT_EQ(Pack(folder + "/out.tsp"), kPacked);
    EXPECT_EQ(Unpack(program.Path() + "/in.tsp"), kUnpacked);
    // Steps out before disk is destroyed at the end of the scope, so the process is not still
    // standing inside it.
    ASSERT_EQ(chdir(".."), 0);
}

} // namespace

int main(int argc, char** argv)
{
    permissionsBind = EnforceFilePermissions();
    EnterPrivateMounts();
    return RunWindowTests(argc, argv);
}
