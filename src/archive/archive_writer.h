#pragma once
// What every archive export shares: the tiles it takes, as the tile store sees them (cache tree
// first, then the packs in the store's order, then its archive files), their extent, and the
// way the file is written aside, synced and put in place.

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "store/tile_store.h"
#include "tiles/job_progress.h"
#include "tiles/tile_source.h"

// Why an export without a tile fails: no format's readers take a file without tiles.
inline constexpr char kNothingToExport[] = "there are no tiles of that layer to export";

// One archive format's writing of one file.
class ArchiveWriter {
public:
    virtual ~ArchiveWriter() = default;
    // Puts the keys in the order the format stores them; by zoom, row and column unless
    // the format has its own.
    virtual void Order(std::vector<TileKey>& keys) const;
    // Creates the file under name, which is new.
    virtual bool Open(const std::string& name) = 0;
    // Adds one tile, in the order Order gave.
    virtual bool AddTile(const TileKey& key, const std::string& bytes) = 0;
    // Completes the file and closes it; the source gives the name and attribution.
    virtual bool Finish(int32_t type, const TileSource& source) = 0;
    // Why the last call failed: the system's reason where the file was at fault.
    virtual std::string Why() const = 0;
};

// Writes every tile of type that TileExists finds for the store's source through writer into a
// file written whole under a temporary name beside path and synced: its name, or empty after a
// failure (noted for the job, failure_note.h), when no tile is found (kNothingToExport) or after
// a cancel by progress, with nothing left behind. Missing markers are left out; uniform pack
// entries give the files unpacking writes. Finish is called only after a tile was added.
std::string ExportArchiveAside(const CTileStore& store, int32_t type, const std::string& path, ArchiveWriter& writer,
                               const JobProgressFn& progress = {});
// Renames a file written aside into path's place and syncs the folder; false, with the file
// removed and path untouched, when that fails.
bool PlaceArchive(const std::string& temporary, const std::string& path);
// Both: path keeps its old content on failure or cancel. Only a ReplaceableTarget is written:
// through a link, never over a folder, a pipe or a device; ExportArchiveAside takes the
// target itself.
bool ExportArchive(const CTileStore& store, int32_t type, const std::string& path, ArchiveWriter& writer,
                   const JobProgressFn& progress = {});

// The bytes of the tile that TileExists finds for key; false when there is none or it
// cannot be read. Where failed is given, it is set when an MBTiles file could not be read,
// the reason noted for the job.
bool StoredTileBytes(const CTileStore& store, const TileKey& key, std::string& bytes, bool* failed = nullptr);

// The tiles written, kept per zoom level as ranges of columns and rows.
class TileExtent {
public:
    void Add(const TileKey& key);
    // Program zooms of the most and least detailed levels with tiles.
    int32_t Finest() const { return finest; }
    int32_t Coarsest() const { return coarsest; }
    bool HasZoom(int32_t zoom) const { return !levels[zoom - kMinZoom].Empty(); }
    // The union of all levels' ranges as fractions of the world's width and height, from its
    // west and north edges.
    void WorldFractions(double& left, double& top, double& right, double& bottom) const;
    // The same in degrees.
    void Bounds(double& west, double& south, double& east, double& north) const;

private:
    struct Range {
        int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
        bool Empty() const { return minX > maxX; }
    };
    Range levels[kMaxZoom - kMinZoom + 1];
    int32_t finest = INT32_MAX, coarsest = INT32_MIN;
};
