#pragma once
// The main frame: menu bar, toolbar and accelerators around the map view, which it offers
// every command and every update request first.

#include <cstdint>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QMargins>
#include <QRect>
#include <QToolBar>

#include "platform/working_folder.h"
#include "ui/framework.h"
#include "ui/map_view.h"
#include "ui/status_bar.h"

class CTilestashApp;
class QAction;
class QWindow;

// The restored frame's client rectangle: the frame, window borders included, covers the work
// area with its sizing borders just outside it.
QRect FrameClientRect(const QRect& workArea, const QMargins& frameMargins);
// Replaces where the frame learns its window's decoration (the offscreen platform has no
// caption); null puts the platform's own back. None while the window does not exist.
void SetFrameMarginsSeam(std::function<QMargins(const QWindow*)> seam);

class CMainFrame : public QMainWindow, public CCommandTarget {
    Q_OBJECT
public:
    // How long the status bar tells why a greyed command did nothing.
    static constexpr int kReasonShownMs = 8000;

    explicit CMainFrame(CTilestashApp* app = nullptr);
    ~CMainFrame() override;

    // Creates the window: position and styles, menu, then OnCreate; then the accelerators,
    // icon and title. False when OnCreate failed.
    bool LoadFrame();
    bool PreCreateWindow();
    int OnCreate();
    void OnClose();

    bool OnCmdMsg(int32_t command) override;
    bool OnUpdateCmdUI(CCmdUI& ui) override;

    CCommandRouter& Router() { return router; }
    // The toolbar's action of a command, or null.
    QAction* ToolbarAction(int32_t command) const;
    // Every menu item's action of a command (one each), or null.
    QAction* MenuAction(int32_t command) const;

    // Parts of the frame object, in this order: destroyed status bar and toolbar first, then the view.
    CMapView view;
    QToolBar toolBar;
    CFrameStatusBar statusLine{view};

protected:
    void closeEvent(QCloseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool CreateToolBar();
    // Map > Source: one checked item per tile source of the view.
    void AddSourceMenu();
    // The decoration the window system gives the frame, none before it is known.
    QMargins FrameMargins() const;
    QRect RestoredClientRect() const;
    // Once, the first time the frame is restored with its decoration known: the restored frame
    // lies within the work area, caption included. Afterwards the restored place is the user's.
    void KeepRestoredFrameOnScreen(bool geometryIsCurrent);

    CTilestashApp* app;
    // The restored frame has been checked against the real decoration.
    bool placedWithDecoration = false;
    CCommandRouter router;
    std::vector<std::pair<int32_t, QAction*>> menuActions;
    std::vector<std::pair<int32_t, QAction*>> toolbarActions;
};
