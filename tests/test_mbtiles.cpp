#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sqlite3.h>
#include <zlib.h>

#include "archive/archive_writer.h"
#include "archive/mbtiles_export.h"
#include "pack/unpacker.h"
#include "platform/failure_note.h"
#include "platform/filesystem.h"
#include "store/tile_store.h"
#include "support/mbtiles_fixtures.h"
#include "support/outside_checkers.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/write_targets.h"
#include "support/tile_fixtures.h"

namespace {

// An MBTiles file opened with SQLite's own interface, for reading back what was written.
class Database {
public:
    explicit Database(const std::string& path)
    {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
    }
    ~Database() { sqlite3_close(db); }

    // Every row of a query, each column as text (blobs as their bytes).
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const
    {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const char* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                row.emplace_back(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    std::map<std::string, std::string> Metadata() const
    {
        std::map<std::string, std::string> meta;
        for (const auto& row : Rows("SELECT name, value FROM metadata"))
            meta[row[0]] = row[1];
        return meta;
    }

    // The tiles view, keyed by (zoom_level, tile_column, tile_row).
    std::map<std::tuple<int, int, int>, std::string> Tiles() const
    {
        std::map<std::tuple<int, int, int>, std::string> tiles;
        for (const auto& row : Rows("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"))
            tiles[{std::stoi(row[0]), std::stoi(row[1]), std::stoi(row[2])}] = row[3];
        return tiles;
    }

private:
    sqlite3* db = nullptr;
};

// MBTiles address of a program key: zoom counted up from the world, row from the south.
std::tuple<int, int, int> Address(const TileKey& key)
{
    return {17 - key.zoom, key.x, TilesPerAxis(key.zoom) - 1 - key.y};
}

std::set<std::string> FolderNames()
{
    std::set<std::string> names;
    for (const DirEntry& entry : ListDirectory("."))
        names.insert(entry.name);
    return names;
}

// A cache tree and two packs with every kind of entry the export has to tell apart.
struct ExportFixture {
    TempFolder folder;
    CTileStore store;
    std::map<TileKey, std::string> expected; // what TileExists sees, with its bytes
    const std::string pattern = PatternPng(), solid = SolidPng(10, 20, 30), other = SolidPng(200, 100, 50);

    ExportFixture()
    {
        const TileKey inTree{1, 2, 14, Map}, inBoth{2, 2, 14, Map}, packOnly{3, 3, 14, Map},
            markedInOneDataInOther{1, 3, 14, Map}, uniform{5, 5, 13, Map}, sameBytes{2, 3, 14, Map};
        PutTile(inTree, pattern);
        PutTile(inBoth, solid);
        PutTile(sameBytes, pattern);
        PutMarker({3, 2, 14, Map});          // a marker is no tile
        PutTile({-1, 2, 14, Map}, other);    // a column outside the world, put there by hand
        PutTile({1, 2, 14, Satellite}, PatternJpeg()); // other map types stay out
        PutTile({1, 2, 14, Hybrid}, other);
        PackBuilder()
            .Data(inBoth, other) // hidden by the tree's file
            .Data(packOnly, solid)
            .Missing(markedInOneDataInOther)
            .Missing({4, 4, 14, Map})
            .Write("a.tsp");
        PackBuilder().Data(markedInOneDataInOther, other).Uniform(uniform, 0x40, 0x80, 0xC0, 255).Write("b.tsp");
        store.LoadPacks();
        expected = {{inTree, pattern},         {inBoth, solid},
                    {packOnly, solid},         {markedInOneDataInOther, other},
                    {sameBytes, pattern},      {uniform, UniformTilePng(0x40, 0x80, 0xC0, 255)}};
    }
};

} // namespace

TEST(MbtilesExport, WritesEveryStoredTileOnceWithFlippedRowsAndSharedImages)
{
    ExportFixture f;
    ASSERT_EQ(f.store.packs.size(), 2u);
    ASSERT_TRUE(ExportMbtiles(f.store, Map, "out.mbtiles"));

    Database db("out.mbtiles");
    const auto tiles = db.Tiles();
    std::map<std::tuple<int, int, int>, std::string> wanted;
    for (const auto& [key, bytes] : f.expected) {
        EXPECT_TRUE(f.store.TileExists(key));
        wanted[Address(key)] = bytes;
    }
    EXPECT_EQ(tiles, wanted);
    // (1, 2, 14) is row 5 of 8 counted from the south; the pattern is stored once for two tiles.
    EXPECT_EQ(tiles.count(std::make_tuple(3, 1, 5)), 1u);
    std::set<std::string> distinct;
    for (const auto& [key, bytes] : f.expected)
        distinct.insert(bytes);
    EXPECT_EQ(db.Rows("SELECT tile_id FROM images").size(), distinct.size());
    EXPECT_EQ(db.Rows("SELECT * FROM map").size(), f.expected.size());
    // Nothing of the writing stays beside the file.
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"a.tsp", "b.tsp", "cache", "out.mbtiles"}));
}

// Two tiles of other bytes with the same length and CRC-32 stay two images: the checksum only
// finds the candidates for sharing.
TEST(MbtilesExport, TilesOfTheSameLengthAndChecksumStayTwo)
{
    TempFolder folder;
    CTileStore store;
    const std::string pattern = PatternPng();
    // The generator polynomial added to some of the bytes changes no checksum.
    std::string collision = pattern;
    const uint8_t polynomial[] = {0x41, 0x06, 0x71, 0xDB, 0x01};
    for (size_t i = 0; i < sizeof polynomial; ++i)
        collision[100 + i] = static_cast<char>(collision[100 + i] ^ polynomial[i]);
    const auto crc = [](const std::string& bytes) {
        return crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    };
    ASSERT_NE(collision, pattern);
    ASSERT_EQ(crc(collision), crc(pattern));
    const TileKey first{0, 0, 16, Map}, second{1, 0, 16, Map};
    PutTile(first, pattern);
    PutTile(second, collision);
    ASSERT_TRUE(ExportMbtiles(store, Map, "out.mbtiles"));
    Database db("out.mbtiles");
    EXPECT_EQ(db.Tiles(), (std::map<std::tuple<int, int, int>, std::string>{{Address(first), pattern},
                                                                            {Address(second), collision}}));
    EXPECT_EQ(db.Rows("SELECT tile_id FROM images").size(), 2u);
}

TEST(MbtilesExport, MetadataNamesFormatExtentAndLayer)
{
    ExportFixture f;
    TileSource source;
    source.attribution = "Map data: the contributors";
    f.store.UseSource(source);
    ASSERT_TRUE(ExportMbtiles(f.store, Map, "map.mbtiles"));
    // Zoom 14 columns 1-3, rows 2-3 and zoom 13 column 5, row 5.
    EXPECT_EQ(Database("map.mbtiles").Metadata(), (std::map<std::string, std::string>{
                                                      {"name", "Tilestash map service (map)"},
                                                      {"format", "png"},
                                                      {"type", "baselayer"},
                                                      {"tilestash_layer", "map"},
                                                      {"attribution", "Map data: the contributors"},
                                                      {"bounds", "-135.000000,0.000000,0.000000,66.513260"},
                                                      {"center", "-67.500000,33.256630,3"},
                                                      {"minzoom", "3"},
                                                      {"maxzoom", "4"},
                                                  }));

    struct Case {
        int32_t type;
        const char *format, *kind, *layer;
        std::string bytes;
    } cases[] = {
        {Satellite, "jpg", "baselayer", "satellite", PatternJpeg()},
        {Hybrid, "png", "overlay", "overlay", SolidPng(0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        const TileKey key{0, 0, 17, c.type};
        PutTile(key, c.bytes);
        f.store.UseSource(TileSource());
        ASSERT_TRUE(ExportMbtiles(f.store, c.type, "layer.mbtiles"));
        Database db("layer.mbtiles");
        auto meta = db.Metadata();
        EXPECT_EQ(meta["format"], c.format);
        EXPECT_EQ(meta["type"], c.kind);
        EXPECT_EQ(meta["tilestash_layer"], c.layer);
        EXPECT_EQ(meta.count("attribution"), 0u);
        EXPECT_EQ(meta["bounds"], "-180.000000,-85.051129,180.000000,85.051129");
        EXPECT_EQ(meta["minzoom"], "0");
        // The satellite tile from the fixture's tree at (1, 2, 14) and this one.
        auto tiles = db.Tiles();
        EXPECT_EQ(tiles[std::make_tuple(0, 0, 0)], c.bytes);
        EXPECT_EQ(tiles.size(), 2u);
    }
}

TEST(MbtilesExport, TakesTheSourcesCacheAndFormat)
{
    TempFolder folder;
    CTileStore store;
    TileSource source;
    source.group = "photos";
    source.name = "Photos";
    source.layout.cacheRoot = "sources/photos/cache";
    source.layout.formats[Map] = TileFormat::Jpeg;
    store.UseSource(source);
    const TileKey key{1, 1, 16, Map};
    PutTile(key, "built-in tree"); // another source's tile stays out
    WriteBytes(TilePath(key, source.layout), "photo bytes");
    ASSERT_EQ(TilePath(key, source.layout), "sources/photos/cache/map/16/1/1.jpg");
    ASSERT_TRUE(ExportMbtiles(store, Map, "photos.mbtiles"));
    Database db("photos.mbtiles");
    EXPECT_EQ(db.Tiles(), (std::map<std::tuple<int, int, int>, std::string>{{{1, 1, 0}, "photo bytes"}}));
    auto meta = db.Metadata();
    EXPECT_EQ(meta["format"], "jpg");
    EXPECT_EQ(meta["name"], "Photos (map)");
}

// A file without bounds or zooms is no tile set readers open: an export that finds no tile
// (none at all, or only markers and empty tile files) fails, and the old file stays as it was.
TEST(MbtilesExport, NoTileGivesNoFile)
{
    TempFolder folder;
    PutMarker({0, 0, 16, Satellite});
    PutTile({1, 0, 16, Satellite}, "");
    PutTile({0, 0, 16, Map}, "a map tile");
    CTileStore store;
    ClearFailureNote();
    EXPECT_FALSE(ExportMbtiles(store, Satellite, "empty.mbtiles"));
    EXPECT_EQ(FirstFailureNote().reason, kNothingToExport);
    WriteBytes("old.mbtiles", "old");
    EXPECT_FALSE(ExportMbtiles(store, Satellite, "old.mbtiles"));
    EXPECT_EQ(ReadBytes("old.mbtiles"), "old");
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"cache", "old.mbtiles"}));
}

TEST(MbtilesExport, CancelOrFailureLeavesTheOldFile)
{
    ExportFixture f;
    WriteBytes("old.mbtiles", "the old export");
    std::vector<std::pair<int64_t, int64_t>> calls;
    const JobProgressFn cancel = [&](int64_t done, int64_t total) {
        calls.emplace_back(done, total);
        return false;
    };
    EXPECT_FALSE(ExportMbtiles(f.store, Map, "old.mbtiles", cancel));
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 6}}));
    EXPECT_EQ(ReadBytes("old.mbtiles"), "the old export");

    // Cancelled at the end, after every tile was written but before the rename.
    int64_t last = -1;
    const JobProgressFn cancelAtEnd = [&](int64_t done, int64_t total) {
        last = done;
        return done < total;
    };
    EXPECT_FALSE(ExportMbtiles(f.store, Map, "old.mbtiles", cancelAtEnd));
    EXPECT_EQ(last, 6);
    EXPECT_EQ(ReadBytes("old.mbtiles"), "the old export");

    // A folder under the name cannot be replaced, and a missing folder cannot be written into.
    MakeFolder("dir.mbtiles");
    EXPECT_FALSE(ExportMbtiles(f.store, Map, "dir.mbtiles"));
    EXPECT_FALSE(ExportMbtiles(f.store, Map, "no/such/folder.mbtiles"));
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"a.tsp", "b.tsp", "cache", "dir.mbtiles", "old.mbtiles"}));

    // Going on to the end replaces the old file.
    std::vector<int64_t> done;
    EXPECT_TRUE(ExportMbtiles(f.store, Map, "old.mbtiles", [&](int64_t d, int64_t) {
        done.push_back(d);
        return true;
    }));
    EXPECT_EQ(done, (std::vector<int64_t>{0, 6}));
    EXPECT_EQ(Database("old.mbtiles").Tiles().size(), 6u);
}

namespace {

// The store's stderr while it loads the packs of the working folder.
// Changes an MBTiles file as a user would with the sqlite3 shell.
void Execute(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// "world.mbtiles" as GDAL writes it with options, from a patterned world picture of side
// pixels in Web Mercator, with overviews of a half and a quarter.
void GdalWorld(int side, const std::string& options)
{
    Picture pattern(MakePatternBitmap(side, side, 24));
    WriteBytes("world.png", EncodeBitmap(pattern.get(), FIF_PNG));
    int status = -1;
    const std::string out =
        RunCommand("gdal_translate -q -of MBTiles -a_srs EPSG:3857 -a_ullr -20037508.34 20037508.34 20037508.34 "
                   "-20037508.34 " + options +
                       " world.png world.mbtiles 2>&1 && gdaladdo -q -r average world.mbtiles 2 4 2>&1",
                   status);
    EXPECT_EQ(status, 0) << out;
    std::remove("world.png");
}

// Whether shown, a tile as the view has it, is the picture stored: the same pixels, or, for a
// stored picture of twice the side, each pixel the mean of its square of four, within a step.
testing::AssertionResult ShowsStored(FIBITMAP* shown, FIBITMAP* stored)
{
    if (!shown || !stored)
        return testing::AssertionFailure() << (shown ? "the stored bytes do not decode" : "the view shows nothing");
    Picture colours(FreeImage_ConvertTo24Bits(stored));
    const int scale = static_cast<int>(FreeImage_GetWidth(colours.get()) / 256);
    if (FreeImage_GetWidth(shown) != 256 || FreeImage_GetBPP(shown) != 24 || (scale != 1 && scale != 2))
        return testing::AssertionFailure() << "shown " << FreeImage_GetWidth(shown) << " wide at "
                                           << FreeImage_GetBPP(shown) << " bits";
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            int sum[3] = {};
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx) {
                    const Pixel p = PixelAt(colours.get(), x * scale + dx, y * scale + dy);
                    sum[0] += p.blue, sum[1] += p.green, sum[2] += p.red;
                }
            const Pixel have = PixelAt(shown, x, y);
            const int got[3] = {have.blue, have.green, have.red};
            for (int i = 0; i < 3; ++i)
                if (std::abs(got[i] * scale * scale - sum[i]) > scale * scale)
                    return testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << have;
        }
    return testing::AssertionSuccess();
}

std::string LoadPacksQuoting(CTileStore& store)
{
    testing::internal::CaptureStderr();
    store.LoadPacks();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(MbtilesReading, PlainTilesTableIsReadLikeAPack)
{
    TempFolder folder;
    const std::string jpeg = PatternJpeg(), png = PatternPng();
    // MBTiles zoom 3 is the program's 14; row 5 from the south is row 2 from the north.
    WritePlainMbtiles("photos.mbtiles", {{"format", "jpg"}, {"name", "photos"}},
                      {{3, 1, 5, jpeg}, {3, 2, 5, jpeg}, {25, 0, 0, jpeg}, {3, 9, 0, jpeg}, {3, -1, 0, jpeg}});
    PutTile({2, 2, 14, Satellite}, SolidJpeg(0, 0, 255)); // the tree's file goes first
    CTileStore store;
    EXPECT_EQ(LoadPacksQuoting(store), "");
    ASSERT_EQ(store.mbtiles.size(), 1u);
    EXPECT_EQ(store.mbtiles[0]->type, Satellite);

    struct Case {
        TileKey key;
        bool exists;
    } cases[] = {
        {{1, 2, 14, Satellite}, true},   {{2, 2, 14, Satellite}, true}, {{1, 5, 14, Satellite}, false},
        {{1, 2, 14, Map}, false},        {{1, 2, 14, Hybrid}, false},   {{1, 2, 13, Satellite}, false},
        {{9, 7, 14, Satellite}, false}, // outside the world in the file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key);
        EXPECT_EQ(store.TileExists(c.key), c.exists);
        EXPECT_FALSE(store.MarkerExists(c.key));
    }

    store.downloadTiles = 0;
    Picture fromFile(store.ResolveTile({1, 2, 14, Satellite}, false));
    Picture expected(DecodeBytes(jpeg, FIF_JPEG));
    ASSERT_TRUE(fromFile && expected);
    EXPECT_TRUE(SamePixels(fromFile.get(), expected.get()));
    // The column wraps as for packs: -7 at zoom 14 is column 1.
    Picture wrapped(store.ResolveTile({-7, 2, 14, Satellite}, false));
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(SamePixels(wrapped.get(), expected.get()));
    Picture fromTree(store.ResolveTile({2, 2, 14, Satellite}, false));
    ASSERT_TRUE(fromTree);
    EXPECT_GT(PixelAt(fromTree.get(), 0, 0).red, 200);

    // An export reads back whole, and exporting again passes its tiles on.
    std::string bytes;
    EXPECT_TRUE(StoredTileBytes(store, {1, 2, 14, Satellite}, bytes));
    EXPECT_EQ(bytes, jpeg);
    ASSERT_TRUE(ExportMbtiles(store, Satellite, "again.mbtiles"));
    EXPECT_EQ(Database("again.mbtiles").Tiles().size(), 2u);
}

TEST(MbtilesReading, LayerFromOwnKeyThenFormatThenType)
{
    const std::string jpeg = SolidJpeg(1, 2, 3), png = SolidPng(1, 2, 3);
    struct Case {
        std::vector<std::pair<std::string, std::string>> metadata;
        std::string tile;
        int32_t type;
    } cases[] = {
        {{{"tilestash_layer", "overlay"}, {"format", "jpg"}}, png, Hybrid},
        {{{"tilestash_layer", "satellite"}, {"type", "overlay"}}, png, Satellite},
        {{{"tilestash_layer", "map"}, {"format", "jpg"}}, png, Map},
        {{{"tilestash_layer", "overlay"}}, jpeg, Hybrid},
        // A JPEG file is never an overlay, whatever its type says.
        {{{"type", "overlay"}, {"format", "jpg"}}, png, Satellite},
        {{{"type", "overlay"}, {"format", "jpeg"}}, png, Satellite},
        {{{"type", "baselayer"}, {"format", "jpg"}}, png, Satellite},
        {{{"type", "overlay"}, {"format", "png"}}, png, Hybrid},
        {{{"type", "overlay"}}, png, Hybrid},
        {{{"format", "png"}}, png, Map},
        {{{"format", "png"}}, jpeg, Map}, // the format it names, though its tiles show as they are
        {{{"tilestash_layer", "elsewhere"}}, png, Map},
        // Naming no format, a file is taken at its first tile's word.
        {{{"type", "overlay"}}, jpeg, Satellite},
        {{}, jpeg, Satellite},
        {{}, png, Map},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        WritePlainMbtiles("layer.mbtiles", c.metadata, {{0, 0, 0, c.tile}});
        CTileStore store;
        store.LoadPacks();
        ASSERT_EQ(store.mbtiles.size(), 1u);
        EXPECT_EQ(store.mbtiles[0]->type, c.type) << testing::PrintToString(c.metadata);
        EXPECT_TRUE(store.TileExists({0, 0, 17, c.type}));
    }
}

// Files as GDAL writes them and as other programs leave them: each lands in the layer its
// tiles belong to, and every tile the status image counts as cached the view shows.
TEST(MbtilesReading, ForeignFilesShowInTheirLayerWhatTheStatusImageCounts)
{
    SKIP_WITHOUT_CHECKER(GdalMissing());
    struct Case {
        const char* name;
        int side; // of the world picture
        const char* options;
        const char* change; // run on the file after GDAL
        int32_t type;
    } cases[] = {
        {"GDAL's JPEG tiles, which it calls an overlay", 1024, "-co TILE_FORMAT=JPEG", "", Satellite},
        {"JPEG tiles in a file that says PNG", 1024, "-co TILE_FORMAT=JPEG",
         "UPDATE metadata SET value = 'png' WHERE name = 'format'", Hybrid}, // as GDAL's type says
        {"JPEG tiles without metadata", 1024, "-co TILE_FORMAT=JPEG", "DROP TABLE metadata", Satellite},
        {"512-pixel PNG tiles, called an overlay", 2048, "-co TILE_FORMAT=PNG -co BLOCKSIZE=512", "", Hybrid},
        // What the README tells a user to run to name the layer of such a file.
        {"512-pixel PNG tiles named the street map", 2048, "-co TILE_FORMAT=PNG -co BLOCKSIZE=512",
         "CREATE TABLE IF NOT EXISTS metadata (name TEXT, value TEXT);"
         "DELETE FROM metadata WHERE name = 'tilestash_layer';"
         "INSERT INTO metadata VALUES ('tilestash_layer', 'map');",
         Map},
        {"512-pixel JPEG tiles", 2048, "-co TILE_FORMAT=JPEG -co BLOCKSIZE=512", "", Satellite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        GdalWorld(c.side, c.options);
        if (*c.change)
            Execute("world.mbtiles", c.change);
        const auto tiles = Database("world.mbtiles").Tiles();
        ASSERT_EQ(tiles.size(), 21u); // zooms 0 to 2
        CTileStore store;
        store.downloadTiles = 0;
        EXPECT_EQ(LoadPacksQuoting(store), "");
        ASSERT_EQ(store.mbtiles.size(), 1u);
        EXPECT_EQ(store.mbtiles[0]->type, c.type);
        int64_t cached = -1;
        ASSERT_TRUE(store.WriteStatusImage(15, c.type, {}, &cached)); // the usual zoom 2
        int64_t shown = 0, shownAtTwo = 0;
        for (const auto& [address, bytes] : tiles) {
            const auto& [z, x, row] = address;
            const TileKey key{x, (1 << z) - 1 - row, 17 - z, c.type};
            SCOPED_TRACE(testing::Message() << key);
            Picture view(store.ResolveTile(key, false)), stored(DecodeAsItsBytesSay(bytes));
            const testing::AssertionResult same = ShowsStored(view.get(), stored.get());
            EXPECT_TRUE(same);
            shown += same ? 1 : 0;
            shownAtTwo += same && z == 2 ? 1 : 0;
        }
        EXPECT_EQ(shown, 21);
        EXPECT_EQ(cached, 16);
        EXPECT_EQ(shownAtTwo, cached);
    }
}

TEST(MbtilesReading, DamagedOrForeignFilesAreLeftOutWithAMessage)
{
    TempFolder folder;
    // A real export, then cut short in a copy.
    {
        CTileStore store;
        for (int x = 0; x < 200; ++x)
            PutTile({x, 3, 9, Map}, PatternPng() + std::to_string(x));
        ASSERT_TRUE(ExportMbtiles(store, Map, "whole.mbtiles"));
    }
    const std::string whole = ReadBytes("whole.mbtiles");
    ASSERT_GT(whole.size(), 100000u);
    WriteBytes("cut.mbtiles", whole.substr(0, whole.size() / 3));
    WriteBytes("header.mbtiles", whole.substr(0, 100));
    WriteBytes("text.mbtiles", "just some text, not a database at all");
    WriteBytes("empty.mbtiles", "");
    mkdir("folder.mbtiles", 0777);
    {
        sqlite3* db = nullptr;
        sqlite3_open("foreign.mbtiles", &db);
        sqlite3_exec(db, "CREATE TABLE people (name TEXT); INSERT INTO people VALUES ('x');", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        sqlite3_open("columns.mbtiles", &db);
        sqlite3_exec(db, "CREATE TABLE tiles (z INTEGER, x INTEGER, y INTEGER, data BLOB);", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // The whole page of the schema overwritten with noise.
    std::string scrambled = whole;
    for (size_t i = 100; i < 2048; ++i)
        scrambled[i] = static_cast<char>(i * 7);
    WriteBytes("scrambled.mbtiles", scrambled);

    CTileStore store;
    const std::string messages = LoadPacksQuoting(store);
    ASSERT_EQ(store.mbtiles.size(), 1u); // whole.mbtiles alone
    EXPECT_TRUE(store.TileExists({199, 3, 9, Map}));
    for (const char* name : {"cut.mbtiles", "header.mbtiles", "text.mbtiles", "empty.mbtiles", "foreign.mbtiles",
                             "columns.mbtiles", "scrambled.mbtiles"}) {
        EXPECT_NE(messages.find(std::string("tilestash: left out ") + name + ": "), std::string::npos)
            << name << " in:\n"
            << messages;
    }
    // Folders are passed over, as for packs.
    EXPECT_EQ(messages.find("whole.mbtiles"), std::string::npos);
    EXPECT_EQ(messages.find("folder.mbtiles"), std::string::npos);
    EXPECT_NE(messages.find("text.mbtiles: not an SQLite file"), std::string::npos);
}

TEST(MbtilesExport, AnEmptyTileFileIsNoTile)
{
    ExportFixture f;
    // What a power cut may leave of an unsynced tile write: the pack's copy goes out instead.
    PutTile({3, 3, 14, Map}, "");
    PutTile({7, 7, 14, Map}, "");
    ASSERT_TRUE(ExportMbtiles(f.store, Map, "out.mbtiles"));
    const auto tiles = Database("out.mbtiles").Tiles();
    EXPECT_EQ(tiles.size(), f.expected.size());
    EXPECT_EQ(tiles.at(Address({3, 3, 14, Map})), f.solid);
    EXPECT_EQ(tiles.count(Address({7, 7, 14, Map})), 0u);
}

TEST(MbtilesExport, WritesOnlyRegularFilesAndThroughLinks)
{
    ExportFixture f;
    ExpectOnlyRegularTargetsWritten(
        "out.mbtiles", [&](const std::string& name) { return ExportMbtiles(f.store, Map, name); },
        [&](const std::string& path) { return Database(path).Tiles().size() == f.expected.size(); });
}

namespace {

// A second connection to a file, as another program holds it.
class OtherWriter {
public:
    explicit OtherWriter(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
    ~OtherWriter() { sqlite3_close(db); }
    void Run(const std::string& sql) { EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

private:
    sqlite3* db = nullptr;
};

// What makes bytes a tile to the store, and a file without metadata a street map.
const std::string kPngSignature("\x89PNG\r\n\x1A\n", 8);

// Tiles of one row, each the bytes given and its column after a picture's signature.
std::vector<std::tuple<int, int, int, std::string>> RowOfTiles(int count, const std::string& bytes)
{
    std::vector<std::tuple<int, int, int, std::string>> tiles;
    for (int x = 0; x < count; ++x)
        tiles.emplace_back(12, x, 7, kPngSignature + bytes + std::to_string(x));
    return tiles;
}

// How many of an export's tiles are the bytes given.
size_t TilesWithBytes(const std::string& path, const std::string& bytes)
{
    size_t n = 0;
    for (const auto& [address, data] : Database(path).Tiles())
        n += data == bytes;
    return n;
}

} // namespace

TEST(MbtilesReading, AnotherWritersUncommittedChangeIsNeverRead)
{
    TempFolder folder;
    const int count = 2048;
    const std::string zeros(900, '\0');
    WritePlainMbtiles("busy.mbtiles", {{"format", "png"}}, RowOfTiles(count, std::string(900, 't')));
    {
        // A change too large for the writer's cache reaches the file before its commit.
        OtherWriter writer("busy.mbtiles");
        writer.Run("PRAGMA synchronous=OFF; PRAGMA cache_size=100; BEGIN IMMEDIATE; UPDATE tiles SET tile_data=zeroblob(900);");
        CTileStore store;
        const std::string messages = LoadPacksQuoting(store);
        EXPECT_TRUE(store.mbtiles.empty());
        EXPECT_NE(messages.find("tilestash: left out busy.mbtiles: locked by another program"), std::string::npos)
            << messages;
        if (ExportMbtiles(store, Map, "while.mbtiles")) {
            EXPECT_EQ(TilesWithBytes("while.mbtiles", zeros), 0u);
        }
        writer.Run("ROLLBACK;");
    }
    CTileStore store;
    ASSERT_EQ(LoadPacksQuoting(store), "");
    ASSERT_TRUE(ExportMbtiles(store, Map, "after.mbtiles"));
    EXPECT_EQ(Database("after.mbtiles").Tiles().size(), size_t(count));
    EXPECT_EQ(TilesWithBytes("after.mbtiles", zeros), 0u);
}

TEST(MbtilesReading, WriteAheadLogIsRead)
{
    TempFolder folder;
    WritePlainMbtiles("wal.mbtiles", {}, {});
    OtherWriter writer("wal.mbtiles");
    // Everything after the switch stays in the log while the writer keeps the file open.
    writer.Run("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    {
        std::string sql = "BEGIN;";
        for (int x = 0; x < 64; ++x)
            sql += "INSERT INTO tiles VALUES (12, " + std::to_string(x) + ", 7, CAST(x'89504E470D0A1A0A' || 'first' AS BLOB));";
        writer.Run(sql + "COMMIT;");
    }
    ASSERT_TRUE(FileExists("wal.mbtiles-wal"));
    CTileStore store;
    ASSERT_EQ(LoadPacksQuoting(store), "");
    ASSERT_EQ(store.mbtiles.size(), 1u);
    EXPECT_TRUE(store.TileExists({63, TilesPerAxis(5) - 1 - 7, 5, Map}));
    // A change committed after the opening, again only in the log, is what the export reads.
    writer.Run("UPDATE tiles SET tile_data='second';");
    ASSERT_TRUE(ExportMbtiles(store, Map, "wal-export.mbtiles"));
    EXPECT_EQ(Database("wal-export.mbtiles").Tiles().size(), 64u);
    EXPECT_EQ(TilesWithBytes("wal-export.mbtiles", "second"), 64u);
}

TEST(MbtilesReading, LockedFileIsLeftOutAndOpensAtTheNextStart)
{
    TempFolder folder;
    WritePlainMbtiles("locked.mbtiles", {}, RowOfTiles(3, "t"));
    OtherWriter writer("locked.mbtiles");
    writer.Run("BEGIN EXCLUSIVE; UPDATE tiles SET tile_data='changed';");
    {
        CTileStore store;
        const std::string messages = LoadPacksQuoting(store);
        EXPECT_TRUE(store.mbtiles.empty());
        EXPECT_NE(messages.find("tilestash: left out locked.mbtiles: locked by another program"), std::string::npos)
            << messages;
    }
    writer.Run("COMMIT;");
    CTileStore store;
    EXPECT_EQ(LoadPacksQuoting(store), "");
    ASSERT_EQ(store.mbtiles.size(), 1u);
    ASSERT_TRUE(ExportMbtiles(store, Map, "now.mbtiles"));
    EXPECT_EQ(TilesWithBytes("now.mbtiles", "changed"), 3u);
    // Locked again while open: an export cannot read it, and fails rather than leave it out.
    writer.Run("BEGIN EXCLUSIVE;");
    EXPECT_FALSE(ExportMbtiles(store, Map, "later.mbtiles"));
    EXPECT_FALSE(FileExists("later.mbtiles"));
    writer.Run("ROLLBACK;");
}

namespace {

// An MBTiles file made by hand: a metadata table and whatever sql makes of its tiles.
void WriteCraftedMbtiles(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, ("CREATE TABLE metadata (name TEXT, value TEXT);" + sql).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The numbers from 0 up, without end.
constexpr char kEndless[] = "WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r) ";

// How often a statement of the reader stepped through a whole table.
int FullScanSteps(sqlite3_stmt* stmt)
{
    return stmt ? sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0) : 0;
}

} // namespace

TEST(MbtilesReading, TileListsWithoutEndAreRefusedAtTheOpening)
{
    struct Case {
        const char* what;
        std::string sql;
        const char* reason;
    } cases[] = {
        {"one row over and over",
         std::string("CREATE VIEW tiles AS ") + kEndless +
             "SELECT 3 AS zoom_level, 1 AS tile_column, 5 AS tile_row, x'00' AS tile_data FROM r;",
         "it lists the same tiles over and over"},
        {"a table's rows over and over",
         std::string("CREATE TABLE t (zoom_level, tile_column, tile_row, tile_data);") +
             "INSERT INTO t VALUES (3, 1, 5, 'a'), (3, 2, 5, 'b'), (3, 3, 5, 'c');" + "CREATE VIEW tiles AS " + kEndless +
             "SELECT t.* FROM r CROSS JOIN t;",
         "it lists the same tiles over and over"},
        {"a row outside the world over and over",
         std::string("CREATE VIEW tiles AS ") + kEndless +
             "SELECT 3 AS zoom_level, 9 AS tile_column, 5 AS tile_row, x'00' AS tile_data FROM r;",
         "it lists the same tiles over and over"},
        {"new tiles without end",
         std::string("CREATE VIEW tiles AS ") + kEndless +
             "SELECT 17 AS zoom_level, n % 131072 AS tile_column, n / 131072 AS tile_row, x'00' AS tile_data FROM r;",
         "it lists more tiles than a file of its size can hold"},
        {"no row ever",
         std::string("CREATE VIEW tiles AS ") + kEndless +
             "SELECT 3 AS zoom_level, 1 AS tile_column, 5 AS tile_row, x'00' AS tile_data FROM r WHERE n < 0;",
         "reading its tiles takes too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        WriteCraftedMbtiles("crafted.mbtiles", c.sql);
        WritePlainMbtiles("plain.mbtiles", {}, RowOfTiles(3, "t"));
        CTileStore store;
        const std::string messages = LoadPacksQuoting(store);
        EXPECT_EQ(messages, std::string("tilestash: left out crafted.mbtiles: ") + c.reason + "\n");
        // Only the crafted file is left out.
        ASSERT_EQ(store.mbtiles.size(), 1u);
        EXPECT_TRUE(store.TileExists({2, TilesPerAxis(5) - 1 - 7, 5, Map}));
    }
}

TEST(MbtilesReading, ATileThatReadsWithoutEndStopsTheExportAndTheFileIsGivenUp)
{
    TempFolder folder;
    WriteCraftedMbtiles("endless.mbtiles", std::string("CREATE TABLE t (zoom_level, tile_column, tile_row);"
                                                       "INSERT INTO t VALUES (3, 1, 5), (3, 2, 5);"
                                                       "CREATE VIEW tiles AS SELECT zoom_level, tile_column, tile_row, (") +
                                               kEndless + "SELECT max(n) FROM r) AS tile_data FROM t;");
    CTileStore store;
    ASSERT_EQ(LoadPacksQuoting(store), "");
    ASSERT_EQ(store.mbtiles.size(), 1u);
    const TileKey key{1, 2, 14, Map};
    EXPECT_TRUE(MbtilesHasTile(*store.mbtiles[0], key));

    ClearFailureNote();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ExportMbtiles(store, Map, "out.mbtiles"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tilestash: left out endless.mbtiles: reading a tile takes too long\n");
    EXPECT_EQ(FirstFailureNote().path, "endless.mbtiles");
    EXPECT_EQ(FirstFailureNote().reason, "reading a tile takes too long");
    EXPECT_FALSE(FileExists("out.mbtiles"));
    // From then on the file holds nothing: the view shows what the status counts.
    EXPECT_FALSE(store.TileExists(key));
    EXPECT_EQ(store.ResolveTile(key, false), nullptr);
}

TEST(MbtilesReading, TablesWithoutTheUniqueIndexAreReadByRowid)
{
    const auto tiles = RowOfTiles(200, "t");
    struct Case {
        const char* what;
        bool indexed;
        const char* before; // run on the file before the opening
        const char* after;  // and after, by another program
        bool scans;         // the lookups may step through a table
    } cases[] = {
        {"with the index", true, "", "", false},
        {"without", false, "", "", false},
        // The first row of a tile is the one a lookup by address finds.
        {"every tile twice", false, "INSERT INTO tiles SELECT zoom_level, tile_column, tile_row, 'again' FROM tiles;", "",
         false},
        {"rows given new rowids after the opening", false, "",
         "CREATE TABLE moved AS SELECT * FROM tiles ORDER BY rowid DESC; DELETE FROM tiles;"
         "INSERT INTO tiles SELECT * FROM moved; DROP TABLE moved;",
         true},
        {"a view of a table without", false, "ALTER TABLE tiles RENAME TO t; CREATE VIEW tiles AS SELECT * FROM t;", "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        WritePlainMbtiles("plain.mbtiles", {}, tiles, c.indexed);
        OtherWriter("plain.mbtiles").Run(c.before);
        CTileStore store;
        ASSERT_EQ(LoadPacksQuoting(store), "");
        ASSERT_EQ(store.mbtiles.size(), 1u);
        OtherWriter("plain.mbtiles").Run(c.after);
        std::map<std::tuple<int, int, int>, std::string> wanted;
        for (const auto& [z, column, row, bytes] : tiles) {
            const TileKey key{column, TilesPerAxis(17 - z) - 1 - row, 17 - z, Map};
            std::string read;
            EXPECT_TRUE(StoredTileBytes(store, key, read)) << key;
            EXPECT_EQ(read, bytes);
            // Told a picture from its first bytes alone, read in place or by address.
            size_t length = 0;
            EXPECT_TRUE(MbtilesHoldsPicture(*store.mbtiles[0], key, &length)) << key;
            EXPECT_EQ(length, bytes.size()) << key;
            wanted[Address(key)] = bytes;
        }
        const auto connection = store.mbtiles[0]->connection.Recent();
        ASSERT_TRUE(connection);
        if (!c.scans) {
            EXPECT_EQ(FullScanSteps(connection->lookup) + FullScanSteps(connection->byRowid) +
                          FullScanSteps(connection->headLookup) + FullScanSteps(connection->headByRowid),
                      0);
        }
        ASSERT_TRUE(ExportMbtiles(store, Map, "out.mbtiles"));
        EXPECT_EQ(Database("out.mbtiles").Tiles(), wanted);
    }
}
