// What the map view paints, checked on the rendered pixels.
#include "ui_test_env.h"

#include <QFontMetrics>

#include "support/pictures.h"

namespace {

// Renders the map view into an image and compares single pixels with colours worked out from the
// inputs: placeholder colours, a pattern stored in the tile cache, a computed blend and the
// widget's palette. Settings and cache files are written before the view is created, and downloads
// are off, so the content is fully determined. An image is a snapshot, so a test renders again
// after each change. Pixel positions come from the view's origin: cell (c, r) starts at originX +
// 256 * c, originY + 256 * r.
constexpr QRgb kMapColour = 0xFF99B3CC;
constexpr QRgb kSatelliteColour = 0xFF1B1A54;

// Source-over of pure blue at alpha 70/255, as the grid lines blend.
QRgb BlendBlue(QRgb under)
{
    // Adding 127 before the division rounds to the nearest integer. Over the map placeholder (153,
    // 179, 204) the result is (111, 130, 218).
    auto mix = [](int dst, int src) { return (src * 70 + dst * (255 - 70) + 127) / 255; };
    return qRgb(mix(qRed(under), 0), mix(qGreen(under), 0), mix(qBlue(under), 255));
}

// Compares channel by channel and ignores alpha. The tolerance leaves room for a paint engine that
// rounds a blend differently from BlendBlue.
bool Near(QRgb a, QRgb b, int tolerance = 2)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Holds no view on purpose: each test first writes its own settings or cache files and then
// creates one. That local view is destroyed before the folder member.
class PaintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        // Nothing is fetched: what the cache holds is all there is.
        WriteSetting("downloadtiles", 0);
    }
    TempFolder folder;
};

TEST_F(PaintTest, EmptyCellsShowThePlaceholderOfTheMapType)
{
    auto view = ShowView(800, 600);
    QImage shown = Rendered(*view);
    for (QPoint p : {QPoint(0, 0), QPoint(799, 599), QPoint(400, 300), QPoint(143, 44)})
        EXPECT_EQ(shown.pixel(p), kMapColour) << p.x() << "," << p.y();
    // Both commands must lead to the same placeholder, so hybrid has no colour of its own.
    for (int32_t command : {ID_MAP_SATELLITE, ID_MAP_HYBRID}) {
        view->OnCmdMsg(command);
        shown = Rendered(*view);
        EXPECT_EQ(shown.pixel(0, 0), kSatelliteColour);
        EXPECT_EQ(shown.pixel(799, 599), kSatelliteColour);
    }
}

TEST_F(PaintTest, TileIsDrawnAtItsPlaceTheRightWayUp)
{
    FIBITMAP* pattern = MakePatternBitmap(256, 256, 24);
    // Tile (1, 2) of zoom 14 is cell (1, 1) of the first window.
    WriteBytes("cache/map/14/2/1.png", EncodeBitmap(pattern, FIF_PNG));
    // Created only after the tile file exists, so the view can find it in the cache with downloads
    // off.
    auto view = ShowView(800, 600);
    QImage shown = Rendered(*view);
    const int x0 = view->originX + 256, y0 = view->originY + 256;
    // The four corners catch a shift or a wrong size; together with the off-centre point (17, 200)
    // they also expose a flipped or mirrored tile.
    for (QPoint p : {QPoint(0, 0), QPoint(255, 0), QPoint(0, 255), QPoint(255, 255), QPoint(17, 200)}) {
        Pixel expected = PixelAt(pattern, p.x(), p.y());
        EXPECT_EQ(shown.pixel(x0 + p.x(), y0 + p.y()), qRgb(expected.red, expected.green, expected.blue))
            << p.x() << "," << p.y();
    }
    // Its neighbours are placeholders.
    EXPECT_EQ(shown.pixel(x0 - 1, y0), kMapColour);
    EXPECT_EQ(shown.pixel(x0 + 256, y0 + 255), kMapColour);
    // The bitmap also supplies the expected colours, so it is released only after the last
    // comparison.
    FreeImage_Unload(pattern);
}

TEST_F(PaintTest, GridLinesBlendOnTopAndLeftEdgesOnlyWithTheCentreCross)
{
    WriteSetting("drawgrid", 1);
    auto view = ShowView(800, 600);
    QImage shown = Rendered(*view);
    const int x = view->originX + 256, y = view->originY + 256; // cell (1, 1)
    const QRgb line = BlendBlue(kMapColour);
    // Only pixels on a line use the tolerant comparison; those beside it must match the
    // placeholder exactly, which proves that the line is one pixel wide.
    EXPECT_TRUE(Near(shown.pixel(x + 100, y), line)) << std::hex << shown.pixel(x + 100, y);
    EXPECT_TRUE(Near(shown.pixel(x, y + 100), line));
    EXPECT_EQ(shown.pixel(x + 100, y + 1), kMapColour);
    EXPECT_EQ(shown.pixel(x + 1, y + 100), kMapColour);
    // Right and bottom edges carry no line of their own.
    EXPECT_EQ(shown.pixel(x + 255, y + 100), kMapColour);
    // The line between two cells belongs to the left or top edge of the next cell, at x + 256 or y
    // + 256. Drawing it from both sides would make it two pixels wide.
    EXPECT_EQ(shown.pixel(x + 100, y + 255), kMapColour);

    // The dashed red cross: 7 pixels each way, centred on the window centre.
    const int cx = 400, cy = 300;
    for (int d = -3; d <= 3; ++d) {
        EXPECT_EQ(shown.pixel(cx + d, cy), qRgb(255, 0, 0)) << d;
        EXPECT_EQ(shown.pixel(cx, cy + d), qRgb(255, 0, 0)) << d;
    }
    // The first pixel past each arm must not be red, which fixes the length at seven. The diagonal
    // neighbour shows that the arms are not thicker than one pixel.
    for (QPoint p : {QPoint(cx - 4, cy), QPoint(cx + 4, cy), QPoint(cx, cy - 4), QPoint(cx, cy + 4), QPoint(cx + 1, cy + 1)})
        EXPECT_NE(shown.pixel(p), qRgb(255, 0, 0)) << p.x() << "," << p.y();

    // The command toggles the grid that the setting had switched on, and the cross has to vanish
    // with it.
    view->OnCmdMsg(ID_MAP_DRAWGRID);
    shown = Rendered(*view);
    EXPECT_EQ(shown.pixel(x + 100, y), kMapColour);
    EXPECT_EQ(shown.pixel(cx, cy), kMapColour) << "no cross without the grid";
}

TEST_F(PaintTest, LabelsShowUnwrappedColumnNumbersInTheirFrames)
{
    WriteSetting("drawlabels", 1);
    auto view = ShowView(600, 600);
    // With a zero origin each cell starts at a multiple of 256, so the label positions below need
    // no offset.
    view->originX = 0;
    view->originY = 0;
    view->GridSetPosition(16, 0, 0); // 2 x 2 tiles
    // Moves the left column to -1. At this zoom it shows the same tile as column 1, yet the label
    // must keep the unwrapped number.
    view->GridScrollWest();
    ASSERT_EQ(view->store.left, -1);
    QImage shown = Rendered(*view);
    const QPalette& colours = view->palette();
    const QRgb text = colours.color(QPalette::ToolTipText).rgb();
    const QRgb base = colours.color(QPalette::ToolTipBase).rgb();
    QFont font("Small Fonts");
    font.setPointSizeF(6.0);
    // Built for the view, so the text is measured at the resolution it is painted with. Font and
    // size must match those of the labels or the frame positions below are wrong.
    QFontMetrics metrics(font, view.get());
    struct Label {
        int col, row;
        const char* text;
    };
    for (Label label : {Label{0, 0, "-1,0"}, Label{1, 0, "0,0"}, Label{2, 1, "1,1"}}) {
        const int x = 256 * label.col, y = 256 * label.row;
        // The outer frame runs from x to x + w + 3 and the inner one from x + 1 to x + w + 2,
        // which leaves exactly w by h pixels for the text, starting at x + 2, y + 2.
        const int w = metrics.horizontalAdvance(label.text), h = metrics.height();
        SCOPED_TRACE(label.text);
        // Outer frame in the tooltip text colour, inner frame in the tooltip background.
        EXPECT_EQ(shown.pixel(x, y), text);
        EXPECT_EQ(shown.pixel(x + w + 3, y + h + 3), text);
        EXPECT_EQ(shown.pixel(x + w + 3, y + 1), text);
        EXPECT_EQ(shown.pixel(x + 1, y + 1), base);
        EXPECT_EQ(shown.pixel(x + w + 2, y + h + 2), base);
        EXPECT_EQ(shown.pixel(x + w + 4, y + 1), kMapColour) << "the frame ends with the text's width";
        // Some text pixels inside.
        int inked = 0;
        for (int yy = y + 2; yy < y + 2 + h; ++yy)
            for (int xx = x + 2; xx < x + 2 + w; ++xx)
                inked += shown.pixel(xx, yy) != base;
        // Asks only for some ink, since the exact glyph pixels depend on the installed fonts.
        EXPECT_GT(inked, 3);
    }
}

TEST_F(PaintTest, QueueBoxShowsOnlyWhileTheCountIsAboveZero)
{
    auto view = ShowView(800, 600);
    const QRgb button = view->palette().color(QPalette::Button).rgb();
    // If the theme's button colour equalled the placeholder, no pixel could tell whether the box
    // is there.
    ASSERT_NE(button, kMapColour);
    EXPECT_EQ(Rendered(*view).pixel(1, 1), kMapColour);
    // The count includes the tiles a precache walk has still to examine.
    view->store.downloadQueue.precacheLeft = 12345;
    QImage shown = Rendered(*view);
    EXPECT_EQ(shown.pixel(1, 1), button);
    QFont font("Tahoma");
    font.setPointSizeF(10.0);
    QFontMetrics metrics(font, view.get());
    // The spaces at both ends are part of the measured text and so of the box width. Pixel w
    // itself is left unchecked, which allows one pixel of play at the edge.
    const int w = metrics.horizontalAdvance(" Queue size: 12345 ");
    EXPECT_EQ(shown.pixel(w - 1, 1), button);
    EXPECT_EQ(shown.pixel(w + 1, 1), kMapColour);
    view->store.downloadQueue.precacheLeft = 0;
    EXPECT_EQ(Rendered(*view).pixel(1, 1), kMapColour);
}

TEST_F(PaintTest, SelectionHighlightFollowsThePointer)
{
    auto view = ShowView(800, 600);
    view->selectTileMode = true;
    const QRgb highlight = view->palette().color(QPalette::Highlight).rgb();
    QImage shown = Rendered(*view);
    // Before any move: the cell at client (0, 0), whose right edge lies 255 pixels right of the origin.
    EXPECT_EQ(shown.pixel(view->originX + 255, 10), highlight);
    EXPECT_EQ(shown.pixel(view->originX + 256, 10), kMapColour);
    // Calls the handler directly with a point 10 pixels inside cell (1, 1), so the result does not
    // depend on event delivery.
    view->OnMouseMove(view->originX + 256 + 10, view->originY + 256 + 10, Qt::NoModifier);
    shown = Rendered(*view);
    const int x = view->originX + 256, y = view->originY + 256;
    EXPECT_EQ(shown.pixel(x, y + 50), highlight);
    EXPECT_EQ(shown.pixel(x + 255, y + 50), highlight);
    QRgb inside = shown.pixel(x + 50, y + 50);
    EXPECT_NE(inside, kMapColour);
    // The interior is neither bare map nor full highlight: the border is solid and the area within
    // it only tinted.
    EXPECT_NE(inside, highlight);
    EXPECT_EQ(shown.pixel(x - 1, y + 50), kMapColour);
}

} // namespace

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
