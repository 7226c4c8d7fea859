#pragma once
// The pictures the program draws for itself: the toolbar buttons and the application icon.

#include <cstdint>

#include <QIcon>
#include <QImage>

inline constexpr int kToolbarPictureSize = 16;

// The 16 x 16 picture of a toolbar command (32772, 32803-32807, 32808-32827); a null image
// for any other command.
QImage ToolbarPicture(int32_t command);
// The same drawing made for pixels x pixels (32 for the 16-pixel button on a screen of ratio 2).
QImage ToolbarPicture(int32_t command, int pixels);
// The button's icon, drawn for the size and the device pixel ratio each time it is shown.
QIcon ToolbarIcon(int32_t command);

// A small map picture, in sizes 16, 32 and 48.
QIcon ApplicationIcon();
QImage ApplicationIconPicture(int size);
