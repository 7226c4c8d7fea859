#pragma once
// What the program's MBTiles writer and reader share: tile addressing, the metadata key that
// names the layer, and a prepared statement that is finalized with its owner.

#include <cstdint>

#include <sqlite3.h>

#include "tiles/tile_key.h"

// Metadata key of the program's own, naming the map type a file holds.
inline constexpr char kMbtilesLayerKey[] = "tilestash_layer";

// "map", "satellite" or "overlay", the layer key's values.
inline const char* MbtilesLayerName(int32_t type)
{
    return type == Satellite ? "satellite" : type == Hybrid ? "overlay" : "map";
}

// MBTiles counts zoom levels up from the whole world at 0, and rows up from the south edge.
inline int32_t MbtilesZoom(int32_t zoom)
{
    return kMaxZoom - zoom;
}
inline int32_t ProgramZoom(int32_t mbtilesZoom)
{
    return kMaxZoom - mbtilesZoom;
}
// Its own inverse: the flipped row of a flipped row is the row.
inline int32_t FlipRow(int32_t y, int32_t zoom)
{
    return TilesPerAxis(zoom) - 1 - y;
}

struct SqliteStatement {
    sqlite3_stmt* stmt = nullptr;
    SqliteStatement() = default;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement() { sqlite3_finalize(stmt); }
};
