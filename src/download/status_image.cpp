// "Status.png": one pixel per tile of a zoom level, coloured by what the cache holds of it.
//
// The picture depends only on which tiles and markers exist, so each row folder of the zoom is
// listed once and each pack's index walked once, rather than every possible name opened: the
// cost follows what is cached, not the size of the world.

#include <algorithm>
#include <cstring>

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

// A tile beats a marker whatever is found first; nothing outside the coverage changes.
void MarkCached(BYTE& pixel)
{
    if (pixel != kOutside)
        pixel = kCached;
}

void MarkMissing(BYTE& pixel)
{
    if (pixel == kToFetch)
        pixel = kMissing;
}

// The column of a listed name that is exactly the name the cache paths give a tile of that
// column: "-3.png" or "12.404", never "012.png" or "12.PNG".
bool ColumnOfName(const char* name, const char* extension, int32_t n, int32_t& x)
{
    const char* digits = name;
    if (*digits < '0' || *digits > '9' || (*digits == '0' && digits[1] != '.'))
        return false;
    int64_t value = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        value = value * 10 + (*digits - '0');
        if (value >= n)
            return false; // no column of this zoom
    }
    if (*digits != '.' || std::strcmp(digits + 1, extension) != 0)
        return false;
    x = static_cast<int32_t>(value);
    return true;
}

} // namespace

bool CTileStore::WriteStatusImage(int32_t zoom, int32_t type, const JobProgressFn& progress)
{
    // Finer levels would make pictures of up to 2^19 pixels a side.
    if (zoom < 6 || zoom > kMaxZoom)
        return false;
    const int32_t n = TilesPerAxis(zoom);
    FIBITMAP* picture = FreeImage_Allocate(n, n, 8, 0, 0, 0);
    if (!picture)
        return false;
    RGBQUAD* palette = FreeImage_GetPalette(picture);
    // Entries past 3 are used by no pixel; they stay black.
    for (int i = 0; i < 256; ++i)
        SetEntry(palette[i], 0, 0, 0);
    SetEntry(palette[kCached], 0, 255, 0);
    SetEntry(palette[kMissing], 255, 0, 0);
    SetEntry(palette[kToFetch], 128, 128, 128);

    // Scanline 0 is the bottom row, so tile row 0 lands at the top.
    const auto row = [&](int32_t y) { return FreeImage_GetScanLine(picture, n - 1 - y); };
    for (int32_t y = 0; y < n; ++y)
        std::memset(row(y), kOutside, static_cast<size_t>(n));
    const std::shared_ptr<const TileSource> current = Source();
    for (const CoverageRect& rect : SourceRects(*current, zoom)) {
        const int32_t minX = std::max(rect.minX, 0), maxX = std::min(rect.maxX, n - 1);
        for (int32_t y = std::max(rect.minY, 0); y <= std::min(rect.maxY, n - 1) && minX <= maxX; ++y)
            std::memset(row(y) + minX, kToFetch, static_cast<size_t>(maxX - minX + 1));
    }

    const CacheLayout& layout = current->layout;
    const std::string extension = FormatExtension(layout.Format(type));
    const ReadableFileLister files;
    for (int32_t y = 0; y < n; ++y) {
        if (!ReportProgress(progress, y, n)) {
            FreeImage_Unload(picture);
            return false; // the previous picture stays
        }
        BYTE* line = row(y);
        if (std::memchr(line, kToFetch, static_cast<size_t>(n)) == nullptr)
            continue;
        // The folder the cache paths of this row lie in, as they name it.
        const std::string first = TilePath({0, y, zoom, type}, layout);
        const std::string folder = first.substr(0, first.rfind('/'));
        const auto column = [&](const char* name, int32_t& x) {
            return ColumnOfName(name, extension.c_str(), n, x) || ColumnOfName(name, "404", n, x);
        };
        const FolderListing listing = files.Visit(
            folder,
            [&](const char* name) {
                int32_t x;
                return column(name, x) && line[x] != kOutside;
            },
            [&](const char* name) {
                int32_t x;
                if (ColumnOfName(name, extension.c_str(), n, x))
                    MarkCached(line[x]);
                else if (ColumnOfName(name, "404", n, x))
                    MarkMissing(line[x]);
            });
        if (listing != FolderListing::Unlistable)
            continue;
        // Names in a folder that cannot be listed may still open: ask each as the checks do.
        for (int32_t x = 0; x < n; ++x) {
            if (line[x] == kOutside)
                continue;
            if (FileOpensForReading(TilePath({x, y, zoom, type}, layout)))
                MarkCached(line[x]);
            else if (FileOpensForReading(MarkerPath({x, y, zoom, type}, layout)))
                MarkMissing(line[x]);
        }
    }

    if (!ReportProgress(progress, n, n)) {
        FreeImage_Unload(picture);
        return false;
    }
    const auto inPicture = [n](int32_t y, int32_t x) { return y >= 0 && y < n && x >= 0 && x < n; };
    for (const auto& pack : packs)
        ForEachPackEntry(*pack, type, zoom, [&](int32_t y, int32_t x, const PackEntry& entry) {
            if (inPicture(y, x))
                entry.length == kMissingEntry ? MarkMissing(row(y)[x]) : MarkCached(row(y)[x]);
        });
    for (const auto& file : mbtiles)
        if (file->type == type)
            ForEachIndexEntry(file->index, zoom, [&](int32_t y, int32_t x, const PackEntry&) {
                if (inPicture(y, x))
                    MarkCached(row(y)[x]);
            });

    // Encoded in memory and written whole: a full disk leaves the previous picture as it was
    // rather than one cut short.
    bool written = false;
    if (FIMEMORY* memory = FreeImage_OpenMemory()) {
        BYTE* bytes = nullptr;
        DWORD size = 0;
        if (FreeImage_SaveToMemory(FIF_PNG, picture, memory, 0) && FreeImage_AcquireMemory(memory, &bytes, &size))
            written = WriteFileWhole("Status.png", bytes, size);
        FreeImage_CloseMemory(memory);
    }
    FreeImage_Unload(picture);
    return written;
}
