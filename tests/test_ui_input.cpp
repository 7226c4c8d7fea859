// Dragging, clicks, the wheel, keys and cursors of the map view, with real Qt input events.
#include "ui_test_env.h"

#include <functional>

#include <QMenu>
#include <QWheelEvent>

#include "ui/cursors.h"

namespace {

// Drives a live map view through synthesized Qt mouse, wheel and key events, then reads its state
// directly: origin, tile position, zoom, drag flag, wheel remainder, paint count and cursor. The
// fixture builds a shown, focused 800 x 600 view for each test with tile downloads switched off.
// World coordinates taken before an action are the yardstick afterwards: scrolling must keep them
// under the pointer, and one zoom step doubles or halves them. Table-driven tests call ResetView
// before each row that would otherwise inherit a moved view.
class InputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearSettings();
        WriteSetting("downloadtiles", 0);
        // The remainder belongs to the class and not to a view, so a fresh view alone would still
        // inherit what an earlier test left in it.
        CMapView::ResetWheelAccumulator();
        view = ShowView(800, 600);
        view->activateWindow();
        view->setFocus();
        QCoreApplication::processEvents();
    }
    // The view goes before the fixture's members are destroyed, so it never outlives the temporary
    // folder.
    void TearDown() override { view.reset(); }

    // Only the vertical angle delta is filled in; the pixel delta stays null. sendEvent delivers
    // synchronously, so callers can check the view on the next line.
    void Wheel(int delta, QPoint at = {400, 300})
    {
        QWheelEvent event(QPointF(at), QPointF(view->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.get(), &event);
    }

    TempFolder folder;
    std::unique_ptr<CMapView> view;
};

TEST_F(InputTest, DragMovesTheOriginAndScrollsWholeTiles)
{
    // Each row satisfies startOrigin + (to - from) == origin - 256 * leftChange. For the drag from
    // 10 to 780 that is 0 + 770 == -254 + 1024, four tiles west.
    struct Case {
        int startOrigin, from, to, origin, leftChange;
    };
    // 10 px right from -5 gives 5: one tile west, origin -251. 600 px left from -100 in one move
    // gives -700: two tiles east, origin -188. The edges: 0 and -255 stay, -256 (one tile width
    // west of 0) is one tile east with origin 0.
    const Case cases[] = {{-5, 100, 110, -251, -1}, {-100, 700, 100, -188, 2}, {-100, 100, 150, -50, 0},
                          {0, 10, 780, -254, -4},   {-10, 100, 110, 0, 0},     {0, 355, 100, -255, 0},
                          {0, 400, 144, 0, 1},      {-255, 144, 400, -255, -1}};
    for (const Case& c : cases) {
        view->ResetView();
        // Overrides the origin that ResetView chose, so the reset has to come first. The reference
        // values below are read after both.
        view->originX = c.startOrigin;
        const int left = view->store.left, originY = view->originY;
        QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(c.from, 200));
        EXPECT_TRUE(view->dragging);
        QTest::mouseMove(view.get(), QPoint(c.to, 200));
        EXPECT_EQ(view->originX, c.origin) << c.from << "->" << c.to;
        EXPECT_EQ(view->store.left, left + c.leftChange);
        // Press and move share y = 200, so a purely horizontal drag must leave the vertical origin
        // alone.
        EXPECT_EQ(view->originY, originY);
        EXPECT_EQ(view->dragLastX, c.to);
        QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(c.to, 200));
        EXPECT_FALSE(view->dragging);
        QTest::mouseMove(view.get(), QPoint(c.to - 50, 250));
        EXPECT_EQ(view->originX, c.origin) << "a move after the release only records the pointer";
        EXPECT_EQ(view->mouseX, c.to - 50);
    }
}

TEST_F(InputTest, DragKeepsTheMapPointUnderThePointer)
{
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    // Taken once, right after the press, and compared after every move, so an error that builds up
    // from step to step shows as well as one within a single step.
    const int64_t wx = WorldX(*view, 300), wy = WorldY(*view, 300);
    // Mixes one-pixel steps with jumps of more than two tiles, such as 585 pixels from (590, 590)
    // to (5, 5). The point (-400, 700) lies outside the 800 x 600 view, where a drag still has to
    // follow the pointer.
    const QPoint path[] = {{301, 299}, {560, 40}, {590, 590}, {5, 5}, {-400, 700}, {310, 320}};
    for (QPoint p : path) {
        QTest::mouseMove(view.get(), p);
        EXPECT_EQ(WorldX(*view, p.x()), wx);
        EXPECT_EQ(WorldY(*view, p.y()), wy);
        EXPECT_TRUE(view->originX <= 0 && view->originX >= -255);
        EXPECT_TRUE(view->originY <= 0 && view->originY >= -255);
    }
    QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(310, 320));
}

TEST_F(InputTest, LosingTheCaptureEndsTheDrag)
{
    QWidget other;
    other.resize(100, 100);
    other.show();
    QMenu popup;
    popup.addAction("item");
    struct Case {
        const char* name;
        // The lambdas hold references to the local widgets and the fixture, which is fine because
        // they run only inside this test. giveBack must undo takeAway completely, since the next
        // row starts with a press on the same view.
        std::function<void()> takeAway, giveBack;
    };
    const Case cases[] = {
        {"another window takes the mouse", [&] { other.grabMouse(); }, [&] { other.releaseMouse(); }},
        {"another window is activated",
         [&] {
             QApplication::setActiveWindow(&other);
             // Activation changes arrive as events, so they are processed here before the test
             // looks at the drag.
             QCoreApplication::processEvents();
         },
         [&] {
             view->activateWindow();
             view->setFocus();
             QCoreApplication::processEvents();
         }},
        {"a popup takes the focus",
         [&] {
             popup.popup(view->mapToGlobal(QPoint(500, 400)));
             QCoreApplication::processEvents();
         },
         [&] {
             popup.close();
             QCoreApplication::processEvents();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
        ASSERT_TRUE(view->dragging);
        // Without a running drag and a held grab at this point, the checks below would pass
        // without proving anything.
        ASSERT_EQ(QWidget::mouseGrabber(), view.get());
        c.takeAway();
        // Read after the capture is gone: the moves that follow are measured against the place
        // where the drag was cut off.
        const int originX = view->originX;
        QTest::mouseMove(view.get(), QPoint(350, 300));
        EXPECT_FALSE(view->dragging);
        EXPECT_EQ(view->originX, originX);
        c.giveBack();
        // The next move over the map does not move it.
        QTest::mouseMove(view.get(), QPoint(400, 300));
        EXPECT_FALSE(view->dragging);
        EXPECT_EQ(view->originX, originX);
        EXPECT_NE(QWidget::mouseGrabber(), view.get());
        // Balances the press at the top of the loop, so the next row starts with the button up.
        QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 300));
    }
}

TEST_F(InputTest, ShiftAndCtrlClicksZoomAboutThePoint)
{
    // Read at zoom 14, before the click. The Shift-click goes to 13 and brings the clicked point
    // to the window centre (400, 300), where the same place has coordinates twice as large.
    const int64_t wx = WorldX(*view, 123), wy = WorldY(*view, 456);
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ShiftModifier, QPoint(123, 456));
    EXPECT_EQ(view->store.zoom, 13);
    EXPECT_FALSE(view->dragging);
    EXPECT_EQ(WorldX(*view, 400), 2 * wx);
    EXPECT_EQ(WorldY(*view, 300), 2 * wy);
    // Clicking the centre zooms back out without shifting the view, so 2 * wx halves to exactly
    // wx.
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ControlModifier, QPoint(400, 300));
    EXPECT_EQ(view->store.zoom, 14);
    EXPECT_EQ(WorldX(*view, 400), wx);
    EXPECT_FALSE(view->dragging);

    // At the ends of the range the clicks do nothing, not even a repaint.
    view->OnCmdMsg(32808);
    PaintRecorder paints(view.get());
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 10));
    EXPECT_EQ(view->store.zoom, -2);
    view->OnCmdMsg(32827);
    // Drops the paints recorded so far, including those of the jump to the other end, so the zero
    // below speaks for the Ctrl-click alone.
    paints.Reset();
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ControlModifier, QPoint(10, 10));
    EXPECT_EQ(view->store.zoom, 17);
    EXPECT_EQ(paints.Count(), 0);
}

TEST_F(InputTest, PlainClickInSelectionModeSelectsAndStartsNoDrag)
{
    // Records the client coordinates handed to the virtual click handler, so the test sees both
    // how often it is called and with what.
    struct SelectingView : CMapView {
        std::vector<QPoint> clicks;
        void OnSelectTileClick(int32_t x, int32_t y) override { clicks.push_back({x, y}); }
    };
    // The fixture's view is destroyed before the second one is built; TearDown then resets an
    // already empty pointer.
    view.reset();
    auto selecting = std::make_unique<SelectingView>();
    EndWorkersEarly(*selecting);
    selecting->resize(800, 600);
    selecting->show();
    QCoreApplication::processEvents();
    selecting->selectTileMode = true;
    QTest::mouseClick(selecting.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 60));
    EXPECT_FALSE(selecting->dragging);
    ASSERT_EQ(selecting->clicks.size(), 1u);
    EXPECT_EQ(selecting->clicks[0], QPoint(50, 60));
    // Shift- and Ctrl-clicks still zoom in selection mode.
    QTest::mouseClick(selecting.get(), Qt::LeftButton, Qt::ShiftModifier, QPoint(50, 60));
    EXPECT_EQ(selecting->store.zoom, 13);
    // Still one entry: a click with a modifier zooms and does not reach the selection handler.
    EXPECT_EQ(selecting->clicks.size(), 1u);
    // Every move repaints in selection mode, so the highlight follows.
    PaintRecorder paints(selecting.get());
    QTest::mouseMove(selecting.get(), QPoint(70, 80));
    EXPECT_EQ(paints.Count(), 1);
    EXPECT_EQ(selecting->mouseX, 70);
}

TEST_F(InputTest, WheelStepsOf120CarryTheirRemainders)
{
    // A positive delta zooms in, which lowers the zoom number. Each full 120 is one step, and the
    // rest keeps its sign: 250 gives two steps and leaves 10, -250 gives two the other way and
    // leaves -10.
    struct Case {
        std::vector<int> deltas;
        int zoomChange;
        int left;
    };
    // Steps are taken message by message, not from the total. In {-121, 2} the first message zooms
    // out once and leaves -1, then 2 brings the remainder to 1; the bare sum of -119 would not
    // have zoomed at all.
    const Case cases[] = {
        {{60, 60}, -1, 0},   {{60, -60}, 0, 0},  {{-360}, 3, 0},      {{120}, -1, 0},        {{-119}, 0, -119},
        {{-120}, 1, 0},      {{250}, -2, 10},    {{-250}, 2, -10},    {{15, 15, 15, 15, 15, 15, 15, 15}, -1, 0},
        {{100, -30, 50}, -1, 0}, {{-121, 2}, 1, 1},
    };
    for (const Case& c : cases) {
        // Both resets are needed for independent rows: one clears the remainder, the other the
        // zoom.
        CMapView::ResetWheelAccumulator();
        view->ResetView();
        for (int delta : c.deltas)
            Wheel(delta);
        EXPECT_EQ(view->store.zoom, 14 + c.zoomChange) << ::testing::PrintToString(c.deltas);
        EXPECT_EQ(CMapView::WheelAccumulator(), c.left) << ::testing::PrintToString(c.deltas);
    }
    // The first notch of a step that only completes with the second message zooms then.
    CMapView::ResetWheelAccumulator();
    view->ResetView();
    Wheel(60);
    EXPECT_EQ(view->store.zoom, 14);
    const int64_t wx = WorldX(*view, 100), wy = WorldY(*view, 500);
    // The first half notch came at (400, 300) and this one at (100, 500). The position of the
    // message that completes the step decides which point moves to the centre.
    Wheel(60, {100, 500});
    EXPECT_EQ(WorldX(*view, 400), 2 * wx);
    EXPECT_EQ(WorldY(*view, 300), 2 * wy);
    // Beyond the range the notches are used up.
    view->OnCmdMsg(32827);
    CMapView::ResetWheelAccumulator();
    Wheel(-240);
    EXPECT_EQ(view->store.zoom, 17);
    // Notches that cannot zoom are not saved up, so a later turn the other way acts at once.
    EXPECT_EQ(CMapView::WheelAccumulator(), 0);
    // The largest delta the 16-bit amount holds zooms in, never round to the other direction.
    CMapView::ResetWheelAccumulator();
    Wheel(100);
    Wheel(32767);
    // 100 + 32767 is 32867, or 273 steps with 107 left. A sum wrapped to 16 bits would be -32669
    // and leave -29, so the remainder alone reveals an overflow.
    EXPECT_EQ(CMapView::WheelAccumulator(), (100 + 32767) % 120);
}

TEST_F(InputTest, KeysScrollByOneTileAndZoomAboutTheCentre)
{
    // left and top are compared only in rows that stay at zoom 14; the zeros in the zooming rows
    // are fillers.
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int zoom, left, top;
    };
    // ResetView starts at zoom 14 with left 0 and top 1, as the Key_A row shows: a key without a
    // function changes nothing.
    const Case cases[] = {
        {Qt::Key_Left, Qt::NoModifier, 14, -1, 1},       {Qt::Key_Right, Qt::NoModifier, 14, 1, 1},
        {Qt::Key_Up, Qt::NoModifier, 14, 0, 0},          {Qt::Key_Down, Qt::NoModifier, 14, 0, 2},
        {Qt::Key_PageDown, Qt::NoModifier, 13, 0, 0},    {Qt::Key_PageUp, Qt::NoModifier, 15, 0, 0},
        {Qt::Key_Plus, Qt::KeypadModifier, 13, 0, 0},    {Qt::Key_Minus, Qt::KeypadModifier, 15, 0, 0},
        {Qt::Key_Equal, Qt::NoModifier, 13, 0, 0},       {Qt::Key_Plus, Qt::ShiftModifier, 13, 0, 0},
        {Qt::Key_Minus, Qt::NoModifier, 15, 0, 0},       {Qt::Key_Underscore, Qt::ShiftModifier, 15, 0, 0},
        {Qt::Key_A, Qt::NoModifier, 14, 0, 1},
    };
    for (const Case& c : cases) {
        view->ResetView();
        const int originX = view->originX, originY = view->originY;
        const int64_t wx = WorldX(*view, 400), wy = WorldY(*view, 300);
        QTest::keyClick(view.get(), c.key, c.modifiers);
        SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
        EXPECT_EQ(view->store.zoom, c.zoom);
        // A scroll moves by whole tiles, so the pixel origin must stay. A zoom may change the
        // origin and is judged by the map point at the window centre.
        if (c.zoom == 14) {
            EXPECT_EQ(view->store.left, c.left);
            EXPECT_EQ(view->store.top, c.top);
            EXPECT_EQ(view->originX, originX);
            EXPECT_EQ(view->originY, originY);
        } else if (c.zoom < 14) {
            EXPECT_EQ(WorldX(*view, 400), 2 * wx);
            EXPECT_EQ(WorldY(*view, 300), 2 * wy);
        } else {
            EXPECT_EQ(WorldX(*view, 400), wx / 2);
            EXPECT_EQ(WorldY(*view, 300), wy / 2);
        }
    }
    // Auto-repeat repeats the action; Page Down at zoom -2 does nothing.
    view->ResetView();
    // The last argument marks each press as auto-repeat. Three of them without a release move left
    // from 0 to 3.
    for (int i = 0; i < 3; ++i)
        QTest::simulateEvent(view.get(), true, Qt::Key_Right, Qt::NoModifier, QString(), true);
    EXPECT_EQ(view->store.left, 3);
    view->OnCmdMsg(32808);
    PaintRecorder paints(view.get());
    QTest::keyClick(view.get(), Qt::Key_PageDown);
    EXPECT_EQ(view->store.zoom, -2);
    EXPECT_EQ(paints.Count(), 0);
}

TEST_F(InputTest, ShiftAndCtrlSwitchTheMagnifierAtOnce)
{
    const QImage plus = MagnifierPicture(true), minus = MagnifierPicture(false);
    ASSERT_NE(plus, minus);
    // Names the current cursor. Any shape that is not a bitmap counts as "arrow"; a bitmap is
    // compared with both pictures, and its hot spot and size are checked on the way.
    auto shape = [&] {
        QCursor cursor = view->cursor();
        if (cursor.shape() != Qt::BitmapCursor)
            return std::string("arrow");
        EXPECT_EQ(cursor.hotSpot(), QPoint(7, 7));
        // QImage comparison also looks at the format, so the picture is converted first; otherwise
        // equal pixels could compare as different.
        QImage picture = cursor.pixmap().toImage().convertToFormat(plus.format());
        EXPECT_EQ(picture.size(), QSize(32, 32));
        return std::string(picture == plus ? "plus" : picture == minus ? "minus" : "other");
    };
    // The switch depends on the pointer being over the view, so it is placed there before the
    // first key event.
    QCursor::setPos(view->mapToGlobal(QPoint(400, 300)));
    EXPECT_EQ(shape(), "arrow");
    // Each event carries the modifiers held apart from its own key.
    QTest::simulateEvent(view.get(), true, Qt::Key_Shift, Qt::NoModifier, QString(), false);
    EXPECT_EQ(shape(), "plus");
    QTest::simulateEvent(view.get(), true, Qt::Key_Control, Qt::ShiftModifier, QString(), false);
    EXPECT_EQ(shape(), "plus") << "Ctrl while Shift is held keeps the plus";
    // Shift goes up while Ctrl is still down, so the cursor changes straight to the minus and not
    // back to the arrow.
    QTest::simulateEvent(view.get(), false, Qt::Key_Shift, Qt::ControlModifier, QString(), false);
    EXPECT_EQ(shape(), "minus");
    QTest::simulateEvent(view.get(), false, Qt::Key_Control, Qt::NoModifier, QString(), false);
    EXPECT_EQ(shape(), "arrow");

    // With the pointer outside the window the cursor is left alone.
    QCursor::setPos(view->mapToGlobal(QPoint(-50, 300)));
    QTest::simulateEvent(view.get(), true, Qt::Key_Shift, Qt::NoModifier, QString(), false);
    EXPECT_EQ(shape(), "arrow");
    // Releases the key pressed above, so no Shift stays held at the end of the test.
    QTest::simulateEvent(view.get(), false, Qt::Key_Shift, Qt::NoModifier, QString(), false);
}

} // namespace

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
