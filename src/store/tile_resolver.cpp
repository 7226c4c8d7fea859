#include "store/tile_store.h"

#include <cstdio>
#include <ctime>

#include "platform/filesystem.h"
#include "tiles/tile_picture.h"

namespace {

unsigned DLL_CALLCONV FileRead(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<std::FILE*>(handle)));
}

int DLL_CALLCONV FileSeek(fi_handle handle, long offset, int origin)
{
    return std::fseek(static_cast<std::FILE*>(handle), offset, origin);
}

long DLL_CALLCONV FileTell(fi_handle handle)
{
    return std::ftell(static_cast<std::FILE*>(handle));
}

// Decodes a tile file, as its bytes say whatever its extension; a folder or a pipe under the
// tile's name is no tile (a pipe would block the window for good).
FIBITMAP* LoadTileFile(const std::string& path)
{
    std::FILE* file = OpenFileForReading(path);
    if (!file)
        return nullptr;
    FreeImageIO io{FileRead, nullptr, FileSeek, FileTell};
    FIBITMAP* bitmap = DecodeTilePicture(io, file);
    std::fclose(file);
    return bitmap;
}

bool IsTilePicture(FIBITMAP* bitmap, unsigned side)
{
    return FreeImage_GetImageType(bitmap) == FIT_BITMAP && FreeImage_GetBPP(bitmap) == 24 &&
           FreeImage_GetWidth(bitmap) == side && FreeImage_GetHeight(bitmap) == side;
}

// Marks a tile that has just been asked for: cooler and bluer than the real picture.
void Tint(FIBITMAP* quarter)
{
    const unsigned side = FreeImage_GetWidth(quarter);
    for (unsigned line = 0; line < side; ++line) {
        BYTE* pixel = FreeImage_GetScanLine(quarter, static_cast<int>(line));
        for (unsigned i = 0; i < side; ++i, pixel += 3) {
            pixel[FI_RGBA_GREEN] = static_cast<BYTE>(pixel[FI_RGBA_GREEN] * 0.9);
            pixel[FI_RGBA_RED] = static_cast<BYTE>(pixel[FI_RGBA_RED] * 0.8);
        }
    }
}

// Plain pixel doubling of the quarter over the whole target, twice its side.
void EnlargeInto(FIBITMAP* quarter, FIBITMAP* target)
{
    const unsigned side = FreeImage_GetWidth(target);
    for (unsigned line = 0; line < side; ++line) {
        const BYTE* from = FreeImage_GetScanLine(quarter, static_cast<int>(line >> 1));
        BYTE* to = FreeImage_GetScanLine(target, static_cast<int>(line));
        for (unsigned i = 0; i < side / 2; ++i, from += 3, to += 6) {
            to[0] = to[3] = from[0];
            to[1] = to[4] = from[1];
            to[2] = to[5] = from[2];
        }
    }
}

void ClearAlpha(FIBITMAP* bitmap)
{
    const unsigned side = FreeImage_GetWidth(bitmap);
    for (unsigned line = 0; line < side; ++line) {
        BYTE* pixel = FreeImage_GetScanLine(bitmap, static_cast<int>(line));
        for (unsigned i = 0; i < side; ++i, pixel += 4)
            pixel[FI_RGBA_ALPHA] = 0;
    }
}

// Takes ownership of both; keeps whichever is the answer.
FIBITMAP* ReplaceBy(FIBITMAP* old, FIBITMAP* converted)
{
    FreeImage_Unload(old);
    return converted;
}

} // namespace

FIBITMAP* CTileStore::ResolveTile(TileKey key, bool request)
{
    // Nothing outside the pyramid is ever formed; a stray zoom must not reach the shifts below.
    if (key.zoom < kMinZoom || key.zoom > kMaxZoom)
        return nullptr;

    FIBITMAP* sat = nullptr;
    if (key.type == Hybrid)
        sat = ResolveTile({key.x, key.y, key.zoom, Satellite}, request);

    const TileKey wrapped{WrapX(key.x, key.zoom), key.y, key.zoom, key.type};
    if (!downloadTiles)
        request = false;

    // Layers, zooms and places the source does not serve count as outside its coverage.
    const std::shared_ptr<const TileSource> current = Source();
    const unsigned side = static_cast<unsigned>(current->pictureSide);
    // A configured source's tile is asked for once however many copies of the world show it,
    // and not again while a worker fetches it.
    const bool once = !current->IsBuiltIn();
    // Looked at before the cache is read: a worker holding the key may store it meanwhile, and
    // a miss seen before that store would otherwise ask for the tile a second time.
    const bool pending = once && request && downloadQueue.Holds(wrapped);
    const auto ask = [&] {
        if (!once)
            downloadQueue.Push(key);
        else if (!pending)
            downloadQueue.PushUnlessTaken(wrapped);
    };
    FIBITMAP* result = nullptr;
    // A one-bit overlay carries no transparency of its own: it draws nothing, at either size.
    bool clearOverlay = false;
    if (!HasLayer(*current, key.type) || !SourceCovers(*current, wrapped.x, wrapped.y, wrapped.zoom)) {
        request = false;
    } else {
        const std::string path = TilePath(wrapped, current->layout);
        result = LoadTileFile(path);
        // A stale file is shown as it is and asked for again, to be kept if it has not changed.
        // Tiles in packs never go stale.
        int64_t fileTime = 0;
        if (result && request && current->maxAgeDays > 0 && FileModifiedTime(path, fileTime) &&
            IsTileStale(*current, fileTime, std::time(nullptr)) && !retrySet.Contains(wrapped))
            ask();
        for (auto it = packs.begin(); !result && it != packs.end(); ++it)
            result = ReadPackTile(**it, wrapped);
        for (auto it = mbtiles.begin(); !result && it != mbtiles.end(); ++it)
            result = ReadMbtilesTile(**it, wrapped);
        for (auto it = pmtiles.begin(); !result && it != pmtiles.end(); ++it)
            result = ReadPmtilesTile(**it, wrapped);
        const bool oneBit = result && FreeImage_GetBPP(result) == 1;
        // Where a tile's stored size meets the screen's: a tile is shown at the source's picture
        // side (kTilePixels, or twice that for large tiles on a screen of ratio 2), so another
        // is scaled here, before the enlarging and compositing below, which address pictures of
        // that side. Nothing else in the program scales a tile.
        result = FitTile(result, side);
        clearOverlay = oneBit && result;
        if (!result && request) {
            if (MarkerExists(wrapped) || retrySet.Contains(wrapped))
                request = false;
            else
                ask();
        }
    }

    if (!result && key.zoom < kMaxZoom) {
        FIBITMAP* parent = ResolveTile({wrapped.x >> 1, key.y >> 1, key.zoom + 1, key.type}, false);
        if (parent && !IsTilePicture(parent, side)) {
            FreeImage_Unload(parent);
            parent = nullptr;
        }
        if (parent) {
            const unsigned half = side / 2;
            const int quarterLeft = static_cast<int>((wrapped.x & 1) * half);
            const int quarterTop = static_cast<int>((key.y & 1) * half);
            FIBITMAP* quarter = FreeImage_Copy(parent, quarterLeft, quarterTop, quarterLeft + int(half),
                                               quarterTop + int(half));
            if (quarter) {
                if (request)
                    Tint(quarter);
                EnlargeInto(quarter, parent);
                FreeImage_Unload(quarter);
                result = parent;
            } else {
                FreeImage_Unload(parent);
            }
        }
    }

    if (key.type == Hybrid) {
        if (!result) {
            result = sat;
        } else if (sat) {
            if (FreeImage_GetBPP(result) != 32) {
                result = ReplaceBy(result, FreeImage_ConvertTo32Bits(result));
                if (result && clearOverlay)
                    ClearAlpha(result);
            }
            FIBITMAP* composite = result ? FreeImage_Composite(result, FALSE, nullptr, sat) : nullptr;
            if (result)
                FreeImage_Unload(result);
            FreeImage_Unload(sat);
            result = composite;
        }
    }

    if (result && FreeImage_GetBPP(result) != 24)
        result = ReplaceBy(result, FreeImage_ConvertTo24Bits(result));
    return result;
}
