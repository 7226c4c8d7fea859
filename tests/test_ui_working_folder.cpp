// The working folder: beside the executable where the user may write there, otherwise the
// user's data folder, made at first start; packs there open like packs beside the executable,
// and the about box names the folder in use.
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "platform/working_folder.h"
#include "support/local_state.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "ui/about_dialog.h"
#include "ui/app.h"
#include "ui/main_frame.h"
#include "ui/menu_table.h"
#include "ui_test_env.h"

namespace {

namespace fs = std::filesystem;

// Set once in main before any test runs. Tests that lock a folder with chmod skip while it is
// false: a read-only mode would then not stop this process from writing, and the expected choice
// would not come about.
bool permissionsBind = false;

// A null pointer stands for an unset variable, which differs from an empty string. An empty
// expected value means that no data folder can be named.
struct DataFolderCase {
    const char* xdgDataHome;
    const char* home;
    std::string expected;
};

TEST(DataFolder, ComesFromAnAbsoluteDataHomeElseFromHome)
{
    // Separators at the end of the data home are dropped, so "/data//" gives "/data/Tilestash" and
    // "/" does not give "//Tilestash". Home has to be absolute as well: "home" gives nothing.
    const std::vector<DataFolderCase> cases = {
        {"/data", "/home/u", "/data/Tilestash"},
        {"/data//", "/home/u", "/data/Tilestash"},
        {"/", "/home/u", "/Tilestash"},
        // A relative or empty data home is not one, and the default under home applies.
        {"data", "/home/u", "/home/u/.local/share/Tilestash"},
        {"", "/home/u/", "/home/u/.local/share/Tilestash"},
        {nullptr, "/home/u", "/home/u/.local/share/Tilestash"},
        {nullptr, "/", "/.local/share/Tilestash"},
        {nullptr, "home", ""},
        {"", "", ""},
        {nullptr, nullptr, ""},
    };
    // Null pointers are shown as "(unset)", since a null C string must not be streamed.
    for (const DataFolderCase& c : cases)
        EXPECT_EQ(DataFolderFor(c.xdgDataHome, c.home), c.expected)
            << (c.xdgDataHome ? c.xdgDataHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

// Folders of every kind the choice meets, under one temporary folder.
class FolderChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!permissionsBind)
            GTEST_SKIP() << "permission bits do not bind for this process";
        root = folder.Path();
        fs::create_directories(root + "/portable");
        fs::create_directories(root + "/locked");
        // Mode 0555 still lets the folder be entered and listed but nothing be made in it.
        ASSERT_EQ(chmod((root + "/locked").c_str(), 0555), 0);
        // A second name for the same folder, so that a comparison by spelling alone would miss the
        // match.
        fs::create_symlink(root + "/portable", root + "/alias");
        WriteBytes(root + "/file", "not a folder");
    }

    TempFolder folder;
    std::string root;
};

// The flag dataMade is checked against the one shared data folder of the test, not against the
// case's own data path. A case whose data path lies elsewhere therefore expects false.
struct ChoiceCase {
    const char* what;
    std::string program;
    std::string install;
    std::string data;
    std::string expected;
    bool dataMade;
};

TEST_F(FolderChoice, ProgramFolderWhereWritableAndNotInstalledElseTheDataFolder)
{
    const std::string data = root + "/share/deep/Tilestash";
    // The last three rows show the final fallback: when no data folder can be made or named, the
    // program folder is the answer even though it is read-only.
    const std::vector<ChoiceCase> cases = {
        {"portable copy", root + "/portable", "/usr/bin", data, root + "/portable", false},
        {"build folder with its separator", root + "/portable/", "/usr/bin", data, root + "/portable/", false},
        {"read-only folder", root + "/locked", "/usr/bin", data, data, true},
        {"writable install folder", root + "/portable", root + "/portable/", data, data, true},
        {"install folder by another name", root + "/alias", root + "/portable", data, data, true},
        {"no program folder", "", "/usr/bin", data, data, true},
        {"data folder under a file", root + "/locked", "/usr/bin", root + "/file/Tilestash", root + "/locked", false},
        {"data folder in a read-only folder", root + "/locked", "/usr/bin", root + "/locked/Tilestash",
         root + "/locked", false},
        {"no data folder", root + "/locked", "/usr/bin", "", root + "/locked", false},
    };
    for (const ChoiceCase& c : cases) {
        // Each case starts without a data folder. One left by an earlier case would spoil the
        // check that none was made, and the calls after the loop need it gone too.
        fs::remove_all(root + "/share");
        EXPECT_EQ(ChooseWorkingFolder(c.program, c.install, c.data), c.expected) << c.what;
        EXPECT_EQ(fs::is_directory(data), c.dataMade) << c.what;
    }
    // Missing parents are made for the user alone; a data folder made before is taken as it is.
    EXPECT_EQ(ChooseWorkingFolder(root + "/locked", "/usr/bin", data), data);
    // Both the topmost new parent and the folder itself are looked at, as a usual umask would
    // leave them open to others.
    EXPECT_EQ(fs::status(root + "/share").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
    // Widened to 0750, so that a call which set the mode again to 0700 would show.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(ChooseWorkingFolder(root + "/locked", "/usr/bin", data), data);
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The program "in" a folder of the test's own, a data home of its own, started from elsewhere.
class WorkingFolderShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        program = folder.Path() + "/program";
        dataHome = folder.Path() + "/data-home";
        fs::create_directories(program);
        fs::create_directories(folder.Path() + "/elsewhere");
        // The lambda holds this fixture's address, so TearDown has to take it back before the
        // fixture goes. Only the path counts: no executable is written there.
        SetExecutablePathSeam([this] { return program + "/tilestash"; });
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        // Starting from a third folder means that a working folder found right afterwards was set
        // by the program, not inherited.
        fs::current_path(folder.Path() + "/elsewhere");
    }
    // The program ends first, while its folders and the seam still stand. The program folder
    // becomes writable again so that the files in it can be deleted with the temporary folder.
    void TearDown() override
    {
        app.ExitInstance();
        SetExecutablePathSeam(nullptr);
        unsetenv("XDG_DATA_HOME");
        chmod(program.c_str(), 0755);
        fs::current_path(folder.Path());
    }

    // Uses EXPECT because a failed ASSERT returns without a value, which a function returning a
    // reference cannot do.
    CMainFrame& Start()
    {
        EXPECT_TRUE(app.InitInstance());
        EndWorkersEarly(app.MainFrame()->view);
        QCoreApplication::processEvents();
        return *app.MainFrame();
    }

    // The folder the about box names, read while it is open.
    QString FolderInAboutBox(CMainFrame& frame)
    {
        QString named;
        QString shown;
        // Queued before the dialog opens: Dispatch returns only once the modal box is closed, so
        // the reading and the click on OK have to run inside the box's own event loop.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            named = dialog->FolderControl()->toolTip();
            // Zero-width spaces are taken out of the label's text, so that it compares equal to
            // the plain path in the tooltip.
            shown = dialog->FolderControl()->text().remove(QChar(0x200B));
            dialog->OkButton()->click();
        });
        frame.Router().Dispatch(ID_APP_ABOUT);
        EXPECT_EQ(shown, "Working folder:\n" + named);
        return named;
    }

    // Declared before the app and so destroyed after it.
    TempFolder folder;
    std::string program;
    std::string dataHome;
    CTilestashApp app;
};

TEST_F(WorkingFolderShell, ReadOnlyProgramFolderWorksInTheDataFolderWithItsPacks)
{
    if (!permissionsBind)
        GTEST_SKIP() << "permission bits do not bind for this process";
    const std::string data = dataHome + "/Tilestash";
    // Both packs are written before the chmod, which would keep the second out of the program
    // folder.
    PackBuilder().Data({3, 5, 10, Map}, PatternPng()).Write(data + "/world.tsp");
    PackBuilder().Data({4, 5, 10, Map}, PatternPng()).Write(program + "/beside.tsp");
    ASSERT_EQ(chmod(program.c_str(), 0555), 0);

    CMainFrame& frame = Start();
    EXPECT_EQ(fs::current_path(), data);
    // One pack, holding column 3 but not column 4: packs come from the working folder alone, not
    // from beside the executable as well.
    ASSERT_EQ(frame.view.store.packs.size(), 1u);
    EXPECT_TRUE(frame.view.store.TileExists({3, 5, 10, Map}));
    EXPECT_FALSE(frame.view.store.TileExists({4, 5, 10, Map}));
    EXPECT_EQ(FolderInAboutBox(frame).toStdString(), data);
}

TEST_F(WorkingFolderShell, FirstStartMakesTheDataFolder)
{
    if (!permissionsBind)
        GTEST_SKIP() << "permission bits do not bind for this process";
    ASSERT_EQ(chmod(program.c_str(), 0555), 0);
    Start();
    EXPECT_TRUE(fs::is_directory(dataHome + "/Tilestash"));
    EXPECT_EQ(fs::current_path(), dataHome + "/Tilestash");
}

TEST_F(WorkingFolderShell, WritableProgramFolderStaysTheWorkingFolder)
{
    CMainFrame& frame = Start();
    EXPECT_EQ(fs::current_path(), program);
    // Checks the data home itself, so that even an empty parent folder made needlessly would fail.
    // This test locks nothing and needs no skip.
    EXPECT_FALSE(fs::exists(dataHome));
    EXPECT_EQ(FolderInAboutBox(frame).toStdString(), program);
}

} // namespace

int main(int argc, char** argv)
{
    permissionsBind = EnforceFilePermissions();
    return RunWindowTests(argc, argv);
}
