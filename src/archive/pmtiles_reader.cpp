#include "archive/pmtiles_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <sys/stat.h>

#include "archive/archive_layer.h"
#include "archive/mbtiles_format.h"
#include "archive/pmtiles_format.h"
#include "platform/filesystem.h"
#include "tiles/tile_picture.h"

namespace {

// No tile is anywhere near this; a larger entry is damage, not a tile.
constexpr uint32_t kMaxTileBytes = 16 << 20;
// The tile ids of the program's zoom levels end here.
const uint64_t kEndOfIds = PmtilesFirstId(MbtilesZoom(kMinZoom) + 1);

uint64_t TileIdOf(const TileKey& key)
{
    return PmtilesTileId(MbtilesZoom(key.zoom), static_cast<uint32_t>(key.x), static_cast<uint32_t>(key.y));
}

// Reads the directory tree into the file's entries. Every byte read and inflated is taken from
// budget, and so is every tile an entry addresses: an archive gets work and memory in
// proportion to its size, however its directories point.
class DirectoryWalk {
public:
    DirectoryWalk(PmtilesFile& file, const PmtilesHeader& header, int64_t budget)
        : file(file), header(header), budget(budget)
    {
    }

    bool Directory(const char* bytes, size_t size, int depth)
    {
        std::string plain;
        std::vector<PmtilesEntry> entries;
        bool overLimit = false;
        if (!Spend(static_cast<int64_t>(size)) ||
            !InternalBytes(header, bytes, size, static_cast<size_t>(std::max<int64_t>(budget, 0)), plain, &overLimit) ||
            !Spend(static_cast<int64_t>(plain.size())) || !DecodePmtilesDirectory(plain, entries)) {
            error = budget < 0 || overLimit ? kTooLarge : "a directory is damaged";
            return false;
        }
        for (const PmtilesEntry& e : entries)
            if (!(e.runLength == 0 ? Leaf(e, depth) : Tile(e)))
                return false;
        return true;
    }

    std::string error;

private:
    static constexpr char kTooLarge[] = "its directories are larger than its size allows";

    bool Spend(int64_t amount)
    {
        budget -= amount;
        return budget >= 0;
    }

    bool Leaf(const PmtilesEntry& e, int depth)
    {
        if (depth + 1 >= kPmtilesMaxDepth || e.offset > header.leafLength || e.length > header.leafLength - e.offset) {
            error = "a leaf directory lies outside its section, or too deep";
            return false;
        }
        std::string bytes(e.length, '\0');
        if (!Spend(e.length) ||
            !file.file.ReadAt(bytes.data(), bytes.size(), static_cast<int64_t>(header.leafOffset + e.offset))) {
            error = budget < 0 ? kTooLarge : "a leaf directory cannot be read";
            return false;
        }
        return Directory(bytes.data(), bytes.size(), depth + 1);
    }

    bool Tile(const PmtilesEntry& e)
    {
        if (e.offset > header.dataLength || e.length > header.dataLength - e.offset || e.length > kMaxTileBytes) {
            error = "a tile lies outside the tile data";
            return false;
        }
        // Ascending and apart, in the order of the walk.
        if (e.tileId < nextId) {
            error = "its entries overlap or are out of order";
            return false;
        }
        nextId = e.tileId + e.runLength;
        if (nextId < e.tileId) {
            error = "an entry runs past the last tile id";
            return false;
        }
        // Levels finer than the program's are left out.
        if (e.tileId >= kEndOfIds)
            return true;
        const auto run = static_cast<uint32_t>(std::min<uint64_t>(e.runLength, kEndOfIds - e.tileId));
        if (!Spend(run)) {
            error = "its entries address more tiles than its size allows";
            return false;
        }
        file.ids.push_back(e.tileId);
        file.runs.push_back(run);
        file.spans.push_back({header.dataOffset + e.offset, e.length});
        return true;
    }

    PmtilesFile& file;
    const PmtilesHeader& header;
    int64_t budget;
    uint64_t nextId = 0;
};

// Whether the tiles are JPEG pictures: as the header's tile type says, or, where it names none,
// as the first tile's bytes do.
bool HoldsJpeg(const PmtilesFile& file, const PmtilesHeader& header)
{
    if (header.tileType != kTileTypeUnknown || file.spans.empty())
        return header.tileType == kTileTypeJpeg;
    char head[8];
    const PmtilesFile::Span& first = file.spans.front();
    const size_t n = std::min<size_t>(sizeof head, first.length);
    return file.file.ReadAt(head, n, static_cast<int64_t>(first.offset)) &&
           TileSignature(head, n) == FIF_JPEG;
}

// The layer by ArchiveLayer's rule, from the metadata and the tiles' format.
int32_t LayerOf(const PmtilesFile& file, const PmtilesHeader& header, const std::string& metadata)
{
    std::vector<std::pair<std::string, std::string>> members;
    std::string layer, type;
    if (DecodeMetadataJson(metadata, members))
        for (const auto& [name, value] : members) {
            if (name == kMbtilesLayerKey)
                layer = value;
            else if (name == "type")
                type = value;
        }
    return ArchiveLayer(layer, type, HoldsJpeg(file, header));
}

// The levels and buckets of the entries, which are sorted and apart; false when there are more
// entries than the bucket indexes can count.
bool IndexLevels(PmtilesFile& file)
{
    const std::vector<uint64_t>& ids = file.ids;
    if (ids.size() >= UINT32_MAX)
        return false;
    const int32_t levelCount = MbtilesZoom(kMinZoom) + 1;
    file.levels.resize(static_cast<size_t>(levelCount));
    size_t begin = 0;
    for (int32_t z = 0; z < levelCount; ++z) {
        PmtilesFile::Level& level = file.levels[static_cast<size_t>(z)];
        const size_t end = static_cast<size_t>(
            std::lower_bound(ids.begin() + static_cast<ptrdiff_t>(begin), ids.end(), PmtilesFirstId(z + 1)) - ids.begin());
        level.begin = static_cast<uint32_t>(begin);
        if (end > begin) {
            level.base = ids[begin];
            const uint64_t span = ids[end - 1] - level.base;
            const uint64_t most = std::bit_ceil(end - begin);
            while ((span >> level.shift) >= most)
                ++level.shift;
            level.count = static_cast<uint32_t>((span >> level.shift) + 1);
            level.first = static_cast<uint32_t>(file.starts.size());
            size_t i = begin;
            for (uint64_t b = 0; b < level.count; ++b) {
                while (i < end && ids[i] - level.base < (b << level.shift))
                    ++i;
                file.starts.push_back(static_cast<uint32_t>(i));
            }
            file.starts.push_back(static_cast<uint32_t>(end));
        }
        begin = end;
    }
    file.starts.shrink_to_fit();
    return true;
}

// Index of the entry covering key, or -1.
ptrdiff_t FindEntry(const PmtilesFile& file, const TileKey& key)
{
    if (key.type != file.type || key.zoom < kMinZoom || key.zoom > kMaxZoom)
        return -1;
    const int32_t n = TilesPerAxis(key.zoom);
    if (key.x < 0 || key.x >= n || key.y < 0 || key.y >= n)
        return -1;
    const uint64_t id = TileIdOf(key);
    const PmtilesFile::Level& level = file.levels[static_cast<size_t>(MbtilesZoom(key.zoom))];
    // One past the last entry at or before id: the level's first when id lies before its
    // entries, else within id's bucket, or the bucket's first when none there is.
    size_t end = level.begin;
    if (level.count > 0 && id >= level.base) {
        const uint64_t b = std::min<uint64_t>((id - level.base) >> level.shift, level.count - 1);
        const uint32_t* bucket = file.starts.data() + level.first + b;
        end = bucket[0];
        if (bucket[1] > bucket[0] && file.ids[end] <= id)
            end = static_cast<size_t>(LastIdAtOrBefore(file.ids.data() + end, bucket[1] - bucket[0], id) -
                                      file.ids.data()) + 1;
    }
    if (end == 0)
        return -1;
    const size_t i = end - 1;
    return id - file.ids[i] < file.runs[i] ? static_cast<ptrdiff_t>(i) : -1;
}

// Whether entry i's bytes begin as a PNG's or a JPEG's: any other is no tile, whatever the
// header says the archive holds.
bool EntryHoldsPicture(const PmtilesFile& file, size_t i)
{
    const PmtilesFile::Span& span = file.spans[i];
    BYTE head[kTileSignatureBytes];
    const size_t size = std::min<size_t>(sizeof head, span.length);
    return size > 0 && file.file.ReadAt(head, size, static_cast<int64_t>(span.offset)) &&
           TileSignature(head, size) != FIF_UNKNOWN;
}

} // namespace

std::unique_ptr<PmtilesFile> OpenPmtiles(const std::string& path, std::string& error)
{
    auto archive = std::make_unique<PmtilesFile>();
    if (!archive->file.Open(path)) {
        error = "not a readable file";
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(archive->file.Stamp().size);
    std::string prefix(static_cast<size_t>(std::min<uint64_t>(size, kPmtilesPrefixSize)), '\0');
    PmtilesHeader header;
    if (!archive->file.ReadAt(prefix.data(), prefix.size(), 0)) {
        error = "cannot be read";
        return nullptr;
    }
    if (!DecodePmtilesHeader(prefix.data(), prefix.size(), size, header, error))
        return nullptr;
    if (header.tileType != kTileTypePng && header.tileType != kTileTypeJpeg && header.tileType != kTileTypeUnknown) {
        error = "its tiles are not PNG or JPEG pictures";
        return nullptr;
    }
    // A generous allowance of bytes, inflated bytes and addressed tiles per byte of the file.
    DirectoryWalk walk(*archive, header, 64 * static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX / 128)) + 65536);
    if (!walk.Directory(prefix.data() + header.rootOffset, header.rootLength, 0)) {
        error = walk.error;
        return nullptr;
    }
    std::string metadata;
    std::string raw(static_cast<size_t>(std::min<uint64_t>(header.metadataLength, 1 << 20)), '\0');
    if (header.metadataLength == raw.size() &&
        archive->file.ReadAt(raw.data(), raw.size(), static_cast<int64_t>(header.metadataOffset)))
        InternalBytes(header, raw.data(), raw.size(), 4 << 20, metadata);
    archive->type = LayerOf(*archive, header, metadata);
    archive->ids.shrink_to_fit();
    archive->runs.shrink_to_fit();
    archive->spans.shrink_to_fit();
    if (!IndexLevels(*archive)) {
        error = "it holds more entries than can be indexed";
        return nullptr;
    }
    return archive;
}

bool PmtilesHasTile(const PmtilesFile& file, const TileKey& key)
{
    const ptrdiff_t i = FindEntry(file, key);
    return i >= 0 && EntryHoldsPicture(file, static_cast<size_t>(i));
}

bool ReadPmtilesBytes(const PmtilesFile& file, const TileKey& key, std::string& bytes)
{
    const ptrdiff_t i = FindEntry(file, key);
    if (i < 0)
        return false;
    const PmtilesFile::Span& span = file.spans[static_cast<size_t>(i)];
    bytes.resize(span.length);
    return file.file.ReadAt(bytes.data(), bytes.size(), static_cast<int64_t>(span.offset));
}

FIBITMAP* ReadPmtilesTile(const PmtilesFile& file, const TileKey& key)
{
    std::string bytes;
    if (!ReadPmtilesBytes(file, key, bytes))
        return nullptr;
    return DecodeTilePicture(bytes.data(), bytes.size());
}

void ForEachPmtilesTile(const PmtilesFile& file, int32_t zoom, const std::function<bool(int32_t y, int32_t x)>& wanted,
                        const std::function<void(int32_t y, int32_t x, uint32_t length)>& visit, bool pictures)
{
    if (zoom < kMinZoom || zoom > kMaxZoom)
        return;
    const int32_t z = MbtilesZoom(zoom);
    const uint64_t first = PmtilesFirstId(z), end = PmtilesFirstId(z + 1);
    auto it = std::upper_bound(file.ids.begin(), file.ids.end(), first);
    if (it != file.ids.begin())
        --it;
    for (size_t i = static_cast<size_t>(it - file.ids.begin()); i < file.ids.size() && file.ids[i] < end; ++i) {
        // A run shares its bytes: they are looked at for the first tile taken, and hold for all.
        enum { Unread, Picture, NoPicture } bytes = pictures ? Unread : Picture;
        const uint64_t from = std::max(file.ids[i], first), to = std::min(file.ids[i] + file.runs[i], end);
        for (uint64_t id = from; id < to && bytes != NoPicture; ++id) {
            int32_t level;
            uint32_t x, y;
            if (!PmtilesTileAddress(id, level, x, y) || (wanted && !wanted(static_cast<int32_t>(y), static_cast<int32_t>(x))))
                continue;
            if (bytes == Unread)
                bytes = EntryHoldsPicture(file, i) ? Picture : NoPicture;
            if (bytes == Picture)
                visit(static_cast<int32_t>(y), static_cast<int32_t>(x), file.spans[i].length);
        }
    }
}
