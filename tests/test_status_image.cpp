// The status image, written into a temporary program folder and read back with the image library.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include "archive/mbtiles_export.h"
#include "support/local_state.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/precache_fixture.h"
#include "support/temp_folder.h"
#include "support/write_targets.h"
#include "store/tile_store.h"

namespace {

// Palette indexes as they stand in the picture's pixels. ListingMatchesPerTileChecks also uses
// them as positions in its counters, so they must stay 0 to 3 without gaps.
enum : int { kBlack = 0, kGreen = 1, kRed = 2, kGrey = 3 };

// Lets unique_ptr free a bitmap through the image library. It is not called for a null pointer, so
// a failed load needs no special care.
struct Unload {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Picture = std::unique_ptr<FIBITMAP, Unload>;

// Reads from the current folder, so a TempFolder must be alive. The result is empty when the file
// is absent or is no PNG, which callers check before using it.
Picture LoadStatus()
{
    return Picture(FreeImage_Load(FIF_PNG, "Status.png", 0));
}

// Palette index of the pixel of tile (x, y), counted from the top-left corner.
int IndexAt(FIBITMAP* picture, int x, int y)
{
    // 255 is none of the four states, so a failed read cannot pass for one. FreeImage keeps the
    // bottom row first, hence the turned y: in a picture 4 high, tile row 0 is scanline 3.
    BYTE index = 255;
    int height = static_cast<int>(FreeImage_GetHeight(picture));
    EXPECT_TRUE(FreeImage_GetPixelIndex(picture, x, height - 1 - y, &index));
    return index;
}

// Whether a tile lies in the coverage, from a table written out here, so that the expected picture
// does not depend on the store's own rectangles. Both ends are inclusive: with the first rectangle
// (304, 344) and (591, 344) are inside, (303, 344) is not.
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
    // Red, green, blue for indexes 0 to 3, in the order of the enum above.
    const int expected[4][3] = {{0, 0, 0}, {0, 255, 0}, {255, 0, 0}, {128, 128, 128}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(palette[i].rgbRed, expected[i][0]);
        EXPECT_EQ(palette[i].rgbGreen, expected[i][1]);
        EXPECT_EQ(palette[i].rgbBlue, expected[i][2]);
    }

    // The file is replaced when written again.
    CacheFile({0, 0, 17, Map});
    // The same store writes again after the tile was cached, so the pixel must turn from grey to
    // green. A state remembered from the first write would fail here.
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
        // Tiles and markers of this second type are put where the tested type has nothing. Those
        // pixels must stay grey, which shows that the types are kept apart.
        const int32_t other = type == Map ? Satellite : Map;
        CacheFile({1, 0, 15, type});
        CacheMarker({2, 3, 15, type});
        CacheFile({3, 3, 15, type});
        // Tile (3, 3) has both a file and a marker; the file wins and the pixel is green.
        CacheMarker({3, 3, 15, type});
        CacheFile({0, 0, 15, other});
        CacheMarker({0, 1, 15, other});
        // A tile stored as data and one stored as a single colour both count as present, and a
        // missing entry counts as a marker. (3, 2) is missing in the pack but gets a file below,
        // so it ends green.
        PackBuilder()
            .Data({0, 2, 15, type}, SolidPng(1, 2, 3))
            .Uniform({1, 2, 15, type}, 1, 2, 3, 255)
            .Missing({2, 2, 15, type})
            .Missing({3, 2, 15, type})
            .Data({1, 1, 15, other}, SolidPng(1, 2, 3))
            .Write("p.tsp");
        CacheFile({3, 2, 15, type});
        // Whatever stood under the picture's name before must be replaced, even if it is no
        // picture.
        WriteBytes("Status.png", "not a picture");

        CTileStore store;
        store.LoadPacks();
        store.WriteStatusImage(15, type);
        Picture picture = LoadStatus();
        ASSERT_TRUE(picture);
        ASSERT_EQ(FreeImage_GetWidth(picture.get()), 4u);
        ASSERT_EQ(FreeImage_GetHeight(picture.get()), 4u);
        // Indexed by row, then column. Row 2 comes from the pack: data, single colour, missing,
        // and missing overruled by a file.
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
    // The first two are corners of rectangles and become green. The other two lie outside the
    // coverage and must stay black although their files exist.
    const std::vector<TileKey> stored = {{304, 344, 6, Map}, {2047, 1335, 6, Map}, {0, 0, 6, Map}, {2047, 2047, 6, Map}};
    // (305, 344) is covered and becomes red. (0, 559) just misses: the rectangle reaching down to
    // row 559 starts at column 16, and the one starting at column 0 begins with row 560.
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
            // The count rises on a mismatch alone, and the first nine are printed. With over four
            // million pixels, a shifted picture would otherwise flood the log; the total is
            // checked after the loops.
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
    // 5 and 18 are the nearest zooms outside the range at either end. One check after the loop is
    // enough, since a file left by any of the calls would still be there.
    for (int32_t zoom : {5, 0, -2, 18})
        store.WriteStatusImage(zoom, Map);
    EXPECT_FALSE(FileExists("Status.png"));
}

TEST(StatusImage, WritesOnlyARegularFileAndThroughALink)
{
    TempFolder folder;
    CTileStore store;
    ExpectOnlyRegularTargetsWritten(
        "Status.png", [&](const std::string&) { return store.WriteStatusImage(17, Map); },
        [](const std::string& path) {
            // A plain pointer, so it is unloaded by hand below, after the width has been read.
            // Width 1 identifies the picture of zoom 17, which is a single tile.
            FIBITMAP* picture = FreeImage_Load(FIF_PNG, path.c_str());
            const bool decoded = picture && FreeImage_GetWidth(picture) == 1;
            if (picture)
                FreeImage_Unload(picture);
            return decoded;
        });
}

TEST(StatusImage, ProgressCountsRowsAndACancelKeepsTheOldPicture)
{
    TempFolder folder;
    CTileStore store;
    std::vector<int64_t> rows;
    EXPECT_TRUE(store.WriteStatusImage(9, Map, [&](int64_t done, int64_t total) {
        EXPECT_EQ(total, 256);
        rows.push_back(done);
        return true;
    }));
    // Zoom 9 has 2^(17 - 9) = 256 rows. Progress is told before the first row, after every 64 rows
    // and at the end.
    EXPECT_EQ(rows, (std::vector<int64_t>{0, 64, 128, 192, 256}));
    const std::string written = ReadBytes("Status.png");
    // Zoom 10 has 128 rows, so the callback refuses at the very last report, when all rows are
    // done. The file may therefore be replaced only after that report has been accepted.
    EXPECT_FALSE(store.WriteStatusImage(10, Map, [](int64_t done, int64_t) { return done < 128; }));
    EXPECT_TRUE(ReadBytes("Status.png") == written);
}

namespace {

// The status picture as the per-tile checks make it, encoded as the store encodes its own.
std::string PerTileCheckPicture(CTileStore& store, int32_t zoom, int32_t type)
{
    // Asks the store about one tile at a time instead of listing folders. It is slower, but gives
    // a result to hold the listing against.
    const int32_t n = TilesPerAxis(zoom);
    Picture picture(FreeImage_Allocate(n, n, 8, 0, 0, 0));
    RGBQUAD* palette = FreeImage_GetPalette(picture.get());
    // A new 8-bit bitmap comes with a grey ramp as its palette. The pictures are compared as PNG
    // bytes, palette included, so the unused entries must be set too.
    for (int i = 0; i < 256; ++i)
        palette[i] = {0, 0, 0, 0};
    // RGBQUAD is filled here in the order blue, green, red, so {0, 0, 255, 0} is red.
    palette[kGreen] = {0, 255, 0, 0};
    palette[kRed] = {0, 0, 255, 0};
    palette[kGrey] = {128, 128, 128, 0};
    const std::shared_ptr<const TileSource> source = store.Source();
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            // The order of the questions decides the colour: coverage first, then the tile, then
            // the marker. A tile with both file and marker is green, and one outside the coverage
            // is black whatever is stored.
            const TileKey key{x, y, zoom, type};
            BYTE index = !SourceCovers(*source, x, y, zoom) ? kBlack
                         : store.TileExists(key)            ? kGreen
                         : store.MarkerExists(key)          ? kRed
                                                            : kGrey;
            FreeImage_SetPixelIndex(picture.get(), x, n - 1 - y, &index);
        }
    return EncodeBitmap(picture.get(), FIF_PNG);
}

// The path of another file name in the folder of the key's row, for names that TilePath would not
// produce.
std::string Name(const TileKey& key, const char* name)
{
    const std::string path = TilePath(key);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// Where names lie to a listing: tiles and markers beside folders, pipes and links under tile
// names, empty tile files, names the paths never make, rows that are no folders, and packs; with permissions,
// unreadable tiles and a row folder that cannot be listed but whose names open.
void BuildTrickyCache(int32_t zoom, bool withPermissions)
{
    // Offsets are counted from a corner of a covered rectangle, so the cases below lie in the
    // coverage and are not simply painted black.
    const CoverageRect rect = SourceRects(TileSource{}, zoom).front();
    const auto at = [&](int32_t dx, int32_t dy) { return TileKey{rect.minX + dx, rect.minY + dy, zoom, Map}; };
    CacheFile(at(0, 0));
    CacheMarker(at(1, 0));
    CacheFile(at(2, 0));
    CacheMarker(at(2, 0));
    // MakeParents creates the folders above the last part, so with "/x" added the tile's own path
    // becomes a folder.
    MakeParents(TilePath(at(3, 0)) + "/x"); // a folder under a tile's name
    MakeParents(MarkerPath(at(4, 0)) + "/x");
    ASSERT_EQ(mkfifo(TilePath(at(5, 0)).c_str(), 0644), 0);
    CacheMarker(at(5, 0));
    ASSERT_EQ(symlink("../../../../../elsewhere.png", TilePath(at(6, 0)).c_str()), 0);
    WriteBytes("elsewhere.png", "");
    // This link leads nowhere and the next one to the row's own folder, so a listing cannot count
    // a link as a tile without looking at its target.
    ASSERT_EQ(symlink("nowhere.png", TilePath(at(7, 0)).c_str()), 0);
    ASSERT_EQ(symlink(".", TilePath(at(8, 0)).c_str()), 0);
    // Empty tile files, which are no tiles: alone, beside a marker, and behind a link.
    WriteBytes(TilePath(at(10, 0)), "");
    WriteBytes(TilePath(at(11, 0)), "");
    CacheMarker(at(11, 0));
    ASSERT_EQ(symlink(std::to_string(rect.minX + 10).append(".png").c_str(), TilePath(at(12, 0)).c_str()), 0);
    // Names that a loose reading of numbers could take for a column: "09.png" and "+9.png" would
    // both give 9, and 99999999999 does not fit in 32 bits.
    for (const char* alias : {"09.png", "+9.png", "9.PNG", "9.png.part", "9png", "-0.png", "99999999999.png"})
        WriteBytes(Name(at(0, 0), alias), "");
    // A row that is a link to another row's folder, and one that is a file.
    const std::string linked = TilePath(at(0, 1));
    MakeParents(TilePath(at(0, 3)));
    // The link's target is relative to the zoom folder it lies in. The tile cached next at (1, 3)
    // can thus be opened as (1, 1) too, and both pixels must show it.
    ASSERT_EQ(symlink(std::to_string(rect.minY + 3).c_str(), linked.substr(0, linked.rfind('/')).c_str()), 0);
    CacheFile(at(1, 3));
    const std::string fileRow = TilePath(at(0, 2));
    WriteBytes(fileRow.substr(0, fileRow.rfind('/')), "");
    // Tiles of another type and outside the coverage.
    CacheFile({rect.minX, rect.minY, zoom, Satellite});
    // Finds the first uncovered column of row 0. At zoom 6 that is column 0, as no rectangle
    // reaches row 0; where the whole row is covered, nothing is cached.
    for (int32_t x = 0; x < TilesPerAxis(zoom); ++x)
        if (!IsCovered(x, 0, zoom)) {
            CacheFile({x, 0, zoom, Map});
            break;
        }
    // Entries at (0, 0) and (1, 0) contradict the tree: missing against a file, and data against a
    // marker. Column -1 lies left of the picture and must not colour a pixel.
    PackBuilder()
        .Data(at(0, 4), SolidPng(1, 2, 3))
        .Uniform(at(1, 4), 1, 2, 3, 255)
        .Missing(at(2, 4))
        .Missing(at(0, 0))
        .Data(at(1, 0), SolidPng(1, 2, 3))
        .Missing(at(3, 0))
        .Data({-1, rect.minY, zoom, Map}, SolidPng(1, 2, 3))
        .Write("a.tsp");
    // This pack has data for (2, 4), which the first pack calls missing, so the answer depends on
    // how the two are combined.
    PackBuilder().Missing(at(3, 4)).Data(at(2, 4), SolidPng(1, 2, 3)).Write("b.tsp");
    {
        // An MBTiles file of map tiles, one of them marked missing in the tree.
        const std::string path = (std::filesystem::current_path() / "c.mbtiles").string();
        // The path above is made absolute before this folder becomes the current one. The two
        // tiles are cached in here, so the outer folder has them in the MBTiles file and not as
        // files of its own.
        TempFolder elsewhere;
        CacheFile(at(4, 4));
        CacheFile(at(5, 4));
        CTileStore exporter;
        ASSERT_TRUE(ExportMbtiles(exporter, Map, path));
    }
    // Comes after the block, when the outer folder is current again, so the marker lands in the
    // tree under test.
    CacheMarker(at(5, 4));
    if (!withPermissions)
        return;
    CacheFile(at(0, 5));
    // The file still appears in a listing but cannot be opened for reading. (1, 5) is the same
    // with a marker beside it.
    ASSERT_EQ(chmod(TilePath(at(0, 5)).c_str(), 0), 0);
    CacheMarker(at(1, 5));
    CacheFile(at(1, 5));
    ASSERT_EQ(chmod(TilePath(at(1, 5)).c_str(), 0), 0);
    CacheFile(at(0, 6));
    CacheMarker(at(1, 6));
    WriteBytes(TilePath(at(2, 6)), "");
    const std::string locked = TilePath(at(0, 6));
    // Mode 0311 lets the owner enter the folder but not list it. Files in it still open by their
    // full path, so the per-tile checks find them while a listing fails.
    ASSERT_EQ(chmod(locked.substr(0, locked.rfind('/')).c_str(), 0311), 0);
}

// The listing's picture and the per-tile checks' picture, byte for byte.
bool ListingMatchesPerTileChecks(int32_t zoom, bool withPermissions)
{
    // Must come before LoadPacks, which has to find the packs in place. A failed ASSERT in there
    // returns from that function alone, so the comparison below still runs.
    BuildTrickyCache(zoom, withPermissions);
    CTileStore store;
    store.LoadPacks();
    const std::string expected = PerTileCheckPicture(store, zoom, Map);
    store.WriteStatusImage(zoom, Map);
    const std::string written = ReadBytes("Status.png");
    // Every state of a tile in the coverage shows somewhere, so the comparison is no comparison
    // of blanks (only zoom 6 has tiles outside it).
    Picture picture = LoadStatus();
    // A picture that failed to load leaves all counters at 0 and so fails the check below. An
    // index above 3 is counted as 3, which keeps it inside the vector.
    std::vector<int> seen(4, 0);
    for (int32_t y = 0; picture && y < TilesPerAxis(zoom); ++y)
        for (int32_t x = 0; x < TilesPerAxis(zoom); ++x)
            ++seen[std::min(IndexAt(picture.get(), x, y), 3)];
    const bool allStates = std::count(seen.begin() + 1, seen.end(), 0) == 0 && (zoom != 6 || seen[kBlack] > 0);
    if (written != expected || !allStates)
        std::fprintf(stderr, "status picture of %zu bytes, per-tile picture of %zu; states seen %d %d %d %d\n",
                     written.size(), expected.size(), seen[0], seen[1], seen[2], seen[3]);
    return written == expected && allStates;
}

} // namespace

TEST(StatusImage, ListingGivesThePictureOfThePerTileChecks)
{
    {
        // The only zoom with tiles outside the coverage.
        TempFolder folder;
        EXPECT_TRUE(ListingMatchesPerTileChecks(6, false));
    }
    TempFolder folder;
    // Permission bits do not stop a privileged user, so this part needs a process they apply to.
    // An empty result means none could be had, and the test is skipped; zoom 6 above has been
    // checked by then.
    const auto same = InChildWherePermissionsBind([] { return ListingMatchesPerTileChecks(9, true); });
    if (!same) {
        GTEST_SKIP() << "permission bits cannot be made to bind here: unreadable tiles and rows are not tried";
    }
    EXPECT_TRUE(*same) << "where permission bits bind";
}
