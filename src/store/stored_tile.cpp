// Reading a stored tile's bytes in the order the resolver looks: the cache tree, the packs,
// the MBTiles files, the PMTiles archives. A file or an entry whose bytes are no picture is
// passed over as the resolver passes it over, for a copy held later.
#include <charconv>
#include <zlib.h>

#include "pack/unpacker.h"
#include "platform/filesystem.h"
#include "store/tile_store.h"
#include "tiles/tile_picture.h"

namespace {

void AppendHex(std::string& out, uint64_t value)
{
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    out.append(digits, end);
}

// A tag from the parts that change with the bytes, each in hex after a letter naming the holder.
std::string MakeTag(char holder, std::initializer_list<uint64_t> parts)
{
    std::string tag(1, holder);
    for (uint64_t part : parts) {
        AppendHex(tag, part);
        tag.push_back('-');
    }
    tag.pop_back();
    return tag;
}

int64_t Seconds(const FileStamp& stamp)
{
    return stamp.modifiedNs / 1000000000;
}

// A pack's entry: its bytes read straight from the file, or the one-colour picture unpacking
// would write. Missing markers hold no tile.
bool ReadPackEntry(const TilePack& pack, const PackEntry& entry, int32_t type, const CacheLayout& layout,
                   StoredTile& tile)
{
    const FileStamp& stamp = pack.file.Stamp();
    if (entry.length == kUniformEntry) {
        if (!UniformEntryBytes(type, static_cast<int64_t>(entry.offset), tile.bytes, layout))
            return false;
    } else if (entry.length >= 0 && static_cast<size_t>(entry.length) <= kMaxStoredTileBytes) {
        tile.bytes.resize(static_cast<size_t>(entry.length));
        if (!pack.file.ReadAt(tile.bytes.data(), tile.bytes.size(), static_cast<int64_t>(entry.offset)))
            return false;
    } else {
        return false;
    }
    tile.modified = Seconds(stamp);
    tile.tag = MakeTag('p', {stamp.inode, static_cast<uint64_t>(stamp.modifiedNs), static_cast<uint64_t>(entry.offset),
                             static_cast<uint32_t>(entry.length)});
    return true;
}

// An archive's entry has no stamp of its own: its tag is its bytes' checksum and length,
// its time the archive's.
void TagArchiveEntry(char holder, int64_t modified, StoredTile& tile)
{
    tile.modified = modified;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(tile.bytes.data()), static_cast<uInt>(tile.bytes.size()));
    tile.tag = MakeTag(holder, {crc, tile.bytes.size()});
}

bool ReadMbtilesEntry(MbtilesFile& file, const TileKey& key, StoredTile& tile)
{
    if (!ReadMbtilesBytes(file, key, tile.bytes) || tile.bytes.size() > kMaxStoredTileBytes)
        return false;
    int64_t seconds = 0;
    TagArchiveEntry('m', FileModifiedTime(file.path, seconds) ? seconds : 0, tile);
    return true;
}

bool ReadPmtilesEntry(const PmtilesFile& file, const TileKey& key, StoredTile& tile)
{
    if (!ReadPmtilesBytes(file, key, tile.bytes) || tile.bytes.size() > kMaxStoredTileBytes)
        return false;
    TagArchiveEntry('a', Seconds(file.file.Stamp()), tile);
    return true;
}

// Bytes that are neither a PNG nor a JPEG are no tile, wherever they are held.
bool IsPicture(const StoredTile& tile)
{
    return TileSignature(tile.bytes.data(), tile.bytes.size()) != FIF_UNKNOWN;
}

} // namespace

bool CTileStore::ReadStoredTile(const TileKey& key, StoredTile& tile) const
{
    const std::shared_ptr<const TileSource> current = Source();
    FileStamp stamp;
    if (ReadFileWhole(TilePath(key, current->layout), tile.bytes, kMaxStoredTileBytes, stamp) && IsPicture(tile)) {
        tile.modified = Seconds(stamp);
        tile.tag = MakeTag('f', {stamp.inode, static_cast<uint64_t>(stamp.modifiedNs), static_cast<uint64_t>(stamp.size)});
        return true;
    }
    for (const auto& pack : packs) {
        const PackEntry* entry = PackFindEntry(*pack, key);
        if (entry && entry->length != kMissingEntry && ReadPackEntry(*pack, *entry, key.type, current->layout, tile) &&
            IsPicture(tile))
            return true;
    }
    for (const auto& file : mbtiles)
        if (ReadMbtilesEntry(*file, key, tile) && IsPicture(tile))
            return true;
    for (const auto& file : pmtiles)
        if (ReadPmtilesEntry(*file, key, tile) && IsPicture(tile))
            return true;
    return false;
}
