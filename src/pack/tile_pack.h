#pragma once
// The pack file: tiles back to back behind a 10-byte header, then an index of
// map type -> zoom -> row -> column. All integers little-endian.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "pack/block_array.h"
#include "pack/range_array.h"
#include "platform/kept_open.h"
#include "tiles/tile_key.h"

inline constexpr char kPackMagic[4] = {'T', 'S', 'P', '2'};
inline constexpr int64_t kPackHeaderSize = 10;
inline constexpr int32_t kUniformEntry = -1;
inline constexpr int32_t kMissingEntry = -2;
inline constexpr int64_t kPackEntrySize = 14; // x, length, 6-byte offset

// Packed, so that with its column an entry takes the 14 bytes it takes in the file, in the
// file's own little-endian layout.
struct __attribute__((packed)) PackEntry {
    int32_t length = 0;       // >= 0 data, -1 uniform colour, -2 missing marker
    uint64_t offset : 48 = 0; // data position, or blue, green, red, alpha in the low bytes
};

// An ordered zoom -> y -> x map held in three arrays sorted by key, each level a range of
// the next and the ranges back to back: a tile costs the 14 bytes of its entry in the file,
// a row or a zoom the 8 of its header, and a lookup is three binary searches.
class PackIndex {
public:
    const PackEntry* Find(int32_t zoom, int32_t y, int32_t x) const;

    struct __attribute__((packed)) Tile {
        int32_t x;
        PackEntry entry;
    };
    struct Row {
        uint32_t begin; // range in tiles
        int32_t y;
        uint32_t end;
    };
    struct Zoom {
        uint32_t begin; // range in rows
        int32_t zoom;
        uint32_t end;
    };

    RangeArray<Zoom> zooms;
    RangeArray<Row> rows;
    BlockArray<Tile> tiles;
};
static_assert(sizeof(PackIndex::Tile) == kPackEntrySize);

struct TilePack {
    PackIndex index[kMapTypeCount];
    // Its descriptor is kept only while the pack is among those read last, so that a folder of
    // thousands of packs holds a few descriptors.
    KeptOpenFile file;
    int64_t dataEnd = 0; // the index offset: data entries must end at or before it
    int64_t leftOut = 0; // data entries of the file whose bytes lie outside the data area

    TilePack() = default;
    TilePack(const TilePack&) = delete;
    TilePack& operator=(const TilePack&) = delete;
    ~TilePack();
};

// Opens a pack and loads its whole index; nothing for a file that is not a sound pack.
std::unique_ptr<TilePack> OpenPack(const std::string& path);
void ClosePack(TilePack& pack);

// Whether the pack lists a tile entry for the key, whatever its bytes.
bool PackHasTile(const TilePack& pack, const TileKey& key);
// A tile entry whose bytes begin as a PNG's or a JPEG's, or one of one colour: any other is no
// tile to the store (a server's error page, a format the program does not read), and reading
// its first bytes to tell is all it costs.
bool PackEntryHoldsPicture(const TilePack& pack, const PackEntry& entry);
bool PackHasMissingMarker(const TilePack& pack, const TileKey& key);
const PackEntry* PackFindEntry(const TilePack& pack, const TileKey& key);
// Every entry of one map type and zoom, rows in ascending y, each row in ascending x.
void ForEachPackEntry(const TilePack& pack, int32_t type, int32_t zoom,
                      const std::function<void(int32_t y, int32_t x, const PackEntry& entry)>& visit);
// The same over one index.
void ForEachIndexEntry(const PackIndex& index, int32_t zoom,
                       const std::function<void(int32_t y, int32_t x, const PackEntry& entry)>& visit);

// The entries of one row of one zoom, in ascending x.
void ForEachRowEntry(const PackIndex& index, int32_t zoom, int32_t y,
                     const std::function<void(int32_t x, const PackEntry& entry)>& visit);

// Decodes one tile straight out of the pack, at the size it is stored; the caller owns the
// bitmap. The column must be wrapped.
FIBITMAP* ReadPackTile(TilePack& pack, const TileKey& key);

// A 256 x 256 bitmap of one colour: 24 bits when alpha is 255, else 32 bits.
FIBITMAP* MakeUniformTile(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha);

// Decoder reading one entry's bytes from the pack file at their offsets, bounded by its length,
// so that threads reading one pack at once share no file position.
struct PackStream {
    int fd;
    int64_t base;
    int64_t length;
    int64_t position; // relative to base
};
FreeImageIO PackStreamIO();
