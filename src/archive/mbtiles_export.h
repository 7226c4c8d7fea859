#pragma once
// Writes the tiles of one map type, as the tile store sees them, into one MBTiles file.

#include <cstdint>
#include <string>

#include "store/tile_store.h"
#include "tiles/job_progress.h"

// Writes every tile of type that TileExists finds for the store's source (cache tree first,
// then the packs in the store's order, then its MBTiles files) into an MBTiles file at path: zoom levels and rows counted the MBTiles way,
// identical tile bytes stored once, uniform pack entries as the files unpacking writes,
// missing markers left out. The file is written under a temporary name in one transaction
// and renamed over path when complete, so path keeps its old content on failure or when
// progress cancels. The metadata names the source and, where it has one, its attribution.
// False on failure or cancel.
bool ExportMbtiles(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress = {});

// The same, written whole under a temporary name beside path and left there: its name, or
// empty after a failure or a cancel, with nothing left behind. For exports that must take
// their places together.
std::string ExportMbtilesAside(const CTileStore& store, int32_t type, const std::string& path,
                               const JobProgressFn& progress = {});

// The bytes of the tile that TileExists finds for key; false when there is none or it
// cannot be read.
bool StoredTileBytes(const CTileStore& store, const TileKey& key, std::string& bytes);
