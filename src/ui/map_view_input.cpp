#include "ui/map_view.h"

#include <algorithm>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWindow>

#include "ui/cursors.h"

namespace {

// Wheel movement not yet turned into zoom steps, for the whole program; 120 units a notch.
int16_t wheelAccumulator = 0;
constexpr int32_t kWheelStep = 120;

enum class KeyAction { None, Modifier, ZoomIn, ZoomOut, West, East, North, South };

KeyAction ActionOf(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
        return KeyAction::Modifier;
    case Qt::Key_PageUp:
        return KeyAction::ZoomOut;
    case Qt::Key_PageDown:
        return KeyAction::ZoomIn;
    case Qt::Key_Left:
        return KeyAction::West;
    case Qt::Key_Up:
        return KeyAction::North;
    case Qt::Key_Right:
        return KeyAction::East;
    case Qt::Key_Down:
        return KeyAction::South;
    // Keypad plus and the main keyboard's equals/plus key (with or without Shift).
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        return KeyAction::ZoomIn;
    // Keypad minus and the main keyboard's minus key (with or without Shift).
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
        return KeyAction::ZoomOut;
    default:
        return KeyAction::None;
    }
}

Qt::KeyboardModifier ModifierOfKey(int key)
{
    switch (key) {
    case Qt::Key_Shift: return Qt::ShiftModifier;
    case Qt::Key_Control: return Qt::ControlModifier;
    case Qt::Key_Alt: return Qt::AltModifier;
    default: return Qt::NoModifier;
    }
}

// The keyboard state as of the event being handled. A modifier key's own event may or may not
// carry its new state, depending on the platform, so it is settled here.
Qt::KeyboardModifiers KeyState(const QKeyEvent* event)
{
    Qt::KeyboardModifiers keys = QGuiApplication::keyboardModifiers();
    if (event) {
        Qt::KeyboardModifier own = ModifierOfKey(event->key());
        if (event->type() == QEvent::KeyPress)
            keys |= own;
        else
            keys &= ~Qt::KeyboardModifiers(own);
    }
    return keys;
}

} // namespace

int32_t CMapView::WheelAccumulator()
{
    return wheelAccumulator;
}

void CMapView::ResetWheelAccumulator()
{
    wheelAccumulator = 0;
}

// ---------------------------------------------------------------- mouse buttons and moves

void CMapView::OnLButtonDown(int32_t x, int32_t y, Qt::KeyboardModifiers keys)
{
    if (keys & Qt::ShiftModifier) {
        SetZoomAt(store.zoom - 1, x, y);
        return;
    }
    if (keys & Qt::ControlModifier) {
        SetZoomAt(store.zoom + 1, x, y);
        return;
    }
    if (selectTileMode) {
        OnSelectTileClick(x, y);
        return;
    }
    dragLastX = x;
    dragLastY = y;
    dragging = true;
    grabMouse();
}

void CMapView::OnLButtonUp(int32_t, int32_t)
{
    if (!dragging)
        return;
    // Releasing the capture ends the drag through the capture-changed handling.
    releaseMouse();
    OnCaptureChanged();
}

void CMapView::OnCaptureChanged()
{
    dragging = false;
    if (QWidget::mouseGrabber() == this)
        releaseMouse();
}

void CMapView::OnMouseMove(int32_t x, int32_t y, Qt::KeyboardModifiers keys)
{
    mouseX = x;
    mouseY = y;
    UpdateCursor(keys);
    if (dragging) {
        originX += x - dragLastX;
        originY += y - dragLastY;
        while (originX > 0) {
            GridScrollWest();
            originX -= kTileSize;
        }
        while (originX < -(kTileSize - 1)) {
            GridScrollEast();
            originX += kTileSize;
        }
        while (originY > 0) {
            GridScrollNorth();
            originY -= kTileSize;
        }
        while (originY < -(kTileSize - 1)) {
            GridScrollSouth();
            originY += kTileSize;
        }
        Redraw();
    } else if (selectTileMode) {
        Redraw();
    }
    dragLastX = x;
    dragLastY = y;
    pointerInside = true;
    Q_EMIT ViewChanged();
}

// ---------------------------------------------------------------- wheel

void CMapView::OnMouseWheel(int32_t delta, QPoint screenPoint)
{
    // The delta is a 16-bit amount; the sum is formed wide so that a huge delta cannot wrap
    // the accumulator round to the opposite direction.
    delta = std::clamp<int32_t>(delta, INT16_MIN, INT16_MAX);
    int32_t accumulator = int32_t(wheelAccumulator) + delta;
    if (accumulator > -kWheelStep && accumulator < kWheelStep) {
        wheelAccumulator = int16_t(accumulator);
        return;
    }
    int32_t z = store.zoom;
    if (accumulator <= -kWheelStep) {
        int32_t k = (-kWheelStep - accumulator) / kWheelStep + 1;
        z += k;
        accumulator += kWheelStep * k;
    } else {
        int32_t k = accumulator / kWheelStep;
        z -= k;
        accumulator -= kWheelStep * k;
    }
    wheelAccumulator = int16_t(accumulator);
    QPoint point = mapFromGlobal(screenPoint);
    SetZoomAt(z, point.x(), point.y());
}

// ---------------------------------------------------------------- keys and cursor

bool CMapView::OnKeyDown(int key, Qt::KeyboardModifiers keys)
{
    switch (ActionOf(key)) {
    case KeyAction::Modifier:
        UpdateCursor(keys);
        return true;
    case KeyAction::ZoomIn:
        SetZoomAt(store.zoom - 1, width() / 2, height() / 2);
        return true;
    case KeyAction::ZoomOut:
        SetZoomAt(store.zoom + 1, width() / 2, height() / 2);
        return true;
    case KeyAction::West:
        GridScrollWest();
        Redraw();
        return true;
    case KeyAction::East:
        GridScrollEast();
        Redraw();
        return true;
    case KeyAction::North:
        GridScrollNorth();
        Redraw();
        return true;
    case KeyAction::South:
        GridScrollSouth();
        Redraw();
        return true;
    case KeyAction::None:
        break;
    }
    return false;
}

void CMapView::OnKeyUp(int key, Qt::KeyboardModifiers keys)
{
    if (ActionOf(key) == KeyAction::Modifier)
        UpdateCursor(keys);
}

void CMapView::UpdateCursor(Qt::KeyboardModifiers keys)
{
    QPoint point = mapFromGlobal(QCursor::pos());
    if (!rect().contains(point))
        return;
    CursorKind wanted = ArrowCursor;
    if (keys & Qt::ShiftModifier)
        wanted = ZoomInCursor;
    else if (keys & Qt::ControlModifier)
        wanted = ZoomOutCursor;
    if (wanted == cursorKind)
        return;
    cursorKind = wanted;
    const QCursor cursor = wanted == ZoomInCursor    ? zoomInCursor
                           : wanted == ZoomOutCursor ? zoomOutCursor
                                                     : QCursor(Qt::ArrowCursor);
    setCursor(cursor);
    // Qt shows a widget's cursor only while it counts the widget as the one the pointer last
    // entered; after a menu has taken a drag's capture it may count another part of the frame
    // until the pointer leaves the map and comes back. The pointer is over the map: show it.
    if (QWindow* handle = window()->windowHandle())
        handle->setCursor(cursor);
}

// ---------------------------------------------------------------- Qt events

void CMapView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        QPoint point = event->position().toPoint();
        OnLButtonDown(point.x(), point.y(), KeyState(nullptr));
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void CMapView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        QPoint point = event->position().toPoint();
        OnLButtonUp(point.x(), point.y());
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void CMapView::mouseMoveEvent(QMouseEvent* event)
{
    // The capture can be taken away without a word (another widget grabbing the mouse).
    if (dragging && QWidget::mouseGrabber() != this)
        OnCaptureChanged();
    QPoint point = event->position().toPoint();
    OnMouseMove(point.x(), point.y(), KeyState(nullptr));
    event->accept();
}

bool CMapView::TakeWheel(QWheelEvent* event)
{
    int32_t delta = event->angleDelta().y();
    if (delta == 0)
        return false;
    OnMouseWheel(delta, event->globalPosition().toPoint());
    event->accept();
    return true;
}

void CMapView::wheelEvent(QWheelEvent* event)
{
    if (!TakeWheel(event))
        QWidget::wheelEvent(event);
}

void CMapView::keyPressEvent(QKeyEvent* event)
{
    OnKeyDown(event->key(), KeyState(event));
    QWidget::keyPressEvent(event);
}

void CMapView::keyReleaseEvent(QKeyEvent* event)
{
    OnKeyUp(event->key(), KeyState(event));
    QWidget::keyReleaseEvent(event);
}

void CMapView::enterEvent(QEnterEvent* event)
{
    UpdateCursor(KeyState(nullptr));
    QWidget::enterEvent(event);
}

void CMapView::leaveEvent(QEvent* event)
{
    pointerInside = false;
    Q_EMIT ViewChanged();
    QWidget::leaveEvent(event);
}

void CMapView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange && dragging && !isActiveWindow())
        OnCaptureChanged();
    QWidget::changeEvent(event);
}

void CMapView::focusOutEvent(QFocusEvent* event)
{
    if (dragging && (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason))
        OnCaptureChanged();
    QWidget::focusOutEvent(event);
}

void CMapView::hideEvent(QHideEvent* event)
{
    if (dragging)
        OnCaptureChanged();
    QWidget::hideEvent(event);
}
