/*
 * Exports a small cached pyramid and judges the result from outside the exporter, by plain SQL on
 * the written file and by GDAL's command line tools. The fixture fills the cache first, an export
 * then writes a file under a relative name, and the checks open that file afresh. Expected
 * extents, pixel sizes and rows follow from where the fixture's tiles lie on the Web Mercator
 * square. Tile bytes are compared with what was put into the cache, and GDAL's decoded pixels with
 * the decoded tile. Failed exports are checked through the old file, which has to survive them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "archive/geopackage_export.h"
#include "archive/mbtiles_export.h"
#include "store/tile_store.h"
#include "support/outside_checkers.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/tile_fixtures.h"

namespace {

// Every row of a query on a file, each column as text.
std::vector<std::vector<std::string>> Rows(const std::string& path, const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare leaves stmt null: the loop is then skipped, finalize does nothing, and the
    // caller gets no rows besides the reported failure.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // The blob call comes before the byte count because it may convert the value, a number
            // to its text for instance, and the count has to be that of the converted form. NULL
            // and empty values both give a null pointer and end up as an empty string.
            const char* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            // The explicit length keeps zero bytes inside PNG data, which a plain C string would
            // cut short.
            row.emplace_back(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        }
        rows.push_back(row);
    }
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Two tiles of zoom 2 side by side and one of zoom 1 above them, in the usual numbering.
struct PyramidFixture {
    TempFolder folder;
    CTileStore store;
    const std::string pattern = PatternPng(), solid = SolidPng(10, 20, 30), coarse = SolidPng(200, 100, 50);
    const TileKey left{1, 1, 15, Map}, right{2, 1, 15, Map}, above{0, 0, 16, Map};
    PyramidFixture()
    {
        PutTile(left, pattern);
        PutTile(right, solid);
        PutTile(above, coarse);
        PutTile({0, 0, 15, Satellite}, PatternJpeg()); // another layer stays out
    }
};

// Web Mercator's world is a square from -kHalfWidth to kHalfWidth metres on both axes, with half
// the side being pi times 6378137.
constexpr double kHalfWidth = 20037508.342789244;

} // namespace

TEST(GeoPackageExport, WritesATilePyramidInWebMercator)
{
    PyramidFixture f;
    TileSource source;
    source.attribution = "Map data: the contributors";
    f.store.UseSource(source);
    ASSERT_TRUE(ExportGeoPackage(f.store, Map, "out.gpkg"));

    EXPECT_EQ(Rows("out.gpkg", "PRAGMA application_id"), (std::vector<std::vector<std::string>>{{"1196444487"}}));
    EXPECT_EQ(Rows("out.gpkg", "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"10300"}}));
    // The rows -1, 0 and 4326 are required in every GeoPackage; 3857 is the system the tiles are
    // in.
    EXPECT_EQ(Rows("out.gpkg", "SELECT srs_id, organization, organization_coordsys_id FROM gpkg_spatial_ref_sys"
                               " ORDER BY srs_id"),
              (std::vector<std::vector<std::string>>{
                  {"-1", "NONE", "-1"}, {"0", "NONE", "0"}, {"3857", "EPSG", "3857"}, {"4326", "EPSG", "4326"}}));
    // The contents: the tiles' extent, the north-west quarter and the two tiles east of it
    // down to the middle.
    const auto contents = Rows("out.gpkg", "SELECT table_name, data_type, identifier, description, min_x, min_y, max_x,"
                                           " max_y, srs_id FROM gpkg_contents");
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(contents[0].begin(), contents[0].begin() + 4),
              (std::vector<std::string>{"tiles", "tiles", "Tilestash map service (map)", "Map data: the contributors"}));
    // A zoom 2 tile is kHalfWidth / 2 wide, so the right one, in column 2, ends at kHalfWidth / 2.
    // The zoom 1 tile reaches the west and north edges, and all three end at 0 in the south.
    const double extent[] = {-kHalfWidth, 0, kHalfWidth / 2, kHalfWidth};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(std::stod(contents[0][4 + i]), extent[i], 1e-6) << i;
    EXPECT_EQ(contents[0][8], "3857");
    // The matrix set: the whole square, exactly.
    sqlite3* db = nullptr;
    // Read through column_double instead of Rows, because the text form of a double may lose the
    // last digits and the comparison is exact.
    ASSERT_EQ(sqlite3_open_v2("out.gpkg", &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT table_name, srs_id, min_x, min_y, max_x, max_y FROM gpkg_tile_matrix_set",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 1), 3857);
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(sqlite3_column_double(stmt, i), i < 4 ? -kHalfWidth : kHalfWidth) << i;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // One matrix for each zoom level with tiles, and the tiles with their rows from the north.
    EXPECT_EQ(Rows("out.gpkg", "SELECT zoom_level, matrix_width, matrix_height, tile_width, tile_height,"
                               " pixel_x_size = pixel_y_size, round(pixel_x_size, 6) FROM gpkg_tile_matrix"
                               " ORDER BY zoom_level"),
              (std::vector<std::vector<std::string>>{{"1", "2", "2", "256", "256", "1", "78271.516964"},
                                                     {"2", "4", "4", "256", "256", "1", "39135.758482"}}));
    // Row 1 at zoom 2 is the key's own y; counted from the south it would be 2. The satellite tile
    // would show up here as a fourth row if layers were mixed.
    EXPECT_EQ(Rows("out.gpkg", "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"
                               " ORDER BY zoom_level, tile_column"),
              (std::vector<std::vector<std::string>>{
                  {"1", "0", "0", f.coarse}, {"2", "1", "1", f.pattern}, {"2", "2", "1", f.solid}}));
}

TEST(GeoPackageExport, CancelFailureOrNothingToWriteLeavesTheOldFile)
{
    PyramidFixture f;
    WriteBytes("old.gpkg", "the old export");
    // The callback asks to stop only when done reaches total, so the cancel comes as late as the
    // progress reports allow.
    EXPECT_FALSE(ExportGeoPackage(f.store, Map, "old.gpkg", [](int64_t done, int64_t total) { return done < total; }));
    // The fixture holds no hybrid tiles, so there is nothing to write.
    EXPECT_FALSE(ExportGeoPackage(f.store, Hybrid, "old.gpkg"));
    EXPECT_FALSE(ExportGeoPackage(f.store, Map, "no/such/folder.gpkg"));
    EXPECT_EQ(ReadBytes("old.gpkg"), "the old export");
    EXPECT_TRUE(ExportGeoPackage(f.store, Map, "old.gpkg"));
    // The old bytes were no database, so success has to replace the file, not add to it. The count
    // is two tiles of zoom 2 and one of zoom 1.
    EXPECT_EQ(Rows("old.gpkg", "SELECT count(*) FROM tiles"), (std::vector<std::vector<std::string>>{{"3"}}));
}

// GDAL opens both exports as rasters in Web Mercator, the coarser level as an overview, and
// its pixels of each finest tile are the tile's.
TEST(ArchiveExportsInGdal, OpenWithOverviewsAndTheTilesPixels)
{
    SKIP_WITHOUT_CHECKER(GdalMissing());
    PyramidFixture f;
    struct Case {
        const char* file;
        bool (*exporter)(const CTileStore&, int32_t, const std::string&, const JobProgressFn&);
        const char* driver;
    } cases[] = {
        {"out.gpkg", ExportGeoPackage, "Driver: GPKG/GeoPackage"},
        {"out.mbtiles", ExportMbtiles, "Driver: MBTiles/MBTiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A function pointer carries no default arguments, so the empty progress callback is
        // passed explicitly.
        ASSERT_TRUE(c.exporter(f.store, Map, c.file, {}));
        int status = 0;
        const std::string info = RunCommand(std::string("gdalinfo ") + c.file + " 2>&1", status);
        ASSERT_EQ(status, 0) << info;
        EXPECT_NE(info.find(c.driver), std::string::npos) << info;
        EXPECT_NE(info.find("Pseudo-Mercator"), std::string::npos) << info;
        // The extent of both levels at the finer one's pixels, the north-west corner at 0, 0.
        EXPECT_NE(info.find("Size is 768, 512"), std::string::npos) << info;
        EXPECT_NE(info.find("Overviews: 384x256"), std::string::npos) << info;
        for (const auto& [key, bytes] : {std::pair{f.left, f.pattern}, std::pair{f.right, f.solid}}) {
            // The raster starts at the world's north-west corner, so a key's world pixels are also
            // its raster pixels: the left tile starts at 256, 256 and the right one at 512, 256.
            const int x = key.x * 256, y = key.y * 256;
            const std::string out = std::string("tile-") + c.file + ".png";
            RunCommand("gdal_translate -q -of PNG -srcwin " + std::to_string(x) + " " + std::to_string(y) +
                           " 256 256 " + c.file + " " + out + " 2>&1",
                       status);
            // Both tiles go to the same output name, so a failed command must end the test before
            // the previous tile's picture is read.
            ASSERT_EQ(status, 0);
            Picture read(DecodeBytes(ReadBytes(out), FIF_PNG)), tile(DecodeBytes(bytes, FIF_PNG));
            ASSERT_TRUE(read && tile);
            // Differences are counted so that a mismatch reports once, not up to 65536 times.
            // Alpha is left out of the comparison.
            int differing = 0;
            for (int py = 0; py < 256; ++py)
                for (int px = 0; px < 256; ++px) {
                    const Pixel a = PixelAt(read.get(), px, py), b = PixelAt(tile.get(), px, py);
                    differing += a.red != b.red || a.green != b.green || a.blue != b.blue;
                }
            EXPECT_EQ(differing, 0) << key << "\n" << info;
        }
    }
}
