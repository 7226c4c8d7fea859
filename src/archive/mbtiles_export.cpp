#include "archive/mbtiles_export.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>
#include <zlib.h>

#include "archive/mbtiles_format.h"
#include "pack/packer.h"
#include "pack/unpacker.h"
#include "platform/failure_note.h"
#include "platform/filesystem.h"

namespace {

constexpr size_t kMaxTileBytes = INT32_MAX;

bool InWorld(const TileKey& key)
{
    if (key.zoom < kMinZoom || key.zoom > kMaxZoom)
        return false;
    const int32_t n = TilesPerAxis(key.zoom);
    return key.x >= 0 && key.x < n && key.y >= 0 && key.y < n;
}

bool ByZoomRowColumn(const TileKey& a, const TileKey& b)
{
    if (a.zoom != b.zoom)
        return a.zoom < b.zoom;
    return a.y != b.y ? a.y < b.y : a.x < b.x;
}

// Every key that may hold a tile of type: the names in the cache tree and the packs' entries.
// Which of them really is a tile, and where it comes from, StoredTileBytes decides.
std::vector<TileKey> CandidateKeys(const CTileStore& store, int32_t type)
{
    std::vector<TileKey> keys;
    // Held for the whole walk: a source switched meanwhile must not free the layout under it.
    const std::shared_ptr<const TileSource> current = store.Source();
    const CacheLayout& layout = current->layout;
    const std::string typeFolder = layout.cacheRoot + "/" + TypeFolder(type);
    const char* extension = FormatExtension(layout.Format(type));
    for (const DirEntry& z : ListDirectory(typeFolder)) {
        int32_t zoom, y, x;
        if (!z.isDirectory || !IsNumberedName(z.name, nullptr, &zoom))
            continue;
        const std::string zoomFolder = typeFolder + "/" + z.name;
        for (const DirEntry& r : ListDirectory(zoomFolder)) {
            if (!r.isDirectory || !IsNumberedName(r.name, nullptr, &y))
                continue;
            for (const DirEntry& t : ListDirectory(zoomFolder + "/" + r.name))
                if (!t.isDirectory && IsNumberedName(t.name, extension, &x))
                    keys.push_back(TileKey{x, y, zoom, type});
        }
    }
    for (const auto& pack : store.packs)
        for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom)
            ForEachPackEntry(*pack, type, zoom, [&](int32_t y, int32_t x, const PackEntry& entry) {
                if (entry.length != kMissingEntry)
                    keys.push_back(TileKey{x, y, zoom, type});
            });
    for (const auto& file : store.mbtiles)
        if (file->type == type)
            for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom)
                ForEachIndexEntry(file->index, zoom,
                                  [&](int32_t y, int32_t x, const PackEntry&) { keys.push_back(TileKey{x, y, zoom, type}); });
    std::erase_if(keys, [](const TileKey& key) { return !InWorld(key); });
    std::sort(keys.begin(), keys.end(), ByZoomRowColumn);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Geographic extent of the written tiles, kept per zoom level as tile ranges.
struct Extent {
    int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
    void Add(int32_t x, int32_t y)
    {
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x);
        maxY = std::max(maxY, y);
    }
    bool Empty() const { return minX > maxX; }
};

double Longitude(int64_t x, int32_t zoom)
{
    return static_cast<double>(x) / TilesPerAxis(zoom) * 360.0 - 180.0;
}

double Latitude(int64_t y, int32_t zoom)
{
    const double n = M_PI * (1.0 - 2.0 * static_cast<double>(y) / TilesPerAxis(zoom));
    return std::atan(std::sinh(n)) * 180.0 / M_PI;
}

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

class MbtilesWriter {
public:
    ~MbtilesWriter()
    {
        Finalize();
        if (db)
            sqlite3_close(db);
    }

    bool Open(const std::string& file)
    {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return false;
        // The file is new and only renamed into place once committed, so it needs no journal:
        // a failure throws the whole file away.
        return Run("PRAGMA journal_mode=OFF;"
                   // In the largest pages a tile of a few kilobytes lies whole in its leaf beside
                   // its neighbours instead of across overflow pages, and the file is written in
                   // a thirtieth of the calls.
                   "PRAGMA page_size=65536; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
                   "PRAGMA cache_size=-32768; BEGIN;"
                   "CREATE TABLE metadata (name TEXT PRIMARY KEY, value TEXT);"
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

    bool AddTile(const TileKey& key, const std::string& bytes)
    {
        int64_t id = 0;
        if (!ImageId(bytes, id))
            return false;
        sqlite3_bind_int(insertMap.stmt, 1, MbtilesZoom(key.zoom));
        sqlite3_bind_int(insertMap.stmt, 2, key.x);
        sqlite3_bind_int(insertMap.stmt, 3, FlipRow(key.y, key.zoom));
        sqlite3_bind_int64(insertMap.stmt, 4, id);
        if (!Step(insertMap))
            return false;
        extents[key.zoom - kMinZoom].Add(key.x, key.y);
        return true;
    }

    bool Finish(int32_t type, const TileSource& source)
    {
        const std::string& attribution = source.attribution;
        bool ok = Meta("name", source.name + " (" + MbtilesLayerName(type) + ")") &&
                  Meta("format", FormatExtension(source.layout.Format(type))) &&
                  Meta("type", type == Hybrid ? "overlay" : "baselayer") &&
                  Meta(kMbtilesLayerKey, MbtilesLayerName(type)) &&
                  (attribution.empty() || Meta("attribution", attribution)) && Bounds();
        Finalize();
        return ok && Run("COMMIT;") && sqlite3_close(db) == SQLITE_OK && (db = nullptr, true);
    }

    // Why the last call failed: the system's reason where the file was at fault.
    std::string Why() const
    {
        if (!db)
            return std::strerror(ENOMEM);
        const int code = sqlite3_extended_errcode(db);
        if ((code & 0xff) == SQLITE_FULL)
            return std::strerror(ENOSPC);
        const int system = sqlite3_system_errno(db);
        if (system != 0 && ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN))
            return std::strerror(system);
        return sqlite3_errmsg(db);
    }

private:
    bool Run(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    bool Prepare(const char* sql, SqliteStatement& statement)
    {
        return sqlite3_prepare_v2(db, sql, -1, &statement.stmt, nullptr) == SQLITE_OK;
    }

    static bool Step(SqliteStatement& statement)
    {
        const bool done = sqlite3_step(statement.stmt) == SQLITE_DONE;
        sqlite3_reset(statement.stmt);
        return done;
    }

    void Finalize()
    {
        for (SqliteStatement* s : {&insertImage, &insertMap, &insertMetadata}) {
            sqlite3_finalize(s->stmt);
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
        const uint64_t sum = uint64_t(bytes.size()) << 32 |
                             crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        auto [first, last] = images.equal_range(sum);
        for (auto it = first; it != last; ++it)
            if (SameImage(it->second, bytes)) {
                id = it->second;
                return true;
            }
        sqlite3_bind_blob(insertImage.stmt, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        if (!Step(insertImage))
            return false;
        id = sqlite3_last_insert_rowid(db);
        images.emplace(sum, id);
        return true;
    }

    bool SameImage(int64_t id, const std::string& bytes)
    {
        const int opened = blob ? sqlite3_blob_reopen(blob, id)
                                : sqlite3_blob_open(db, "main", "images", "tile_data", id, 0, &blob);
        if (opened != SQLITE_OK || static_cast<size_t>(sqlite3_blob_bytes(blob)) != bytes.size())
            return false;
        compare.resize(bytes.size());
        return sqlite3_blob_read(blob, compare.data(), static_cast<int>(bytes.size()), 0) == SQLITE_OK &&
               std::memcmp(compare.data(), bytes.data(), bytes.size()) == 0;
    }

    // bounds, center, minzoom and maxzoom; an export without tiles has none of them.
    bool Bounds()
    {
        double west = 180, south = 90, east = -180, north = -90;
        int32_t finest = INT32_MIN, coarsest = INT32_MAX;
        for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom) {
            const Extent& e = extents[zoom - kMinZoom];
            if (e.Empty())
                continue;
            finest = std::max(finest, MbtilesZoom(zoom));
            coarsest = std::min(coarsest, MbtilesZoom(zoom));
            west = std::min(west, Longitude(e.minX, zoom));
            east = std::max(east, Longitude(int64_t(e.maxX) + 1, zoom));
            north = std::max(north, Latitude(e.minY, zoom));
            south = std::min(south, Latitude(int64_t(e.maxY) + 1, zoom));
        }
        if (finest == INT32_MIN)
            return true;
        return Meta("bounds", Number(west) + "," + Number(south) + "," + Number(east) + "," + Number(north)) &&
               Meta("center", Number((west + east) / 2) + "," + Number((south + north) / 2) + "," +
                                  std::to_string(coarsest)) &&
               Meta("minzoom", std::to_string(coarsest)) && Meta("maxzoom", std::to_string(finest));
    }

    sqlite3* db = nullptr;
    SqliteStatement insertImage, insertMap, insertMetadata;
    sqlite3_blob* blob = nullptr;
    std::unordered_multimap<uint64_t, int64_t> images; // size and checksum -> image row
    std::string compare;
    Extent extents[kMaxZoom - kMinZoom + 1];
};

} // namespace

bool StoredTileBytes(const CTileStore& store, const TileKey& key, std::string& bytes)
{
    const std::string path = TilePath(key, store.Source()->layout);
    if (ReadFileWhole(path, bytes, kMaxTileBytes))
        return true;
    // The file is there but not readable whole: it still hides the packs' copies.
    if (FileOpensForReading(path))
        return false;
    for (const auto& pack : store.packs) {
        const PackEntry* entry = PackFindEntry(*pack, key);
        if (!entry || entry->length == kMissingEntry)
            continue;
        if (entry->length == kUniformEntry)
            return UniformEntryBytes(key.type, entry->offset, bytes);
        if (entry->length < 0)
            return false; // no kind of tile
        bytes.resize(static_cast<size_t>(entry->length));
        return ReadExactlyAt(fileno(pack->file), bytes.data(), bytes.size(), entry->offset);
    }
    for (const auto& file : store.mbtiles)
        if (MbtilesHasTile(*file, key))
            return ReadMbtilesBytes(*file, key, bytes);
    return false;
}

bool ExportMbtiles(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress)
{
    const std::string temporary = ExportMbtilesAside(store, type, path, progress);
    if (temporary.empty())
        return false;
    if (std::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    NoteFailure(path, errno);
    std::remove(temporary.c_str());
    return false;
}

std::string ExportMbtilesAside(const CTileStore& store, int32_t type, const std::string& path,
                               const JobProgressFn& progress)
{
    // The file replaces the target by a rename, which would succeed over a read-only file.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || access(path.c_str(), W_OK) != 0)) {
        NoteFailure(path, S_ISDIR(info.st_mode) ? EISDIR : errno);
        return {};
    }
    // Each MBTiles file is read in one committed state from the first key to the last.
    std::vector<std::unique_ptr<MbtilesSnapshot>> snapshots;
    for (const auto& file : store.mbtiles) {
        snapshots.push_back(std::make_unique<MbtilesSnapshot>(*file));
        if (!snapshots.back()->Taken())
            return {};
    }
    const std::vector<TileKey> keys = CandidateKeys(store, type);
    const int64_t total = static_cast<int64_t>(keys.size());
    const std::string temporary = TemporaryNameBeside(path);
    bool cancelled = !ReportProgress(progress, 0, total);
    bool ok = !cancelled;
    {
        MbtilesWriter writer;
        ok = ok && writer.Open(temporary);
        std::string bytes;
        for (int64_t i = 0; ok && i < total; ++i) {
            const TileKey& key = keys[static_cast<size_t>(i)];
            ok = !StoredTileBytes(store, key, bytes) || writer.AddTile(key, bytes);
            cancelled = ok && !ReportProgress(progress, i + 1, total);
            ok = ok && !cancelled;
        }
        ok = ok && writer.Finish(type, *store.Source());
        if (!ok && !cancelled)
            NoteFailure(path, writer.Why());
    }
    if (ok)
        return temporary;
    std::remove(temporary.c_str());
    return {};
}
