#pragma once
// Small helpers for tests of the resolver and the grid: owned pictures, cache files, queue contents.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include "queue/tile_queue.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "tiles/tile_key.h"

struct PictureUnloader {
    void operator()(FIBITMAP* bitmap) const
    {
        if (bitmap)
            FreeImage_Unload(bitmap);
    }
};
using Picture = std::unique_ptr<FIBITMAP, PictureUnloader>;

inline void PutTile(const TileKey& key, const std::string& bytes)
{
    WriteBytes(TilePath(key), bytes);
}

inline void PutMarker(const TileKey& key)
{
    WriteBytes(MarkerPath(key), "");
}

// Every key of the queue, front first; the queue is left empty.
inline std::vector<TileKey> DrainQueue(CTileQueue& queue)
{
    std::vector<TileKey> keys;
    TileKey key;
    while (queue.Pop(key, false))
        keys.push_back(key);
    return keys;
}

inline std::ostream& operator<<(std::ostream& out, const TileKey& key)
{
    return out << "(" << key.x << ", " << key.y << ", " << key.zoom << ", type " << key.type << ")";
}

inline std::ostream& operator<<(std::ostream& out, const Pixel& p)
{
    return out << "(b " << p.blue << ", g " << p.green << ", r " << p.red << ")";
}

// The resolver's tint of a pixel just asked for.
inline Pixel TintedPixel(Pixel p)
{
    return {p.blue, static_cast<int>(p.green * 0.9), static_cast<int>(p.red * 0.8), 255};
}

// A 256 x 256, 24-bit picture whose pixel (x, y), counted from the top left, is want(x, y).
inline ::testing::AssertionResult ShowsPicture(FIBITMAP* got, const std::function<Pixel(int, int)>& want)
{
    if (!got)
        return ::testing::AssertionFailure() << "no picture";
    if (FreeImage_GetBPP(got) != 24 || FreeImage_GetWidth(got) != 256 || FreeImage_GetHeight(got) != 256)
        return ::testing::AssertionFailure() << FreeImage_GetWidth(got) << " x " << FreeImage_GetHeight(got)
                                             << " at " << FreeImage_GetBPP(got) << " bits";
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const Pixel have = PixelAt(got, x, y);
            const Pixel expected = want(x, y);
            if (!(have == expected))
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << have << ", expected " << expected;
        }
    return ::testing::AssertionSuccess();
}

inline std::function<Pixel(int, int)> Solid(int blue, int green, int red)
{
    return [=](int, int) { return Pixel{blue, green, red, 255}; };
}

// The pixels of a reference picture, read through a shared owner so the function can be copied.
inline std::function<Pixel(int, int)> PixelsOf(FIBITMAP* reference)
{
    std::shared_ptr<FIBITMAP> owned(reference, PictureUnloader());
    return [owned](int x, int y) { return PixelAt(owned.get(), x, y); };
}
