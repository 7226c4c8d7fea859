/*
 * Keeps a window of map tiles in step with a tile store and turns size changes, menu commands and
 * finished downloads into a new position and a repaint. The view's position is split in two: the
 * store holds the zoom and the tile number of the top-left cell, while the view holds that cell's
 * pixel origin, so code that moves the map sets both. The grid wrappers change the store first and
 * then bring the view's converted pictures, one per cell, into line with it. Settings and the tile
 * source are loaded before the first sizing, which restores the saved position over a default one.
 * Background threads start at the end of construction and are stopped before the view's members
 * go.
 */
#include "ui/map_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <QCloseEvent>
#include <QInputDialog>
#include <QResizeEvent>
#include <QShowEvent>
#include <QWindow>

#include "ui/cursors.h"
#include "ui/source_files.h"

namespace {

// Placeholder colours per map type, as bytes blue, green, red.
constexpr uint8_t kPlaceholderColours[kMapTypeCount][3] = {
    {0xCC, 0xB3, 0x99}, // map: #99B3CC
    {0x54, 0x1A, 0x1B}, // satellite: #1B1A54
    {0x54, 0x1A, 0x1B}, // hybrid: #1B1A54
};

// Saved positions are unwrapped tile numbers; beyond this a value can only be damage, and
// the zoom arithmetic would overflow.
constexpr int32_t kSavedTileLimit = 1 << 24;
// The lowest origin SetZoomAt can produce: a tile offset of up to 256 plus half the grid's spare
// width, which is at most 127. Saved origins outside -383..0 are ignored.
constexpr int32_t kMinOrigin = -383;

// Floor division and its non-negative remainder, for positions left of or above the grid.
int32_t FloorDiv(int32_t a, int32_t b)
{
    int32_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The most tiles a span of this many pixels can touch at its worst alignment. 257 pixels give 511
// / 256 + 1 = 2, but 258 can cover the last pixel of one tile, a whole tile and the first pixel of
// a third, and give 512 / 256 + 1 = 3.
int32_t GridCount(int32_t pixels)
{
    return (pixels + 254) / CMapView::kTileSize + 1;
}

} // namespace

ServiceEndpoints ReadServiceEndpoints()
{
    // The default-constructed hosts serve as fallbacks for the two settings, and the result in
    // turn as the fallback handed to the environment lookup.
    ServiceEndpoints fromSettings;
    fromSettings.mapHost = GetProfileString("maphost", fromSettings.mapHost);
    fromSettings.satelliteHost = GetProfileString("sathost", fromSettings.satelliteHost);
    return EndpointsFromEnvironment(fromSettings);
}

QImage TilePicture(FIBITMAP* bitmap)
{
    // The copy loop below steps three bytes per pixel, so other depths and image types are turned
    // away here. Callers see a null picture and paint the placeholder.
    if (!bitmap || FreeImage_GetImageType(bitmap) != FIT_BITMAP || FreeImage_GetBPP(bitmap) != 24)
        return QImage();
    const unsigned side = FreeImage_GetWidth(bitmap);
    if ((side != unsigned(CMapView::kTileSize) && side != 2u * CMapView::kTileSize) ||
        FreeImage_GetHeight(bitmap) != side)
        return QImage();
    const int size = int(side);
    QImage picture(size, size, QImage::Format_RGB32);
    // Scanline 0 of the bitmap is the bottom row: flip once here, never while painting.
    for (int y = 0; y < size; ++y) {
        const BYTE* source = FreeImage_GetScanLine(bitmap, size - 1 - y);
        // Format_RGB32 stores a pixel as one 32-bit value whose top byte must be 0xFF. The FI_RGBA
        // constants pick the source bytes, because FreeImage's channel order depends on the
        // platform.
        auto* target = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < size; ++x, source += 3)
            target[x] = 0xFF000000u | (QRgb(source[FI_RGBA_RED]) << 16) | (QRgb(source[FI_RGBA_GREEN]) << 8) |
                        QRgb(source[FI_RGBA_BLUE]);
    }
    return picture;
}

// ---------------------------------------------------------------- construction and destruction

CMapView::CMapView(QWidget* parent) : QWidget(parent)
{
    tileInfo.width = kTileSize;
    tileInfo.height = kTileSize;
    tileInfo.planes = 1;
    tileInfo.bitCount = 24;

    for (int32_t type = 0; type < kMapTypeCount; ++type) {
        FIBITMAP* placeholder = FreeImage_Allocate(kTileSize, kTileSize, 24);
        for (int32_t y = 0; y < kTileSize; ++y) {
            BYTE* line = FreeImage_GetScanLine(placeholder, y);
            for (int32_t x = 0; x < kTileSize; ++x) {
                line[3 * x + FI_RGBA_BLUE] = kPlaceholderColours[type][0];
                line[3 * x + FI_RGBA_GREEN] = kPlaceholderColours[type][1];
                line[3 * x + FI_RGBA_RED] = kPlaceholderColours[type][2];
            }
        }
        // The view owns this bitmap until the destructor unloads it. The QImage made from it on
        // the next line holds its own pixels, so neither depends on the other's lifetime.
        placeholders[type] = placeholder;
        placeholderPictures[type] = TilePicture(placeholder);
    }

    // The view paints every pixel itself: no background, no erase.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt would send move events only while a button is held, and the pointer's
    // place could not be followed.
    setMouseTracking(true);

    labelFont = QFont(QStringLiteral("Small Fonts"));
    labelFont.setPointSizeF(6.0);
    queueFont = QFont(QStringLiteral("Tahoma"));
    queueFont.setPointSizeF(10.0);

    zoomInCursor = MakeMagnifierCursor(true);
    zoomOutCursor = MakeMagnifierCursor(false);

    // Routes are searched in the order they are added, so the view's own commands take precedence
    // over the shell's where ranges overlap.
    AddViewCommandRoutes();
    AddShellCommandRoutes();

    // Comes last because the workers are handed the store and the notification poster, and may use
    // them from other threads as soon as they start.
    workers.Start(store, tilesChangedPoster.Callable(), ReadServiceEndpoints());
}

CMapView::~CMapView()
{
    // Every worker and precache thread has ended before anything it uses goes.
    store.StopPrecacheThreads();
    workers.Stop();
    for (FIBITMAP*& placeholder : placeholders) {
        FreeImage_Unload(placeholder);
        placeholder = nullptr;
    }
}

void CMapView::PreCreateWindow()
{
    // Both the first show and the first sizing can get here, whichever comes earlier, as can the
    // owner. The flag makes later calls do nothing.
    if (created)
        return;
    created = true;
    store.downloadTiles = GetProfileInt("downloadtiles", store.downloadTiles);
    int32_t mapType = GetProfileInt("maptype", store.mapType);
    if (mapType >= 0 && mapType < kMapTypeCount)
        store.mapType = mapType;
    // Has to be set before SelectSource below, which starts from the chosen type and not from the
    // store's.
    chosenMapType = store.mapType;
    GridRebuild();
    drawGrid = GetProfileInt("drawgrid", drawGrid) != 0;
    drawLabels = GetProfileInt("drawlabels", drawLabels) != 0;
    // The saved source, or the built-in one when it is gone; its packs are opened.
    std::vector<std::string> problems;
    sources = ReadTileSources(problems);
    const std::string saved = GetProfileString("source", std::string());
    SelectSource(FindTileSource(sources, saved));
    ReportSourceProblems(problems);
}

void CMapView::SelectSource(size_t index)
{
    // An index past the end falls back to the first source, so the list must hold at least one
    // entry.
    sourceIndex = index < sources.size() ? index : 0;
    const TileSource& source = sources[sourceIndex];
    // The user's map type where the source has it, else one it has.
    store.mapType = chosenMapType;
    // The search runs downwards without stopping, so the lowest-numbered layer wins: a source with
    // types 1 and 2 sets 2, then 1, and ends on 1. chosenMapType is left alone, so a later source
    // that has the user's type shows it again.
    if (!HasLayer(source, store.mapType))
        for (int32_t type = kMapTypeCount - 1; type >= 0; --type)
            if (HasLayer(source, type))
                store.mapType = type;
    // The tiles made for the screen's density where the source has them.
    store.UseSource(ForScreen(source, devicePixelRatioF()));
    GridRebuild();
}

void CMapView::OnScreenChanged()
{
    // Selecting a source rebuilds the whole grid, so the variant the new screen calls for is first
    // compared with the one in use. A move between screens of equal density changes nothing.
    const TileSource shown = ForScreen(sources[sourceIndex], devicePixelRatioF());
    const std::shared_ptr<const TileSource> current = store.Source();
    if (shown.pictureSide != current->pictureSide || shown.ratioText != current->ratioText)
        SelectSource(sourceIndex);
}

void CMapView::showEvent(QShowEvent* event)
{
    PreCreateWindow();
    QWidget::showEvent(event);
    // A window moved to a screen of another density shows the tiles made for that one.
    if (QWindow* shownIn = window()->windowHandle(); shownIn && !screenWatched) {
        screenWatched = true;
        connect(shownIn, &QWindow::screenChanged, this, &CMapView::OnScreenChanged);
    }
}

void CMapView::OnClose()
{
    // In one go: the file is rewritten once.
    CProfileWriter profile;
    profile.WriteInt("downloadtiles", store.downloadTiles);
    // The user's choice is saved, not store.mapType, which may be a substitute for a source
    // without that layer.
    profile.WriteInt("maptype", chosenMapType);
    profile.WriteInt("drawgrid", drawGrid ? 1 : 0);
    profile.WriteInt("drawlabels", drawLabels ? 1 : 0);
    profile.WriteInt("zoom", store.zoom);
    profile.WriteInt("left", store.left);
    profile.WriteInt("top", store.top);
    profile.WriteInt("left2", originX);
    profile.WriteInt("top2", originY);
    // A user who never chose another source keeps the settings of the built-in one alone.
    const std::string& group = sources[sourceIndex].group;
    // The built-in source has an empty group. It is written when another name was saved earlier,
    // since that name would otherwise be selected again at the next start.
    if (!group.empty() || !GetProfileString("source", std::string()).empty())
        profile.WriteString("source", group);
}

void CMapView::closeEvent(QCloseEvent* event)
{
    // The workers give up their fetches while the settings are written and the windows go;
    // the destructor joins them.
    workers.BeginStop();
    OnClose();
    QWidget::closeEvent(event);
}

// ---------------------------------------------------------------- size and position

void CMapView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    OnSize(event->size().width(), event->size().height());
}

void CMapView::OnSize(int32_t width, int32_t height)
{
    // A window without area has no grid to size. Returning here also leaves firstSize set, so the
    // saved position waits for a real size.
    if (width <= 0 || height <= 0)
        return;
    // Map type and source must be settled before the cells are filled.
    if (!created)
        PreCreateWindow();
    int32_t newCols = GridCount(width);
    int32_t newRows = GridCount(height);
    // Many sizes share one grid: widths from 770 to 1025 all need 5 columns. Within such a range
    // the tiles and the position stay as they are.
    if (newCols == store.cols && newRows == store.rows)
        return;
    // A configured source is asked only for the view that is shown: not for the cells of the
    // first size and of the reset view, which the saved view replaces at once.
    const int32_t downloadTiles = store.downloadTiles;
    if (firstSize && !store.Source()->IsBuiltIn())
        store.downloadTiles = 0;
    GridResize(newCols, newRows);
    if (firstSize) {
        firstSize = false;
        // Supplies the defaults for the saved values read below. An out-of-range value falls back
        // on its own, without discarding the others.
        ResetView();
        // Restored before GridSetPosition, so the saved view is the first one that may be
        // downloaded.
        store.downloadTiles = downloadTiles;
        int32_t top = GetProfileInt("top", store.top);
        int32_t left = GetProfileInt("left", store.left);
        int32_t zoom = GetProfileInt("zoom", store.zoom);
        if (zoom < kMinZoom || zoom > kMaxZoom)
            zoom = store.zoom;
        if (left < -kSavedTileLimit || left > kSavedTileLimit)
            left = store.left;
        if (top < -kSavedTileLimit || top > kSavedTileLimit)
            top = store.top;
        GridSetPosition(zoom, left, top);
        // Read after ResetView, which has set the origin that stands in when no valid one was
        // saved.
        int32_t savedX = GetProfileInt("left2", originX);
        int32_t savedY = GetProfileInt("top2", originY);
        if (savedX >= kMinOrigin && savedX <= 0)
            originX = savedX;
        if (savedY >= kMinOrigin && savedY <= 0)
            originY = savedY;
    }
    Redraw();
}

// Puts world pixel (512, 768) of zoom 14 in the middle of the window. With a width of 1100, hx is
// 550 and the left edge lies at world pixel -38: left becomes -1 and originX -256 + 38 = -218,
// which puts pixel 512 at -218 + 768 = 550. The origin comes out within -255..0. Painting is left
// to the caller.
void CMapView::ResetView()
{
    int32_t hx = width() / 2;
    int32_t hy = height() / 2;
    int32_t left = FloorDiv(512 - hx, kTileSize);
    originX = kTileSize * left - (512 - hx);
    int32_t top = FloorDiv(768 - hy, kTileSize);
    originY = kTileSize * top - (768 - hy);
    GridSetPosition(14, left, top);
}

// Changes the zoom and brings the map point at client (x, y) to the middle of the window. The
// point is held as a tile number and a pixel offset, carried through the zoom levels one at a
// time, then turned back into a top-left tile and an origin. Lower zoom numbers are closer: each
// step down doubles the tile numbers. An unchanged or out-of-range zoom does nothing.
void CMapView::SetZoomAt(int32_t newZoom, int32_t x, int32_t y)
{
    const int32_t zoom = store.zoom;
    if (newZoom < kMinZoom || newZoom > kMaxZoom || newZoom == zoom)
        return;
    int32_t dx = x - originX;
    int32_t dy = y - originY;
    // A point left of or above the grid (the wheel can point outside the window) is kept as a
    // whole tile and an offset of 0..255, so the new origin stays within -383..0 as for any other
    // point; for points on the grid this is the truncating division itself.
    int32_t tx = store.left + FloorDiv(dx, kTileSize);
    int32_t ty = store.top + FloorDiv(dy, kTileSize);
    int32_t px = dx - kTileSize * FloorDiv(dx, kTileSize);
    int32_t py = dy - kTileSize * FloorDiv(dy, kTileSize);

    // Far outside the world the doubling below would overflow: columns move by whole worlds
    // (the same picture), rows stop at a band of placeholders beyond the world's edge.
    const int32_t world = TilesPerAxis(zoom);
    const int32_t margin = 1024;
    // The margin leaves positions near the world untouched, so ordinary zooming does not jump by a
    // world. With a world of 8 tiles, column 2000 lies beyond 16 + 1024 and becomes 2000 - 8 * 250
    // = 0.
    if (tx < -world - margin || tx > 2 * world + margin)
        tx -= world * FloorDiv(tx, world);
    if (ty < -world - margin)
        ty = -world - margin;
    else if (ty > 2 * world + margin)
        ty = 2 * world + margin;

    // Doubles the position and carries into the next tile: tile 3, offset 200 becomes tile 7,
    // offset 144. An offset of exactly 256 is not carried; it names the same point and is why
    // origins can reach -383.
    auto zoomIn = [](int32_t& t, int32_t& p) {
        p *= 2;
        t *= 2;
        if (p > kTileSize) {
            t += 1;
            p -= kTileSize;
        }
    };
    // Halves the position. An odd tile is the second half of its parent, hence the extra 256: tile
    // 7, offset 144 becomes tile 3, offset 200. Negative odd tiles are first lowered by one so
    // that the truncating division rounds down, as -3 to -4 to -2.
    auto zoomOut = [](int32_t& t, int32_t& p) {
        if (t % 2 != 0) {
            p += kTileSize;
            if (t < 0)
                t -= 1;
        }
        t /= 2;
        p /= 2;
    };
    // At most one of the two loops runs, depending on the direction of the change.
    for (int32_t level = zoom; level > newZoom; --level) {
        zoomIn(tx, px);
        zoomIn(ty, py);
    }
    for (int32_t level = zoom; level < newZoom; ++level) {
        zoomOut(tx, px);
        zoomOut(ty, py);
    }
    // With an odd count the middle tile is count / 2 and nothing needs shifting. An even count has
    // its centre on a tile border, so the position moves half a tile on, carrying into the next
    // tile where needed; the origin formula below then serves both cases.
    auto centre = [](int32_t count, int32_t& t, int32_t& p) {
        if (count % 2 != 0)
            return;
        if (p >= 128) {
            p -= 128;
            t += 1;
        } else {
            p += 128;
        }
    };
    centre(store.cols, tx, px);
    centre(store.rows, ty, py);
    const int32_t w = width();
    const int32_t h = height();
    // The second term is half of what the grid has beyond the window and a spare 255 pixels. With
    // a width of 1000 there are 5 columns and the term is 25 / 2 = 12. A point at tile 6, offset
    // 88 gives originX -100 and left 4, and lands at -100 + 2 * 256 + 88 = 500, the middle.
    originX = -px - ((kTileSize * store.cols - w - 255) / 2);
    originY = -py - ((kTileSize * store.rows - h - 255) / 2);
    GridSetPosition(newZoom, tx - store.cols / 2, ty - store.rows / 2);
    Redraw();
}

void CMapView::Redraw()
{
    RedrawNow(this);
    Q_EMIT ViewChanged();
}

std::optional<GeoPoint> CMapView::PlaceAt(int32_t x, int32_t y) const
{
    const double world = double(kTileSize) * TilesPerAxis(store.zoom);
    // The top-left tile starts at originX, so subtracting it gives the pixel within the grid. The
    // added half takes the centre of the pixel, not its edge.
    const double fx = (double(kTileSize) * store.left + x - originX + 0.5) / world;
    const double fy = (double(kTileSize) * store.top + y - originY + 0.5) / world;
    if (fy < 0 || fy > 1)
        return std::nullopt;
    // Columns repeat around the world, so dropping the whole part of fx gives the same longitude
    // in each copy; rows do not repeat, hence the check above.
    return GeoPoint{LatitudeAt(fy), LongitudeAt(fx - std::floor(fx))};
}

std::optional<GeoPoint> CMapView::PointerPlace() const
{
    if (!pointerInside)
        return std::nullopt;
    return PlaceAt(mouseX, mouseY);
}

void CMapView::GoTo(const GeoPoint& place)
{
    const double world = double(kTileSize) * TilesPerAxis(store.zoom);
    // A place on the eastern or southern edge has fraction 1 and would land on pixel world, one
    // past the last, so it is held to world - 1.
    const int32_t wx = int32_t(std::min(std::floor(WorldFractionX(place.longitude) * world), world - 1));
    const int32_t wy = int32_t(std::min(std::floor(WorldFractionY(place.latitude) * world), world - 1));
    const int32_t hx = width() / 2;
    const int32_t hy = height() / 2;
    const int32_t left = FloorDiv(wx - hx, kTileSize);
    const int32_t top = FloorDiv(wy - hy, kTileSize);
    // The same split as in ResetView: for wx 1300 and a width of 1000 the left edge is at 800,
    // giving left 3 and originX 768 - 800 = -32.
    originX = kTileSize * left - (wx - hx);
    originY = kTileSize * top - (wy - hy);
    GridSetPosition(store.zoom, left, top);
    Redraw();
}

void CMapView::OnGoTo(int32_t)
{
    // Offers the current centre as the text to edit. The field starts empty when the centre lies
    // beyond the north or south edge.
    const std::optional<GeoPoint> centre = PlaceAt(width() / 2, height() / 2);
    bool ok = false;
    const QString text = QInputDialog::getText(
        this, QString::fromLatin1(kAppName),
        QStringLiteral("Latitude and longitude in degrees, as 51.5, -0.12 or geo:51.5,-0.12:"), QLineEdit::Normal,
        centre ? QString::fromStdString(FormatGeoPoint(*centre)) : QString(), &ok);
    if (!ok)
        return;
    GeoPoint place;
    if (!ParseGeoPoint(text.toStdString(), place)) {
        ShowMessageBox("\"" + text.trimmed().left(80).toStdString() +
                       "\" is not a place: give the latitude (-90 to 90) and the longitude (-180 to 180) in "
                       "degrees, as 51.5, -0.12 or geo:51.5,-0.12.");
        return;
    }
    GoTo(place);
}

// ---------------------------------------------------------------- notification

void CMapView::customEvent(QEvent* event)
{
    if (event->type() == kTilesChangedEvent) {
        OnTilesChanged();
        event->accept();
        return;
    }
    QWidget::customEvent(event);
}

void CMapView::OnTilesChanged()
{
    tilesChangedPoster.Taken();
    bool replaced = false;
    if (!store.completedQueue.IsEmpty()) {
        TileKey key;
        // Both queues are drained before painting, so a burst of finished tiles costs one redraw.
        // A key whose tile is not in the grid makes GridReload return false and adds nothing.
        while (store.completedQueue.Pop(key, false))
            if (GridReload(key))
                replaced = true;
    }
    if (!store.leftSourceQueue.IsEmpty()) {
        TileKey key;
        while (store.leftSourceQueue.Pop(key, false))
            if (GridReload(key, true))
                replaced = true;
    }
    // Notes widen the queue box beyond its usual area.
    if (replaced || queueNotesShown || !QueueNotes().empty())
        Redraw();
    else
        RedrawNow(this, QRect(0, 0, kQueueBoxWidth, kQueueBoxHeight));
}

// ---------------------------------------------------------------- commands

void CMapView::AddViewCommandRoutes()
{
    AddCommandRoute({ID_FILE_DOWNLOADTILES, ID_FILE_DOWNLOADTILES, &CMapView::OnDownloadTiles,
                     &CMapView::OnUpdateDownloadTiles});
    AddCommandRoute({ID_MAP_RESETVIEW, ID_MAP_RESETVIEW, &CMapView::OnResetView, nullptr});
    AddCommandRoute({ID_MAP_GOTO, ID_MAP_GOTO, &CMapView::OnGoTo, nullptr});
    AddCommandRoute({ID_MAP_MAP, ID_MAP_HYBRID, &CMapView::OnMapType, &CMapView::OnUpdateMapType});
    AddCommandRoute({ID_MAP_DRAWGRID, ID_MAP_DRAWGRID, &CMapView::OnDrawGrid, &CMapView::OnUpdateDrawGrid});
    AddCommandRoute({ID_MAP_DRAWLABELS, ID_MAP_DRAWLABELS, &CMapView::OnDrawLabels, &CMapView::OnUpdateDrawLabels});
    AddCommandRoute({ID_ZOOM_FIRST, ID_ZOOM_LAST, &CMapView::OnZoom, &CMapView::OnUpdateZoom});
    AddCommandRoute({ID_SOURCE_FIRST, ID_SOURCE_LAST, &CMapView::OnSource, &CMapView::OnUpdateSource});
}

void CMapView::AddCommandRoute(const CommandRoute& route)
{
    commandRoutes.push_back(route);
}

// Runs the first route whose range, both ends included, holds the command and which has a handler.
// False tells the caller that the command was not taken here.
bool CMapView::OnCmdMsg(int32_t command)
{
    for (const CommandRoute& route : commandRoutes)
        if (command >= route.first && command <= route.last && route.handler) {
            (this->*route.handler)(command);
            return true;
        }
    return false;
}

bool CMapView::OnUpdateCmdUI(CCmdUI& ui)
{
    for (const CommandRoute& route : commandRoutes)
        if (ui.command >= route.first && ui.command <= route.last) {
            // Unlike OnCmdMsg, the search ends at the first matching range even without an update
            // handler, and the command still counts as known.
            if (route.update)
                (this->*route.update)(ui);
            return true;
        }
    return false;
}

void CMapView::OnDownloadTiles(int32_t)
{
    store.downloadTiles = store.downloadTiles ? 0 : 1;
}

void CMapView::OnResetView(int32_t)
{
    ResetView();
    Redraw();
}

void CMapView::OnMapType(int32_t command)
{
    // The three command numbers follow the order of the map types: 32804 - 32803 = 1.
    store.mapType = command - ID_MAP_MAP;
    chosenMapType = store.mapType;
    GridRebuild();
    Redraw();
}

void CMapView::OnDrawGrid(int32_t)
{
    drawGrid = !drawGrid;
    Redraw();
}

void CMapView::OnDrawLabels(int32_t)
{
    drawLabels = !drawLabels;
    Redraw();
}

void CMapView::OnZoom(int32_t command)
{
    // Command 32808 gives zoom -2 and 32827 gives 17. Aiming at the window's middle keeps the view
    // centred where it was.
    SetZoomAt(command - kZoomCommandBase, width() / 2, height() / 2);
}

void CMapView::OnUpdateDownloadTiles(CCmdUI& ui)
{
    ui.SetCheck(store.downloadTiles != 0);
}

void CMapView::OnUpdateMapType(CCmdUI& ui)
{
    // The mark follows the type on show, which differs from the user's choice while the source
    // lacks that one.
    ui.SetCheck(store.mapType == ui.command - ID_MAP_MAP);
    ui.Enable(HasLayer(sources[sourceIndex], ui.command - ID_MAP_MAP));
}

void CMapView::OnSource(int32_t command)
{
    const size_t index = size_t(command - ID_SOURCE_FIRST);
    // The command range has room for 100 sources, so a number may lie past the end of the list.
    // Choosing the current source again is skipped because it would rebuild the grid for nothing.
    if (index == sourceIndex || index >= sources.size())
        return;
    SelectSource(index);
    Redraw();
}

void CMapView::OnUpdateSource(CCmdUI& ui)
{
    ui.SetCheck(size_t(ui.command - ID_SOURCE_FIRST) == sourceIndex);
    // A precache walk goes on queueing the tiles of the source it started on.
    ui.Enable(store.downloadQueue.precacheState.load() == 0);
}

void CMapView::OnUpdateDrawGrid(CCmdUI& ui)
{
    ui.SetCheck(drawGrid);
}

void CMapView::OnUpdateDrawLabels(CCmdUI& ui)
{
    ui.SetCheck(drawLabels);
}

void CMapView::OnUpdateZoom(CCmdUI& ui)
{
    ui.SetCheck(store.zoom == ui.command - kZoomCommandBase);
}

// ---------------------------------------------------------------- grid and the painter's copies

void CMapView::CopyCell(int32_t col, int32_t row)
{
    CellCopy& cell = Cell(col, row);
    cell.source = store.TileAt(col, row);
    cell.picture = TilePicture(cell.source);
    cell.fitted = QImage();
}

void CMapView::CopyAllCells()
{
    // The size is taken over before the loops because Cell() computes its index from cellCols.
    cellCols = store.cols;
    cellRows = store.rows;
    cells.assign(size_t(cellCols) * size_t(cellRows), CellCopy());
    for (int32_t r = 0; r < cellRows; ++r)
        for (int32_t c = 0; c < cellCols; ++c)
            CopyCell(c, r);
}

void CMapView::GridResize(int32_t newCols, int32_t newRows)
{
    // The old cells are set aside since a new column count changes every row's stride: going from
    // 4 to 5 columns, cell (1, 2) moves from index 2 * 4 + 1 = 9 to 2 * 5 + 1 = 11.
    std::vector<CellCopy> old = std::move(cells);
    const int32_t oldCols = cellCols;
    const int32_t oldRows = cellRows;
    store.ResizeGrid(newCols, newRows);
    cellCols = store.cols;
    cellRows = store.rows;
    cells.assign(size_t(cellCols) * size_t(cellRows), CellCopy());
    for (int32_t r = 0; r < cellRows; ++r)
        for (int32_t c = 0; c < cellCols; ++c) {
            // Kept cells hold clones of the same pixels: their copies stay.
            if (c < oldCols && r < oldRows) {
                CellCopy& cell = Cell(c, r);
                cell.picture = std::move(old[size_t(r) * size_t(oldCols) + size_t(c)].picture);
                cell.source = store.TileAt(c, r);
                // A cell the store has no bitmap for must not go on showing its old picture.
                if (!cell.source)
                    cell.picture = QImage();
            } else {
                CopyCell(c, r);
            }
        }
}

// Moves the pictures one column to the right and converts only the new first column. The pixel
// origin is not touched here. If the sizes disagree, or there are no columns, the copies are made
// afresh.
void CMapView::GridScrollWest()
{
    store.ScrollWest();
    if (cellCols != store.cols || cellRows != store.rows || cellCols == 0)
        return CopyAllCells();
    for (int32_t r = 0; r < cellRows; ++r) {
        // Runs from right to left, so each picture is moved on before its place is overwritten.
        for (int32_t c = cellCols - 1; c >= 1; --c)
            Cell(c, r) = std::move(Cell(c - 1, r));
        CopyCell(0, r);
    }
}

void CMapView::GridScrollEast()
{
    store.ScrollEast();
    if (cellCols != store.cols || cellRows != store.rows || cellCols == 0)
        return CopyAllCells();
    for (int32_t r = 0; r < cellRows; ++r) {
        // The opposite direction of GridScrollWest, for the same reason: a cell is read before its
        // right neighbour's picture is lost.
        for (int32_t c = 0; c + 1 < cellCols; ++c)
            Cell(c, r) = std::move(Cell(c + 1, r));
        CopyCell(cellCols - 1, r);
    }
}

void CMapView::GridScrollNorth()
{
    store.ScrollNorth();
    if (cellCols != store.cols || cellRows != store.rows || cellRows == 0)
        return CopyAllCells();
    for (int32_t c = 0; c < cellCols; ++c) {
        // From the bottom up, since the pictures move down a row.
        for (int32_t r = cellRows - 1; r >= 1; --r)
            Cell(c, r) = std::move(Cell(c, r - 1));
        CopyCell(c, 0);
    }
}

void CMapView::GridScrollSouth()
{
    store.ScrollSouth();
    if (cellCols != store.cols || cellRows != store.rows || cellRows == 0)
        return CopyAllCells();
    for (int32_t c = 0; c < cellCols; ++c) {
        // From the top down, since the pictures move up a row.
        for (int32_t r = 0; r + 1 < cellRows; ++r)
            Cell(c, r) = std::move(Cell(c, r + 1));
        CopyCell(c, cellRows - 1);
    }
}

bool CMapView::GridReload(const TileKey& key, bool ask)
{
    if (!store.ReloadTile(key, ask))
        return false;
    if (cellCols != store.cols || cellRows != store.rows) {
        CopyAllCells();
        return true;
    }
    // Every copy of the world in the key's row may have taken the new picture.
    int32_t row = key.y - store.top;
    if (row >= 0 && row < cellRows)
        for (int32_t col = 0; col < cellCols; ++col)
            if (Cell(col, row).source != store.TileAt(col, row))
                CopyCell(col, row);
    return true;
}

void CMapView::GridRebuild()
{
    store.RebuildGrid();
    CopyAllCells();
}

// Takes whole tiles only; the caller sets originX and originY to match, before or after.
void CMapView::GridSetPosition(int32_t zoom, int32_t left, int32_t top)
{
    store.SetPosition(zoom, left, top);
    CopyAllCells();
}

const QImage& CMapView::PlaceholderPicture() const
{
    int32_t type = store.mapType;
    if (type < 0 || type >= kMapTypeCount)
        type = Map;
    return placeholderPictures[type];
}

// Brings the copies up to date on demand, so a paint does not show a picture the store has since
// replaced. The reference can point into the cell vector, so it must not be kept across a call
// that refills or resizes the grid.
const QImage& CMapView::CellPicture(int32_t col, int32_t row)
{
    if (cellCols != store.cols || cellRows != store.rows)
        CopyAllCells();
    if (col < 0 || col >= cellCols || row < 0 || row >= cellRows)
        return PlaceholderPicture();
    CellCopy& cell = Cell(col, row);
    // A cell changed behind the view's back (a grid call made directly on the store).
    if (cell.source != store.TileAt(col, row))
        CopyCell(col, row);
    return cell.picture.isNull() ? PlaceholderPicture() : cell.picture;
}
