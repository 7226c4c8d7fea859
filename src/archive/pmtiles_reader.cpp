#include "archive/pmtiles_reader.h"

#include <algorithm>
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
        if (!Spend(e.length) || !ReadExactlyAt(fileno(file.file), bytes.data(), bytes.size(),
                                               static_cast<int64_t>(header.leafOffset + e.offset))) {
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

// The layer from the metadata, else from the tile type.
int32_t LayerOf(const PmtilesHeader& header, const std::string& metadata)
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
    return ArchiveLayer(layer, type, header.tileType == kTileTypeJpeg);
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
    if (file.ids.empty() || id < file.ids[0])
        return -1;
    // The last entry at or before id: its block, then its place in the block, each found by
    // halving without branches.
    const auto last = [id](const uint64_t* base, size_t n) {
        for (; n > 1; n -= n / 2)
            base = base[n / 2] <= id ? base + n / 2 : base;
        return base;
    };
    const size_t block = static_cast<size_t>(last(file.blockFirsts.data(), file.blockFirsts.size()) -
                                             file.blockFirsts.data()) * PmtilesFile::kBlock;
    const uint64_t* found = last(file.ids.data() + block, std::min(PmtilesFile::kBlock, file.ids.size() - block));
    const size_t i = static_cast<size_t>(found - file.ids.data());
    return id - *found < file.runs[i] ? static_cast<ptrdiff_t>(i) : -1;
}

} // namespace

PmtilesFile::~PmtilesFile()
{
    if (file)
        std::fclose(file);
}

std::unique_ptr<PmtilesFile> OpenPmtiles(const std::string& path, std::string& error)
{
    auto archive = std::make_unique<PmtilesFile>();
    archive->file = OpenFileForReading(path);
    struct stat info {};
    if (!archive->file || fstat(fileno(archive->file), &info) != 0) {
        error = "not a readable file";
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    std::string prefix(static_cast<size_t>(std::min<uint64_t>(size, kPmtilesPrefixSize)), '\0');
    PmtilesHeader header;
    if (!ReadExactlyAt(fileno(archive->file), prefix.data(), prefix.size(), 0)) {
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
        ReadExactlyAt(fileno(archive->file), raw.data(), raw.size(), static_cast<int64_t>(header.metadataOffset)))
        InternalBytes(header, raw.data(), raw.size(), 4 << 20, metadata);
    archive->type = LayerOf(header, metadata);
    archive->ids.shrink_to_fit();
    archive->runs.shrink_to_fit();
    archive->spans.shrink_to_fit();
    for (size_t i = 0; i < archive->ids.size(); i += PmtilesFile::kBlock)
        archive->blockFirsts.push_back(archive->ids[i]);
    return archive;
}

bool PmtilesHasTile(const PmtilesFile& file, const TileKey& key)
{
    return FindEntry(file, key) >= 0;
}

bool ReadPmtilesBytes(const PmtilesFile& file, const TileKey& key, std::string& bytes)
{
    const ptrdiff_t i = FindEntry(file, key);
    if (i < 0)
        return false;
    const PmtilesFile::Span& span = file.spans[static_cast<size_t>(i)];
    bytes.resize(span.length);
    return ReadExactlyAt(fileno(file.file), bytes.data(), bytes.size(), static_cast<int64_t>(span.offset));
}

FIBITMAP* ReadPmtilesTile(const PmtilesFile& file, const TileKey& key, FREE_IMAGE_FORMAT format)
{
    std::string bytes;
    if (!ReadPmtilesBytes(file, key, bytes))
        return nullptr;
    return DecodeTilePicture(format, bytes.data(), bytes.size());
}

void ForEachPmtilesTile(const PmtilesFile& file, int32_t zoom, const std::function<void(int32_t y, int32_t x)>& visit)
{
    if (zoom < kMinZoom || zoom > kMaxZoom)
        return;
    const int32_t z = MbtilesZoom(zoom);
    const uint64_t first = PmtilesFirstId(z), end = PmtilesFirstId(z + 1);
    auto it = std::upper_bound(file.ids.begin(), file.ids.end(), first);
    if (it != file.ids.begin())
        --it;
    for (size_t i = static_cast<size_t>(it - file.ids.begin()); i < file.ids.size() && file.ids[i] < end; ++i) {
        const uint64_t from = std::max(file.ids[i], first), to = std::min(file.ids[i] + file.runs[i], end);
        for (uint64_t id = from; id < to; ++id) {
            int32_t level;
            uint32_t x, y;
            if (PmtilesTileAddress(id, level, x, y))
                visit(static_cast<int32_t>(y), static_cast<int32_t>(x));
        }
    }
}
