// The application shell: start-up in the program folder, the frame's menu, toolbar and
// accelerators routed to the view, the about box, and shutdown saving the settings.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>
#include <QToolButton>

#include "support/pack_builder.h"
#include "support/pictures.h"
#include "ui/about_dialog.h"
#include "ui/cursors.h"
#include "ui/app.h"
#include "ui/main_frame.h"
#include "ui/menu_table.h"
#include "ui_test_env.h"

namespace {

namespace fs = std::filesystem;

std::string CurrentFolder()
{
    return fs::current_path().string();
}

TEST(ShellWorkingFolder, FolderOfTheExecutableKeepsItsLastSeparator)
{
    EXPECT_EQ(WorkingFolderOf("/opt/tilestash/tilestash"), "/opt/tilestash/");
    EXPECT_EQ(WorkingFolderOf("/tilestash"), "/");
    EXPECT_EQ(WorkingFolderOf("tilestash"), "");
    EXPECT_EQ(WorkingFolderOf(""), "");
    std::string deep = "/" + std::string(300, 'd') + "/" + std::string(200, 'e') + "/tilestash";
    EXPECT_EQ(WorkingFolderOf(deep), deep.substr(0, deep.size() - std::string("tilestash").size()));
    EXPECT_EQ(ExecutablePath(), fs::read_symlink("/proc/self/exe").string());
}

TEST(ShellFrameGeometry, RestoredFrameCoversTheWorkAreaWithItsBordersOutside)
{
    const QRect work(0, 30, 1600, 1170);
    // No decoration known: the client area is the work area.
    EXPECT_EQ(FrameClientRect(work, QMargins()), work);
    // Borders of 4, a caption of 20: the caption starts at the work area's top, the client
    // follows it, and the borders lie just outside on every side.
    const QMargins margins(4, 24, 4, 4);
    QRect client = FrameClientRect(work, margins);
    QRect frame = client.marginsAdded(margins);
    EXPECT_EQ(frame, work.adjusted(-4, -4, 4, 4));
    EXPECT_EQ(client, QRect(0, 50, 1600, 1150));
    // A border of 1 and a handle of 5 at the bottom: only the 1-pixel border lies above the work
    // area, the caption below it on screen.
    const QMargins handle(1, 22, 1, 5);
    frame = FrameClientRect(work, handle).marginsAdded(handle);
    EXPECT_EQ(frame, work.adjusted(-1, -1, 1, 1));
}

// A program folder of the test's own, with the executable "in" it, and a settings store
// without anything saved.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        fs::create_directories(program.Path() + "/elsewhere");
        SetExecutablePathSeam([this] { return program.Path() + "/tilestash"; });
        // Started from another folder.
        fs::current_path(program.Path() + "/elsewhere");
    }
    void TearDown() override
    {
        SetExecutablePathSeam(nullptr);
        fs::current_path(program.Path());
    }

    // Starts the application as the program does; the frame is shown.
    CMainFrame& Start(ShowCommand show = SwShowNormal)
    {
        app.showCommand = show;
        EXPECT_TRUE(app.InitInstance());
        CMainFrame* frame = app.MainFrame();
        QApplication::setActiveWindow(frame);
        QCoreApplication::processEvents();
        return *frame;
    }

    TempFolder program;
    CTilestashApp app;
};

TEST_F(ShellTest, StartsInTheProgramFolderWithItsPacksAndMaximised)
{
    PackBuilder().Data({3, 5, 10, Map}, PatternPng()).Write(program.Path() + "/world.tsp");
    CMainFrame& frame = Start();

    EXPECT_EQ(CurrentFolder(), program.Path());
    EXPECT_EQ(frame.view.store.packs.size(), 1u);
    EXPECT_TRUE(frame.view.store.TileExists({3, 5, 10, Map}));
    EXPECT_TRUE(frame.isMaximized());
    EXPECT_EQ(frame.windowTitle(), "Tilestash");
    EXPECT_EQ(frame.centralWidget(), &frame.view);
    EXPECT_FALSE(frame.windowIcon().isNull());
    EXPECT_EQ(QCoreApplication::applicationName(), "Tilestash");
    EXPECT_EQ(app.appName, "Tilestash");
    // The view has its first size and shows zoom 14.
    EXPECT_GT(frame.view.store.cols, 0);
    EXPECT_EQ(frame.view.store.zoom, 14);
}

TEST_F(ShellTest, OpensMinimisedWhenAskedAndRestoresToTheWorkArea)
{
    CMainFrame& frame = Start(SwShowMinimized);
    EXPECT_TRUE(frame.isMinimized());
    frame.showNormal();
    QCoreApplication::processEvents();
    // The client area has the work area's size; the decoration lies around it, wherever the
    // platform puts the whole.
    QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(frame.geometry().size(), work.size());
    QRect outer = frame.frameGeometry();
    EXPECT_GE(outer.width(), work.width());
    EXPECT_GE(outer.height(), work.height());
}

TEST_F(ShellTest, RestoredFrameLiesOnScreenWithItsCaptionOnceTheDecorationIsKnown)
{
    // As a window manager frames a window: a caption of 20 and borders of 4, known only once
    // the window exists.
    const QMargins decoration(4, 24, 4, 4);
    SetFrameMarginsSeam([&](const QWindow* window) { return window ? decoration : QMargins(); });
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect client(work.left(), work.top() + 20, work.width(), work.height() - 20);
    for (ShowCommand show : {SwShowNormal, SwShowMinimized}) {
        SCOPED_TRACE(show);
        CTilestashApp run;
        run.showCommand = show;
        ASSERT_TRUE(run.InitInstance());
        CMainFrame& frame = *run.MainFrame();
        QCoreApplication::processEvents();
        frame.showNormal();
        QCoreApplication::processEvents();
        // The caption starts at the work area's top, the client area has the rest; only the
        // borders lie outside. (Across, the offscreen platform shifts a placed window by its own
        // borders of 2.)
        EXPECT_EQ(frame.geometry().top(), client.top());
        EXPECT_EQ(frame.geometry().size(), client.size());

        // Placed once: where the user moves it, it comes back to.
        frame.move(frame.pos() + QPoint(40, 30));
        QCoreApplication::processEvents();
        const QRect moved = frame.geometry();
        frame.showMaximized();
        QCoreApplication::processEvents();
        frame.showNormal();
        QCoreApplication::processEvents();
        EXPECT_EQ(frame.geometry(), moved);
    }
    SetFrameMarginsSeam(nullptr);
}

// The toolbar button of an action.
QToolButton* ButtonOf(CMainFrame& frame, int32_t command)
{
    QAction* action = frame.ToolbarAction(command);
    return action ? qobject_cast<QToolButton*>(frame.toolBar.widgetForAction(action)) : nullptr;
}

TEST_F(ShellTest, ToolbarHasItsButtonsInOrderWithPicturesAndTooltips)
{
    CMainFrame& frame = Start();
    const QList<QAction*> actions = frame.toolBar.actions();
    ASSERT_EQ(actions.size(), 29);
    const auto& table = ToolbarTable();
    for (int i = 0; i < actions.size(); ++i) {
        const ToolbarEntry& entry = table[size_t(i)];
        EXPECT_EQ(actions[i]->isSeparator(), entry.command == 0) << i;
        if (entry.command == 0)
            continue;
        EXPECT_EQ(CCommandRouter::CommandOf(actions[i]), entry.command) << i;
        EXPECT_EQ(actions[i]->toolTip().toStdString(), entry.tooltip) << i;
        EXPECT_FALSE(actions[i]->icon().isNull()) << i;
        EXPECT_NE(ButtonOf(frame, entry.command), nullptr) << i;
    }
    EXPECT_EQ(frame.toolBar.iconSize(), QSize(16, 16));
    EXPECT_EQ(frame.toolBarArea(&frame.toolBar), Qt::TopToolBarArea);
    EXPECT_FALSE(frame.toolBar.isMovable());
}

TEST_F(ShellTest, ToolbarAndMenuFollowTheViewsChecksAndEnables)
{
    CMainFrame& frame = Start();
    auto pressed = [&](int32_t command) { return ButtonOf(frame, command)->isChecked(); };

    // Zoom 14 and the map type are pressed, nothing else.
    for (int32_t command = 32808; command <= 32827; ++command)
        EXPECT_EQ(pressed(command), command == 32824) << command;
    EXPECT_TRUE(pressed(32803));
    EXPECT_FALSE(pressed(32804));
    EXPECT_TRUE(pressed(32772));
    EXPECT_FALSE(pressed(32806));

    // A click on a button runs its command; the next update presses the new state.
    QTest::mouseClick(ButtonOf(frame, 32820), Qt::LeftButton);
    QTest::mouseClick(ButtonOf(frame, 32805), Qt::LeftButton);
    QTest::mouseClick(ButtonOf(frame, 32806), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(frame.view.store.zoom, 10);
    EXPECT_EQ(frame.view.store.mapType, Hybrid);
    EXPECT_TRUE(frame.view.drawGrid);
    for (int32_t command = 32808; command <= 32827; ++command)
        EXPECT_EQ(pressed(command), command == 32820) << command;
    EXPECT_FALSE(pressed(32803));
    EXPECT_TRUE(pressed(32805));
    EXPECT_TRUE(pressed(32806));
    EXPECT_TRUE(frame.MenuAction(32805)->isChecked());
    EXPECT_TRUE(frame.MenuAction(32820)->isChecked());
    EXPECT_FALSE(frame.MenuAction(32824)->isChecked());

    // Switching downloading off greys every precache item, and a state changed behind the
    // frame's back shows once the program is idle again.
    QTest::mouseClick(ButtonOf(frame, 32772), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(pressed(32772));
    for (int32_t command : {32773, 32784, 32797, 32798})
        EXPECT_FALSE(frame.MenuAction(command)->isEnabled()) << command;
    EXPECT_TRUE(frame.MenuAction(32799)->isEnabled());
    EXPECT_TRUE(frame.MenuAction(32800)->isEnabled());
    frame.view.store.downloadTiles = 1;
    frame.view.store.mapType = Satellite;
    QTest::keyClick(&frame.view, Qt::Key_Shift);
    QCoreApplication::processEvents();
    EXPECT_TRUE(pressed(32772));
    EXPECT_TRUE(pressed(32804));
    EXPECT_FALSE(pressed(32805));
    EXPECT_TRUE(frame.MenuAction(32773)->isEnabled());
}

TEST_F(ShellTest, AcceleratorsReachTheViewWhereverTheFocusIs)
{
    CMainFrame& frame = Start();
    CMapView& view = frame.view;
    ASSERT_NE(ButtonOf(frame, 32803), nullptr);
    QWidget* targets[] = {&frame, &frame.view, &frame.toolBar, ButtonOf(frame, 32803)};
    for (QWidget* target : targets) {
        target->setFocus();
        view.store.downloadTiles = 1;
        QTest::keyClick(target, Qt::Key_S, Qt::ControlModifier);
        EXPECT_EQ(view.store.mapType, Satellite);
        QTest::keyClick(target, Qt::Key_H, Qt::ControlModifier);
        EXPECT_EQ(view.store.mapType, Hybrid);
        QTest::keyClick(target, Qt::Key_M, Qt::ControlModifier);
        EXPECT_EQ(view.store.mapType, Map);
        bool grid = view.drawGrid, labels = view.drawLabels;
        QTest::keyClick(target, Qt::Key_G, Qt::ControlModifier);
        QTest::keyClick(target, Qt::Key_L, Qt::ControlModifier);
        EXPECT_EQ(view.drawGrid, !grid);
        EXPECT_EQ(view.drawLabels, !labels);
        view.SetZoomAt(11, 10, 10);
        QTest::keyClick(target, Qt::Key_R, Qt::ControlModifier);
        EXPECT_EQ(view.store.zoom, 14);
        QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
        EXPECT_TRUE(view.selectTileMode);
        EXPECT_EQ(view.selectBottomZoom, 0);
        QTest::keyClick(target, Qt::Key_2, Qt::ControlModifier);
        EXPECT_TRUE(view.selectTileMode);
        EXPECT_EQ(view.selectBottomZoom, 2);
        QTest::keyClick(target, Qt::Key_2, Qt::ControlModifier);
        EXPECT_FALSE(view.selectTileMode);
        // A disabled command is not run by its accelerator.
        view.store.downloadTiles = 0;
        QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
        EXPECT_FALSE(view.selectTileMode);
    }
}

TEST_F(ShellTest, FocusGivenToTheFrameGoesToTheView)
{
    CMainFrame& frame = Start();
    frame.toolBar.setFocus();
    frame.setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), &frame.view);
}

TEST_F(ShellTest, TheWheelOverTheToolbarOrTheMenuBarZoomsTheMap)
{
    CMainFrame& frame = Start();
    CMapView& view = frame.view;
    QWidget* targets[] = {ButtonOf(frame, 32803), &frame.toolBar, frame.menuBar()};
    for (QWidget* target : targets) {
        SCOPED_TRACE(target->metaObject()->className());
        CMapView::ResetWheelAccumulator();
        view.ResetView();
        QPoint at(target->width() / 2, target->height() / 2);
        // Forward a notch: one level in, about the pointer's point of the map.
        const QPoint pointer = view.mapFromGlobal(target->mapToGlobal(at));
        const int64_t wx = WorldX(view, pointer.x()), wy = WorldY(view, pointer.y());
        QWheelEvent event(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // As the window system delivers it: passed on to the parents while nobody takes it.
        QSpontaneKeyEvent::setSpontaneous(&event);
        QApplication::sendEvent(target, &event);
        EXPECT_EQ(view.store.zoom, 13);
        EXPECT_EQ(WorldX(view, view.width() / 2), 2 * wx);
        EXPECT_EQ(WorldY(view, view.height() / 2), 2 * wy);
    }
}

TEST_F(ShellTest, ShiftAndCtrlShowTheirMagnifierWhileQtCountsAnotherPartAsUnderThePointer)
{
    CMainFrame& frame = Start();
    CMapView& view = frame.view;
    QWindow* window = frame.windowHandle();
    const QImage plus = MagnifierPicture(true), minus = MagnifierPicture(false);
    auto shown = [&] {
        QCursor cursor = window->cursor();
        if (cursor.shape() != Qt::BitmapCursor)
            return std::string("arrow");
        QImage picture = cursor.pixmap().toImage().convertToFormat(plus.format());
        return std::string(picture == plus ? "plus" : picture == minus ? "minus" : "other");
    };
    // The pointer is over the map, but the last part of the frame Qt saw it enter is the menu
    // bar, as after a drag that a menu interrupted.
    QCursor::setPos(view.mapToGlobal(QPoint(300, 300)));
    QTest::mouseMove(window, view.mapTo(&frame, QPoint(300, 300)));
    QTest::mouseMove(window, frame.menuBar()->geometry().center());
    QCoreApplication::processEvents();
    ASSERT_EQ(view.mapFromGlobal(QCursor::pos()), QPoint(300, 300));
    struct Case {
        Qt::Key key;
        const char* held;
    };
    for (const Case& c : {Case{Qt::Key_Shift, "plus"}, Case{Qt::Key_Control, "minus"}}) {
        QTest::simulateEvent(&view, true, c.key, Qt::NoModifier, QString(), false);
        EXPECT_EQ(shown(), c.held);
        QTest::simulateEvent(&view, false, c.key, Qt::NoModifier, QString(), false);
        EXPECT_EQ(shown(), "arrow");
    }
}

TEST_F(ShellTest, AboutCommandShowsTheModalBoxUntilItsButtonIsPressed)
{
    CMainFrame& frame = Start();
    QString shownText;
    QString caption;
    bool wasModal = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        wasModal = dialog->isModal();
        caption = dialog->windowTitle();
        shownText = dialog->HelpEdit()->toPlainText();
        QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
    });
    EXPECT_TRUE(frame.Router().Dispatch(ID_APP_ABOUT));
    EXPECT_TRUE(wasModal);
    EXPECT_EQ(caption, "About Tilestash");
    EXPECT_EQ(shownText, QString(kAboutHelpText).replace("\r\n", "\n"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The nine settings as stored.
std::map<std::string, int> StoredSettings()
{
    std::map<std::string, int> values;
    for (const char* key : {"downloadtiles", "maptype", "drawgrid", "drawlabels", "zoom", "left", "top", "left2", "top2"}) {
        QVariant value = ReadSetting(key);
        values[key] = value.isValid() ? value.toInt() : -999999;
    }
    return values;
}

TEST_F(ShellTest, ExitAndTheCloseBoxBothSaveTheViewsSettings)
{
    for (bool byExit : {true, false}) {
        ClearSettings();
        CTilestashApp run;
        run.showCommand = SwShowNormal;
        ASSERT_TRUE(run.InitInstance());
        CMainFrame& frame = *run.MainFrame();
        QCoreApplication::processEvents();
        CMapView& view = frame.view;
        frame.Router().Dispatch(byExit ? 32805 : 32804);
        frame.Router().Dispatch(32806);
        frame.Router().Dispatch(32772);
        frame.Router().Dispatch(byExit ? 32820 : 32816);
        std::map<std::string, int> expected = {
            {"downloadtiles", 0},        {"maptype", byExit ? 2 : 1}, {"drawgrid", 1},
            {"drawlabels", 0},           {"zoom", byExit ? 10 : 6},   {"left", view.store.left},
            {"top", view.store.top},     {"left2", view.originX},     {"top2", view.originY},
        };
        if (byExit)
            EXPECT_TRUE(frame.Router().Dispatch(ID_APP_EXIT)); // "E&xit"
        else
            EXPECT_TRUE(frame.close()); // the close box and Alt+F4
        EXPECT_FALSE(frame.isVisible());
        EXPECT_EQ(StoredSettings(), expected) << (byExit ? "exit" : "close box");
        // The loop ends and the frame goes with its workers.
        QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
        EXPECT_EQ(run.Run(), 7);
        EXPECT_EQ(run.MainFrame(), nullptr);
    }
}

// Runs the real program from another folder and watches where it works.
TEST_F(ShellTest, RealProgramWorksInItsOwnFolderFromAnyCurrentDirectoryAndClosesOnCtrlC)
{
    fs::path built = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tilestash";
    ASSERT_TRUE(fs::exists(built)) << built;
    fs::path copy = fs::path(program.Path()) / "tilestash";
    fs::copy_file(built, copy);
    PackBuilder().Data({0, 0, 17, Map}, PatternPng()).Write(program.Path() + "/world.tsp");
    std::string folderOfRun = program.Path() + "/elsewhere";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(folderOfRun.c_str()) != 0)
            _exit(3);
        execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
        _exit(4);
    }
    // Wait until the program works in its folder with the pack open (bounded; not a timing check).
    std::string cwdLink = "/proc/" + std::to_string(child) + "/cwd";
    std::string fdFolder = "/proc/" + std::to_string(child) + "/fd";
    bool inFolder = false, packOpen = false;
    for (int i = 0; i < 600 && !(inFolder && packOpen); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::error_code error;
        inFolder = fs::read_symlink(cwdLink, error).string() == program.Path();
        for (const auto& entry : fs::directory_iterator(fdFolder, error))
            if (fs::read_symlink(entry.path(), error).string() == program.Path() + "/world.tsp")
                packOpen = true;
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            ADD_FAILURE() << "the program ended early, status " << status;
            return;
        }
    }
    // A terminal's Ctrl+C or a polite kill closes it like Exit: it ends normally and has
    // saved the view's settings.
    kill(child, inFolder && packOpen ? SIGINT : SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(inFolder);
    EXPECT_TRUE(packOpen);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    QSettings saved(kAppName, kAppName);
    EXPECT_EQ(saved.value("zoom").toInt(), 14);
    EXPECT_EQ(saved.value("downloadtiles").toInt(), 1);
}

} // namespace

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
