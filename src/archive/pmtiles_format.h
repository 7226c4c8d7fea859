#pragma once
// The PMTiles archive, version 3, as the writer and the readers share it: a 127-byte header at
// the start, directories of entries in tile-id order (the Hilbert curve of each zoom level, the
// levels one after another), gzip-compressed, JSON metadata, and the tiles. Integers are
// little-endian; the header and the root directory lie within the first 16,384 bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kPmtilesHeaderSize = 127;
// The header and the root directory lie within these first bytes, read in one go.
inline constexpr size_t kPmtilesPrefixSize = 16384;
// Directories nest no deeper: a root, leaves, and leaves of leaves at most.
inline constexpr int kPmtilesMaxDepth = 3;

enum PmtilesCompression : uint8_t { kCompressionUnknown = 0, kCompressionNone = 1, kCompressionGzip = 2 };
enum PmtilesTileType : uint8_t { kTileTypeUnknown = 0, kTileTypePng = 2, kTileTypeJpeg = 3 };

struct PmtilesHeader {
    uint64_t rootOffset = 0, rootLength = 0;
    uint64_t metadataOffset = 0, metadataLength = 0;
    uint64_t leafOffset = 0, leafLength = 0;
    uint64_t dataOffset = 0, dataLength = 0;
    uint64_t addressedTiles = 0, tileEntries = 0, tileContents = 0;
    bool clustered = false;
    uint8_t internalCompression = kCompressionGzip;
    uint8_t tileCompression = kCompressionNone;
    uint8_t tileType = kTileTypeUnknown;
    uint8_t minZoom = 0, maxZoom = 0;
    // Degrees times 10,000,000.
    int32_t minLon = 0, minLat = 0, maxLon = 0, maxLat = 0;
    uint8_t centerZoom = 0;
    int32_t centerLon = 0, centerLat = 0;
};

std::string EncodePmtilesHeader(const PmtilesHeader& header);
// The header of an archive's first bytes; false, with the reason, for anything that is not a
// version 3 archive whose sections lie within fileSize and that this program can read (gzip or
// uncompressed directories, uncompressed tiles).
bool DecodePmtilesHeader(const char* bytes, size_t size, uint64_t fileSize, PmtilesHeader& header, std::string& error);

// One directory entry: runLength tiles from tileId on share the bytes at offset in the tile
// data; a runLength of 0 points to a leaf directory in the leaf section instead.
struct PmtilesEntry {
    uint64_t tileId = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t runLength = 0;
};

// The highest zoom level whose tile ids fit the 64 bits.
inline constexpr int32_t kPmtilesMaxIdZoom = 31;
// The id of the first tile of zoom level z: the count of tiles of all the levels above it.
inline uint64_t PmtilesFirstId(int32_t z)
{
    return ((uint64_t(1) << (2 * z)) - 1) / 3;
}
// Tile id of column x, row y (from the north) of zoom level z (0: the whole world).
uint64_t PmtilesTileId(int32_t z, uint32_t x, uint32_t y);
// The inverse; false for an id beyond the highest level.
bool PmtilesTileAddress(uint64_t id, int32_t& z, uint32_t& x, uint32_t& y);

// The last of n ascending ids at or before id, found by halving without branches; the first
// when none is (the caller compares). n must be at least 1.
inline const uint64_t* LastIdAtOrBefore(const uint64_t* ids, size_t n, uint64_t id)
{
    for (; n > 1; n -= n / 2)
        ids = ids[n / 2] <= id ? ids + n / 2 : ids;
    return ids;
}

// A directory's bytes before compression.
std::string EncodePmtilesDirectory(const PmtilesEntry* entries, size_t count);
// Appends the entries of a directory's bytes; false for bytes that are not one (no entries,
// too few bytes for its count, a zero length, ids that wrap around).
bool DecodePmtilesDirectory(const std::string& bytes, std::vector<PmtilesEntry>& entries);

// Gzip streams of whole buffers. Inflating stops, and fails with overLimit set, once the
// output would pass limit.
bool GzipBytes(const std::string& in, std::string& out);
bool GunzipBytes(const char* in, size_t size, size_t limit, std::string& out, bool* overLimit = nullptr);
// The bytes of a section as the header's internal compression stores them.
bool InternalBytes(const PmtilesHeader& header, const char* in, size_t size, size_t limit, std::string& out,
                   bool* overLimit = nullptr);

// The metadata JSON: an object of string members, in the order given.
std::string EncodeMetadataJson(const std::vector<std::pair<std::string, std::string>>& members);
// The string members at the top level of a JSON object; members of other kinds are passed
// over. False for text that is not one JSON object.
bool DecodeMetadataJson(const std::string& text, std::vector<std::pair<std::string, std::string>>& members);
