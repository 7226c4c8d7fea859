#include "ui/map_view.h"

#include <cstdio>

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

namespace {

// Tile borders and the selection highlight are blended at this constant alpha.
constexpr int kBlendAlpha = 70;

// The 1-pixel outline of a rectangle, as four 1-pixel fills along its outermost rows and columns.
void Outline(QPainter& painter, int x, int y, int w, int h, const QColor& colour)
{
    painter.fillRect(x, y, w, 1, colour);
    painter.fillRect(x, y + h - 1, w, 1, colour);
    painter.fillRect(x, y, 1, h, colour);
    painter.fillRect(x + w - 1, y, 1, h, colour);
}

// Text with an opaque background, its top-left corner at (x, y).
void OpaqueText(QPainter& painter, const QFontMetrics& metrics, int x, int y, const QString& text,
                const QColor& foreground, const QColor& background)
{
    painter.fillRect(x, y, metrics.horizontalAdvance(text), metrics.height(), background);
    painter.setPen(foreground);
    painter.drawText(x, y + metrics.ascent(), text);
}

} // namespace

void CMapView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect area = event->rect();
    PaintTiles(painter, area);
    PaintCrossAndSelection(painter);
    PaintQueueBox(painter);
    PaintAttribution(painter);
}

void CMapView::PaintTiles(QPainter& painter, const QRect& area)
{
    const QPalette& colours = palette();
    const QColor border(0, 0, 255, kBlendAlpha);
    QFontMetrics labelMetrics(labelFont, this);
    char text[32];
    for (int32_t r = 0; r < store.rows; ++r) {
        const int32_t y = originY + kTileSize * r;
        for (int32_t c = 0; c < store.cols; ++c) {
            const int32_t x = originX + kTileSize * c;
            // Cells outside the repainted area would be clipped away whole.
            if (!area.intersects(QRect(x, y, kTileSize, kTileSize)))
                continue;
            painter.drawImage(x, y, CellPicture(c, r));
            if (drawGrid) {
                // Top and left edges only: the neighbours' lines are the right and bottom ones.
                painter.fillRect(x, y, kTileSize, 1, border);
                painter.fillRect(x, y, 1, kTileSize, border);
            }
            if (drawLabels) {
                std::snprintf(text, sizeof text, "%d,%d", store.left + c, store.top + r);
                const QString label = QString::fromLatin1(text);
                painter.setFont(labelFont);
                const int w = labelMetrics.horizontalAdvance(label);
                const int h = labelMetrics.height();
                Outline(painter, x, y, w + 4, h + 4, colours.color(QPalette::ToolTipText));
                Outline(painter, x + 1, y + 1, w + 2, h + 2, colours.color(QPalette::ToolTipBase));
                OpaqueText(painter, labelMetrics, x + 2, y + 2, label, colours.color(QPalette::ToolTipText),
                           colours.color(QPalette::ToolTipBase));
            }
        }
    }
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
        painter.fillRect(rx, ry, kTileSize, kTileSize, blended);
        Outline(painter, rx, ry, kTileSize, kTileSize, highlight);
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
    const int32_t givenUp = store.retries.GivenUp();
    if (givenUp > 0) {
        std::snprintf(text, sizeof text, "- %d tiles failed and were given up ", givenUp);
        notes += text;
    }
    const int32_t unwritten = store.writeFailures.Count();
    if (unwritten > 0)
        notes += "- " + std::to_string(unwritten) + " tiles could not be stored: " + store.writeFailures.FirstCause() + " ";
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
