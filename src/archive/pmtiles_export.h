#pragma once
// Writes the tiles of one map type, as the tile store sees them, into one PMTiles archive.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/pmtiles_format.h"

// The archive of one layer: tiles in tile-id order (clustered), identical tiles stored once,
// runs of consecutive identical tiles as one entry, gzip-compressed directories with the
// header and root in the first 16,384 bytes and leaf directories where the root alone would
// not fit, metadata JSON with the name, attribution and layer, PNG or JPEG as the layer's.
// An archive without tiles cannot be written: Finish fails.
class PmtilesWriter : public ArchiveWriter {
public:
    ~PmtilesWriter() override;
    void Order(std::vector<TileKey>& keys) const override;
    bool Open(const std::string& name) override;
    // Tiles come in ascending tile id; an empty one is left out.
    bool AddTile(const TileKey& key, const std::string& bytes) override;
    bool Finish(int32_t type, const TileSource& source) override;
    std::string Why() const override { return why; }

private:
    // Fails with the system's reason.
    bool Failed();
    bool Flush();
    // Whether the content at offset holds these bytes.
    bool SameContent(uint64_t offset, const std::string& bytes);

    int fd = -1;
    std::vector<PmtilesEntry> entries;
    uint64_t dataLength = 0, addressed = 0, contents = 0;
    std::string pending; // tile data not yet written, from dataLength - pending.size() on
    std::unordered_multimap<uint64_t, uint64_t> offsets; // size and checksum -> content offset
    std::string compare;
    TileExtent extent;
    std::string why;
};

// Writes an archive at path through a PmtilesWriter, aside and put in place when complete:
// path keeps its old content on failure or when progress cancels. False on failure or cancel.
bool ExportPmtiles(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress = {});

// Directories for entries: the root, and the leaf section its entries point into (empty when
// the root holds every entry), the root fitting in prefixLimit bytes after the header.
bool BuildPmtilesDirectories(const std::vector<PmtilesEntry>& entries, size_t prefixLimit, std::string& root,
                             std::string& leaves);
