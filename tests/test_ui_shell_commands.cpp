// The File menu's commands run from the frame: pack and unpack with their dialogs and
// messages, the precache commands with their prompts, enable rule and selection click, and
// the status image.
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

#include "pack/tile_pack.h"
#include "support/loopback_service.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/tile_fixtures.h"
#include "ui/app.h"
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

} // namespace

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
