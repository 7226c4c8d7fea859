/*
 * Builds a PMTiles archive in one pass over the tiles, leaving a gap of kPmtilesPrefixSize bytes
 * at the front, because the header and root directory are known only at the end. Tiles sorted by
 * Order go to AddTile, which gathers their bytes in pending and their addresses in entries; Flush
 * moves pending to the file behind the gap. Finish flushes the rest, packs entries into
 * directories and fills the gap. Offsets in entries count from the start of the tile data, not of
 * the file.
 */
#include "archive/pmtiles_export.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include "archive/mbtiles_format.h"
#include "platform/filesystem.h"

namespace {

// Tile data goes out in pieces of about this size.
constexpr size_t kWriteChunk = 1 << 20;
// Entries in a leaf at first; doubled until the root fits.
constexpr size_t kFirstLeafEntries = 4096;

uint64_t TileIdOf(const TileKey& key)
{
    return PmtilesTileId(MbtilesZoom(key.zoom), static_cast<uint32_t>(key.x), static_cast<uint32_t>(key.y));
}

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. On failure
// errno is left for the caller.
bool WriteAt(int fd, const std::string& bytes, uint64_t offset)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Ten-millionths of a degree: 180 becomes 1,800,000,000, which still fits in 32 signed bits.
int32_t E7(double degrees)
{
    return static_cast<int32_t>(std::lround(degrees * 1e7));
}

} // namespace

bool BuildPmtilesDirectories(const std::vector<PmtilesEntry>& entries, size_t prefixLimit, std::string& root,
                             std::string& leaves)
{
    leaves.clear();
    if (!GzipBytes(EncodePmtilesDirectory(entries.data(), entries.size()), root))
        return false;
    std::vector<PmtilesEntry> pointers;
    std::string leaf;
    // Not entered when all entries fit in the root. Otherwise 10,000 entries are tried as 3 leaves
    // of up to 4,096, then 2 of up to 8,192, then 1, and given up when per reaches 32,768.
    for (size_t per = kFirstLeafEntries; kPmtilesHeaderSize + root.size() > prefixLimit; per *= 2) {
        if (per / 2 >= entries.size())
            return false; // one leaf already, and still too large a root: cannot be
        leaves.clear();
        pointers.clear();
        for (size_t i = 0; i < entries.size(); i += per) {
            const size_t count = std::min(per, entries.size() - i);
            if (!GzipBytes(EncodePmtilesDirectory(entries.data() + i, count), leaf))
                return false;
            // A run length of 0 marks a pointer to a leaf. Its offset is the size of leaves before
            // this leaf is appended, so the push comes first.
            pointers.push_back({entries[i].tileId, leaves.size(), static_cast<uint32_t>(leaf.size()), 0});
            leaves += leaf;
        }
        if (!GzipBytes(EncodePmtilesDirectory(pointers.data(), pointers.size()), root))
            return false;
    }
    return true;
}

PmtilesWriter::~PmtilesWriter()
{
    if (fd >= 0)
        close(fd);
}

void PmtilesWriter::Order(std::vector<TileKey>& keys) const
{
    // Each id is worked out once, not at every comparison. AddTile can lengthen a run only when
    // ids come in this order.
    std::vector<std::pair<uint64_t, TileKey>> byId;
    byId.reserve(keys.size());
    for (const TileKey& key : keys)
        byId.emplace_back(TileIdOf(key), key);
    std::sort(byId.begin(), byId.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = byId[i].second;
}

// Reads errno, so it must come before any call that could change it. It returns false so that
// callers can return its result.
bool PmtilesWriter::Failed()
{
    why = std::strerror(errno);
    return false;
}

bool PmtilesWriter::Open(const std::string& name)
{
    // O_EXCL makes the opening fail when the name exists already.
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd >= 0 || Failed();
}

bool PmtilesWriter::Flush()
{
    // dataLength counts the pending bytes too: with 3,000,000 in all and 1,000,000 pending, they
    // go 2,000,000 bytes behind the prefix.
    const bool written = WriteAt(fd, pending, kPmtilesPrefixSize + dataLength - pending.size());
    pending.clear();
    return written || Failed();
}

bool PmtilesWriter::SameContent(uint64_t offset, const std::string& bytes)
{
    // Content from this offset on is still in memory: with dataLength 1,000 and 300 bytes pending,
    // content at 800 starts at pending[100].
    const uint64_t unwritten = dataLength - pending.size();
    if (offset >= unwritten)
        return pending.compare(offset - unwritten, bytes.size(), bytes) == 0;
    compare.resize(bytes.size());
    return ReadExactlyAt(fd, compare.data(), compare.size(), static_cast<int64_t>(kPmtilesPrefixSize + offset)) &&
           compare == bytes;
}

bool PmtilesWriter::AddTile(const TileKey& key, const std::string& bytes)
{
    if (bytes.empty())
        return true; // an entry has bytes
    if (bytes.size() > UINT32_MAX) {
        why = std::strerror(EFBIG);
        return false;
    }
    // The checksum only finds candidates; the stored bytes themselves are compared.
    const uint64_t sum = uint64_t(bytes.size()) << 32 |
                         crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    uint64_t offset = UINT64_MAX;
    auto [first, last] = offsets.equal_range(sum);
    for (auto it = first; it != last && offset == UINT64_MAX; ++it)
        if (SameContent(it->second, bytes))
            offset = it->second;
    if (offset == UINT64_MAX) {
        offset = dataLength;
        offsets.emplace(sum, offset);
        pending += bytes;
        dataLength += bytes.size();
        ++contents;
        if (pending.size() >= kWriteChunk && !Flush())
            return false;
    }
    const uint64_t id = TileIdOf(key);
    const auto length = static_cast<uint32_t>(bytes.size());
    PmtilesEntry* back = entries.empty() ? nullptr : &entries.back();
    // An entry with id 100 and run length 3 covers 100 to 102, so only id 103 with the same
    // content makes it 4. The length needs no check, as sum includes it.
    if (back && back->tileId + back->runLength == id && back->offset == offset && back->runLength < UINT32_MAX)
        ++back->runLength;
    else
        entries.push_back({id, offset, length, 1});
    ++addressed;
    extent.Add(key);
    return true;
}

bool PmtilesWriter::Finish(int32_t type, const TileSource& source)
{
    // The leaves are placed right behind dataLength bytes of tile data, so the data must be out
    // first.
    if (!Flush())
        return false;
    std::vector<std::pair<std::string, std::string>> members = {
        {"name", source.name + " (" + MbtilesLayerName(type) + ")"},
        {"format", FormatExtension(source.layout.Format(type))},
        {"type", type == Hybrid ? "overlay" : "baselayer"},
        {kMbtilesLayerKey, MbtilesLayerName(type)},
    };
    if (!source.attribution.empty())
        members.emplace_back("attribution", source.attribution);
    std::string metadata, root, leaves;
    if (!GzipBytes(EncodeMetadataJson(members), metadata) ||
        !BuildPmtilesDirectories(entries, kPmtilesPrefixSize, root, leaves)) {
        why = std::strerror(ENOMEM);
        return false;
    }

    PmtilesHeader h;
    h.rootOffset = kPmtilesHeaderSize;
    h.rootLength = root.size();
    h.dataOffset = kPmtilesPrefixSize;
    h.dataLength = dataLength;
    h.leafOffset = h.dataOffset + h.dataLength;
    h.leafLength = leaves.size();
    // The metadata goes beside the root when it fits there, else behind the leaves.
    const bool beside = kPmtilesHeaderSize + root.size() + metadata.size() <= kPmtilesPrefixSize;
    // Without leaves leafLength is 0, and metadata that does not fit in the prefix directly
    // follows the tile data.
    h.metadataOffset = beside ? h.rootOffset + h.rootLength : h.leafOffset + h.leafLength;
    h.metadataLength = metadata.size();
    h.addressedTiles = addressed;
    h.tileEntries = entries.size();
    h.tileContents = contents;
    h.clustered = true;
    h.internalCompression = kCompressionGzip;
    h.tileCompression = kCompressionNone;
    h.tileType = source.layout.Format(type) == TileFormat::Jpeg ? kTileTypeJpeg : kTileTypePng;
    h.minZoom = static_cast<uint8_t>(MbtilesZoom(extent.Coarsest()));
    h.maxZoom = static_cast<uint8_t>(MbtilesZoom(extent.Finest()));
    double west, south, east, north;
    extent.Bounds(west, south, east, north);
    h.minLon = E7(west);
    h.minLat = E7(south);
    h.maxLon = E7(east);
    h.maxLat = E7(north);
    h.centerZoom = h.minZoom;
    h.centerLon = E7((west + east) / 2);
    h.centerLat = E7((south + north) / 2);

    std::string prefix = EncodePmtilesHeader(h) + root;
    if (beside)
        prefix += metadata;
    // The gap between the prefix and the tile data, if any, reads as zeros.
    const bool written = WriteAt(fd, prefix, 0) && WriteAt(fd, leaves, h.leafOffset) &&
                         (beside || WriteAt(fd, metadata, h.metadataOffset));
    // Kept before close, which may overwrite errno. A failed close counts as a failed write, since
    // some file systems report write errors only then.
    const int writeError = errno;
    const bool closed = close(fd) == 0;
    // Set whether or not close succeeded, so that the destructor does not close the descriptor
    // again.
    fd = -1;
    if (written && closed)
        return true;
    why = std::strerror(written ? errno : writeError);
    return false;
}

bool ExportPmtiles(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress)
{
    PmtilesWriter writer;
    return ExportArchive(store, type, path, writer, progress);
}
