#include "ui/map_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

namespace {

// Tile borders and the selection highlight are blended at this constant alpha.
constexpr int kBlendAlpha = 70;

// The outline of a rectangle, as four fills of thickness t along its outermost rows and columns.
void Outline(QPainter& painter, int x, int y, int w, int h, const QColor& colour, int t = 1)
{
    painter.fillRect(x, y, w, t, colour);
    painter.fillRect(x, y + h - t, w, t, colour);
    painter.fillRect(x, y, t, h, colour);
    painter.fillRect(x + w - t, y, t, h, colour);
}

// Lines one logical pixel thick, in whole device pixels.
int DeviceLine(qreal ratio)
{
    return std::max(1, int(std::lround(ratio)));
}

// Text with an opaque background, its top-left corner at (x, y).
void OpaqueText(QPainter& painter, const QFontMetrics& metrics, int x, int y, const QString& text,
                const QColor& foreground, const QColor& background)
{
    painter.fillRect(x, y, metrics.horizontalAdvance(text), metrics.height(), background);
    painter.setPen(foreground);
    painter.drawText(x, y + metrics.ascent(), text);
}

// The device pixel ratio the painter paints at, as its own device transform has it: the
// widget's device may differ from the one painted on (a backing store of one pixel per device
// pixel, a picture the painting is redirected to). Read while no world transform is set.
qreal DeviceRatio(QPainter& painter)
{
    const qreal ratio = painter.deviceTransform().m11();
    return ratio > 0 ? ratio : 1.0;
}

// Whether each pixel of picture becomes a whole square of device pixels of a cell of size device.
bool WholeSquares(const QImage& picture, const QSize& device)
{
    return !picture.isNull() && device.width() % picture.width() == 0 && device.height() % picture.height() == 0 &&
           device.width() / picture.width() == device.height() / picture.height();
}

} // namespace

void CMapView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect area = event->rect();
    PaintTiles(painter, area);
    PaintAreaShown(painter);
    PaintCrossAndSelection(painter);
    PaintQueueBox(painter);
    PaintAttribution(painter);
}

QRect DeviceRect(const QRect& logical, qreal ratio)
{
    // Halves round up, to the right and down alike, so that a rectangle keeps its width wherever it lies.
    const auto edge = [ratio](int64_t at) { return int(std::floor(double(at) * ratio + 0.5)); };
    const int left = edge(logical.left()), top = edge(logical.top());
    return QRect(left, top, edge(int64_t{logical.left()} + logical.width()) - left,
                 edge(int64_t{logical.top()} + logical.height()) - top);
}

void CMapView::PaintTiles(QPainter& painter, const QRect& area)
{
    const QPalette& colours = palette();
    const QColor border(0, 0, 255, kBlendAlpha);
    QFontMetrics labelMetrics(labelFont, this);
    char text[32];
    // Tiles are placed in device pixels: at a ratio such as 1.5 each edge is rounded once, so
    // that neighbours share it, with neither a seam nor an overlap between them.
    const qreal ratio = DeviceRatio(painter);
    const int line = DeviceLine(ratio);
    painter.save();
    painter.scale(1 / ratio, 1 / ratio);
    for (int32_t r = 0; r < store.rows; ++r) {
        const int32_t y = originY + kTileSize * r;
        for (int32_t c = 0; c < store.cols; ++c) {
            const int32_t x = originX + kTileSize * c;
            // Cells outside the repainted area would be clipped away whole.
            if (!area.intersects(QRect(x, y, kTileSize, kTileSize)))
                continue;
            const QRect cell = DeviceRect(QRect(x, y, kTileSize, kTileSize), ratio);
            painter.drawImage(cell, DevicePicture(c, r, cell.size()));
            if (drawGrid) {
                // Top and left edges only: the neighbours' lines are the right and bottom ones.
                painter.fillRect(cell.left(), cell.top(), cell.width(), line, border);
                painter.fillRect(cell.left(), cell.top(), line, cell.height(), border);
            }
            if (drawLabels) {
                std::snprintf(text, sizeof text, "%d,%d", store.left + c, store.top + r);
                const QString label = QString::fromLatin1(text);
                const int w = int(std::ceil(labelMetrics.horizontalAdvance(label) * ratio));
                const int h = int(std::ceil(labelMetrics.height() * ratio));
                const int left = cell.left(), top = cell.top();
                Outline(painter, left, top, w + 4 * line, h + 4 * line, colours.color(QPalette::ToolTipText), line);
                Outline(painter, left + line, top + line, w + 2 * line, h + 2 * line,
                        colours.color(QPalette::ToolTipBase), line);
                painter.fillRect(left + 2 * line, top + 2 * line, w, h, colours.color(QPalette::ToolTipBase));
                // The text itself in the font's own size.
                painter.save();
                painter.resetTransform();
                painter.setFont(labelFont);
                painter.setPen(colours.color(QPalette::ToolTipText));
                painter.drawText(QPointF((left + 2 * line) / ratio, (top + 2 * line) / ratio + labelMetrics.ascent()),
                                 label);
                painter.restore();
            }
        }
    }
    painter.restore();
}

const QImage& CMapView::DevicePicture(int32_t col, int32_t row, const QSize& device)
{
    const QImage& picture = CellPicture(col, row);
    // Placeholders are of one colour, whatever is done to them.
    if (WholeSquares(picture, device) || &picture == &PlaceholderPicture())
        return picture;
    // Repeating pixels at a ratio such as 1.5 would make every other column of the picture
    // twice as wide as its neighbours.
    CellCopy& cell = Cell(col, row);
    if (cell.fitted.size() != device)
        cell.fitted = picture.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return cell.fitted;
}

void CMapView::PaintCrossAndSelection(QPainter& painter)
{
    if (drawGrid) {
        const int cx = width() / 2;
        const int cy = height() / 2;
        // A dashed pen whose first dash is longer than the 7-pixel strokes, each centred on the
        // window centre.
        QPen pen(QColor(255, 0, 0));
        pen.setWidth(1);
        pen.setDashPattern({18.0, 6.0});
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.setRenderHint(QPainter::Antialiasing, false);
        // End points excluded: (cx - 3) .. (cx + 3).
        painter.drawLine(QPointF(cx - 3, cy), QPointF(cx + 4, cy));
        painter.drawLine(QPointF(cx, cy - 3), QPointF(cx, cy + 4));
    }
    if (selectTileMode) {
        const int32_t rx = originX + kTileSize * ((mouseX - originX) / kTileSize);
        const int32_t ry = originY + kTileSize * ((mouseY - originY) / kTileSize);
        QColor highlight = palette().color(QPalette::Highlight);
        QColor blended = highlight;
        blended.setAlpha(kBlendAlpha);
        // Over the tile's own device pixels.
        const qreal ratio = DeviceRatio(painter);
        const QRect cell = DeviceRect(QRect(rx, ry, kTileSize, kTileSize), ratio);
        painter.save();
        painter.scale(1 / ratio, 1 / ratio);
        painter.fillRect(cell, blended);
        Outline(painter, cell.left(), cell.top(), cell.width(), cell.height(), highlight, DeviceLine(ratio));
        painter.restore();
    }
}

std::string CMapView::QueueNotes()
{
    std::string notes;
    char text[96];
    // The tiles wait on the server's word, not on the program.
    const int64_t pause = workers.PauseAsked(*store.Source());
    if (pause > 0) {
        std::snprintf(text, sizeof text, "- the server asked to wait %lld s ", static_cast<long long>(pause));
        notes += text;
    }
    const int32_t reduced = workers.ReducedLimit(*store.Source());
    if (reduced > 0) {
        std::snprintf(text, sizeof text, "- the server said too many: %d of %d downloads at once ", reduced,
                      store.Source()->connections);
        notes += text;
    }
    const int32_t givenUp = store.retries.GivenUp();
    if (givenUp > 0) {
        std::snprintf(text, sizeof text, "- %d tiles failed and were given up ", givenUp);
        notes += text;
    }
    const int32_t unwritten = store.writeFailures.Count();
    if (unwritten > 0)
        notes += "- " + std::to_string(unwritten) + " tiles could not be stored: " + store.writeFailures.FirstCause() +
                 (store.downloadQueue.precacheStopped.load() != 0 ? "; the precache stopped " : " ");
    return notes;
}

void CMapView::PaintQueueBox(QPainter& painter)
{
    const int32_t count = store.downloadQueue.GetDisplayCount();
    const std::string notes = QueueNotes();
    queueNotesShown = !notes.empty();
    if (count <= 0 && notes.empty())
        return;
    char text[32];
    std::snprintf(text, sizeof text, " Queue size: %d ", count);
    const QString label = QString::fromLatin1(text) + QString::fromStdString(notes);
    painter.setFont(queueFont);
    QFontMetrics metrics(queueFont, this);
    const QPalette& colours = palette();
    OpaqueText(painter, metrics, 0, 0, label, colours.color(QPalette::ButtonText), colours.color(QPalette::Button));
}

void CMapView::PaintAttribution(QPainter& painter)
{
    // Tile servers ask for their credit to be shown with their tiles; the built-in service has none.
    const std::string& attribution = sources[sourceIndex].attribution;
    if (attribution.empty())
        return;
    const QString label = QStringLiteral(" ") + QString::fromStdString(attribution) + QStringLiteral(" ");
    painter.setFont(queueFont);
    QFontMetrics metrics(queueFont, this);
    const QPalette& colours = palette();
    OpaqueText(painter, metrics, width() - metrics.horizontalAdvance(label), height() - metrics.height(), label,
               colours.color(QPalette::ButtonText), colours.color(QPalette::Button));
}
