// The map view's area precache: the dialog of File > Precache > Area..., the area it gives
// drawn over the map while it is open, and the job it starts or resumes, run on a thread of its
// own behind the long jobs' progress dialog.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QPainter>

#include "area/area_rows.h"
#include "tiles/geo_position.h"
#include "ui/area_dialog.h"
#include "ui/long_jobs.h"
#include "ui/map_view.h"
#include "ui/progress_dialog.h"

namespace {

constexpr int kAreaTintAlpha = 70;
constexpr int kProgressLookMs = 50; // between looks at a running job's figures

// The whole tiles, or worlds, of size from 0 to a, rounded down also left of 0.
int64_t Whole(int64_t a, int64_t size)
{
    return static_cast<int64_t>(std::floor(static_cast<double>(a) / static_cast<double>(size)));
}

// The progress line of a job, its answers by kind on a line of their own.
QString ProgressLines(const AreaJobProgress& progress)
{
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.started).count();
    return QString::fromStdString(AreaProgressLine(progress, seconds)).replace(QStringLiteral("; "), QStringLiteral("\n"));
}

// The longest lines a job's progress may show, for the dialog's width.
QString LongestProgressLines()
{
    AreaJobProgress longest;
    for (std::atomic<int64_t>* figure : {&longest.total, &longest.stored, &longest.notModified, &longest.missing,
                                         &longest.askedToWait, &longest.failed})
        *figure = 9999999999;
    longest.done = 999999999;
    longest.bytes = 999999999999;
    longest.started -= std::chrono::seconds(1);
    return ProgressLines(longest);
}

} // namespace

std::string CMapView::ShownBox() const
{
    const double world = double(kTileSize) * TilesPerAxis(store.zoom);
    const double westX = (double(kTileSize) * store.left - originX) / world;
    const double eastX = westX + width() / world;
    const double northY = std::clamp((double(kTileSize) * store.top - originY) / world, 0.0, 1.0);
    const double southY = std::clamp((double(kTileSize) * store.top - originY + height()) / world, 0.0, 1.0);
    double west = -180, east = 180;
    if (eastX - westX < 1) {
        west = LongitudeAt(westX - std::floor(westX));
        // East in (0, 1]: a window ending on the antimeridian ends at 180 degrees east.
        east = LongitudeAt(eastX - std::ceil(eastX) + 1);
    }
    char text[128];
    std::snprintf(text, sizeof text, "%.5f,%.5f,%.5f,%.5f", west, LatitudeAt(southY), east, LatitudeAt(northY));
    return text;
}

void CMapView::ShowArea(const GeoArea* area)
{
    if (area)
        areaShown = *area;
    else
        areaShown.reset();
    Redraw();
}

void CMapView::PaintAreaShown(QPainter& painter)
{
    if (!areaShown || areaShown->IsEmpty())
        return;
    const int32_t zoom = UsualZoom(store.zoom);
    const int64_t n = TilesPerAxis(store.zoom);
    // The rows and the unwrapped columns the window shows.
    const int64_t firstRow = std::max<int64_t>(0, int64_t{store.top} + Whole(-originY, kTileSize));
    const int64_t lastRow = std::min<int64_t>(n - 1, int64_t{store.top} + Whole(height() - 1 - originY, kTileSize));
    const int64_t firstColumn = int64_t{store.left} + Whole(-originX, kTileSize);
    const int64_t lastColumn = int64_t{store.left} + Whole(width() - 1 - originX, kTileSize);
    if (firstRow > lastRow)
        return;
    QColor tint = palette().color(QPalette::Highlight);
    tint.setAlpha(kAreaTintAlpha);
    AreaRows rows(*areaShown, zoom, static_cast<int32_t>(firstRow));
    int32_t y;
    std::vector<ColumnSpan> spans;
    while (rows.Next(y, spans) && y <= lastRow) {
        const int32_t top = originY + kTileSize * static_cast<int32_t>(y - store.top);
        // Each copy of the world the window shows.
        for (int64_t copy = Whole(firstColumn, n) * n; copy <= lastColumn; copy += n)
            for (const ColumnSpan& span : spans) {
                const int64_t first = std::max(firstColumn, copy + span.first);
                const int64_t last = std::min(lastColumn, copy + span.last);
                if (first > last)
                    continue;
                const int32_t left = originX + kTileSize * static_cast<int32_t>(first - store.left);
                painter.fillRect(left, top, kTileSize * static_cast<int32_t>(last - first + 1), kTileSize, tint);
            }
    }
    // The area's own outlines and lines over its tiles, on every copy of the world shown.
    const double world = double(kTileSize) * static_cast<double>(n);
    const QPointF shift(originX - double(kTileSize) * store.left, originY - double(kTileSize) * store.top);
    const auto outline = [&](const std::vector<WorldPoint>& points, bool closed) {
        if (points.empty())
            return;
        QPolygonF line;
        for (const WorldPoint& point : points)
            line << QPointF(point.x * world, point.y * world) + shift;
        if (closed)
            line << line.front();
        const QRectF bounds = line.boundingRect();
        for (double copy = std::floor(-bounds.right() / world) * world; bounds.left() + copy <= width(); copy += world)
            if (bounds.right() + copy >= 0)
                painter.drawPolyline(line.translated(copy, 0));
    };
    QPen pen(palette().color(QPalette::Highlight), 2);
    pen.setCosmetic(true);
    painter.setPen(pen);
    for (const AreaPolygon& polygon : areaShown->polygons)
        for (const std::vector<WorldPoint>& ring : polygon.rings)
            outline(ring, true);
    for (const AreaCorridor& corridor : areaShown->corridors)
        outline(corridor.points, false);
}

void CMapView::OnPrecacheArea(int32_t)
{
    selectTileMode = false;
    CAreaDialog::View shown;
    shown.type = store.mapType;
    shown.box = ShownBox();
    shown.zoom = UsualZoom(store.zoom);
    shown.blocked = [this] { return PrecacheBlocked(); };
    shown.show = [this](const GeoArea* area) { ShowArea(area); };
    AreaJobRecord record;
    GeoArea area;
    {
        CAreaDialog dialog(this, store, shown);
        if (dialog.exec() != QDialog::Accepted)
            return;
        record = dialog.Job();
        area = dialog.Area();
    }
    RunAreaPrecache(record, area);
}

void CMapView::RunAreaPrecache(const AreaJobRecord& record, const GeoArea& area)
{
    RepaintBeforeWork(this);
    const int64_t failedBefore = store.retries.Unfetched(), unwrittenBefore = store.writeFailures.Count();
    AreaJob job{store, tilesChangedPoster.Callable(), record, area};
    const std::shared_ptr<AreaJobProgress> progress = job.progress;
    bool cancelled = false;
    {
        CJobProgressDialog dialog(this, "Precaching the area...", LongestProgressLines());
        const JobProgressFn report = dialog.Callable();
        // The job's thread: from here until it ends, at its last tile or once cancelled, when it
        // is joined below.
        CThreadHandle thread([&job] { RunAreaJob(job); });
        while (!thread.Wait(kProgressLookMs)) {
            dialog.SetDetail(ProgressLines(*progress));
            if (!report(progress->done.load(), progress->total.load()) && !cancelled) {
                cancelled = true;
                progress->cancel = true;
            }
        }
    }
    // A cancelled job, or one the program's end stopped, keeps its journal and says nothing; one
    // that a full disk stopped keeps it too, and says so.
    const bool fullDisk = progress->state.load() == 3 && store.downloadQueue.precacheStopped.load() != 0;
    if (cancelled || store.downloadQueue.stop.load() != 0 || (progress->state.load() != 2 && !fullDisk))
        return;
    const std::string failure = PrecacheFailure(store, " of the area", failedBefore, unwrittenBefore);
    if (!failure.empty()) {
        ShowMessageBox(failure + (fullDisk ? "; File > Precache > Area... resumes it" : ""), MbOk, MbIconError);
        return;
    }
    ShowMessageBox("Done precaching the area! " + TileCount(record.total, TypeWord(record.type)) + " at zooms " +
                       std::to_string(record.firstZoom) + "-" + std::to_string(record.lastZoom) + ".",
                   MbOk, MbIconInformation);
}
