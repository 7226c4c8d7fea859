#pragma once
// MBTiles files opened beside the packs: one layer each, read only, never changed while open.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <FreeImage.h>

#include "pack/tile_pack.h"
#include "tiles/tile_key.h"

struct sqlite3;
struct sqlite3_stmt;

struct MbtilesFile {
    int32_t type = Map; // the layer it holds
    // Which tiles it holds, loaded whole at the opening so that presence checks cost what a
    // pack's do; the entries' fields carry nothing.
    PackIndex index;
    sqlite3* db = nullptr;
    sqlite3_stmt* lookup = nullptr; // one tile's bytes by MBTiles address
    std::mutex lock;                // the statement serves one reader at a time

    MbtilesFile() = default;
    MbtilesFile(const MbtilesFile&) = delete;
    MbtilesFile& operator=(const MbtilesFile&) = delete;
    ~MbtilesFile();
};

// Opens an MBTiles file and loads which tiles it holds. Nothing, with the reason in error,
// for a file that is not SQLite, is damaged, or lacks the tables of a tile set.
std::unique_ptr<MbtilesFile> OpenMbtiles(const std::string& path, std::string& error);

// The column is used as given, as for packs.
bool MbtilesHasTile(const MbtilesFile& file, const TileKey& key);
// The stored bytes of a tile; false when it is not there or cannot be read.
bool ReadMbtilesBytes(MbtilesFile& file, const TileKey& key, std::string& bytes);
// The tile decoded as format; the caller owns it.
FIBITMAP* ReadMbtilesTile(MbtilesFile& file, const TileKey& key, FREE_IMAGE_FORMAT format);
