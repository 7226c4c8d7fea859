#pragma once
// Real PNG and JPEG tiles made with the image library, for fixtures.

#include <cstdint>
#include <string>

#include <FreeImage.h>

// A bitmap of the given size and depth (24 or 32) filled with one colour.
FIBITMAP* MakeBitmap(int width, int height, int bpp, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha = 255);
// The same, with each pixel's colour depending on its position (so placement and orientation show).
FIBITMAP* MakePatternBitmap(int width, int height, int bpp);
// Encoded bytes of a bitmap; the bitmap stays the caller's.
std::string EncodeBitmap(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags = 0);
// Encoded tile of one colour, 256 x 256.
std::string SolidPng(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha = 255);
std::string SolidJpeg(uint8_t blue, uint8_t green, uint8_t red);
std::string PatternPng();
std::string PatternJpeg();
// Decodes bytes with the named format; none when they do not decode.
FIBITMAP* DecodeBytes(const std::string& bytes, FREE_IMAGE_FORMAT format);
// Decodes bytes that the image library's own look at them judges a PNG or a JPEG; none for
// anything else.
FIBITMAP* DecodeAsItsBytesSay(const std::string& bytes);
// A copy of twice the side at the same depth, palette and transparency, each pixel a square of
// two by two: a tile made for screens of twice the density whose reduction is the original.
FIBITMAP* DoubledBitmap(FIBITMAP* bitmap);

struct Pixel {
    int blue, green, red, alpha;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};
// Pixel at (x, y) counted from the top-left corner.
Pixel PixelAt(FIBITMAP* bitmap, int x, int y);
// Whether two bitmaps of the same size have the same colours at every pixel.
bool SamePixels(FIBITMAP* a, FIBITMAP* b);
