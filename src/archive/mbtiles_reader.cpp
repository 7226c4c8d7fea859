#include "archive/mbtiles_reader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "archive/archive_layer.h"
#include "archive/mbtiles_format.h"
#include "platform/failure_note.h"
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

// Why the tables of a tile set cannot be read: a lock, or that they are not there as they should be.
std::string NoTileSet(sqlite3* db)
{
    const int code = sqlite3_errcode(db) & 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED ? Failure(db) : "no readable tile set: " + Failure(db);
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

// SQLite's instructions between two looks at a statement's allowance.
constexpr int kInstructionsPerLook = 1000;
// What any statement may spend besides what its rows earn: a fraction of a second.
constexpr int64_t kQueryInstructions = 25'000'000;
// What each row of the walk over the keys earns: many times what a row of a table or of a
// view joining two tables takes.
constexpr int64_t kRowInstructions = 2'000;
// The most tiles a file may list, and how many it may list besides one in every so many bytes
// of its size, which no real table holds less; both bound the memory of the key list.
constexpr size_t kMaxTiles = size_t(1) << 24;
constexpr size_t kFewTiles = 1 << 16;
constexpr int64_t kBytesPerTile = 8;

// Aborts a statement once it has spent its allowance, so that no file, however it is made,
// stalls a reader.
int StopWhenSpent(void* left)
{
    auto* instructions = static_cast<int64_t*>(left);
    *instructions -= kInstructionsPerLook;
    return *instructions < 0 ? 1 : 0;
}

// The next statement on the file's connection may spend this many instructions.
void Allow(MbtilesFile& file, int64_t instructions)
{
    file.instructionsLeft = instructions;
}

// An index entry of this length carries the tile's rowid as its offset.
constexpr int32_t kRowidEntry = 1;

// A tile of the walk: its address packed in order of zoom, row and column, and the rowid
// that holds it (negative when there is none to go by).
struct WalkedTile {
    uint64_t address;
    int64_t rowid;
};

uint64_t PackedAddress(int32_t zoom, int32_t y, int32_t x)
{
    return uint64_t(zoom - kMinZoom) << 42 | uint64_t(y) << 21 | uint64_t(x);
}

// Sorts the tiles by address and keeps one of each: the lowest rowid, the row a lookup by
// address meets first.
void KeepDistinct(std::vector<WalkedTile>& tiles)
{
    std::sort(tiles.begin(), tiles.end(), [](const WalkedTile& a, const WalkedTile& b) {
        return a.address != b.address ? a.address < b.address : a.rowid < b.rowid;
    });
    tiles.erase(std::unique(tiles.begin(), tiles.end(),
                            [](const WalkedTile& a, const WalkedTile& b) { return a.address == b.address; }),
                tiles.end());
}

// Whether the first tile's bytes are a JPEG's: the word of a file that names no format.
bool FirstTileIsJpeg(sqlite3* db)
{
    SqliteStatement s;
    return sqlite3_prepare_v2(db, "SELECT substr(tile_data, 1, 8) FROM tiles LIMIT 1", -1, &s.stmt, nullptr) ==
               SQLITE_OK &&
           sqlite3_step(s.stmt) == SQLITE_ROW &&
           TileSignature(sqlite3_column_blob(s.stmt, 0), static_cast<size_t>(sqlite3_column_bytes(s.stmt, 0))) ==
               FIF_JPEG;
}

// The layer by ArchiveLayer's rule, the format from the metadata or else from the tiles.
int32_t LayerOf(sqlite3* db)
{
    SqliteStatement s;
    std::string layer, type, format;
    const bool metadata = sqlite3_prepare_v2(db, "SELECT name, value FROM metadata", -1, &s.stmt, nullptr) == SQLITE_OK;
    while (metadata && sqlite3_step(s.stmt) == SQLITE_ROW) {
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
    return ArchiveLayer(layer, type, format.empty() ? FirstTileIsJpeg(db) : format == "jpg" || format == "jpeg");
}

// Flat index arrays of the distinct, sorted tiles, each level's range in the next; the rowids
// that fit an entry go with them.
void BuildIndex(const std::vector<WalkedTile>& tiles, PackIndex& index)
{
    for (const WalkedTile& tile : tiles) {
        const int32_t zoom = static_cast<int32_t>(tile.address >> 42) + kMinZoom;
        const int32_t y = static_cast<int32_t>(tile.address >> 21 & 0x1FFFFF), x = static_cast<int32_t>(tile.address & 0x1FFFFF);
        if (index.zooms.empty() || index.zooms.back().zoom != zoom)
            index.zooms.push_back(zoom, static_cast<uint32_t>(index.rows.size()));
        if (index.zooms.back().end == index.zooms.back().begin || index.rows.back().y != y) {
            index.rows.push_back(y, static_cast<uint32_t>(index.tiles.size()));
            index.zooms.SetBackEnd(static_cast<uint32_t>(index.rows.size()));
        }
        PackEntry entry;
        if (tile.rowid >= 0 && tile.rowid < (int64_t(1) << 48)) {
            entry.length = kRowidEntry;
            entry.offset = static_cast<uint64_t>(tile.rowid);
        }
        index.tiles.push_back({x, entry});
        index.rows.SetBackEnd(static_cast<uint32_t>(index.tiles.size()));
    }
}

// Walks the keys of the tiles table into the file's index, within an allowance that grows
// with the rows, and the memory bounded by the distinct tiles. A file that lists more tiles
// than it can hold, or lists the same ones over and over, is refused as soon as that shows.
bool WalkKeys(MbtilesFile& file, const MbtilesConnection& connection, int64_t size, std::string& error)
{
    // Levels finer than the program's are left out.
    const std::string walkSql = std::string("SELECT zoom_level, tile_column, tile_row, ") +
                                (connection.byRowid ? "rowid" : "NULL") +
                                " FROM tiles WHERE zoom_level BETWEEN 0 AND " + std::to_string(MbtilesZoom(kMinZoom));
    SqliteStatement walk;
    if (sqlite3_prepare_v2(connection.db, walkSql.c_str(), -1, &walk.stmt, nullptr) != SQLITE_OK) {
        error = NoTileSet(connection.db);
        return false;
    }
    const size_t most = std::min<size_t>(kMaxTiles, kFewTiles + static_cast<size_t>(size / kBytesPerTile));
    std::vector<WalkedTile> tiles;
    size_t rows = 0, nextLook = kFewTiles;
    // Drops the repeated tiles; false, with the reason, for a list no real file makes.
    const auto look = [&] {
        KeepDistinct(tiles);
        if (tiles.size() > most)
            error = "it lists more tiles than a file of its size can hold";
        // Each tile may stand twice, as in a table that was filled twice.
        else if (rows > 2 * tiles.size() + kFewTiles)
            error = "it lists the same tiles over and over";
        nextLook = rows + tiles.size() + kFewTiles;
        return error.empty();
    };
    Allow(file, kQueryInstructions);
    int step;
    while ((step = sqlite3_step(walk.stmt)) == SQLITE_ROW) {
        file.instructionsLeft += kRowInstructions;
        const int64_t z = sqlite3_column_int64(walk.stmt, 0), column = sqlite3_column_int64(walk.stmt, 1),
                      row = sqlite3_column_int64(walk.stmt, 2);
        // So is anything outside the world.
        const int32_t zoom = ProgramZoom(static_cast<int32_t>(z));
        const int64_t n = TilesPerAxis(zoom);
        if (column >= 0 && column < n && row >= 0 && row < n)
            tiles.push_back({PackedAddress(zoom, FlipRow(static_cast<int32_t>(row), zoom), static_cast<int32_t>(column)),
                             sqlite3_column_type(walk.stmt, 3) == SQLITE_INTEGER ? sqlite3_column_int64(walk.stmt, 3)
                                                                                 : -1});
        if (++rows >= nextLook && !look())
            return false;
    }
    if (step != SQLITE_DONE) {
        error = file.instructionsLeft < 0 ? "reading its tiles takes too long" : Failure(connection.db);
        return false;
    }
    if (!look())
        return false;
    BuildIndex(tiles, file.index);
    // A lookup reads no more than the whole walk did, besides its one tile.
    const int64_t spent = kQueryInstructions + static_cast<int64_t>(rows) * kRowInstructions - file.instructionsLeft;
    file.lookupInstructions = kQueryInstructions + spent;
    return true;
}

// The identity of the file under path now; false when there is none.
bool FileIdentity(const std::string& path, uint64_t& device, uint64_t& inode)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return false;
    device = static_cast<uint64_t>(info.st_dev);
    inode = static_cast<uint64_t>(info.st_ino);
    return true;
}

// A tile's lookups: of one value by its MBTiles address, false when the file has no tiles to
// look in, and of another by rowid with the address checked. Every table but one without
// rowids has them; a view's are all null, and it gets no lookup by rowid.
bool PrepareLookups(MbtilesFile& file, sqlite3* db, const std::string& byAddress, const std::string& inPlace,
                    sqlite3_stmt*& lookup, sqlite3_stmt*& byRowid)
{
    const std::string address = "zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3";
    Allow(file, kQueryInstructions);
    if (sqlite3_prepare_v2(db, ("SELECT " + byAddress + " FROM tiles WHERE " + address).c_str(), -1, &lookup,
                           nullptr) != SQLITE_OK)
        return false;
    Allow(file, kQueryInstructions);
    sqlite3_prepare_v2(db, ("SELECT " + inPlace + " FROM tiles WHERE rowid = ?4 AND " + address).c_str(), -1,
                       &byRowid, nullptr);
    return true;
}

// The first bytes of the tile in the row, read without the pages of the rest, as a query would
// read them all, and how many it holds; false where its value is neither a blob nor text.
bool ReadLeadingBytes(sqlite3* db, int64_t rowid, std::string& head, size_t& length)
{
    sqlite3_blob* blob = nullptr;
    bool read = sqlite3_blob_open(db, "main", "tiles", "tile_data", rowid, 0, &blob) == SQLITE_OK;
    if (read) {
        length = static_cast<size_t>(sqlite3_blob_bytes(blob));
        head.resize(std::min<size_t>(kTileSignatureBytes, length));
        read = sqlite3_blob_read(blob, head.data(), static_cast<int>(head.size()), 0) == SQLITE_OK;
    }
    sqlite3_blob_close(blob);
    return read;
}

// A connection to the file, read-only as SQLite means a shared file to be read, every
// statement on it under the file's allowance; none, with the reason, when it cannot be made.
std::shared_ptr<const MbtilesConnection> Connect(MbtilesFile& file, std::string& error)
{
    auto connection = std::make_shared<MbtilesConnection>();
    if (sqlite3_open_v2(FileUri(file.path).c_str(), &connection->db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = connection->db ? sqlite3_errmsg(connection->db) : "cannot be opened";
        return nullptr;
    }
    sqlite3_limit(connection->db, SQLITE_LIMIT_LENGTH, kMaxTileBytes);
    sqlite3_busy_timeout(connection->db, kBusyMilliseconds);
    // In force for every statement from here on, each given its allowance before it runs.
    sqlite3_progress_handler(connection->db, kInstructionsPerLook, StopWhenSpent, &file.instructionsLeft);
    // A tile's first bytes in place are read apart, by its rowid.
    const std::string head =
        "substr(tile_data, 1, " + std::to_string(kTileSignatureBytes) + "), length(CAST(tile_data AS BLOB))";
    if (!PrepareLookups(file, connection->db, "tile_data", "tile_data", connection->lookup, connection->byRowid) ||
        !PrepareLookups(file, connection->db, head, "rowid", connection->headLookup, connection->headByRowid)) {
        error = NoTileSet(connection->db);
        return nullptr;
    }
    return connection;
}

// The file's connection, under its lock: the one kept, or else one made again, kept from then
// on; none, with the reason, when it cannot be made or another file stands under the name.
std::shared_ptr<const MbtilesConnection> Connection(MbtilesFile& file, std::string& error)
{
    if (auto kept = file.connection.Recent())
        return kept;
    auto made = Connect(file, error);
    uint64_t device = 0, inode = 0;
    if (made && (!FileIdentity(file.path, device, inode) || device != file.device || inode != file.inode)) {
        error = "replaced since it was opened";
        return nullptr;
    }
    return made ? file.connection.Keep(std::move(made)) : nullptr;
}

// Begins a read transaction on the connection, its first read made at once: after it, the
// file holds still for the connection until End.
bool Begin(MbtilesFile& file, sqlite3* db, std::string& error)
{
    Allow(file, kQueryInstructions);
    if (sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    error = Failure(db);
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

void End(MbtilesFile& file, sqlite3* db)
{
    Allow(file, kQueryInstructions);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

// Connections held open by snapshots in the whole process.
std::atomic<size_t> pinnedConnections{0};

} // namespace

MbtilesConnection::~MbtilesConnection()
{
    sqlite3_finalize(lookup);
    sqlite3_finalize(byRowid);
    sqlite3_finalize(headLookup);
    sqlite3_finalize(headByRowid);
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
    file->path = path;
    // Held to the end of the opening, whatever other files are read meanwhile.
    const auto connection = Connect(*file, error);
    if (!connection)
        return nullptr;
    if (!FileIdentity(path, file->device, file->inode)) {
        error = "not a readable file";
        return nullptr;
    }
    file->connection.Keep(connection);
    // The layer and the keys come from one committed state of the file.
    if (!Begin(*file, connection->db, error))
        return nullptr;
    Allow(*file, kQueryInstructions);
    file->type = LayerOf(connection->db);
    const bool walked = WalkKeys(*file, *connection, size, error);
    End(*file, connection->db);
    return walked ? std::move(file) : nullptr;
}

MbtilesSnapshot::MbtilesSnapshot(MbtilesFile& file) : file(file)
{
    std::lock_guard<std::mutex> hold(file.lock);
    if (file.snapshots > 0) {
        ++file.snapshots;
        taken = true;
        return;
    }
    const auto connection = Connection(file, error);
    if (!connection || !Begin(file, connection->db, error))
        return;
    // Beyond the connections the process keeps open, the file is only seen to be readable.
    if (pinnedConnections.fetch_add(1) < kFilesKeptOpen) {
        file.pinned = connection;
    } else {
        pinnedConnections.fetch_sub(1);
        End(file, connection->db);
    }
    file.snapshots = 1;
    taken = true;
}

MbtilesSnapshot::~MbtilesSnapshot()
{
    if (!taken)
        return;
    std::lock_guard<std::mutex> hold(file.lock);
    if (--file.snapshots == 0 && file.pinned) {
        End(file, file.pinned->db);
        file.pinned = nullptr;
        pinnedConnections.fetch_sub(1);
    }
}

namespace {

const PackEntry* FindTile(const MbtilesFile& file, const TileKey& key)
{
    return key.type == file.type && !file.givenUp ? file.index.Find(key.zoom, key.y, key.x) : nullptr;
}

// The tile's bytes, or with head only its first bytes, and how many it holds; false as for
// ReadMbtilesBytes.
bool ReadTileValue(MbtilesFile& file, const TileKey& key, bool head, std::string& bytes, size_t& length, bool* failed)
{
    if (failed)
        *failed = false;
    const PackEntry* entry = FindTile(file, key);
    if (!entry)
        return false;
    std::lock_guard<std::mutex> hold(file.lock);
    std::string reason;
    const auto connection = file.pinned ? file.pinned : Connection(file, reason);
    sqlite3_stmt* const byRowid = connection ? (head ? connection->headByRowid : connection->byRowid) : nullptr;
    // By rowid where the walk saw one; by address where there was none, or where another
    // program has moved the tile since.
    int step = connection ? SQLITE_DONE : SQLITE_CANTOPEN;
    for (sqlite3_stmt* lookup : {entry->length == kRowidEntry ? byRowid : nullptr,
                                 connection ? (head ? connection->headLookup : connection->lookup) : nullptr}) {
        if (!lookup)
            continue;
        sqlite3_bind_int(lookup, 1, MbtilesZoom(key.zoom));
        sqlite3_bind_int(lookup, 2, key.x);
        sqlite3_bind_int(lookup, 3, FlipRow(key.y, key.zoom));
        if (lookup == byRowid)
            sqlite3_bind_int64(lookup, 4, static_cast<int64_t>(entry->offset));
        Allow(file, file.lookupInstructions);
        step = sqlite3_step(lookup);
        if (step == SQLITE_ROW && head && lookup == byRowid) {
            // The tile is in place; a value that cannot be read apart is looked up by address.
            if (!ReadLeadingBytes(connection->db, static_cast<int64_t>(entry->offset), bytes, length))
                step = SQLITE_DONE;
        } else if (step == SQLITE_ROW) {
            const void* data = sqlite3_column_blob(lookup, 0);
            bytes.assign(data ? static_cast<const char*>(data) : "", static_cast<size_t>(sqlite3_column_bytes(lookup, 0)));
            length = head ? static_cast<size_t>(std::max<int64_t>(sqlite3_column_int64(lookup, 1), 0)) : bytes.size();
        } else if (step != SQLITE_DONE) {
            reason = file.instructionsLeft < 0 ? "reading a tile takes too long" : Failure(connection->db);
        }
        sqlite3_reset(lookup);
        if (step != SQLITE_DONE)
            break;
    }
    if (step == SQLITE_ROW || step == SQLITE_DONE)
        return step == SQLITE_ROW;
    if (file.instructionsLeft < 0 && !file.givenUp.exchange(true))
        std::fprintf(stderr, "tilestash: left out %s: %s\n", file.path.c_str(), reason.c_str());
    NoteFailure(file.path, reason);
    if (failed)
        *failed = true;
    return false;
}

} // namespace

bool MbtilesHasTile(const MbtilesFile& file, const TileKey& key)
{
    return FindTile(file, key) != nullptr;
}

bool ReadMbtilesBytes(MbtilesFile& file, const TileKey& key, std::string& bytes, bool* failed)
{
    size_t length;
    return ReadTileValue(file, key, false, bytes, length, failed);
}

bool MbtilesHoldsPicture(MbtilesFile& file, const TileKey& key, size_t* length)
{
    std::string head;
    size_t size = 0;
    if (!ReadTileValue(file, key, true, head, size, nullptr) || TileSignature(head.data(), head.size()) == FIF_UNKNOWN)
        return false;
    if (length)
        *length = size;
    return true;
}

FIBITMAP* ReadMbtilesTile(MbtilesFile& file, const TileKey& key)
{
    std::string bytes;
    if (!ReadMbtilesBytes(file, key, bytes))
        return nullptr;
    return DecodeTilePicture(bytes.data(), bytes.size());
}
