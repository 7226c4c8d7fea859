/*
 * Does the integer arithmetic of the tile pyramid. Zoom runs backwards: 17 is the whole world in
 * one tile, and each step down doubles the columns and rows. The parent, child and quarter
 * functions halve or double coordinates by that rule, and the coverage test reduces zooms below 6
 * to the table's finest level before searching its rectangles.
 */
#include "tiles/tile_key.h"

#include <tuple>

bool operator<(const TileKey& a, const TileKey& b)
{
    return std::tie(a.type, a.zoom, a.y, a.x) < std::tie(b.type, b.zoom, b.y, b.x);
}

const char* TypeFolder(int32_t type)
{
    switch (type) {
    case Satellite: return "sat";
    case Hybrid: return "ovr";
    default: return "map";
    }
}

const char* TypeExtension(int32_t type)
{
    return type == Satellite ? "jpg" : "png";
}

int32_t TilesPerAxis(int32_t zoom)
{
    // Zoom 17 gives 1, zoom 15 gives 4 and zoom -2 gives 524288; a zoom above 17 would make the
    // shift count negative, which is undefined.
    return int32_t{1} << (kMaxZoom - zoom);
}

int32_t WrapX(int32_t x, int32_t zoom)
{
    // The count is a power of two, so the mask wraps negative columns too: at zoom 15, -1 & 3 is
    // 3.
    return x & (TilesPerAxis(zoom) - 1);
}

TileKey ParentKey(const TileKey& key)
{
    return {key.x >> 1, key.y >> 1, key.zoom + 1, key.type};
}

int32_t QuarterColumn(const TileKey& key)
{
    return key.x & 1;
}

int32_t QuarterRow(const TileKey& key)
{
    return key.y & 1;
}

TileKey ChildKey(const TileKey& key, int32_t i, int32_t j)
{
    return {2 * key.x + i, 2 * key.y + j, key.zoom - 1, key.type};
}

#define WHOLE_WORLD(z) {z, 0, 0, (1 << (17 - (z))) - 1, (1 << (17 - (z))) - 1}

const CoverageRect CoverageTable[kCoverageRows] = {
    WHOLE_WORLD(17), WHOLE_WORLD(16), WHOLE_WORLD(15), WHOLE_WORLD(14),
    WHOLE_WORLD(13), WHOLE_WORLD(12), WHOLE_WORLD(11), WHOLE_WORLD(10),
    WHOLE_WORLD(9), WHOLE_WORLD(8), WHOLE_WORLD(7),
    {6, 304, 344, 591, 383},
    {6, 264, 384, 639, 423},
    {6, 56, 424, 703, 527},
    {6, 16, 528, 695, 559},
    {6, 0, 560, 751, 727},
    {6, 280, 728, 743, 751},
    {6, 296, 752, 711, 775},
    {6, 304, 776, 687, 815},
    {6, 320, 816, 647, 895},
    {6, 72, 872, 183, 943},
    {6, 632, 912, 663, 927},
    {6, 592, 984, 839, 1079},
    {6, 616, 1080, 831, 1111},
    {6, 664, 1112, 815, 1167},
    {6, 688, 1168, 791, 1199},
    {6, 688, 1200, 759, 1223},
    {6, 704, 1224, 735, 1247},
    {6, 1264, 144, 1623, 231},
    {6, 1296, 232, 1671, 311},
    {6, 1304, 312, 1927, 399},
    {6, 1056, 400, 1927, 423},
    {6, 944, 424, 2047, 567},
    {6, 936, 568, 2047, 711},
    {6, 936, 712, 1319, 839},
    {6, 912, 840, 1359, 1095},
    {6, 1072, 1096, 1359, 1247},
    {6, 2016, 712, 2047, 735},
    {6, 1760, 712, 1903, 759},
    {6, 1744, 760, 1855, 887},
    {6, 1664, 848, 1743, 903},
    {6, 1432, 808, 1511, 839},
    {6, 1408, 840, 1559, 911},
    {6, 1432, 912, 1519, 935},
    {6, 1440, 936, 1487, 967},
    {6, 1448, 968, 1479, 983},
    {6, 1560, 840, 1591, 991},
    {6, 1592, 904, 1639, 1023},
    {6, 1664, 1072, 1903, 1247},
    {6, 1784, 1248, 1887, 1311},
    {6, 1960, 1224, 2047, 1335},
};

#undef WHOLE_WORLD

bool IsCovered(int32_t x, int32_t y, int32_t zoom)
{
    // Below 6 a tile is covered when its ancestor at zoom 6 is: column 1220 at zoom 4 shifts by 2
    // to 305. Zooms above 17 match no row, and negative coordinates stay negative and match none.
    if (zoom < 6) {
        x >>= 6 - zoom;
        y >>= 6 - zoom;
        zoom = 6;
    }
    for (const CoverageRect& rect : CoverageTable) {
        if (rect.zoom == zoom && rect.minX <= x && x <= rect.maxX && rect.minY <= y && y <= rect.maxY)
            return true;
    }
    return false;
}
