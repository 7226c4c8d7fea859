/*
 * Paints toolbar buttons and the application icon with QPainter instead of loading image files.
 * Each drawing uses coordinates of a 16 x 16 frame, which Frame scales to the pixels asked for.
 * ToolbarPicture picks the drawing for a command number, and ToolbarIcon wraps that number in an
 * icon engine that calls ToolbarPicture again whenever Qt wants a pixmap. The application icon is
 * drawn apart from this, at fixed sizes, and shares only the helpers and the land shapes with the
 * globe buttons.
 */
#include "ui/toolbar_icons.h"

#include <algorithm>
#include <string>

#include <QApplication>
#include <QIconEngine>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOption>

namespace {

constexpr int S = kToolbarPictureSize;

QImage Blank(int size)
{
    // A new QImage holds undefined pixels, so the fill is needed: the drawings leave their
    // surroundings unpainted.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A painter on a picture of pixels x pixels that draws in the 16 x 16 frame of the drawings.
void Frame(QPainter& p, int pixels)
{
    p.scale(pixels / double(S), pixels / double(S));
}

// The download window: a small window with a title bar and a green arrow pointing down.
QImage DownloadPicture(int pixels)
{
    QImage image = Blank(pixels);
    QPainter p(&image);
    Frame(p, pixels);
    p.setPen(QColor(64, 64, 64));
    p.setBrush(Qt::white);
    // The outline of a 12 x 10 rectangle reaches one unit further, to x = 13 and y = 11; the title
    // bar, 11 wide from x = 2, therefore just fills the space between the side lines.
    p.drawRect(1, 1, 12, 10);
    p.fillRect(2, 2, 11, 2, QColor(10, 36, 106));
    // Switched on only now: the window above keeps hard edges, and the slanted arrow gets smooth
    // ones.
    p.setRenderHint(QPainter::Antialiasing);
    QPolygonF arrow;
    arrow << QPointF(8.5, 4.5) << QPointF(12.5, 4.5) << QPointF(12.5, 9.5) << QPointF(15.5, 9.5)
          << QPointF(10.5, 15.5) << QPointF(5.5, 9.5) << QPointF(8.5, 9.5);
    p.setPen(QPen(QColor(0, 90, 0), 1));
    p.setBrush(QColor(40, 190, 40));
    p.drawPolygon(arrow);
    return image;
}

// Continents of the globe pictures, in a 16 x 16 frame.
QPainterPath LandPath(qreal scale)
{
    QPainterPath land;
    QPolygonF west;
    west << QPointF(3, 4) << QPointF(7, 3) << QPointF(8, 6) << QPointF(6, 8) << QPointF(7, 12)
         << QPointF(5, 13) << QPointF(4, 9) << QPointF(2.5, 7);
    QPolygonF east;
    east << QPointF(9, 3.5) << QPointF(13, 5) << QPointF(14, 8) << QPointF(12, 9) << QPointF(11.5, 12)
         << QPointF(9.5, 10) << QPointF(10, 7) << QPointF(9, 6);
    for (QPolygonF* polygon : {&west, &east}) {
        for (QPointF& point : *polygon)
            point *= scale;
        land.addPolygon(*polygon);
        land.closeSubpath();
    }
    return land;
}

// Paints sea and land inside the ball and inside clip, without the outline. The save and restore
// keep both clips from reaching what the caller draws next.
void DrawGlobe(QPainter& p, const QColor& sea, const QColor& land, const QColor& coast, const QRectF& clip)
{
    p.save();
    p.setClipRect(clip);
    QPainterPath ball;
    ball.addEllipse(QRectF(1, 1, 14, 14));
    p.fillPath(ball, sea);
    // Intersecting matters: replacing the clip would let the second half of a split globe paint
    // over the first.
    p.setClipPath(ball, Qt::IntersectClip);
    p.setPen(QPen(coast, 0.8));
    p.setBrush(land);
    p.drawPath(LandPath(1.0));
    p.restore();
}

QImage GlobePicture(int32_t command, int pixels)
{
    const QColor mapSea(170, 212, 255), mapLand(Qt::white), mapCoast(110, 140, 170);
    const QColor satSea(16, 30, 110), satLand(40, 150, 50), satCoast(20, 90, 30);
    QImage image = Blank(pixels);
    QPainter p(&image);
    Frame(p, pixels);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF whole(0, 0, S, S);
    if (command == 32803) {
        DrawGlobe(p, mapSea, mapLand, mapCoast, whole);
    } else if (command == 32804) {
        DrawGlobe(p, satSea, satLand, satCoast, whole);
    } else {
        // The mixed globe: the map colours left of x = 8, the satellite colours right of it.
        DrawGlobe(p, mapSea, mapLand, mapCoast, QRectF(0, 0, S / 2.0, S));
        DrawGlobe(p, satSea, satLand, satCoast, QRectF(S / 2.0, 0, S / 2.0, S));
    }
    // The rim comes last and unclipped, so it covers the edge of the ball and, on the mixed globe,
    // runs unbroken over both halves.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(30, 30, 60), 1));
    p.drawEllipse(QRectF(1, 1, 14, 14));
    return image;
}

QImage GridPicture(int pixels)
{
    QImage image = Blank(pixels);
    QPainter p(&image);
    Frame(p, pixels);
    QColor blue(0, 64, 255);
    // Lines one unit wide leave gaps of 3, 4 and 3 units, which keeps the grid symmetric; each
    // runs from 1 to 14 and so ends on the outermost lines.
    for (int at : {1, 5, 10, 14}) {
        p.fillRect(at, 1, 1, 14, blue);
        p.fillRect(1, at, 14, 1, blue);
    }
    return image;
}

// A small yellow label with two lines of "writing".
QImage LabelPicture(int pixels)
{
    QImage image = Blank(pixels);
    QPainter p(&image);
    Frame(p, pixels);
    p.setPen(QColor(90, 70, 0));
    p.setBrush(QColor(255, 230, 60));
    p.drawRect(1, 4, 13, 8);
    p.fillRect(3, 6, 7, 1, Qt::black);
    p.fillRect(3, 9, 9, 1, Qt::black);
    return image;
}

// Digits of 3 x 5 cells, drawn at two pixels a cell so that they stay sharp at 16 x 16.
const char* const kGlyphs[11][5] = {
    {"###", "#.#", "#.#", "#.#", "###"}, // 0
    {".#.", "##.", ".#.", ".#.", "###"}, // 1
    {"###", "..#", "###", "#..", "###"}, // 2
    {"###", "..#", "###", "..#", "###"}, // 3
    {"#.#", "#.#", "###", "..#", "..#"}, // 4
    {"###", "#..", "###", "..#", "###"}, // 5
    {"###", "#..", "###", "#.#", "###"}, // 6
    {"###", "..#", "..#", "..#", "..#"}, // 7
    {"###", "#.#", "###", "#.#", "###"}, // 8
    {"###", "#.#", "###", "..#", "###"}, // 9
    {"...", "...", "##.", "...", "..."}, // minus (two cells wide)
};

// Takes only '-' and the digits, as std::to_string gives for an int; another character would index
// outside kGlyphs.
int GlyphIndex(char c)
{
    return c == '-' ? 10 : c - '0';
}

int GlyphWidth(char c)
{
    return c == '-' ? 2 : 3;
}

// Centres the number by adding up its width first. For 17 that is 6 + 1 + 6 = 13 units, so x
// starts at (16 - 13) / 2 = 1 and y at (16 - 10) / 2 = 3. Three digits would need 20 units and not
// fit the frame.
QImage NumberPicture(int number, int pixels)
{
    QImage image = Blank(pixels);
    QPainter p(&image);
    Frame(p, pixels);
    std::string text = std::to_string(number);
    constexpr int cell = 2;
    int width = 0;
    // The gap of one unit counts only between characters; one after the last would push the number
    // off centre.
    for (size_t i = 0; i < text.size(); ++i)
        width += GlyphWidth(text[i]) * cell + (i + 1 < text.size() ? 1 : 0);
    int x = (S - width) / 2;
    int y = (S - 5 * cell) / 2;
    for (char c : text) {
        const auto& glyph = kGlyphs[GlyphIndex(c)];
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < GlyphWidth(c); ++col)
                if (glyph[row][col] == '#')
                    p.fillRect(x + col * cell, y + row * cell, cell, cell, QColor(0, 0, 0));
        x += GlyphWidth(c) * cell + 1;
    }
    return image;
}

} // namespace

QImage ToolbarPicture(int32_t command, int pixels)
{
    switch (command) {
    case 32772:
        return DownloadPicture(pixels);
    case 32803:
    case 32804:
    case 32805:
        return GlobePicture(command, pixels);
    case 32806:
        return GridPicture(pixels);
    case 32807:
        return LabelPicture(pixels);
    default:
        // The range maps to the numbers -2 (32808) to 17 (32827), at most two characters each.
        if (command >= 32808 && command <= 32827)
            return NumberPicture(command - 32810, pixels);
        return {};
    }
}

namespace {

// Draws a toolbar picture afresh for every size and pixel ratio asked, so that a screen of
// ratio 2 gets a 32-pixel drawing rather than the 16-pixel one enlarged.
class CToolbarIconEngine : public QIconEngine {
public:
    explicit CToolbarIconEngine(int32_t command) : command(command) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The rectangle is in logical units: 16 x 16 at ratio 2 asks for 32 pixels, which
        // drawPixmap then fits back into the rectangle without enlarging a smaller drawing.
        const QPixmap picture = scaledPixmap(rect.size() * ratio, mode, state, ratio);
        painter->drawPixmap(rect, picture);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // size is in device pixels.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal) override
    {
        // The drawings are square, so the shorter side decides; an empty size gives a null pixmap.
        const int pixels = std::min(size.width(), size.height());
        if (pixels <= 0)
            return {};
        QPixmap picture = QPixmap::fromImage(ToolbarPicture(command, pixels));
        if (mode == QIcon::Normal || mode == QIcon::Active)
            return picture;
        // Greyed and selected forms as the style makes them for any icon.
        QStyleOption option;
        option.palette = QApplication::palette();
        return QApplication::style()->generatedIconPixmap(mode, picture, &option);
    }
    // Reports the same square that scaledPixmap draws, so that Qt lays out the icon by its real
    // size.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int pixels = std::min(size.width(), size.height());
        return {pixels, pixels};
    }
    // The command is the engine's whole state, so a new engine for it is a full copy.
    QIconEngine* clone() const override { return new CToolbarIconEngine(command); }

private:
    const int32_t command;
};

} // namespace

QImage ToolbarPicture(int32_t command)
{
    return ToolbarPicture(command, kToolbarPictureSize);
}

QIcon ToolbarIcon(int32_t command)
{
    // A drawing of one pixel is a cheap test whether the command has a picture. Without it an
    // unknown command would get an icon that is not null but draws nothing.
    if (ToolbarPicture(command, 1).isNull())
        return {};
    // QIcon takes ownership of the engine.
    return QIcon(new CToolbarIconEngine(command));
}

// A folded paper map: three panels of land and water with a red marker.
QImage ApplicationIconPicture(int size)
{
    QImage image = Blank(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    Frame(p, size);
    QPolygonF panels[3];
    panels[0] << QPointF(0.5, 2.5) << QPointF(5.5, 1) << QPointF(5.5, 13.5) << QPointF(0.5, 15);
    panels[1] << QPointF(5.5, 1) << QPointF(10.5, 2.5) << QPointF(10.5, 15) << QPointF(5.5, 13.5);
    panels[2] << QPointF(10.5, 2.5) << QPointF(15.5, 1) << QPointF(15.5, 13.5) << QPointF(10.5, 15);
    const QColor water[3] = {QColor(150, 200, 250), QColor(130, 185, 240), QColor(150, 200, 250)};
    for (int i = 0; i < 3; ++i) {
        p.setPen(QPen(QColor(60, 70, 90), 0.6));
        p.setBrush(water[i]);
        p.drawPolygon(panels[i]);
    }
    p.save();
    // The three panels together form the clip, so that land ends at the zigzag edge of the paper.
    // The restore below lifts it before the marker is drawn.
    QPainterPath paper;
    for (const QPolygonF& panel : panels)
        paper.addPolygon(panel);
    p.setClipPath(paper);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(110, 180, 90));
    p.drawPath(LandPath(1.0));
    p.restore();
    p.setPen(QPen(QColor(120, 0, 0), 0.6));
    p.setBrush(QColor(230, 30, 30));
    QPainterPath pin;
    pin.moveTo(8, 9.5);
    pin.lineTo(6.2, 6);
    // The head is a circle of radius 2 around (8, 5). The arc starts at 200 degrees, low on the
    // left, and runs 220 degrees clockwise over the top to -20, low on the right; closing the path
    // leads back to the tip at (8, 9.5).
    pin.arcTo(QRectF(6, 3, 4, 4), 200, -220);
    pin.closeSubpath();
    p.drawPath(pin);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    // The white dot shares the head's centre: 7.3 + 0.7 = 8 and 4.3 + 0.7 = 5.
    p.drawEllipse(QRectF(7.3, 4.3, 1.4, 1.4));
    return image;
}

QIcon ApplicationIcon()
{
    QIcon icon;
    // Each size is drawn by itself rather than scaled from another, so edges and thin lines suit
    // its pixels.
    for (int size : {16, 32, 48})
        icon.addPixmap(QPixmap::fromImage(ApplicationIconPicture(size)));
    return icon;
}
