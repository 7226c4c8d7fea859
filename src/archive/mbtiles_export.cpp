/*
 * Fills an MBTiles database in three stages: Open creates the tables and prepares the inserts,
 * AddTile stores tiles one by one, and Finish adds the metadata and commits. Tile bytes sit in
 * images, map rows point to them by id, and the tiles view joins both into the shape readers
 * query. AddTile also grows the extent from which Finish derives the bounds and zoom range, so at
 * least one tile must come before Finish.
 */
#include "archive/mbtiles_export.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include <sqlite3.h>
#include <zlib.h>

#include "archive/mbtiles_format.h"
#include "archive/sqlite_archive.h"

namespace {

// Fixed notation with six decimals, about a tenth of a metre in degrees: -122.4 gives
// "-122.400000".
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

class MbtilesWriter : public SqliteArchiveWriter {
public:
    // Covers an export given up before Finish: blob is a raw handle that nothing else closes.
    // After Finish the handles are null and this does nothing.
    ~MbtilesWriter() override { Finalize(); }

    bool Open(const std::string& file) override
    {
        return Create(file, "CREATE TABLE metadata (name TEXT PRIMARY KEY, value TEXT);"
                            "CREATE TABLE images (tile_id INTEGER PRIMARY KEY, tile_data BLOB NOT NULL);"
                            "CREATE TABLE map (zoom_level INTEGER NOT NULL, tile_column INTEGER NOT NULL,"
                            " tile_row INTEGER NOT NULL, tile_id INTEGER NOT NULL,"
                            " PRIMARY KEY (zoom_level, tile_column, tile_row)) WITHOUT ROWID;"
                            "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column,"
                            " map.tile_row AS tile_row, images.tile_data AS tile_data"
                            " FROM map JOIN images ON images.tile_id = map.tile_id;") &&
               Prepare("INSERT INTO images (tile_data) VALUES (?1)", insertImage) &&
               Prepare("INSERT INTO map VALUES (?1, ?2, ?3, ?4)", insertMap) &&
               Prepare("INSERT INTO metadata VALUES (?1, ?2)", insertMetadata);
    }

    bool AddTile(const TileKey& key, const std::string& bytes) override
    {
        int64_t id = 0;
        if (!ImageId(bytes, id))
            return false;
        sqlite3_bind_int(insertMap.stmt, 1, MbtilesZoom(key.zoom));
        sqlite3_bind_int(insertMap.stmt, 2, key.x);
        // With 8 tiles per axis, row 0 at the north edge is stored as row 7.
        sqlite3_bind_int(insertMap.stmt, 3, FlipRow(key.y, key.zoom));
        sqlite3_bind_int64(insertMap.stmt, 4, id);
        if (!Step(insertMap))
            return false;
        // Only stored tiles count, so the bounds never cover one whose insert failed.
        extent.Add(key);
        return true;
    }

    bool Finish(int32_t type, const TileSource& source) override
    {
        const std::string& attribution = source.attribution;
        bool ok = Meta("name", source.name + " (" + MbtilesLayerName(type) + ")") &&
                  Meta("format", FormatExtension(source.layout.Format(type))) &&
                  Meta("type", type == Hybrid ? "overlay" : "baselayer") &&
                  Meta(kMbtilesLayerKey, MbtilesLayerName(type)) &&
                  (attribution.empty() || Meta("attribution", attribution)) && Bounds();
        // Runs even when a metadata row failed. SQLite does not close a connection that still has
        // open statements or blob handles.
        Finalize();
        return ok && Commit();
    }

private:
    void Finalize()
    {
        for (SqliteStatement* s : {&insertImage, &insertMap, &insertMetadata}) {
            sqlite3_finalize(s->stmt);
            // Keeps the SqliteStatement destructor from finalizing the same statement twice.
            s->stmt = nullptr;
        }
        if (blob)
            sqlite3_blob_close(blob);
        blob = nullptr;
    }

    bool Meta(const std::string& name, const std::string& value)
    {
        sqlite3_bind_text(insertMetadata.stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insertMetadata.stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        return Step(insertMetadata);
    }

    // The image row holding these bytes, added when no earlier tile had the same ones. The
    // checksum only finds candidates; the stored bytes themselves are compared.
    bool ImageId(const std::string& bytes, int64_t& id)
    {
        // Size in the high half, CRC-32 in the low: 3 bytes with checksum 0x10 give 0x300000010.
        const uint64_t sum = uint64_t(bytes.size()) << 32 |
                             crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        auto [first, last] = images.equal_range(sum);
        for (auto it = first; it != last; ++it)
            if (SameImage(it->second, bytes)) {
                id = it->second;
                return true;
            }
        // SQLite keeps the pointer without copying; bytes outlives the Step below, and the next
        // insert binds anew.
        sqlite3_bind_blob(insertImage.stmt, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        if (!Step(insertImage))
            return false;
        id = sqlite3_last_insert_rowid(db);
        images.emplace(sum, id);
        return true;
    }

    // Any failure counts as a different image, which costs a second copy but never links a tile to
    // the wrong bytes.
    bool SameImage(int64_t id, const std::string& bytes)
    {
        // One handle is moved from row to row, which is cheaper than opening a new one for each
        // comparison.
        const int opened = blob ? sqlite3_blob_reopen(blob, id)
                                : sqlite3_blob_open(db, "main", "images", "tile_data", id, 0, &blob);
        if (opened != SQLITE_OK || static_cast<size_t>(sqlite3_blob_bytes(blob)) != bytes.size())
            return false;
        compare.resize(bytes.size());
        return sqlite3_blob_read(blob, compare.data(), static_cast<int>(bytes.size()), 0) == SQLITE_OK &&
               std::memcmp(compare.data(), bytes.data(), bytes.size()) == 0;
    }

    // bounds, center, minzoom and maxzoom, of the tiles written (at least one).
    bool Bounds()
    {
        double west, south, east, north;
        extent.Bounds(west, south, east, north);
        // The two scales run opposite ways, so the program's coarsest level, its highest number,
        // becomes minzoom.
        const int32_t coarsest = MbtilesZoom(extent.Coarsest()), finest = MbtilesZoom(extent.Finest());
        return Meta("bounds", Number(west) + "," + Number(south) + "," + Number(east) + "," + Number(north)) &&
               Meta("center", Number((west + east) / 2) + "," + Number((south + north) / 2) + "," +
                                  std::to_string(coarsest)) &&
               Meta("minzoom", std::to_string(coarsest)) && Meta("maxzoom", std::to_string(finest));
    }

    SqliteStatement insertImage, insertMap, insertMetadata;
    sqlite3_blob* blob = nullptr;
    std::unordered_multimap<uint64_t, int64_t> images; // size and checksum -> image row
    std::string compare;
    TileExtent extent;
};

} // namespace

std::unique_ptr<ArchiveWriter> NewMbtilesWriter()
{
    return std::make_unique<MbtilesWriter>();
}

bool ExportMbtiles(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress)
{
    // Lives only for this call, so its destructor releases the handles however ExportArchive ends.
    MbtilesWriter writer;
    return ExportArchive(store, type, path, writer, progress);
}
