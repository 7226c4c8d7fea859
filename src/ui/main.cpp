// A plain main window around the map view, with the map commands in a menu.
#include <csignal>

#include <FreeImage.h>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <curl/curl.h>

#include "platform/filesystem.h"
#include "ui/framework.h"
#include "ui/map_view.h"

namespace {

class CMainWindow : public QMainWindow {
public:
    CMainWindow()
    {
        setWindowTitle(kAppName);
        router.AddTarget(&view);
        QMenu* file = menuBar()->addMenu("&File");
        Add(file, "&Download Tiles", ID_FILE_DOWNLOADTILES);
        file->addSeparator();
        QAction* exit = file->addAction("E&xit");
        connect(exit, &QAction::triggered, this, &QWidget::close);
        QMenu* map = menuBar()->addMenu("&Map");
        Add(map, "&Reset View", ID_MAP_RESETVIEW, "Ctrl+R");
        map->addSeparator();
        Add(map, "&Map", ID_MAP_MAP, "Ctrl+M");
        Add(map, "&Satellite", ID_MAP_SATELLITE, "Ctrl+S");
        Add(map, "&Hybrid", ID_MAP_HYBRID, "Ctrl+H");
        map->addSeparator();
        Add(map, "Draw &Grid", ID_MAP_DRAWGRID, "Ctrl+G");
        Add(map, "Draw &Labels", ID_MAP_DRAWLABELS, "Ctrl+L");
        QMenu* zoom = menuBar()->addMenu("&Zoom");
        for (int32_t command = ID_ZOOM_FIRST; command <= ID_ZOOM_LAST; ++command)
            Add(zoom, QString("Zoom %1").arg(command - kZoomCommandBase), command);
        for (QMenu* menu : {file, map, zoom})
            router.WatchMenu(menu);
        setCentralWidget(&view);
        view.setFocus();
    }

    // The view's window is created once the working folder is the program's.
    void CreateView() { view.PreCreateWindow(); router.UpdateCommandUI(); }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        view.close();
        event->accept();
    }

private:
    void Add(QMenu* menu, const QString& text, int32_t command, const char* shortcut = nullptr)
    {
        QAction* action = menu->addAction(text);
        if (shortcut) {
            action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
            action->setShortcutContext(Qt::WindowShortcut);
        }
        router.BindAction(action, command);
    }

    CMapView view;
    CCommandRouter router;
};

} // namespace

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
    int result;
    {
        QApplication app(argc, argv);
        CMainWindow frame;
        QDir::setCurrent(QString::fromStdString(ProgramFolder()));
        frame.CreateView();
        // Without a window manager (a bare X server) the maximised state is only a wish.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            frame.setGeometry(screen->availableGeometry());
        frame.showMaximized();
        result = app.exec();
    }
    curl_global_cleanup();
    FreeImage_DeInitialise();
    return result;
}
