#pragma once
// The two magnifier cursors of the map: 32 x 32, monochrome with transparency, hot spot at the
// centre of the lens (7, 7).

#include <QCursor>

inline constexpr int kMagnifierHotSpot = 7;

// With a plus sign (shown while Shift is held) or a minus sign (Ctrl).
QCursor MakeMagnifierCursor(bool plus);
// The 32 x 32 picture itself: opaque black and white pixels, the rest transparent.
QImage MagnifierPicture(bool plus);
