#include "archive/mbtiles_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <tuple>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "archive/archive_layer.h"
#include "archive/mbtiles_format.h"
#include "platform/filesystem.h"
#include "tiles/tile_picture.h"

namespace {

// No tile is anywhere near this; a larger value is damage, not a tile.
constexpr int kMaxTileBytes = 16 << 20;
constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// A file URI for SQLite: every byte outside the unreserved set percent-encoded.
std::string FileUri(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("/-._~", c)) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 15]);
        }
    }
    // Read-only, but as SQLite means a shared file to be read: other programs may write it
    // meanwhile, so the locks, the journal and the write-ahead log all count.
    return uri + "?mode=ro";
}

// How long a read waits for another program's write to end before it gives up.
constexpr int kBusyMilliseconds = 1000;

// The reason a statement failed, in words: a lock held by another program says what it is.
std::string Failure(sqlite3* db)
{
    const int code = sqlite3_errcode(db) & 0xFF;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        return "locked by another program (tried again at the next start)";
    return sqlite3_errmsg(db);
}

// The bytes of the file and its write-ahead log, which holds committed pages too.
int64_t StoredSize(const std::string& path)
{
    int64_t total = 0;
    for (const std::string& name : {path, path + "-wal"}) {
        struct stat info {};
        if (stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            total += static_cast<int64_t>(info.st_size);
    }
    return total;
}

// Aborts a statement that runs longer than the file's size could justify, so that no file,
// however it is made, stalls the start.
int StopWhenSpent(void* budget)
{
    auto* left = static_cast<int64_t*>(budget);
    return --*left < 0 ? 1 : 0;
}

// The layer: our own key first, else an overlay by its type, a satellite layer by its JPEG
// format, otherwise the street map.
int32_t LayerOf(sqlite3* db)
{
    SqliteStatement s;
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM metadata", -1, &s.stmt, nullptr) != SQLITE_OK)
        return Map;
    std::string layer, type, format;
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
        const char* value = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
        if (!name || !value)
            continue;
        if (std::strcmp(name, kMbtilesLayerKey) == 0)
            layer = value;
        else if (std::strcmp(name, "type") == 0)
            type = value;
        else if (std::strcmp(name, "format") == 0)
            format = value;
    }
    return ArchiveLayer(layer, type, format == "jpg" || format == "jpeg");
}

// Flat, sorted index arrays of the keys, each level's range in the next.
void BuildIndex(std::vector<std::tuple<int32_t, int32_t, int32_t>>& keys, PackIndex& index)
{
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& [zoom, y, x] : keys) {
        if (index.zooms.empty() || index.zooms.back().zoom != zoom)
            index.zooms.push_back(zoom, static_cast<uint32_t>(index.rows.size()));
        if (index.zooms.back().end == index.zooms.back().begin || index.rows.back().y != y) {
            index.rows.push_back(y, static_cast<uint32_t>(index.tiles.size()));
            index.zooms.SetBackEnd(static_cast<uint32_t>(index.rows.size()));
        }
        index.tiles.push_back({x, PackEntry{}});
        index.rows.SetBackEnd(static_cast<uint32_t>(index.tiles.size()));
    }
}

} // namespace

MbtilesFile::~MbtilesFile()
{
    sqlite3_finalize(lookup);
    sqlite3_close(db);
}

std::unique_ptr<MbtilesFile> OpenMbtiles(const std::string& path, std::string& error)
{
    // The header is looked at through an ordinary read first: a pipe or a folder under the
    // name must not be waited on, and a foreign file gets a plain answer.
    std::FILE* raw = OpenFileForReading(path);
    if (!raw) {
        error = "not a readable file";
        return nullptr;
    }
    char header[16] = {};
    const bool sqlite = std::fread(header, 1, sizeof header, raw) == sizeof header &&
                        std::memcmp(header, kSqliteMagic, sizeof header) == 0;
    std::fclose(raw);
    const int64_t size = StoredSize(path);
    if (!sqlite) {
        error = "not an SQLite file";
        return nullptr;
    }

    auto file = std::make_unique<MbtilesFile>();
    if (sqlite3_open_v2(FileUri(path).c_str(), &file->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = file->db ? sqlite3_errmsg(file->db) : "cannot be opened";
        return nullptr;
    }
    sqlite3_limit(file->db, SQLITE_LIMIT_LENGTH, kMaxTileBytes);
    sqlite3_busy_timeout(file->db, kBusyMilliseconds);
    // A generous allowance of virtual machine steps per byte of the file.
    int64_t budget = 1000 + std::max<int64_t>(size, 0) / 4;
    sqlite3_progress_handler(file->db, 100, StopWhenSpent, &budget);

    // The layer and the keys come from one committed state of the file.
    MbtilesSnapshot snapshot(*file);
    if (!snapshot.Taken()) {
        error = snapshot.Error();
        return nullptr;
    }
    SqliteStatement all;
    if (sqlite3_prepare_v2(file->db, "SELECT zoom_level, tile_column, tile_row FROM tiles", -1, &all.stmt, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(file->db,
                           "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3",
                           -1, &file->lookup, nullptr) != SQLITE_OK) {
        const int code = sqlite3_errcode(file->db) & 0xFF;
        error = code == SQLITE_BUSY || code == SQLITE_LOCKED ? Failure(file->db)
                                                             : "no readable tile set: " + Failure(file->db);
        return nullptr;
    }
    file->type = LayerOf(file->db);
    std::vector<std::tuple<int32_t, int32_t, int32_t>> keys;
    int step;
    while ((step = sqlite3_step(all.stmt)) == SQLITE_ROW) {
        const int64_t z = sqlite3_column_int64(all.stmt, 0), column = sqlite3_column_int64(all.stmt, 1),
                      row = sqlite3_column_int64(all.stmt, 2);
        // Levels finer than the program's are left out; so is anything outside the world.
        if (z < 0 || z > MbtilesZoom(kMinZoom))
            continue;
        const int32_t zoom = ProgramZoom(static_cast<int32_t>(z));
        const int64_t n = TilesPerAxis(zoom);
        if (column < 0 || column >= n || row < 0 || row >= n)
            continue;
        keys.emplace_back(zoom, FlipRow(static_cast<int32_t>(row), zoom), static_cast<int32_t>(column));
    }
    if (step != SQLITE_DONE) {
        error = budget < 0 ? "reading its tiles takes too long" : Failure(file->db);
        return nullptr;
    }
    BuildIndex(keys, file->index);
    // Later reads are of one tile each, bounded by their length limit.
    sqlite3_progress_handler(file->db, 0, nullptr, nullptr);
    return file;
}

MbtilesSnapshot::MbtilesSnapshot(MbtilesFile& file) : file(file)
{
    std::lock_guard<std::mutex> hold(file.lock);
    if (file.snapshots > 0) {
        ++file.snapshots;
        taken = true;
        return;
    }
    // A transaction begins with its first read, which is made at once: after it, the file
    // holds still for this connection until the end.
    if (sqlite3_exec(file.db, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = Failure(file.db);
        sqlite3_exec(file.db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return;
    }
    file.snapshots = 1;
    taken = true;
}

MbtilesSnapshot::~MbtilesSnapshot()
{
    if (!taken)
        return;
    std::lock_guard<std::mutex> hold(file.lock);
    if (--file.snapshots == 0)
        sqlite3_exec(file.db, "COMMIT;", nullptr, nullptr, nullptr);
}

bool MbtilesHasTile(const MbtilesFile& file, const TileKey& key)
{
    return key.type == file.type && file.index.Find(key.zoom, key.y, key.x) != nullptr;
}

bool ReadMbtilesBytes(MbtilesFile& file, const TileKey& key, std::string& bytes)
{
    if (!MbtilesHasTile(file, key))
        return false;
    std::lock_guard<std::mutex> hold(file.lock);
    sqlite3_bind_int(file.lookup, 1, MbtilesZoom(key.zoom));
    sqlite3_bind_int(file.lookup, 2, key.x);
    sqlite3_bind_int(file.lookup, 3, FlipRow(key.y, key.zoom));
    const bool found = sqlite3_step(file.lookup) == SQLITE_ROW;
    if (found) {
        const void* data = sqlite3_column_blob(file.lookup, 0);
        bytes.assign(data ? static_cast<const char*>(data) : "", static_cast<size_t>(sqlite3_column_bytes(file.lookup, 0)));
    }
    sqlite3_reset(file.lookup);
    return found;
}

FIBITMAP* ReadMbtilesTile(MbtilesFile& file, const TileKey& key, FREE_IMAGE_FORMAT format)
{
    std::string bytes;
    if (!ReadMbtilesBytes(file, key, bytes))
        return nullptr;
    return DecodeTilePicture(format, bytes.data(), bytes.size());
}
