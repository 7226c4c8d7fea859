#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "download/mbtiles_export.h"
#include "pack/unpacker.h"
#include "platform/filesystem.h"
#include "store/tile_store.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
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

TEST(MbtilesExport, MetadataNamesFormatExtentAndLayer)
{
    ExportFixture f;
    ASSERT_TRUE(ExportMbtiles(f.store, Map, "map.mbtiles", "Map data: the contributors"));
    // Zoom 14 columns 1-3, rows 2-3 and zoom 13 column 5, row 5.
    EXPECT_EQ(Database("map.mbtiles").Metadata(), (std::map<std::string, std::string>{
                                                      {"name", "Tilestash map"},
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

TEST(MbtilesExport, EmptyStoreGivesATilesetWithoutExtent)
{
    TempFolder folder;
    CTileStore store;
    ASSERT_TRUE(ExportMbtiles(store, Satellite, "empty.mbtiles"));
    Database db("empty.mbtiles");
    EXPECT_TRUE(db.Tiles().empty());
    auto meta = db.Metadata();
    EXPECT_EQ(meta["format"], "jpg");
    EXPECT_EQ(meta.count("bounds"), 0u);
    EXPECT_EQ(meta.count("minzoom"), 0u);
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
    EXPECT_FALSE(ExportMbtiles(f.store, Map, "old.mbtiles", "", cancel));
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 6}}));
    EXPECT_EQ(ReadBytes("old.mbtiles"), "the old export");

    // Cancelled at the end, after every tile was written but before the rename.
    int64_t last = -1;
    const JobProgressFn cancelAtEnd = [&](int64_t done, int64_t total) {
        last = done;
        return done < total;
    };
    EXPECT_FALSE(ExportMbtiles(f.store, Map, "old.mbtiles", "", cancelAtEnd));
    EXPECT_EQ(last, 6);
    EXPECT_EQ(ReadBytes("old.mbtiles"), "the old export");

    // A folder under the name cannot be replaced, and a missing folder cannot be written into.
    MakeFolder("dir.mbtiles");
    EXPECT_FALSE(ExportMbtiles(f.store, Map, "dir.mbtiles"));
    EXPECT_FALSE(ExportMbtiles(f.store, Map, "no/such/folder.mbtiles"));
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"a.tsp", "b.tsp", "cache", "dir.mbtiles", "old.mbtiles"}));

    // Going on to the end replaces the old file.
    std::vector<int64_t> done;
    EXPECT_TRUE(ExportMbtiles(f.store, Map, "old.mbtiles", "", [&](int64_t d, int64_t) {
        done.push_back(d);
        return true;
    }));
    EXPECT_EQ(done, (std::vector<int64_t>{0, 6}));
    EXPECT_EQ(Database("old.mbtiles").Tiles().size(), 6u);
}
