#pragma once
// Identity of a tile, the zoom pyramid, column wrap-around, coverage and cache paths.

#include <cstdint>
#include <string>

enum MapType : int32_t {
    Map = 0,
    Satellite = 1,
    Hybrid = 2,
};

inline constexpr int32_t kMinZoom = -2;
inline constexpr int32_t kMaxZoom = 17;
inline constexpr int32_t kMapTypeCount = 3;

struct TileKey {
    int32_t x = 0;
    int32_t y = 0;
    int32_t zoom = 0;
    int32_t type = Map;

    friend bool operator==(const TileKey&, const TileKey&) = default;
};

// Keys sort by type, then zoom, then y, then x.
bool operator<(const TileKey& a, const TileKey& b);

const char* TypeFolder(int32_t type);
const char* TypeExtension(int32_t type);

int32_t TilesPerAxis(int32_t zoom);
int32_t WrapX(int32_t x, int32_t zoom);

// The tile one level up and the quarter of it this tile covers.
TileKey ParentKey(const TileKey& key);
int32_t QuarterColumn(const TileKey& key); // 0 left half, 1 right half
int32_t QuarterRow(const TileKey& key);    // 0 top half, 1 bottom half
// Child i, j (each 0 or 1) one level down.
TileKey ChildKey(const TileKey& key, int32_t i, int32_t j);

struct CoverageRect {
    int32_t zoom;
    int32_t minX;
    int32_t minY;
    int32_t maxX;
    int32_t maxY;
};

inline constexpr int kCoverageRows = 51;
extern const CoverageRect CoverageTable[kCoverageRows];

bool IsCovered(int32_t x, int32_t y, int32_t zoom);

// Relative paths into the built-in cache tree (tiles/tile_source.h has any source's); the
// column is used as given.
std::string TilePath(const TileKey& key);
std::string MarkerPath(const TileKey& key);
