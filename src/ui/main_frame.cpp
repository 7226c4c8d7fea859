#include "ui/main_frame.h"

#include <algorithm>

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

#include "ui/app.h"
#include "ui/menu_table.h"
#include "ui/toolbar_icons.h"

namespace {

std::function<QMargins(const QWindow*)>& FrameMarginsSource()
{
    static std::function<QMargins(const QWindow*)> source;
    return source;
}

} // namespace

QRect FrameClientRect(const QRect& workArea, const QMargins& frameMargins)
{
    // The top margin holds the caption as well, and the bottom one may hold a handle wider than
    // the border: the sizing border is what the sides show, above and below as well.
    int borderWidth = frameMargins.left();
    int borderHeight = std::min(frameMargins.left(), frameMargins.bottom());
    QRect frame = workArea.adjusted(-borderWidth, -borderHeight, borderWidth, borderHeight);
    return frame.marginsRemoved(frameMargins);
}

void SetFrameMarginsSeam(std::function<QMargins(const QWindow*)> seam)
{
    FrameMarginsSource() = std::move(seam);
}

CMainFrame::CMainFrame(CTilestashApp* app) : app(app)
{
    router.AddTarget(this);
}

CMainFrame::~CMainFrame() = default;

bool CMainFrame::LoadFrame()
{
    if (!PreCreateWindow())
        return false;
    BuildMenuBar(
        menuBar(),
        [this](QAction* action, int32_t command) {
            router.BindAction(action, command);
            menuActions.emplace_back(command, action);
        },
        [this](QMenu* menu) { router.WatchMenu(menu); });
    if (OnCreate() != 0)
        return false;
    AddSourceMenu();
    setStatusBar(&statusLine);
    // The bars and their buttons.
    for (QWidget* bar : {static_cast<QWidget*>(menuBar()), static_cast<QWidget*>(&toolBar)}) {
        bar->installEventFilter(this);
        for (QWidget* part : bar->findChildren<QWidget*>())
            part->installEventFilter(this);
    }
    BuildAccelerators(this, [this](int32_t command) {
        router.Dispatch(command);
        router.UpdateCommandUI();
    });
    setWindowIcon(ApplicationIcon());
    setWindowTitle(kAppName);
    router.UpdateCommandUI();
    return true;
}

bool CMainFrame::PreCreateWindow()
{
    // Before the window exists its decoration is unknown and taken as none, so the caption
    // would lie above the work area: the first restore places the frame again once the
    // decoration is known.
    setGeometry(RestoredClientRect());
    // The caption is the program's name alone.
    setWindowFilePath(QString());
    setCursor(Qt::ArrowCursor);
    setWindowIcon(ApplicationIcon());
    return true;
}

QMargins CMainFrame::FrameMargins() const
{
    if (FrameMarginsSource())
        return FrameMarginsSource()(windowHandle());
    return windowHandle() ? windowHandle()->frameMargins() : QMargins();
}

QRect CMainFrame::RestoredClientRect() const
{
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    return FrameClientRect(work, FrameMargins());
}

void CMainFrame::KeepRestoredFrameOnScreen(bool geometryIsCurrent)
{
    if (placedWithDecoration || windowState() != Qt::WindowNoState || FrameMargins().isNull())
        return;
    QRect wanted = RestoredClientRect();
    if (geometry() != wanted) {
        setGeometry(wanted);
        placedWithDecoration = true;
    } else if (geometryIsCurrent) {
        placedWithDecoration = true;
    }
}

void CMainFrame::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // The window system may report the restored state before or after the restored geometry:
    // the state's own geometry may still be the maximised one.
    if (event->type() == QEvent::WindowStateChange)
        KeepRestoredFrameOnScreen(false);
}

void CMainFrame::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    KeepRestoredFrameOnScreen(true);
}

void CMainFrame::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    KeepRestoredFrameOnScreen(true);
}

int CMainFrame::OnCreate()
{
    if (!CreateToolBar())
        return -1;

    // Every relative path of the program lies in the working folder.
    EnterWorkingFolder();

    setCentralWidget(&view);
    view.PreCreateWindow();
    // Keys and the wheel always reach the map.
    setFocusProxy(&view);
    view.setFocus();
    return 0;
}

void CMainFrame::AddSourceMenu()
{
    QMenu* mapMenu = nullptr;
    for (QAction* top : menuBar()->actions())
        if (top->menu() && top->text() == QStringLiteral("&Map"))
            mapMenu = top->menu();
    if (!mapMenu)
        return;
    mapMenu->addSeparator();
    QMenu* sourceMenu = mapMenu->addMenu(QStringLiteral("S&ource"));
    sourceMenu->setToolTipsVisible(true);
    router.WatchMenu(sourceMenu);
    for (size_t i = 0; i < view.sources.size(); ++i) {
        // A name is shown as written: "&" marks no access letter.
        QString name = QString::fromStdString(view.sources[i].name);
        QAction* action = sourceMenu->addAction(name.replace(QLatin1Char('&'), QStringLiteral("&&")));
        const int32_t command = ID_SOURCE_FIRST + int32_t(i);
        router.BindAction(action, command);
        menuActions.emplace_back(command, action);
    }
}

bool CMainFrame::CreateToolBar()
{
    toolBar.setParent(this);
    toolBar.setObjectName("toolbar");
    toolBar.setMovable(false);
    toolBar.setFloatable(false);
    toolBar.setIconSize(QSize(kToolbarPictureSize, kToolbarPictureSize));
    toolBar.setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolBar.setContextMenuPolicy(Qt::PreventContextMenu);
    for (const ToolbarEntry& entry : ToolbarTable()) {
        if (entry.command == 0) {
            toolBar.addSeparator();
            continue;
        }
        QAction* action = toolBar.addAction(ToolbarIcon(entry.command),
                                            QString::fromStdString(entry.tooltip));
        action->setToolTip(QString::fromStdString(entry.tooltip));
        router.BindAction(action, entry.command);
        toolbarActions.emplace_back(entry.command, action);
    }
    addToolBar(Qt::TopToolBarArea, &toolBar);
    return true;
}

void CMainFrame::OnClose()
{
    // The view writes its settings before any window goes.
    view.close();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    OnClose();
    QMainWindow::closeEvent(event);
    event->accept();
}

void CMainFrame::focusInEvent(QFocusEvent* event)
{
    QMainWindow::focusInEvent(event);
    view.setFocus();
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    // The wheel belongs to the window with the keyboard focus, the map, wherever the pointer
    // is; the toolbar would swallow it, the menu bar would drop it.
    if (event->type() == QEvent::Wheel && view.TakeWheel(static_cast<QWheelEvent*>(event)))
        return true;
    return QMainWindow::eventFilter(watched, event);
}

bool CMainFrame::OnCmdMsg(int32_t command)
{
    // A command that became disabled since its menu item or button was drawn is not run.
    CCmdUI state(command);
    OnUpdateCmdUI(state);
    if (!state.enabled) {
        // An accelerator of a greyed command says why it does nothing.
        if (!state.reason.empty())
            statusLine.showMessage(QString::fromStdString(state.reason), kReasonShownMs);
        return true;
    }
    if (view.OnCmdMsg(command))
        return true;
    return app && app->OnCmdMsg(command);
}

bool CMainFrame::OnUpdateCmdUI(CCmdUI& ui)
{
    if (view.OnUpdateCmdUI(ui))
        return true;
    return app && app->OnUpdateCmdUI(ui);
}

QAction* CMainFrame::ToolbarAction(int32_t command) const
{
    for (const auto& [bound, action] : toolbarActions)
        if (bound == command)
            return action;
    return nullptr;
}

QAction* CMainFrame::MenuAction(int32_t command) const
{
    for (const auto& [bound, action] : menuActions)
        if (bound == command)
            return action;
    return nullptr;
}
