#include "ui/cursors.h"

#include <QPixmap>
#include <QImage>
#include <QPainter>

namespace {

constexpr int kSize = 32;

// One picture in two layers: the outline (black) and the lens glass (white).
void PaintMagnifier(QPainter& painter, bool plus, const QColor& outline, const QColor& glass)
{
    const int c = kMagnifierHotSpot;
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Handle towards the bottom right, three pixels thick, with a one-pixel white rim.
    painter.setPen(QPen(glass, 5, Qt::SolidLine, Qt::SquareCap));
    painter.drawLine(c + 6, c + 6, c + 15, c + 15);
    painter.setPen(QPen(outline, 3, Qt::SolidLine, Qt::SquareCap));
    painter.drawLine(c + 6, c + 6, c + 15, c + 15);
    // Lens: white glass inside a black ring.
    painter.setPen(QPen(outline, 2));
    painter.setBrush(glass);
    painter.drawEllipse(QPoint(c, c), 6, 6);
    // The sign.
    painter.setPen(Qt::NoPen);
    painter.setBrush(outline);
    painter.drawRect(c - 3, c, 7, 1);
    if (plus)
        painter.drawRect(c, c - 3, 1, 7);
}

} // namespace

QImage MagnifierPicture(bool plus)
{
    QImage picture(kSize, kSize, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    PaintMagnifier(painter, plus, Qt::black, Qt::white);
    painter.end();
    return picture;
}

QCursor MakeMagnifierCursor(bool plus)
{
    // Only black, white and transparent pixels: a monochrome cursor with transparency.
    return QCursor(QPixmap::fromImage(MagnifierPicture(plus)), kMagnifierHotSpot, kMagnifierHotSpot);
}
