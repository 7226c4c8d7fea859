// The frame and the job dialogs under a real window manager on a virtual X server (run by
// window_manager.sh): the restored frame's caption lies on screen, and a job dialog is offered
// no maximise.
#include "ui_test_env.h"

#include <QGuiApplication>
#include <QProgressDialog>
#include <QScreen>
#include <QWindow>

#include "support/child_program.h"
#include "ui/progress_dialog.h"

namespace {

// What xprop says of a property of a window.
std::string WindowProperty(WId window, const char* property)
{
    return CommandOutput("xprop -id " + std::to_string(window) + " " + property);
}

class WindowManagerTest : public SourcesFileTest {};

} // namespace

TEST_F(WindowManagerTest, TheRestoredFramesCaptionLiesOnScreen)
{
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto app = StartProgram();
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    ASSERT_TRUE(WaitPumping([&] { return frame.isMaximized() && frame.windowHandle()->frameMargins().top() > 0; }));
    frame.showNormal();
    const QRect work = frame.screen()->availableGeometry();
    // Restored, framed, and placed against the decoration the window manager gives.
    ASSERT_TRUE(WaitPumping([&] {
        const QMargins margins = frame.windowHandle()->frameMargins();
        return !frame.isMaximized() && !margins.isNull() &&
               frame.geometry() == FrameClientRect(work, margins) &&
               frame.frameGeometry() == frame.geometry().marginsAdded(margins);
    })) << frame.geometry().x() << "," << frame.geometry().y();
    const QMargins margins = frame.windowHandle()->frameMargins();
    const QRect outer = frame.frameGeometry();
    // Only a border as thick as the sides' may lie above the work area: the caption below it is
    // on screen, title and buttons; the sides' borders lie just outside.
    EXPECT_GE(outer.top() + margins.left(), work.top()) << outer.top() << " margins " << margins.left() << ","
                                                         << margins.top() << "," << margins.bottom();
    EXPECT_LE(outer.top(), work.top());
    EXPECT_EQ(outer.left(), work.left() - margins.left());
    EXPECT_EQ(outer.right(), work.right() + margins.right());
    EXPECT_LE(frame.geometry().bottom(), work.bottom());
    frame.close();
}

TEST_F(WindowManagerTest, AJobDialogIsOfferedNoMaximise)
{
    auto view = ShowView(600, 400);
    CJobProgressDialog dialog(view.get(), "Exporting to MBTiles...");
    const JobProgressFn progress = dialog.Callable();
    QProgressDialog* shown = nullptr;
    ASSERT_TRUE(WaitPumping([&] {
        progress(1, 1000);
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QProgressDialog*>(widget); box && box->isVisible())
                shown = box;
        return shown != nullptr;
    }));
    // The window manager says what it offers once it manages the window.
    std::string actions;
    ASSERT_TRUE(WaitPumping([&] {
        progress(2, 1000);
        actions = WindowProperty(shown->winId(), "_NET_WM_ALLOWED_ACTIONS");
        return actions.find("_NET_WM_ACTION_CLOSE") != std::string::npos;
    })) << actions;
    // Of a fixed size, it is offered no maximise. (This window manager offers every dialog
    // minimise whatever the window asks.)
    EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
    EXPECT_FALSE(shown->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
