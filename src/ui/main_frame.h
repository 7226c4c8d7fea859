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

class CTilestashApp;
class QAction;

// The restored frame's client rectangle: the frame, window borders included, covers the work
// area with its sizing borders just outside it.
QRect FrameClientRect(const QRect& workArea, const QMargins& frameMargins);

class CMainFrame : public QMainWindow, public CCommandTarget {
    Q_OBJECT
public:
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

    // Parts of the frame object, in this order: destroyed toolbar first, then the view.
    CMapView view;
    QToolBar toolBar;

protected:
    void closeEvent(QCloseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool CreateToolBar();
    // Map > Source: one checked item per tile source of the view.
    void AddSourceMenu();

    CTilestashApp* app;
    CCommandRouter router;
    std::vector<std::pair<int32_t, QAction*>> menuActions;
    std::vector<std::pair<int32_t, QAction*>> toolbarActions;
};
