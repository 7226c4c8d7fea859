// "Status.png": one pixel per tile of a zoom level, coloured by what the cache holds of it.

#include <FreeImage.h>

#include "platform/filesystem.h"
#include "store/tile_store.h"

namespace {

enum StatusIndex : BYTE {
    kOutside = 0,  // not served by the source
    kCached = 1,   // a tile file or a pack entry
    kMissing = 2,  // marked missing only
    kToFetch = 3,  // covered, neither cached nor marked
};

void SetEntry(RGBQUAD& entry, BYTE red, BYTE green, BYTE blue)
{
    entry.rgbRed = red;
    entry.rgbGreen = green;
    entry.rgbBlue = blue;
    entry.rgbReserved = 0;
}

} // namespace

void CTileStore::WriteStatusImage(int32_t zoom, int32_t type)
{
    // Finer levels would make pictures of up to 2^19 pixels a side.
    if (zoom < 6 || zoom > kMaxZoom)
        return;
    const int32_t n = TilesPerAxis(zoom);
    FIBITMAP* picture = FreeImage_Allocate(n, n, 8, 0, 0, 0);
    if (!picture)
        return;
    RGBQUAD* palette = FreeImage_GetPalette(picture);
    // Entries past 3 are used by no pixel; they stay black.
    for (int i = 0; i < 256; ++i)
        SetEntry(palette[i], 0, 0, 0);
    SetEntry(palette[kCached], 0, 255, 0);
    SetEntry(palette[kMissing], 255, 0, 0);
    SetEntry(palette[kToFetch], 128, 128, 128);

    const std::shared_ptr<const TileSource> current = Source();
    for (int32_t y = 0; y < n; ++y) {
        for (int32_t x = 0; x < n; ++x) {
            BYTE index = kOutside;
            if (SourceCovers(*current, x, y, zoom)) {
                const TileKey key{x, y, zoom, type};
                index = TileExists(key) ? kCached : MarkerExists(key) ? kMissing : kToFetch;
            }
            // Scanline 0 is the bottom row, so tile row 0 lands at the top.
            FreeImage_SetPixelIndex(picture, x, n - 1 - y, &index);
        }
    }
    // Encoded in memory and written whole: a full disk leaves the previous picture as it was
    // rather than one cut short.
    if (FIMEMORY* memory = FreeImage_OpenMemory()) {
        BYTE* bytes = nullptr;
        DWORD size = 0;
        if (FreeImage_SaveToMemory(FIF_PNG, picture, memory, 0) && FreeImage_AcquireMemory(memory, &bytes, &size))
            WriteFileWhole("Status.png", bytes, size);
        FreeImage_CloseMemory(memory);
    }
    FreeImage_Unload(picture);
}
