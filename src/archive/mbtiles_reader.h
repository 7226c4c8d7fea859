#pragma once
// MBTiles files opened beside the packs: one layer each, read only. Other programs may write
// them meanwhile: SQLite's locks and write-ahead log are honoured, and a walk over a file reads
// one committed state of it through an MbtilesSnapshot. Every statement runs within an
// allowance of SQLite's instructions, so that no file, however it is made, stalls a reader.
// A file's connection holds descriptors, so it is open only while the file is among those
// read most recently (platform/kept_open.h), and made again when it is read after that.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <FreeImage.h>

#include "pack/tile_pack.h"
#include "platform/kept_open.h"
#include "tiles/tile_key.h"

struct sqlite3;
struct sqlite3_stmt;

// A connection to a file with its lookups, all closed with it.
struct MbtilesConnection {
    sqlite3* db = nullptr;
    sqlite3_stmt* lookup = nullptr;  // one tile's bytes by MBTiles address
    sqlite3_stmt* byRowid = nullptr; // the same by rowid, the address checked; none for a view
    // The first bytes alone, which tell whether the tile is a picture, and its length, by
    // address; and whether the tile is in place by rowid, both read from there apart.
    sqlite3_stmt* headLookup = nullptr;
    sqlite3_stmt* headByRowid = nullptr;

    MbtilesConnection() = default;
    MbtilesConnection(const MbtilesConnection&) = delete;
    MbtilesConnection& operator=(const MbtilesConnection&) = delete;
    ~MbtilesConnection();
};

struct MbtilesFile {
    std::string path;
    int32_t type = Map; // the layer it holds
    // Which tiles it holds, loaded whole at the opening so that presence checks cost what a
    // pack's do; an entry of length 1 carries the tile's rowid in its offset, so that a table
    // without an index on the address costs a lookup what one with it does.
    PackIndex index;
    // The file opened: a connection made again reads only that one, never another file put
    // under its name since, through this one's index.
    uint64_t device = 0, inode = 0;
    // Open while the file is among those read last, made again when it is read after that;
    // used under lock.
    KeptOpen<MbtilesConnection> connection;
    std::mutex lock;                 // a connection serves one reader at a time
    int snapshots = 0;               // MbtilesSnapshots alive, under lock
    // The connection their read transaction lies on, held while they live, under lock; none
    // where the process held as many as it keeps open already.
    std::shared_ptr<const MbtilesConnection> pinned;
    int64_t instructionsLeft = 0;    // what the running statement may still spend, under lock
    int64_t lookupInstructions = 0;  // the allowance of one tile's lookup
    // A lookup spent its whole allowance: the file is crafted or damaged, and holds no tile
    // from then on.
    std::atomic<bool> givenUp{false};

    MbtilesFile() = default;
    MbtilesFile(const MbtilesFile&) = delete;
    MbtilesFile& operator=(const MbtilesFile&) = delete;
};

// Opens an MBTiles file and loads which tiles it holds. Nothing, with the reason in error,
// for a file that is not SQLite, is damaged, lacks the tables of a tile set, or stays locked
// by another program's write for longer than a read waits.
std::unique_ptr<MbtilesFile> OpenMbtiles(const std::string& path, std::string& error);

// While one lives, every read of the file sees the committed state of its beginning, and no
// other program's commit waits less than its end; that holds the file's connection open, so
// for at most kFilesKeptOpen files of the process at once: beyond them, each read sees a
// committed state of its own. Taken() is false, with the reason in Error(), when the file
// stayed locked by another program's write or cannot be read.
class MbtilesSnapshot {
public:
    explicit MbtilesSnapshot(MbtilesFile& file);
    ~MbtilesSnapshot();
    MbtilesSnapshot(const MbtilesSnapshot&) = delete;
    MbtilesSnapshot& operator=(const MbtilesSnapshot&) = delete;
    bool Taken() const { return taken; }
    const std::string& Error() const { return error; }

private:
    MbtilesFile& file;
    bool taken = false;
    std::string error;
};

// The column is used as given, as for packs.
bool MbtilesHasTile(const MbtilesFile& file, const TileKey& key);
// The stored bytes of a tile; false when it is not there or cannot be read. Where failed is
// given, it tells the second from the first, the reason noted for the job (failure_note.h).
bool ReadMbtilesBytes(MbtilesFile& file, const TileKey& key, std::string& bytes, bool* failed = nullptr);
// Whether the file holds a tile for key whose bytes begin as a PNG's or a JPEG's: any other is
// no tile to the store. Only the tile's first bytes are asked of the file for it; length, where
// given, receives how many bytes it holds.
bool MbtilesHoldsPicture(MbtilesFile& file, const TileKey& key, size_t* length = nullptr);
// The tile decoded at the size it is stored; the caller owns it.
FIBITMAP* ReadMbtilesTile(MbtilesFile& file, const TileKey& key);
