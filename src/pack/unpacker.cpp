#include "pack/unpacker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <FreeImage.h>
#include <zlib.h>

#include "platform/failure_note.h"
#include "platform/filesystem.h"
#include "tiles/tile_key.h"

namespace {

// 256 x 256, 1 bit per pixel, palette colour type.
constexpr uint8_t kPngHead[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,                               // signature
    0x00, 0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R',  0x00, 0x00, 0x01, 0x00, 0x00, // IHDR
    0x00, 0x01, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x66, 0xBC, 0x3A, 0x25,
};
// Palette entry 0 fully transparent.
constexpr uint8_t kPngTransparency[] = {
    0x00, 0x00, 0x00, 0x01, 't', 'R', 'N', 'S', 0x00, 0x40, 0xE6, 0xD8, 0x66,
};
// Every pixel palette index 0: 256 scanlines of a filter byte and 32 zero bytes, deflated.
constexpr uint8_t kPngTail[] = {
    0x00, 0x00, 0x00, 0x1F, 'I',  'D',  'A',  'T',  0x68, 0xDE, 0xED, 0xC1, 0x01, 0x0D, 0x00, 0x00, 0x00,
    0xC2, 0xA0, 0xF7, 0x4F, 0x6D, 0x0E, 0x37, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBE,
    0x0D, 0x21, 0x00, 0x00, 0x01, 0x7F, 0x19, 0x9C, 0xA7, 0x00, 0x00, 0x00, 0x00, 'I',  'E',  'N',  'D',
    0xAE, 0x42, 0x60, 0x82,
};

static_assert(sizeof kPngHead == 33 && sizeof kPngTransparency == 13 && sizeof kPngTail == 55);

void Append(std::string& out, const uint8_t* bytes, size_t size)
{
    out.append(reinterpret_cast<const char*>(bytes), size);
}

// A JPEG layer (the built-in satellite tiles) is decoded as JPEG, so a one-colour entry of it
// (which only another writer's pack can hold) is written as a JPEG of that colour, not as a
// PNG under ".jpg".
bool UniformTileJpeg(uint8_t blue, uint8_t green, uint8_t red, std::string& out)
{
    FIBITMAP* bitmap = MakeUniformTile(blue, green, red, 255);
    if (!bitmap)
        return false;
    FIMEMORY* memory = FreeImage_OpenMemory();
    bool ok = memory && FreeImage_SaveToMemory(FIF_JPEG, bitmap, memory, JPEG_QUALITYSUPERB);
    BYTE* data = nullptr;
    DWORD size = 0;
    ok = ok && FreeImage_AcquireMemory(memory, &data, &size);
    if (ok)
        out.assign(reinterpret_cast<const char*>(data), size);
    if (memory)
        FreeImage_CloseMemory(memory);
    FreeImage_Unload(bitmap);
    return ok;
}

// A whole-file write replaces a tile by renaming over it, which a read-only file would not
// stop; such a tile stays, and the unpacking fails as if it could not be opened.
bool MayReplace(const char* path)
{
    if (access(path, W_OK) == 0 || errno == ENOENT)
        return true;
    NoteFailure(path, errno);
    return false;
}

// Each tile file is replaced whole or not at all; a temporary name it may need lies in the
// cache root, which the next start clears. Not synced, as downloaded tiles are not.
bool WriteTile(const std::string& path, const char* bytes, size_t size, const CacheLayout& layout)
{
    return MayReplace(path.c_str()) && WriteFileWhole(path, bytes, size, layout.cacheRoot, Durability::Unsynced);
}

bool WriteMarker(const char* path)
{
    // Not blocking: a pipe under the marker's name without a reader fails at once. Never
    // through a link at the marker's name, which would empty whatever file it leads to: the
    // link itself gives way to the marker.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path, flags, 0666);
    if (fd < 0 && errno == ELOOP && unlink(path) == 0)
        fd = open(path, flags, 0666);
    if (fd < 0 || close(fd) != 0) {
        NoteFailure(path, errno);
        return false;
    }
    return true;
}

class Unpacker {
public:
    Unpacker(TilePack& pack, const CacheLayout& layout, const JobProgressFn& progress)
        : pack(pack), layout(layout), progress(progress)
    {
        for (const PackIndex& index : pack.index)
            total += static_cast<int64_t>(index.tiles.size());
    }
    ~Unpacker() { std::free(buffer); }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    bool Run()
    {
        for (const std::string& folder : FolderChain(layout.cacheRoot))
            MakeFolder(folder);
        RemoveStaleTemporaries(layout.cacheRoot + "/.");
        for (int32_t type = 0; type < kMapTypeCount; ++type)
            if (!UnpackType(type))
                return false;
        return true;
    }

private:
    bool UnpackType(int32_t type)
    {
        const PackIndex& index = pack.index[type];
        const std::string folder = layout.cacheRoot + "/" + TypeFolder(type);
        if (!index.zooms.empty())
            MakeFolder(folder);
        for (const PackIndex::Zoom& zoom : index.zooms) {
            const std::string zoomFolder = folder + "/" + std::to_string(zoom.zoom);
            MakeFolder(zoomFolder);
            for (uint32_t r = zoom.begin; r < zoom.end; ++r) {
                const PackIndex::Row& row = index.rows[r];
                MakeFolder(zoomFolder + "/" + std::to_string(row.y));
                for (uint32_t t = row.begin; t < row.end; ++t) {
                    const PackIndex::Tile& tile = index.tiles[t];
                    // A cancel keeps what was written so far.
                    if (!UnpackTile(TileKey{tile.x, row.y, zoom.zoom, type}, tile.entry) ||
                        !ReportProgress(progress, ++done, total))
                        return false;
                }
            }
        }
        return true;
    }

    bool UnpackTile(const TileKey& key, const PackEntry& entry)
    {
        if (entry.length == kMissingEntry)
            return WriteMarker(MarkerPath(key, layout).c_str());
        // Any other negative length is no kind of tile: an empty file under a tile's name
        // would only hide the tile from downloading for good.
        if (entry.length < 0 && entry.length != kUniformEntry)
            return true;
        const std::string path = TilePath(key, layout);
        if (entry.length == kUniformEntry) {
            std::string bytes;
            return UniformEntryBytes(key.type, entry.offset, bytes, layout) &&
                   WriteTile(path, bytes.data(), bytes.size(), layout);
        }
        const size_t size = static_cast<size_t>(entry.length);
        if (!Reserve(size))
            return false;
        // A pack cut short underneath its open index ends the unpacking; no tile is
        // written from bytes that were not read.
        if (!pack.file.ReadAt(buffer, size, entry.offset))
            return false;
        return WriteTile(path, buffer, size, layout);
    }

    bool Reserve(size_t size)
    {
        if (size <= capacity)
            return true;
        void* grown = std::realloc(buffer, size);
        if (!grown)
            return false;
        buffer = static_cast<char*>(grown);
        capacity = size;
        return true;
    }

    TilePack& pack;
    const CacheLayout& layout;
    const JobProgressFn& progress;
    int64_t done = 0, total = 0;
    char* buffer = nullptr;
    size_t capacity = 0;
};

} // namespace

std::string UniformTilePng(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha)
{
    std::string png;
    png.reserve(116);
    Append(png, kPngHead, sizeof kPngHead);
    uint8_t palette[15] = {0x00, 0x00, 0x00, 0x03, 'P', 'L', 'T', 'E', red, green, blue};
    const uLong crc = crc32(0L, palette + 4, 7);
    for (int i = 0; i < 4; ++i)
        palette[11 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i) & 0xFF);
    Append(png, palette, sizeof palette);
    if (alpha != 255)
        Append(png, kPngTransparency, sizeof kPngTransparency);
    Append(png, kPngTail, sizeof kPngTail);
    return png;
}

bool UniformEntryBytes(int32_t type, int64_t colour, std::string& out, const CacheLayout& layout)
{
    const uint8_t blue = colour & 0xFF, green = colour >> 8 & 0xFF, red = colour >> 16 & 0xFF, alpha = colour >> 24 & 0xFF;
    if (layout.Format(type) == TileFormat::Jpeg)
        return UniformTileJpeg(blue, green, red, out);
    out = UniformTilePng(blue, green, red, alpha);
    return true;
}

bool UnpackToCacheFolder(TilePack& pack, const CacheLayout& layout, const JobProgressFn& progress)
{
    if (!pack.file.Descriptor())
        return false;
    Unpacker unpacker(pack, layout, progress);
    // Entries the reader had to leave out are not written either: the rest is, and the
    // unpacking still counts as failed.
    return unpacker.Run() && pack.leftOut == 0;
}
