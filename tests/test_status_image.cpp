// The status image, written into a temporary program folder and read back with the image library.

#include <algorithm>
#include <memory>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/precache_fixture.h"
#include "support/temp_folder.h"
#include "store/tile_store.h"

namespace {

enum : int { kBlack = 0, kGreen = 1, kRed = 2, kGrey = 3 };

struct Unload {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Picture = std::unique_ptr<FIBITMAP, Unload>;

Picture LoadStatus()
{
    return Picture(FreeImage_Load(FIF_PNG, "Status.png", 0));
}

// Palette index of the pixel of tile (x, y), counted from the top-left corner.
int IndexAt(FIBITMAP* picture, int x, int y)
{
    BYTE index = 255;
    int height = static_cast<int>(FreeImage_GetHeight(picture));
    EXPECT_TRUE(FreeImage_GetPixelIndex(picture, x, height - 1 - y, &index));
    return index;
}

bool InZoom6Rectangle(int x, int y)
{
    // The forty rectangles of zoom 6 as minX, minY, maxX, maxY.
    static const int rects[40][4] = {
        {304, 344, 591, 383},    {264, 384, 639, 423},    {56, 424, 703, 527},     {16, 528, 695, 559},
        {0, 560, 751, 727},      {280, 728, 743, 751},    {296, 752, 711, 775},    {304, 776, 687, 815},
        {320, 816, 647, 895},    {72, 872, 183, 943},     {632, 912, 663, 927},    {592, 984, 839, 1079},
        {616, 1080, 831, 1111},  {664, 1112, 815, 1167},  {688, 1168, 791, 1199},  {688, 1200, 759, 1223},
        {704, 1224, 735, 1247},  {1264, 144, 1623, 231},  {1296, 232, 1671, 311},  {1304, 312, 1927, 399},
        {1056, 400, 1927, 423},  {944, 424, 2047, 567},   {936, 568, 2047, 711},   {936, 712, 1319, 839},
        {912, 840, 1359, 1095},  {1072, 1096, 1359, 1247}, {2016, 712, 2047, 735}, {1760, 712, 1903, 759},
        {1744, 760, 1855, 887},  {1664, 848, 1743, 903},  {1432, 808, 1511, 839},  {1408, 840, 1559, 911},
        {1432, 912, 1519, 935},  {1440, 936, 1487, 967},  {1448, 968, 1479, 983},  {1560, 840, 1591, 991},
        {1592, 904, 1639, 1023}, {1664, 1072, 1903, 1247}, {1784, 1248, 1887, 1311}, {1960, 1224, 2047, 1335},
    };
    for (const auto& r : rects)
        if (r[0] <= x && x <= r[2] && r[1] <= y && y <= r[3])
            return true;
    return false;
}

} // namespace

TEST(StatusImage, OnePixelAtZoom17WithTheFourColoursOfThePalette)
{
    TempFolder folder;
    CTileStore store;
    store.WriteStatusImage(17, Map);
    Picture picture = LoadStatus();
    ASSERT_TRUE(picture);
    EXPECT_EQ(FreeImage_GetWidth(picture.get()), 1u);
    EXPECT_EQ(FreeImage_GetHeight(picture.get()), 1u);
    EXPECT_EQ(FreeImage_GetBPP(picture.get()), 8u);
    EXPECT_EQ(FreeImage_GetColorType(picture.get()), FIC_PALETTE);
    EXPECT_EQ(IndexAt(picture.get(), 0, 0), kGrey);

    const RGBQUAD* palette = FreeImage_GetPalette(picture.get());
    ASSERT_NE(palette, nullptr);
    const int expected[4][3] = {{0, 0, 0}, {0, 255, 0}, {255, 0, 0}, {128, 128, 128}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(palette[i].rgbRed, expected[i][0]);
        EXPECT_EQ(palette[i].rgbGreen, expected[i][1]);
        EXPECT_EQ(palette[i].rgbBlue, expected[i][2]);
    }

    // The file is replaced when written again.
    CacheFile({0, 0, 17, Map});
    store.WriteStatusImage(17, Map);
    picture = LoadStatus();
    ASSERT_TRUE(picture);
    EXPECT_EQ(IndexAt(picture.get(), 0, 0), kGreen);
}

// Each state, from files and from a pack, for each map type, with row 0 at the top.
TEST(StatusImage, ColoursEachTileByItsState)
{
    for (int32_t type : {Map, Satellite, Hybrid}) {
        SCOPED_TRACE(type);
        TempFolder folder;
        const int32_t other = type == Map ? Satellite : Map;
        CacheFile({1, 0, 15, type});
        CacheMarker({2, 3, 15, type});
        CacheFile({3, 3, 15, type});
        CacheMarker({3, 3, 15, type});
        CacheFile({0, 0, 15, other});
        CacheMarker({0, 1, 15, other});
        PackBuilder()
            .Data({0, 2, 15, type}, SolidPng(1, 2, 3))
            .Uniform({1, 2, 15, type}, 1, 2, 3, 255)
            .Missing({2, 2, 15, type})
            .Missing({3, 2, 15, type})
            .Data({1, 1, 15, other}, SolidPng(1, 2, 3))
            .Write("p.tsp");
        CacheFile({3, 2, 15, type});
        WriteBytes("Status.png", "not a picture");

        CTileStore store;
        store.LoadPacks();
        store.WriteStatusImage(15, type);
        Picture picture = LoadStatus();
        ASSERT_TRUE(picture);
        ASSERT_EQ(FreeImage_GetWidth(picture.get()), 4u);
        ASSERT_EQ(FreeImage_GetHeight(picture.get()), 4u);
        const int expected[4][4] = {
            {kGrey, kGreen, kGrey, kGrey},
            {kGrey, kGrey, kGrey, kGrey},
            {kGreen, kGreen, kRed, kGreen},
            {kGrey, kGrey, kRed, kGreen},
        };
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(IndexAt(picture.get(), x, y), expected[y][x]) << x << "," << y;
    }
}

// The whole of zoom 6: black outside the coverage rectangles whatever is stored there.
TEST(StatusImage, Zoom6ShowsTheCoverage)
{
    TempFolder folder;
    const std::vector<TileKey> stored = {{304, 344, 6, Map}, {2047, 1335, 6, Map}, {0, 0, 6, Map}, {2047, 2047, 6, Map}};
    const std::vector<TileKey> marked = {{305, 344, 6, Map}, {0, 559, 6, Map}};
    for (const TileKey& key : stored)
        CacheFile(key);
    for (const TileKey& key : marked)
        CacheMarker(key);
    CTileStore store;
    store.WriteStatusImage(6, Map);
    Picture picture = LoadStatus();
    ASSERT_TRUE(picture);
    ASSERT_EQ(FreeImage_GetWidth(picture.get()), 2048u);
    ASSERT_EQ(FreeImage_GetHeight(picture.get()), 2048u);
    int mismatches = 0;
    for (int y = 0; y < 2048; ++y) {
        for (int x = 0; x < 2048; ++x) {
            TileKey key{x, y, 6, Map};
            int expected = kBlack;
            if (InZoom6Rectangle(x, y)) {
                expected = std::find(stored.begin(), stored.end(), key) != stored.end()   ? kGreen
                           : std::find(marked.begin(), marked.end(), key) != marked.end() ? kRed
                                                                                          : kGrey;
            }
            BYTE index = 255;
            FreeImage_GetPixelIndex(picture.get(), x, 2047 - y, &index);
            if (index != expected && ++mismatches < 10)
                ADD_FAILURE() << x << "," << y << ": " << int(index) << " instead of " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(StatusImage, NothingIsWrittenOutsideZoom6To17)
{
    TempFolder folder;
    CTileStore store;
    for (int32_t zoom : {5, 0, -2, 18})
        store.WriteStatusImage(zoom, Map);
    EXPECT_FALSE(FileExists("Status.png"));
}
