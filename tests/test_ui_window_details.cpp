// Details of the window: the user's map type coming back where a source offers it, a signal
// during the start-up message box ending the program, the precache menu telling the current
// source's counts, job dialogs that name their job and are dialogs, and the settings written
// once at close.
#include "ui_test_env.h"

#include <csignal>
#include <sys/inotify.h>
#include <unistd.h>

#include <QAction>
#include <QProgressDialog>
#include <QTimer>

#include "support/child_program.h"
#include "ui/menu_table.h"
#include "ui/progress_dialog.h"

namespace fs = std::filesystem;

namespace {

using WindowDetails = SourcesFileTest;

const std::string kSatelliteOnly = "[photos]\nsatellite=http://127.0.0.1:9/q/{q}.jpg\nbulk=true\n";

size_t SourceIndex(const CMapView& view, const std::string& group)
{
    for (size_t i = 0; i < view.sources.size(); ++i)
        if (view.sources[i].group == group)
            return i;
    return view.sources.size();
}

} // namespace

TEST_F(WindowDetails, TheUsersMapTypeComesBackWhereTheSourceOffersIt)
{
    WriteBytes(SourcesFile(), kSatelliteOnly + "[streets]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\n");
    {
        auto view = ShowView(800, 600);
        const int32_t photos = ID_SOURCE_FIRST + int32_t(SourceIndex(*view, "photos"));
        const int32_t streets = ID_SOURCE_FIRST + int32_t(SourceIndex(*view, "streets"));
        struct Step {
            int32_t command;
            int32_t shown;
        } steps[] = {
            {ID_MAP_HYBRID, Hybrid},  {photos, Satellite},      {ID_SOURCE_FIRST, Hybrid}, {streets, Map},
            {ID_SOURCE_FIRST, Hybrid}, {photos, Satellite},     {ID_MAP_SATELLITE, Satellite},
            {ID_SOURCE_FIRST, Satellite}, {ID_MAP_MAP, Map},    {photos, Satellite},
        };
        for (const Step& step : steps) {
            view->OnCmdMsg(step.command);
            EXPECT_EQ(view->store.mapType, step.shown) << step.command;
        }
        view->OnClose();
    }
    // Kept as chosen, though the source shown at the close has no map layer.
    EXPECT_EQ(ReadSetting("maptype").toInt(), Map);
    auto view = ShowView(800, 600);
    EXPECT_EQ(view->store.mapType, Satellite);
    view->OnCmdMsg(ID_SOURCE_FIRST);
    EXPECT_EQ(view->store.mapType, Map);
}

TEST_F(WindowDetails, ASignalWhileTheStartUpBoxIsOpenEndsTheProgram)
{
    WriteBytes(SourcesFile(), "[bad\n");
    WriteSetting("zoom", 9);
    const std::string program = folder.Path() + "/tilestash";
    fs::copy_file(TILESTASH_PROGRAM, program);
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        const pid_t pid = ::StartProgram(program, {}, "out.txt", "err.txt");
        ASSERT_GT(pid, 0);
        // The problems go to the standard error just before the box opens; the signal may come
        // before or while it shows.
        for (int i = 0; i < 3000 && ReadBytes("err.txt").find("is not a group heading") == std::string::npos; ++i)
            usleep(10000);
        ASSERT_NE(ReadBytes("err.txt").find("is not a group heading"), std::string::npos);
        kill(pid, number);
        EXPECT_EQ(WaitForExit(pid, 60), 0);
        // Ended before its frame showed: the last run's settings stay.
        EXPECT_EQ(ReadSetting("zoom").toInt(), 9);
    }
}

TEST_F(WindowDetails, ThePrecacheMenuCountsTheCurrentSourcesTiles)
{
    WriteBytes(SourcesFile(), "[europe]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\nbulk=true\nminzoom=2\nmaxzoom=8\n"
                              "bounds=-10,35,30,60\n");
    auto app = StartProgram();
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    const auto text = [&](int32_t zoom) {
        return frame.MenuAction(kPrecacheMapZoomBase + zoom)->text().toStdString();
    };
    const auto enabled = [&](int32_t zoom) { return frame.MenuAction(kPrecacheMapZoomBase + zoom)->isEnabled(); };
    EXPECT_EQ(text(6), "All of Zoom 6 (1,136,256 tiles - 1.82 GB)");
    frame.MenuAction(ID_SOURCE_FIRST + int32_t(SourceIndex(frame.view, "europe")))->trigger();
    frame.Router().UpdateCommandUI();
    struct Case {
        int32_t zoom;
        std::string text;
        bool enabled;
    } cases[] = {
        // Usual zoom 8 (256 x 256 tiles): columns 120 to 149, rows 74 to 101 hold the bounds.
        {9, "All of Zoom 9 (840 tiles)", true},
        {15, "All of Zoom 15 (2 tiles)", true},
        {16, "All of Zoom 16 (none: the source serves zooms 9 to 15)", false},
        {7, "All of Zoom 7 (none: the source serves zooms 9 to 15)", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.zoom), c.text);
        EXPECT_EQ(enabled(c.zoom), c.enabled) << c.zoom;
    }
    // Back on the built-in service, its own texts.
    frame.MenuAction(ID_SOURCE_FIRST)->trigger();
    frame.Router().UpdateCommandUI();
    EXPECT_EQ(text(9), "All of Zoom 9 (65,536 tiles - 76 MB)");
    EXPECT_EQ(text(16), "All of Zoom 16 (4 tiles - 34 KB)");
    frame.close();
}

TEST_F(WindowDetails, JobDialogsNameTheirJobAndAreDialogs)
{
    auto view = ShowView(800, 600);
    CJobProgressDialog dialog(view.get(), "Packing the cache folder...");
    // Past the moment a dialog shows.
    QProgressDialog* shown = nullptr;
    const JobProgressFn progress = dialog.Callable();
    for (int step = 0; step < 400 && !shown; ++step) {
        QTest::qWait(5);
        progress(step, 1000);
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QProgressDialog*>(widget); box && box->isVisible())
                shown = box;
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->labelText().startsWith("Packing the cache folder...\n")) << shown->labelText().toStdString();
    const Qt::WindowFlags flags = shown->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
}

TEST_F(WindowDetails, ClosingWritesTheSettingsFileOnce)
{
    WriteSetting("zoom", 14);
    auto app = StartProgram();
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    frame.view.OnCmdMsg(ID_MAP_DRAWGRID);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, SettingsFolder().c_str(), IN_MOVED_TO), 0);
    frame.close();
    QCoreApplication::processEvents();
    // Each rewrite ends with a file written in full aside taking the store's name.
    int rewrites = 0;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0 && std::string(event->name) == "Tilestash.conf")
                ++rewrites;
            at += sizeof(inotify_event) + event->len;
        }
    close(watch);
    EXPECT_EQ(rewrites, 1);
    EXPECT_EQ(ReadSetting("drawgrid").toInt(), 1);
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
