/*
 * Checks the arithmetic on tile keys and the table of covered areas, using plain values only. Zoom
 * numbers fall as the map gets finer: the world is one tile at zoom 17 and doubles along each axis
 * with every zoom below, so a parent lies one zoom higher. The key tests go from parent to child
 * and back, and the coverage tests hold CoverageTable against the answers of IsCovered. Negative
 * coordinates appear throughout, because halving and wrapping have to round down and not towards
 * zero.
 */
#include <gtest/gtest.h>

#include <set>

#include "tiles/tile_key.h"

TEST(TileModel, TypeNames)
{
    // 7 and -1 are not among the three named types and fall back to the folder and extension of
    // Map.
    struct Case {
        int32_t type;
        const char* folder;
        const char* extension;
    } cases[] = {{Map, "map", "png"}, {Satellite, "sat", "jpg"}, {Hybrid, "ovr", "png"}, {7, "map", "png"},
                 {-1, "map", "png"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(TypeFolder(c.type), c.folder) << c.type;
        EXPECT_STREQ(TypeExtension(c.type), c.extension) << c.type;
    }
}

TEST(TileModel, TilesPerAxisAndWrap)
{
    EXPECT_EQ(TilesPerAxis(17), 1);
    // The count is 2 to the power 17 - zoom, so 2^11 = 2048 here and 2^19 = 524288 at zoom -2.
    EXPECT_EQ(TilesPerAxis(6), 2048);
    EXPECT_EQ(TilesPerAxis(0), 131072);
    EXPECT_EQ(TilesPerAxis(-2), 524288);

    // The result must lie from 0 to TilesPerAxis - 1 even for negative x, where the C++ remainder
    // is negative: at zoom 14 there are 8 tiles, -9 % 8 is -1, and the wrapped column is 7.
    struct Case {
        int32_t x, zoom, wrapped;
    } cases[] = {{-1, 14, 7},        {8, 14, 0},          {123, 17, 0},     {-123, 17, 0},
                 {-1, -2, 524287},   {524288, -2, 0},     {-524289, -2, 524287},
                 {INT32_MIN, 6, 0},  {INT32_MAX, 6, 2047}, {-9, 14, 7}};
    for (const Case& c : cases)
        EXPECT_EQ(WrapX(c.x, c.zoom), c.wrapped) << c.x << " at " << c.zoom;
}

TEST(TileModel, ParentQuarterAndChildren)
{
    // Halving rounds down, so the parent of -1 is -1; division that truncates would give 0.
    EXPECT_EQ(ParentKey({-1, -1, 5, Map}), (TileKey{-1, -1, 6, Map}));
    TileKey key{7, 3, 14, Satellite};
    EXPECT_EQ(ParentKey(key), (TileKey{3, 1, 15, Satellite}));
    EXPECT_EQ(QuarterColumn(key), 1);
    EXPECT_EQ(QuarterRow(key), 1);
    EXPECT_EQ(QuarterColumn({-2, 4, 3, Map}), 0);
    // The quarter is the low bit of the coordinate. -3 is odd and gives 1, though -3 % 2 is -1.
    EXPECT_EQ(QuarterColumn({-3, 4, 3, Map}), 1);

    TileKey parent{3, 1, 15, Hybrid};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            // A child doubles the parent's coordinates and adds its quarter: column 3 gives 6 and
            // 7, row 1 gives 2 and 3.
            TileKey child = ChildKey(parent, i, j);
            EXPECT_EQ(child, (TileKey{6 + i, 2 + j, 14, Hybrid}));
            EXPECT_EQ(ParentKey(child), parent);
            EXPECT_EQ(QuarterColumn(child), i);
            EXPECT_EQ(QuarterRow(child), j);
        }
}

TEST(TileModel, Paths)
{
    // The folders run type, zoom, row, and the file is named by the column, so y comes before x.
    // The marker differs from the tile in its extension only.
    EXPECT_EQ(TilePath({5, 3, 14, Satellite}), "cache/sat/14/3/5.jpg");
    EXPECT_EQ(MarkerPath({5, 3, 14, Satellite}), "cache/sat/14/3/5.404");
    EXPECT_EQ(TilePath({5, 3, -2, Map}), "cache/map/-2/3/5.png");
    EXPECT_EQ(TilePath({-1, -7, 0, Hybrid}), "cache/ovr/0/-7/-1.png");
    EXPECT_EQ(TilePath({0, 0, 17, 7}), "cache/map/17/0/0.png");
    EXPECT_EQ(TilePath({INT32_MIN, INT32_MAX, -2, Hybrid}), "cache/ovr/-2/2147483647/-2147483648.png");
    EXPECT_EQ(MarkerPath({524287, 524287, -2, Hybrid}), "cache/ovr/-2/524287/524287.404");
}

TEST(TileModel, KeyOrder)
{
    EXPECT_TRUE((TileKey{0, 0, 13, Map}) < (TileKey{5, 1, 14, Map}));
    EXPECT_FALSE((TileKey{5, 1, 14, Map}) < (TileKey{0, 0, 13, Map}));
    // Type outweighs zoom, and zoom outweighs the coordinates, so neither the large x and y nor
    // the higher zoom matters here.
    EXPECT_TRUE((TileKey{9999, 9999, 17, Map}) < (TileKey{0, 0, -2, Satellite}));
    EXPECT_TRUE((TileKey{5, 0, 3, Map}) < (TileKey{0, 1, 3, Map}));   // y before x
    EXPECT_TRUE((TileKey{-1, 0, 3, Map}) < (TileKey{0, 0, 3, Map}));  // signed
    EXPECT_TRUE((TileKey{0, 0, -2, Map}) < (TileKey{0, 0, -1, Map}));
    EXPECT_FALSE((TileKey{1, 2, 3, Map}) < (TileKey{1, 2, 3, Map}));
    EXPECT_NE((TileKey{1, 2, 3, Map}), (TileKey{1, 2, 3, Hybrid}));

    std::set<TileKey> keys = {{1, 1, 14, Satellite}, {-1, 0, 14, Map}, {0, -1, 14, Map}, {0, 0, -2, Map}};
    std::vector<TileKey> expected = {{0, 0, -2, Map}, {0, -1, 14, Map}, {-1, 0, 14, Map}, {1, 1, 14, Satellite}};
    EXPECT_EQ(std::vector<TileKey>(keys.begin(), keys.end()), expected);
}

TEST(Coverage, TableShape)
{
    // Eleven whole-world rows from zoom 17 down to 7, then forty rectangles at zoom 6.
    for (int i = 0; i < 11; ++i) {
        const CoverageRect& row = CoverageTable[i];
        EXPECT_EQ(row.zoom, 17 - i);
        EXPECT_EQ(row.minX, 0);
        EXPECT_EQ(row.minY, 0);
        // The edges are inclusive, hence the - 1: zoom 7 has 1024 tiles per axis and ends at 1023.
        EXPECT_EQ(row.maxX, TilesPerAxis(row.zoom) - 1);
        EXPECT_EQ(row.maxY, TilesPerAxis(row.zoom) - 1);
    }
    for (int i = 11; i < kCoverageRows; ++i)
        EXPECT_EQ(CoverageTable[i].zoom, 6) << i;
    const CoverageRect first = CoverageTable[11], last = CoverageTable[50];
    EXPECT_EQ((std::vector<int>{first.minX, first.minY, first.maxX, first.maxY}), (std::vector<int>{304, 344, 591, 383}));
    EXPECT_EQ((std::vector<int>{last.minX, last.minY, last.maxX, last.maxY}), (std::vector<int>{1960, 1224, 2047, 1335}));
}

TEST(Coverage, ZoomSixAreaMatchesTheRectangles)
{
    // The forty rectangles do not overlap, so the covered tiles of zoom 6 number the sum of
    // their areas: 1,136,256, the count the zoom-6 precache announces.
    int64_t covered = 0;
    for (int32_t y = -1; y <= 2048; ++y)
        for (int32_t x = -1; x <= 2048; ++x)
            covered += IsCovered(x, y, 6);
    // The scan reaches one tile past the world on each side, so a wrongly covered -1 or 2048 would
    // raise the count.
    EXPECT_EQ(covered, 1136256);
}

TEST(Coverage, Corners)
{
    for (int i = 11; i < kCoverageRows; ++i) {
        const CoverageRect& r = CoverageTable[i];
        for (int32_t x : {r.minX, r.maxX})
            for (int32_t y : {r.minY, r.maxY})
                EXPECT_TRUE(IsCovered(x, y, 6)) << "rectangle " << i - 10 << " corner " << x << "," << y;
    }
    // Zooms below 6 are looked up through their zoom 6 tile: row 2240 at zoom 4 is 2240 / 4 = 560.
    // Column -1 at zoom -2 must round down to -1, because truncating to 0 would land in the
    // covered tile (0, 560).
    struct Case {
        int32_t x, y, zoom;
        bool covered;
    } cases[] = {
        {0, 0, 17, true},       {0, 1, 17, false},       {1, 0, 17, false},    {-1, 0, 17, false},
        {1023, 1023, 7, true},  {0, 1024, 7, false},     {1024, 0, 7, false},  {0, -1, 7, false},
        {0, 560, 6, true},      {0, 559, 6, false},      {1, 2240, 4, true},   {-1, 560, 6, false},
        {303, 344, 6, false},   {304, 343, 6, false},    {591, 344, 6, true},  {592, 344, 6, false},
        {2047, 424, 6, true},   {2048, 424, 6, false},   {1960, 1336, 6, false},
        {0, -1, 6, false},      {0, -1, 4, false},       {0, -256, -2, false}, {0, -257, -2, false},
        {0, 560 * 256, -2, true}, {-1, 560 * 256, -2, false}, {751 * 256 + 255, 727 * 256 + 255, -2, true},
        {0, 0, 6, false},       {1000, 1000, 6, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsCovered(c.x, c.y, c.zoom), c.covered) << c.x << "," << c.y << " at " << c.zoom;
}
