#pragma once
// The map window: position model, settings, map commands, painting and navigation input.
//   state, settings, commands, notification   map_view.cpp
//   painting                                   map_view_paint.cpp
//   mouse and keyboard                         map_view_input.cpp

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <QCursor>
#include <QFont>
#include <QImage>
#include <QWidget>

#include "area/geo_area.h"
#include "download/area_job.h"
#include "download/download_worker.h"
#include "serve/tile_server.h"
#include "store/tile_store.h"
#include "tiles/geo_position.h"
#include "ui/framework.h"

// Command numbers of the map view (the shell's menu and toolbar carry the same numbers).
enum MapViewCommand : int32_t {
    ID_FILE_DOWNLOADTILES = 32772,
    ID_MAP_RESETVIEW = 32802,
    ID_MAP_MAP = 32803,
    ID_MAP_SATELLITE = 32804,
    ID_MAP_HYBRID = 32805,
    ID_MAP_DRAWGRID = 32806,
    ID_MAP_DRAWLABELS = 32807,
    ID_MAP_GOTO = 32829,
    ID_ZOOM_FIRST = 32808, // "Zoom -2"
    ID_ZOOM_LAST = 32827,  // "Zoom 17"
    // Zoom level of a zoom command: command - kZoomCommandBase.
    kZoomCommandBase = 32810,
    // Map > Source: source i of the view's list (0 the built-in one) is ID_SOURCE_FIRST + i.
    ID_SOURCE_FIRST = 33000,
    ID_SOURCE_LAST = 33099,
};

// Layout of every grid image as the painter takes it.
struct TileImageInfo {
    int32_t width = 0;
    int32_t height = 0;  // rows stored bottom row first
    int32_t planes = 0;
    int32_t bitCount = 0;
};

class CMapView;

// One command range of the view and its handlers; further ranges (the shell's commands, which
// are view members of their own files) join through AddCommandRoute.
struct CommandRoute {
    int32_t first;
    int32_t last;
    void (CMapView::*handler)(int32_t command);
    void (CMapView::*update)(CCmdUI& ui); // may be null: always enabled, no check mark
};

class CMapView : public QWidget, public CCommandTarget {
    Q_OBJECT
public:
    static constexpr int32_t kTileSize = 256;
    // Area of the queue-size box, repainted alone when a notification shows nothing new.
    static constexpr int32_t kQueueBoxWidth = 150;
    static constexpr int32_t kQueueBoxHeight = 20;

    explicit CMapView(QWidget* parent = nullptr);
    ~CMapView() override;

    // Before the window is first shown, with the working folder already the program folder:
    // reads the first four settings and opens the packs. Runs by itself at the first show if the
    // owner did not call it.
    void PreCreateWindow();
    // The close request: writes the nine settings.
    void OnClose();
    void OnSize(int32_t width, int32_t height);
    void OnTilesChanged();

    void ResetView();
    void SetZoomAt(int32_t newZoom, int32_t x, int32_t y);
    // Redraws the whole client area at once.
    void Redraw();

    // The place shown at client pixel (x, y); none off the world's north or south edge.
    std::optional<GeoPoint> PlaceAt(int32_t x, int32_t y) const;
    // The place under the pointer while it is over the map.
    std::optional<GeoPoint> PointerPlace() const;
    // Centres the map on the place at the current zoom.
    void GoTo(const GeoPoint& place);
    // Asks for a place ("51.5, -0.12" or a "geo:" address) and goes there.
    void OnGoTo(int32_t command);

    // Command routing: the view is offered every command and update request first.
    bool OnCmdMsg(int32_t command) override;
    bool OnUpdateCmdUI(CCmdUI& ui) override;
    void AddCommandRoute(const CommandRoute& route);

    // Map commands.
    void OnDownloadTiles(int32_t command);
    void OnResetView(int32_t command);
    void OnMapType(int32_t command);
    void OnDrawGrid(int32_t command);
    void OnDrawLabels(int32_t command);
    void OnZoom(int32_t command);
    void OnUpdateDownloadTiles(CCmdUI& ui);
    void OnUpdateMapType(CCmdUI& ui);
    void OnUpdateDrawGrid(CCmdUI& ui);
    void OnUpdateDrawLabels(CCmdUI& ui);
    void OnUpdateZoom(CCmdUI& ui);
    void OnSource(int32_t command);
    void OnUpdateSource(CCmdUI& ui);
    // Shows source i of sources: its packs, its cache, a map type it has, its tiles made for
    // the screen's device pixel ratio where it has such.
    void SelectSource(size_t index);
    // Selects the source again where the window's new screen asks for tiles of another size.
    void OnScreenChanged();

    // Navigation (client pixels; Shift and Ctrl as the keyboard state has them).
    void OnLButtonDown(int32_t x, int32_t y, Qt::KeyboardModifiers keys);
    void OnLButtonUp(int32_t x, int32_t y);
    void OnMouseMove(int32_t x, int32_t y, Qt::KeyboardModifiers keys);
    void OnCaptureChanged();
    void OnMouseWheel(int32_t delta, QPoint screenPoint);
    // The wheel of a Qt event, wherever it was turned; false when it has no vertical movement.
    bool TakeWheel(QWheelEvent* event);
    // True when the key has an action in the key table.
    bool OnKeyDown(int key, Qt::KeyboardModifiers keys);
    void OnKeyUp(int key, Qt::KeyboardModifiers keys);
    void UpdateCursor(Qt::KeyboardModifiers keys);
    // Wheel movement not yet turned into zoom steps, shared by the whole program.
    static int32_t WheelAccumulator();
    static void ResetWheelAccumulator();

    // The click that selects a tile for precaching while selection mode is on; the shell's
    // precache commands provide it.
    virtual void OnSelectTileClick(int32_t x, int32_t y);

    // Commands of the File menu: packing, unpacking, precaching, the status image
    // (map_view_commands.cpp).
    void AddShellCommandRoutes();
    void OnPackCacheFolder(int32_t command = 0);
    void OnUnpackPackFile(int32_t command = 0);
    void OnExportArchive(int32_t command = 0);
    // Starts serving every source to other programs at the address of the setting
    // "serveaddress" (127.0.0.1:8018 by default), or stops.
    void OnServeTiles(int32_t command = 0);
    void OnUpdateServeTiles(CCmdUI& ui);
    // "http://127.0.0.1:8018/" while serving, else empty.
    std::string ServingUrl() const;
    // Asks for the file, runs the job on it behind the busy cursor and its progress dialog, which
    // names it (working), and tells how it went unless it was cancelled.
    using FileJob = std::function<bool(const std::string& path, const JobProgressFn& progress)>;
    void RunFileJob(const FileDialogRequest& request, const FileJob& job, const char* working, const char* done,
                    const char* failed);
    void OnPrecacheZoomLevel(int32_t command);
    void OnSelectTile(int32_t command);
    void OnUpdatePrecache(CCmdUI& ui);
    void OnGenerateStatusImage(int32_t command = 0);
    // Why no precache may start now (downloading switched off, another precache running);
    // empty when one may.
    std::string PrecacheBlocked() const;

    // File > Precache > Area...: the dialog, its area shown over the map while it is open,
    // then the job it chose behind its progress dialog (map_view_area.cpp).
    void OnPrecacheArea(int32_t command = 0);
    // Runs the job on a thread of its own until it ends or is cancelled, the window painting
    // meanwhile, and tells how it went.
    void RunAreaPrecache(const AreaJobRecord& record, const GeoArea& area);
    // The map as shown, "WEST,SOUTH,EAST,NORTH" in degrees; the whole world's width when the
    // window is wider than the world, the map's edge where the window reaches past it.
    std::string ShownBox() const;
    // Paints the area over the map from now on; null for none.
    void ShowArea(const GeoArea* area);
    const std::optional<GeoArea>& AreaShown() const { return areaShown; }

    // Grid operations of the store, keeping the painter's copies of the cells in step.
    void GridResize(int32_t newCols, int32_t newRows);
    void GridScrollWest();
    void GridScrollEast();
    void GridScrollNorth();
    void GridScrollSouth();
    bool GridReload(const TileKey& key, bool ask = false);
    void GridRebuild();
    void GridSetPosition(int32_t zoom, int32_t left, int32_t top);

    // The picture painted for cell (c, r): the copy of its tile, or the placeholder.
    const QImage& CellPicture(int32_t col, int32_t row);
    const QImage& PlaceholderPicture() const;
    CTilesChangedPoster& TilesChangedPoster() { return tilesChangedPoster; }

    // State, in the order the view keeps it.
    int32_t originX = 0;
    int32_t originY = 0;
    CTileStore store;
    TileImageInfo tileInfo;
    FIBITMAP* placeholders[kMapTypeCount] = {};
    bool firstSize = true;
    bool dragging = false;
    bool drawGrid = false;
    bool drawLabels = false;
    bool selectTileMode = false;
    int32_t selectBottomZoom = 0;
    int32_t mouseX = 0;
    int32_t mouseY = 0;
    int32_t dragLastX = 0;
    int32_t dragLastY = 0;
    // The map type the user chose last, shown wherever the source has it.
    int32_t chosenMapType = Map;
    // The tile sources offered, the built-in one first, and the one shown.
    std::vector<TileSource> sources = {TileSource{}};
    size_t sourceIndex = 0;
    // While serving: what is served, read apart from the view's own store, and the server.
    std::unique_ptr<CServedCatalog> servedCatalog;
    std::unique_ptr<CTileServer> tileServer;
    // The eight download workers with their barrier: started last, stopped before anything goes.
    CDownloadWorkers workers;

    // What the queue box tells beside the queue's size, each note ending in a space; empty for
    // a queue that only waits its turn.
    std::string QueueNotes();

Q_SIGNALS:
    // The map moved or zoomed, or the pointer moved over it or left it.
    void ViewChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct CellCopy {
        FIBITMAP* source = nullptr;
        QImage picture; // null: paint the placeholder
        // The picture filtered to the device size it was last painted at, where that is not a
        // whole multiple of its own: made once, not on every paint.
        QImage fitted;
    };

    void AddViewCommandRoutes();
    void CopyCell(int32_t col, int32_t row);
    void CopyAllCells();
    CellCopy& Cell(int32_t col, int32_t row) { return cells[size_t(row) * size_t(cellCols) + size_t(col)]; }
    void PaintTiles(QPainter& painter, const QRect& area);
    // What is drawn over the device pixels of cell (col, row), of the size device: its picture
    // where each of its pixels becomes a whole square of them, else a filtered copy.
    const QImage& DevicePicture(int32_t col, int32_t row, const QSize& device);
    void PaintCrossAndSelection(QPainter& painter);
    void PaintQueueBox(QPainter& painter);
    // The tiles of the shown area at the zoom shown, tinted.
    void PaintAreaShown(QPainter& painter);
    // The current source's credit in the bottom-right corner, where it has one.
    void PaintAttribution(QPainter& painter);

    bool created = false;
    bool pointerInside = false;
    bool screenWatched = false;
    CTilesChangedPoster tilesChangedPoster{this};
    std::vector<CommandRoute> commandRoutes;
    QImage placeholderPictures[kMapTypeCount];
    std::vector<CellCopy> cells;
    int32_t cellCols = 0;
    int32_t cellRows = 0;
    QFont labelFont;
    QFont queueFont;
    // Whether the queue box last showed notes, which widen it beyond its usual area.
    bool queueNotesShown = false;
    std::optional<GeoArea> areaShown;
    QCursor zoomInCursor;
    QCursor zoomOutCursor;
    enum CursorKind { ArrowCursor, ZoomInCursor, ZoomOutCursor } cursorKind = ArrowCursor;
};

// The text of File > Precache > Map Tiles > "All of Zoom <zoom>" for a configured source: the
// tiles it serves at that zoom ("All of Zoom 9 (4,096 tiles)"), or that it serves none there.
std::string PrecacheItemText(const TileSource& source, int32_t zoom);
// The tiles of a map type the source serves at zoom.
int64_t SourceTileCount(const TileSource& source, int32_t zoom);
// Where the workers fetch: the environment, then the settings "maphost" and "sathost" (read
// only), then the local service; malformed values are passed over.
ServiceEndpoints ReadServiceEndpoints();
// The device pixels a rectangle of the view's logical pixels covers at a device pixel ratio, each
// edge rounded on its own: rectangles that meet meet on the device too.
QRect DeviceRect(const QRect& logical, qreal ratio);
// The picture of one grid tile as RGB32, top row first, 256 or 512 pixels square; null for a
// bitmap of another layout.
QImage TilePicture(FIBITMAP* bitmap);
