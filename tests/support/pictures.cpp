/*
 * Builds, encodes, decodes and compares bitmaps with FreeImage. The tile functions make a 256 x
 * 256 bitmap, pass it to EncodeAndFree and return only the bytes, while functions that return a
 * FIBITMAP hand it to the caller, who must unload it. FreeImage stores rows from the bottom up, so
 * code that counts from the top turns y around, and code that treats both directions alike does
 * not.
 */
#include "support/pictures.h"

#include <cstring>

FIBITMAP* MakeBitmap(int width, int height, int bpp, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha)
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, bpp, 0, 0, 0);
    const uint8_t pixel[4] = {blue, green, red, alpha};
    for (int y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap, y);
        // The pixel array is in the library's little-endian channel order. At 24 bits three bytes
        // are copied and alpha is left out.
        for (int x = 0; x < width; ++x)
            std::memcpy(line + x * (bpp / 8), pixel, bpp / 8);
    }
    return bitmap;
}

FIBITMAP* MakePatternBitmap(int width, int height, int bpp)
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, bpp, 0, 0, 0);
    for (int y = 0; y < height; ++y) {
        // Scanline 0 is the bottom row; the pattern is defined from the top.
        BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < width; ++x) {
            BYTE* p = line + x * (bpp / 8);
            p[FI_RGBA_BLUE] = static_cast<BYTE>(x);
            p[FI_RGBA_GREEN] = static_cast<BYTE>(y);
            // Blue and green carry x and y, and red names the 16 x 16 cell: x 100 and y 50 give 6
            // * 16 + 3 = 99. In a 256 x 256 tile no two pixels share a colour, so a shifted,
            // flipped or turned tile shows. In larger bitmaps the values wrap at 256.
            p[FI_RGBA_RED] = static_cast<BYTE>((x / 16) * 16 + (y / 16));
            if (bpp == 32)
                p[FI_RGBA_ALPHA] = 255;
        }
    }
    return bitmap;
}

std::string EncodeBitmap(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags)
{
    FIMEMORY* memory = FreeImage_OpenMemory();
    FreeImage_SaveToMemory(format, bitmap, memory, flags);
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    // The acquired pointer belongs to the memory stream, so the bytes are copied before the stream
    // is closed.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    FreeImage_CloseMemory(memory);
    return bytes;
}

namespace {

// Takes over the bitmap, which must not be used after the call; this lets the tile functions pass
// a new bitmap straight in.
std::string EncodeAndFree(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags = 0)
{
    std::string bytes = EncodeBitmap(bitmap, format, flags);
    FreeImage_Unload(bitmap);
    return bytes;
}

} // namespace

std::string SolidPng(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha)
{
    // An opaque colour is stored at 24 bits without an alpha channel; any other alpha needs 32.
    return EncodeAndFree(MakeBitmap(256, 256, alpha == 255 ? 24 : 32, blue, green, red, alpha), FIF_PNG);
}

std::string SolidJpeg(uint8_t blue, uint8_t green, uint8_t red)
{
    // JPEG has no alpha and loses detail, so the highest quality preset keeps colours close to the
    // source, though not necessarily equal to it.
    return EncodeAndFree(MakeBitmap(256, 256, 24, blue, green, red), FIF_JPEG, JPEG_QUALITYSUPERB);
}

std::string PatternPng()
{
    return EncodeAndFree(MakePatternBitmap(256, 256, 24), FIF_PNG);
}

std::string PatternJpeg()
{
    return EncodeAndFree(MakePatternBitmap(256, 256, 24), FIF_JPEG, JPEG_QUALITYSUPERB);
}

FIBITMAP* DecodeBytes(const std::string& bytes, FREE_IMAGE_FORMAT format)
{
    // The stream reads the string's own buffer without copying it. The cast merely satisfies the
    // parameter type, as loading does not write to the buffer.
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                            static_cast<DWORD>(bytes.size()));
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(format, memory, 0);
    FreeImage_CloseMemory(memory);
    return bitmap;
}

FIBITMAP* DecodeAsItsBytesSay(const std::string& bytes)
{
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                            static_cast<DWORD>(bytes.size()));
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory, 0);
    // The format comes from the signature in the bytes. Other formats are turned away here even if
    // the library could load them.
    FIBITMAP* bitmap = format == FIF_PNG || format == FIF_JPEG ? FreeImage_LoadFromMemory(format, memory, 0) : nullptr;
    FreeImage_CloseMemory(memory);
    return bitmap;
}

FIBITMAP* DoubledBitmap(FIBITMAP* bitmap)
{
    const unsigned bpp = FreeImage_GetBPP(bitmap), width = FreeImage_GetWidth(bitmap),
                   height = FreeImage_GetHeight(bitmap);
    FIBITMAP* doubled =
        FreeImage_Allocate(static_cast<int>(2 * width), static_cast<int>(2 * height), static_cast<int>(bpp));
    // Up to 8 bits a pixel is an index, so the palette and its transparency table must be copied
    // as well, or the same indexes would show other colours.
    if (bpp <= 8) {
        std::memcpy(FreeImage_GetPalette(doubled), FreeImage_GetPalette(bitmap),
                    FreeImage_GetColorsUsed(bitmap) * sizeof(RGBQUAD));
        if (FreeImage_IsTransparent(bitmap))
            FreeImage_SetTransparencyTable(doubled, FreeImage_GetTransparencyTable(bitmap),
                                           static_cast<int>(FreeImage_GetTransparencyCount(bitmap)));
    }
    for (unsigned y = 0; y < 2 * height; ++y)
        for (unsigned x = 0; x < 2 * width; ++x) {
            // Halving the target position picks the source: target (5, 3) comes from (2, 1), as do
            // (4, 2), (5, 2) and (4, 3). Both bitmaps count rows from the bottom, so nothing is
            // flipped. Pixels of 1 or 4 bits share a byte, which is why indexed depths use the
            // index calls and not memcpy.
            if (bpp <= 8) {
                BYTE index = 0;
                FreeImage_GetPixelIndex(bitmap, x / 2, y / 2, &index);
                FreeImage_SetPixelIndex(doubled, x, y, &index);
            } else {
                std::memcpy(FreeImage_GetScanLine(doubled, static_cast<int>(y)) + x * (bpp / 8),
                            FreeImage_GetScanLine(bitmap, static_cast<int>(y / 2)) + (x / 2) * (bpp / 8), bpp / 8);
            }
        }
    return doubled;
}

Pixel PixelAt(FIBITMAP* bitmap, int x, int y)
{
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    // Turns a row counted from the top into a scanline: in a bitmap 256 high, y 0 is scanline 255.
    const BYTE* line = FreeImage_GetScanLine(bitmap, FreeImage_GetHeight(bitmap) - 1 - y);
    if (bpp == 24 || bpp == 32) {
        const BYTE* p = line + x * (bpp / 8);
        // Without an alpha channel a pixel counts as opaque, so a 24-bit bitmap can equal a 32-bit
        // one.
        return {p[FI_RGBA_BLUE], p[FI_RGBA_GREEN], p[FI_RGBA_RED], bpp == 32 ? p[FI_RGBA_ALPHA] : 255};
    }
    RGBQUAD quad{};
    FreeImage_GetPixelColor(bitmap, x, FreeImage_GetHeight(bitmap) - 1 - y, &quad);
    return {quad.rgbBlue, quad.rgbGreen, quad.rgbRed, 255};
}

bool SamePixels(FIBITMAP* a, FIBITMAP* b)
{
    // Different sizes give false before any pixel is read, which keeps the loops within both
    // bitmaps. Depth is not compared.
    const int width = FreeImage_GetWidth(a), height = FreeImage_GetHeight(a);
    if (width != static_cast<int>(FreeImage_GetWidth(b)) || height != static_cast<int>(FreeImage_GetHeight(b)))
        return false;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (!(PixelAt(a, x, y) == PixelAt(b, x, y)))
                return false;
    return true;
}
