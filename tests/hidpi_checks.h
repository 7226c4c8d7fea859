#pragma once
// What a screen of device pixel ratio 2 must show, checked on pictures of device pixels: the
// offscreen platform's grabs and a real X screen's, under a window manager, alike.

#include <cstdlib>
#include <string>

#include <QImage>
#include <QRect>
#include <QToolBar>
#include <QToolButton>

#include "ui/main_frame.h"
#include "ui/menu_table.h"
#include "ui/toolbar_icons.h"

// Where within area of shot every opaque pixel of picture stands exactly; a null point when
// nowhere. Pixels the picture leaves partly transparent blend with what is under them and are
// not compared.
inline QPoint FindPixelForPixel(const QImage& shot, const QImage& picture, const QRect& area)
{
    const QImage s = shot.convertToFormat(QImage::Format_RGB32);
    const QImage p = picture.convertToFormat(QImage::Format_ARGB32);
    for (int oy = area.top(); oy + p.height() <= area.bottom() + 1; ++oy)
        for (int ox = area.left(); ox + p.width() <= area.right() + 1; ++ox) {
            bool same = true;
            for (int y = 0; same && y < p.height(); ++y)
                for (int x = 0; same && x < p.width(); ++x) {
                    const QRgb want = p.pixel(x, y);
                    same = qAlpha(want) != 255 || (s.pixel(ox + x, oy + y) & 0xFFFFFF) == (want & 0xFFFFFF);
                }
            if (same)
                return QPoint(ox, oy);
        }
    return QPoint(-1, -1);
}

// The toolbar buttons of the frame with their commands, in the toolbar's order.
inline std::vector<std::pair<int32_t, QToolButton*>> ToolbarButtons(CMainFrame& frame)
{
    std::vector<std::pair<int32_t, QToolButton*>> buttons;
    const QList<QAction*> actions = frame.toolBar.actions();
    qsizetype at = 0;
    for (const ToolbarEntry& entry : ToolbarTable()) {
        if (at >= actions.size())
            break;
        QAction* action = actions[at++];
        if (entry.command == 0)
            continue;
        buttons.emplace_back(entry.command, qobject_cast<QToolButton*>(frame.toolBar.widgetForAction(action)));
    }
    return buttons;
}

// Every enabled button in view shows its picture drawn for the ratio, each device pixel as drawn; the
// shot holds the toolbar's device pixels from origin (its top-left corner) on.
inline ::testing::AssertionResult ToolbarDrawnForRatio(CMainFrame& frame, const QImage& shot, QPoint origin,
                                                         qreal ratio)
{
    const int pixels = int(kToolbarPictureSize * ratio);
    int checked = 0;
    for (const auto& [command, button] : ToolbarButtons(frame)) {
        if (!button)
            return ::testing::AssertionFailure() << "no button for " << command;
        // Buttons beyond the toolbar's width are in its extension menu.
        if (!button->isEnabled() || !button->isVisible())
            continue;
        const QRect logical = button->geometry();
        const QRect area(origin.x() + int(logical.left() * ratio), origin.y() + int(logical.top() * ratio),
                         int(logical.width() * ratio), int(logical.height() * ratio));
        const QImage picture = ToolbarPicture(command, pixels);
        if (FindPixelForPixel(shot, picture, area).x() < 0)
            return ::testing::AssertionFailure() << "button " << command << " does not show its " << pixels
                                                 << "-pixel picture pixel for pixel";
        ++checked;
    }
    if (checked < 8)
        return ::testing::AssertionFailure() << "only " << checked << " buttons looked at";
    return ::testing::AssertionSuccess();
}
