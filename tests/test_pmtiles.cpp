#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/pmtiles_export.h"
#include "archive/pmtiles_format.h"
#include "archive/pmtiles_reader.h"
#include "pack/unpacker.h"
#include "platform/filesystem.h"
#include "store/tile_store.h"
#include "support/outside_checkers.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/tile_fixtures.h"

namespace {

std::set<std::string> FolderNames()
{
    std::set<std::string> names;
    for (const DirEntry& entry : ListDirectory("."))
        names.insert(entry.name);
    return names;
}

std::string Address(const TileKey& key)
{
    return StandardAddress(key.zoom, key.x, key.y);
}

// A cache tree and two packs: a tile in both (the tree's wins), a marker over another pack's
// data, a uniform entry, the same bytes under two keys apart, and a run of four tiles with
// the same bytes one after another along the curve (the four quarters of one tile above).
struct ArchiveFixture {
    TempFolder folder;
    CTileStore store;
    std::map<TileKey, std::string> expected;
    const std::string pattern = PatternPng(), solid = SolidPng(10, 20, 30), other = SolidPng(200, 100, 50),
                      sea = SolidPng(120, 60, 0);

    ArchiveFixture()
    {
        const TileKey inTree{1, 2, 14, Map}, inBoth{2, 2, 14, Map}, packOnly{3, 3, 14, Map},
            markedInOneDataInOther{1, 3, 14, Map}, uniform{5, 5, 13, Map}, sameBytes{6, 7, 14, Map};
        PutTile(inTree, pattern);
        PutTile(inBoth, solid);
        PutTile(sameBytes, pattern);
        PutMarker({3, 2, 14, Map});
        PutTile({1, 2, 14, Satellite}, PatternJpeg()); // other map types stay out
        PackBuilder()
            .Data(inBoth, other)
            .Data(packOnly, solid)
            .Missing(markedInOneDataInOther)
            .Write("a.tsp");
        PackBuilder().Data(markedInOneDataInOther, other).Uniform(uniform, 0x40, 0x80, 0xC0, 255).Write("b.tsp");
        for (int32_t i = 0; i < 4; ++i) {
            const TileKey quarter{8 + (i & 1), 8 + (i >> 1), 13, Map};
            PutTile(quarter, sea);
            expected[quarter] = sea;
        }
        store.LoadPacks();
        expected.insert({{inTree, pattern},
                         {inBoth, solid},
                         {packOnly, solid},
                         {markedInOneDataInOther, other},
                         {sameBytes, pattern},
                         {uniform, UniformTilePng(0x40, 0x80, 0xC0, 255)}});
    }

    std::vector<std::string> Addresses() const
    {
        std::vector<std::string> names;
        for (const auto& [key, bytes] : expected)
            names.push_back(Address(key));
        return names;
    }
};

// The archive's header, read by this program's own decoder.
PmtilesHeader HeaderOf(const std::string& path)
{
    const std::string bytes = ReadBytes(path);
    PmtilesHeader header;
    std::string error;
    EXPECT_TRUE(DecodePmtilesHeader(bytes.data(), bytes.size(), bytes.size(), header, error)) << error;
    return header;
}

} // namespace

TEST(PmtilesFormat, TileIdsRunAlongTheCurveOfEachLevel)
{
    struct Case {
        int32_t z;
        uint32_t x, y;
        uint64_t id;
    } cases[] = {
        {0, 0, 0, 0},  {1, 0, 0, 1},  {1, 0, 1, 2},  {1, 1, 1, 3},   {1, 1, 0, 4},
        {2, 0, 0, 5},  {2, 1, 0, 6},  {2, 1, 1, 7},  {2, 0, 1, 8},   {2, 3, 3, 15},
        {3, 0, 0, 21}, {3, 7, 0, 84}, {20, 0, 0, PmtilesFirstId(20)}, {31, 0, 0, PmtilesFirstId(31)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.z) + "/" + std::to_string(c.x) + "/" + std::to_string(c.y));
        EXPECT_EQ(PmtilesTileId(c.z, c.x, c.y), c.id);
    }
    // Each level's ids are its tiles', one each, and lead back to them.
    for (int32_t z : {0, 1, 2, 5}) {
        std::set<uint64_t> ids;
        for (uint32_t y = 0; y < (1u << z); ++y)
            for (uint32_t x = 0; x < (1u << z); ++x) {
                const uint64_t id = PmtilesTileId(z, x, y);
                int32_t backZ;
                uint32_t backX, backY;
                ASSERT_TRUE(PmtilesTileAddress(id, backZ, backX, backY));
                EXPECT_EQ(std::make_tuple(backZ, backX, backY), std::make_tuple(z, x, y));
                ids.insert(id);
            }
        EXPECT_EQ(ids.size(), size_t(1) << (2 * z));
        EXPECT_EQ(*ids.begin(), PmtilesFirstId(z));
        EXPECT_EQ(*ids.rbegin(), PmtilesFirstId(z + 1) - 1);
    }
    int32_t z;
    uint32_t x, y;
    EXPECT_TRUE(PmtilesTileAddress(PmtilesFirstId(31) + 5, z, x, y));
    EXPECT_EQ(z, 31);
    EXPECT_FALSE(PmtilesTileAddress(UINT64_MAX, z, x, y));
}

TEST(PmtilesFormat, DirectoriesRoundTripAndDamageIsRefused)
{
    const std::vector<PmtilesEntry> entries = {
        {0, 0, 10, 1}, {1, 10, 20, 3}, {7, 0, 10, 1}, {9, 500, 4, 0}, {1000000, 30, 1, 70000}};
    const std::string bytes = EncodePmtilesDirectory(entries.data(), entries.size());
    std::vector<PmtilesEntry> back;
    ASSERT_TRUE(DecodePmtilesDirectory(bytes, back));
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(back[i].tileId, entries[i].tileId) << i;
        EXPECT_EQ(back[i].offset, entries[i].offset) << i;
        EXPECT_EQ(back[i].length, entries[i].length) << i;
        EXPECT_EQ(back[i].runLength, entries[i].runLength) << i;
    }
    // The offsets come last, each one more than itself, or 0 when the entry follows the one before.
    EXPECT_EQ(bytes.substr(bytes.size() - 6), std::string("\x01\x00\x01\xf5\x03\x1f", 6));

    std::string zeroLength = EncodePmtilesDirectory(entries.data(), 1);
    zeroLength[3] = 0;
    const struct {
        const char* what;
        std::string bytes;
    } damaged[] = {
        {"nothing", ""},
        {"no entries", std::string(1, '\0')},
        {"a count beyond its bytes", std::string("\x05\x01\x01\x01\x01", 5)},
        {"cut short", bytes.substr(0, bytes.size() - 1)},
        {"bytes after its end", bytes + "x"},
        {"a zero length", zeroLength},
        {"a first offset following nothing", std::string("\x01\x00\x01\x01\x00", 5)},
        {"a varint of eleven bytes", std::string("\x01") + std::string(10, '\xff') + "\x01\x01\x01\x01"},
    };
    for (const auto& d : damaged) {
        std::vector<PmtilesEntry> none;
        EXPECT_FALSE(DecodePmtilesDirectory(d.bytes, none)) << d.what;
    }
}

TEST(PmtilesFormat, MetadataJsonTakesStringMembers)
{
    std::vector<std::pair<std::string, std::string>> members;
    const std::vector<std::pair<std::string, std::string>> written = {{"name", "A \"quoted\"\\ name\n"},
                                                                      {"attribution", "\xC2\xA9 them"}};
    ASSERT_TRUE(DecodeMetadataJson(EncodeMetadataJson(written), members));
    EXPECT_EQ(members, written);

    members.clear();
    ASSERT_TRUE(DecodeMetadataJson(
        R"( {"vector_layers": [{"id": "x", "n": [1, 2.5e3, true, null]}], "type" : "overlay", "e": "\u00e9\ud83d\ude00"} )",
        members));
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{"type", "overlay"},
                                                                         {"e", "\xC3\xA9\xF0\x9F\x98\x80"}}));
    for (const char* text : {"", "[]", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":\"b\"} x", "{\"a\":\"\\ud800\"}",
                             "{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}"}) {
        members.clear();
        EXPECT_FALSE(DecodeMetadataJson(text, members)) << text;
    }
}

TEST(PmtilesExport, TheFormatAuthorsReaderReadsEveryTileBack)
{
    SKIP_WITHOUT_CHECKER(PmtilesReaderMissing());
    ArchiveFixture f;
    TileSource source;
    source.attribution = "Map data: the contributors";
    f.store.UseSource(source);
    ASSERT_TRUE(ExportPmtiles(f.store, Map, "out.pmtiles"));
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"a.tsp", "b.tsp", "cache", "out.pmtiles"}));

    std::vector<std::string> asked = f.Addresses();
    asked.push_back("3/4/4");  // outside the tiles
    asked.push_back("3/3/2");  // the marker's place
    const OutsidePmtiles read = ReadWithPmtilesPackage("out.pmtiles", asked);
    ASSERT_TRUE(read.read) << read.error;
    for (const auto& [key, bytes] : f.expected) {
        const std::string at = Address(key);
        ASSERT_EQ(read.tiles.count(at), 1u) << at;
        EXPECT_EQ(read.tiles.at(at), bytes) << at;
        EXPECT_EQ(read.ids.at(at), PmtilesTileId(17 - key.zoom, key.x, key.y)) << at;
    }
    EXPECT_EQ(read.tiles.size(), f.expected.size());

    std::set<std::string> distinct;
    for (const auto& [key, bytes] : f.expected)
        distinct.insert(bytes);
    // The run of four quarters is one entry; the same bytes are stored once.
    const std::map<std::string, std::string> wanted = {
        {"specVersion", "3"},
        {"clustered", "true"},
        {"internalCompression", "2"},
        {"tileCompression", "1"},
        {"tileType", "2"},
        {"minZoom", "3"},
        {"maxZoom", "4"},
        {"numAddressedTiles", std::to_string(f.expected.size())},
        {"numTileEntries", std::to_string(f.expected.size() - 3)},
        {"numTileContents", std::to_string(distinct.size())},
        {"leafDirectoryLength", "0"},
        {"centerZoom", "3"},
    };
    for (const auto& [name, value] : wanted)
        EXPECT_EQ(read.header.at(name), value) << name;
    // Zoom 3 columns 1-6, rows 2-7; zoom 4 columns 5-9, rows 5-9.
    const std::map<std::string, double> degrees = {
        {"minLon", -135}, {"maxLon", 135}, {"minLat", -85.0511288}, {"maxLat", 66.5132604}, {"centerLon", 0}, {"centerLat", -9.2689342}};
    for (const auto& [name, value] : degrees)
        EXPECT_NEAR(std::stod(read.header.at(name)), value, 1e-7) << name;
    EXPECT_LE(std::stoull(read.header.at("rootDirectoryOffset")) + std::stoull(read.header.at("rootDirectoryLength")),
              16384u);
    EXPECT_EQ(read.metadata, R"j({"name":"Tilestash map service (map)","format":"png","type":"baselayer",)j"
                             R"j("tilestash_layer":"map","attribution":"Map data: the contributors"})j");
}

TEST(PmtilesExport, LayersTakeTheirTileTypeAndKind)
{
    SKIP_WITHOUT_CHECKER(PmtilesReaderMissing());
    TempFolder folder;
    CTileStore store;
    struct Case {
        int32_t type;
        std::string bytes;
        const char *tileType, *metadata;
    } cases[] = {
        {Satellite, PatternJpeg(), "3",
         R"j({"name":"Tilestash map service (satellite)","format":"jpg","type":"baselayer","tilestash_layer":"satellite"})j"},
        {Hybrid, SolidPng(0, 0, 0, 0), "2",
         R"j({"name":"Tilestash map service (overlay)","format":"png","type":"overlay","tilestash_layer":"overlay"})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tileType);
        PutTile({0, 0, 17, c.type}, c.bytes);
        ASSERT_TRUE(ExportPmtiles(store, c.type, "layer.pmtiles"));
        const OutsidePmtiles read = ReadWithPmtilesPackage("layer.pmtiles", {"0/0/0"});
        ASSERT_TRUE(read.read) << read.error;
        EXPECT_EQ(read.header.at("tileType"), c.tileType);
        EXPECT_EQ(read.header.at("minLat"), "-85.0511288");
        EXPECT_EQ(read.metadata, c.metadata);
        EXPECT_EQ(read.tiles.at("0/0/0"), c.bytes);
        std::string error;
        auto file = OpenPmtiles("layer.pmtiles", error);
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(file->type, c.type);
    }
}

TEST(PmtilesExport, ManyTilesGoIntoLeafDirectoriesBehindARootInTheFirst16KB)
{
    SKIP_WITHOUT_CHECKER(PmtilesReaderMissing());
    TempFolder folder;
    // 40,000 tiles of their own bytes and lengths at zoom 8 (program zoom 9), every third place
    // left empty, and a run of 1,024 identical tiles (an aligned square lies in one piece of the curve).
    std::vector<TileKey> keys;
    std::map<TileKey, std::string> bytes;
    uint32_t random = 1;
    for (int32_t y = 0; y < 256 && keys.size() < 40000; ++y)
        for (int32_t x = 0; x < 256; ++x)
            if ((x + y) % 3 != 0) {
                keys.push_back({x, y, 9, Map});
                random = random * 1103515245 + 12345;
                bytes[keys.back()] = "tile " + std::to_string(x) + "," + std::to_string(y) + std::string(random >> 24, '.');
            }
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            keys.push_back({x, y, 8, Map});
            bytes[keys.back()] = "the same";
        }
    PmtilesWriter writer;
    writer.Order(keys);
    ASSERT_TRUE(writer.Open("big.pmtiles"));
    for (const TileKey& key : keys)
        ASSERT_TRUE(writer.AddTile(key, bytes[key]));
    ASSERT_TRUE(writer.Finish(Map, TileSource()));

    const PmtilesHeader header = HeaderOf("big.pmtiles");
    EXPECT_GT(header.leafLength, 0u);
    EXPECT_LE(header.rootOffset + header.rootLength, 16384u);
    EXPECT_EQ(header.addressedTiles, keys.size());
    EXPECT_EQ(header.tileEntries, keys.size() - 1023);

    std::vector<std::string> asked;
    for (size_t i = 0; i < keys.size(); i += 997)
        asked.push_back(Address(keys[i]));
    asked.push_back("8/0/0"); // an empty place
    OutsidePmtiles read = ReadWithPmtilesPackage("big.pmtiles", asked);
    ASSERT_TRUE(read.read) << read.error;
    for (size_t i = 0; i < keys.size(); i += 997)
        EXPECT_EQ(read.tiles[Address(keys[i])], bytes[keys[i]]) << Address(keys[i]);
    EXPECT_EQ(read.tiles.count("8/0/0"), 0u);

    // The program's reader finds every one of them, and only them.
    std::string error;
    auto file = OpenPmtiles("big.pmtiles", error);
    ASSERT_TRUE(file) << error;
    std::string got;
    for (const TileKey& key : keys) {
        ASSERT_TRUE(ReadPmtilesBytes(*file, key, got)) << key;
        ASSERT_EQ(got, bytes[key]);
    }
    EXPECT_FALSE(PmtilesHasTile(*file, {0, 0, 9, Map}));
    EXPECT_FALSE(PmtilesHasTile(*file, {1, 0, 9, Satellite}));
}

TEST(PmtilesExport, CancelFailureOrNothingToWriteLeavesTheOldFile)
{
    ArchiveFixture f;
    WriteBytes("old.pmtiles", "the old export");
    const size_t tiles = f.expected.size();
    int64_t last = -1;
    EXPECT_FALSE(ExportPmtiles(f.store, Map, "old.pmtiles", [&](int64_t done, int64_t total) {
        last = done;
        return done < total;
    }));
    EXPECT_EQ(last, int64_t(tiles));
    EXPECT_FALSE(ExportPmtiles(f.store, Hybrid, "old.pmtiles")); // no tiles of the layer
    MakeFolder("dir.pmtiles");
    EXPECT_FALSE(ExportPmtiles(f.store, Map, "dir.pmtiles"));
    EXPECT_FALSE(ExportPmtiles(f.store, Map, "no/such/folder.pmtiles"));
    EXPECT_EQ(ReadBytes("old.pmtiles"), "the old export");
    EXPECT_EQ(FolderNames(), (std::set<std::string>{"a.tsp", "b.tsp", "cache", "dir.pmtiles", "old.pmtiles"}));
    EXPECT_TRUE(ExportPmtiles(f.store, Map, "old.pmtiles"));
    EXPECT_EQ(HeaderOf("old.pmtiles").addressedTiles, tiles);
}

TEST(PmtilesReading, PackToArchiveAndBackGivesTheSameTilesAndStatusImage)
{
    TempFolder folder;
    // A pack of two zoom levels: tiles of their own, shared bytes and uniform entries.
    PackBuilder pack;
    std::vector<TileKey> keys;
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            const TileKey key{x, y, 12, Map};
            if ((x * 7 + y * 3) % 5 == 0)
                pack.Uniform(key, uint8_t(x * 8), uint8_t(y * 8), 0x80, 255);
            else if ((x + y) % 4 != 0)
                pack.Data(key, x < 16 ? SolidPng(uint8_t(x), uint8_t(y), 7) : SolidPng(1, 2, 3));
            else
                continue;
            keys.push_back(key);
        }
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; x += 3) {
            pack.Data({x, y, 13, Map}, SolidPng(uint8_t(x), 9, uint8_t(y)));
            keys.push_back({x, y, 13, Map});
        }
    pack.Write("tiles.tsp");
    CTileStore packed;
    packed.LoadPacks();
    ASSERT_TRUE(ExportPmtiles(packed, Map, "round.pmtiles"));
    std::map<int32_t, std::string> statuses;
    for (int32_t zoom : {12, 13}) {
        ASSERT_TRUE(packed.WriteStatusImage(zoom, Map));
        statuses[zoom] = ReadBytes("Status.png");
    }

    // Another program folder holding only the archive.
    TempFolder other;
    ASSERT_EQ(std::rename((folder.Path() + "/round.pmtiles").c_str(), "round.pmtiles"), 0);
    CTileStore store;
    store.LoadPacks();
    ASSERT_EQ(store.pmtiles.size(), 1u);
    for (const TileKey& key : keys) {
        std::string want, got;
        ASSERT_TRUE(StoredTileBytes(packed, key, want));
        EXPECT_TRUE(store.TileExists(key)) << key;
        ASSERT_TRUE(StoredTileBytes(store, key, got)) << key;
        EXPECT_EQ(got, want) << key;
    }
    EXPECT_FALSE(store.TileExists({1, 3, 12, Map}));
    EXPECT_FALSE(store.TileExists({1, 2, 12, Satellite}));
    // What the view shows comes from the archive: the decoded tile.
    Picture shown(store.ResolveTile(keys[1], false));
    EXPECT_TRUE(ShowsPicture(shown.get(), PixelsOf(DecodeBytes(SolidPng(1, 0, 7), FIF_PNG))));
    for (int32_t zoom : {12, 13}) {
        ASSERT_TRUE(store.WriteStatusImage(zoom, Map));
        EXPECT_EQ(ReadBytes("Status.png"), statuses[zoom]) << zoom;
    }

    // Written again from the archive alone, the archive is the same.
    ASSERT_TRUE(ExportPmtiles(store, Map, "again.pmtiles"));
    EXPECT_EQ(ReadBytes("again.pmtiles"), ReadBytes("round.pmtiles"));
}

TEST(PmtilesReading, LookupsFindExactlyTheTilesWrittenOverLevelsRunsAndGaps)
{
    TempFolder folder;
    // Levels dense, sparse and far apart, runs of identical tiles and gaps between entries.
    PackBuilder pack;
    std::set<TileKey> written;
    const auto put = [&](const TileKey& key, const std::string& bytes) {
        pack.Data(key, bytes);
        written.insert(key);
    };
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 24; ++x)
            if ((x * 5 + y) % 7 != 0)
                put({x, y, 9, Map}, x % 3 == 0 ? SolidPng(1, 2, 3) : SolidPng(uint8_t(x), uint8_t(y), 5));
    for (int32_t i = 0; i < 40; ++i)
        put({(i * 97) % 4096, (i * 389) % 4096, 5, Map}, SolidPng(uint8_t(i), 1, 1));
    put({0, 0, 17, Map}, SolidPng(4, 4, 4));
    put({1, 1, 16, Map}, SolidPng(4, 4, 4));
    put({1023, 1023, 7, Map}, SolidPng(4, 4, 4));
    pack.Write("tiles.tsp");
    CTileStore packed;
    packed.LoadPacks();
    ASSERT_TRUE(ExportPmtiles(packed, Map, "levels.pmtiles"));
    std::string error;
    const std::unique_ptr<PmtilesFile> file = OpenPmtiles("levels.pmtiles", error);
    ASSERT_TRUE(file) << error;
    // Every place near the tiles, and every tile written, asked at each zoom.
    std::set<TileKey> asked = written;
    for (int32_t zoom : {17, 16, 9, 8, 7, 5})
        for (int32_t y = 0; y < 30; ++y)
            for (int32_t x = 0; x < 30; ++x)
                asked.insert({x, y, zoom, Map});
    for (const TileKey& key : written)
        for (int32_t d : {-1, 1})
            asked.insert({key.x + d, key.y, key.zoom, Map});
    for (const TileKey& key : asked)
        EXPECT_EQ(PmtilesHasTile(*file, key), written.count(key) == 1) << key;
    EXPECT_FALSE(PmtilesHasTile(*file, {1, 0, 9, Satellite}));
}

namespace {

// A small sound archive's bytes and its header, for damaging.
struct SoundArchive {
    TempFolder folder;
    std::string bytes;
    PmtilesHeader header;
    SoundArchive()
    {
        CTileStore store;
        for (int32_t x = 0; x < 4; ++x)
            PutTile({x, 1, 15, Map}, SolidPng(uint8_t(x), 2, 3));
        EXPECT_TRUE(ExportPmtiles(store, Map, "sound.pmtiles"));
        bytes = ReadBytes("sound.pmtiles");
        std::string error;
        EXPECT_TRUE(DecodePmtilesHeader(bytes.data(), bytes.size(), bytes.size(), header, error));
    }
    // The bytes with the header's fields changed by edit.
    template <typename Edit>
    std::string WithHeader(Edit edit) const
    {
        PmtilesHeader h = header;
        edit(h);
        return EncodePmtilesHeader(h) + bytes.substr(kPmtilesHeaderSize);
    }
    // The bytes with a leaf section behind everything, of these leaves and then the bytes
    // after, and a root pointing to each leaf and then to the bytes after.
    std::string WithLeaves(const std::vector<std::vector<PmtilesEntry>>& leaves, const std::string& after = {}) const
    {
        std::string section, leaf;
        std::vector<PmtilesEntry> root;
        for (const auto& entries : leaves) {
            EXPECT_TRUE(GzipBytes(EncodePmtilesDirectory(entries.data(), entries.size()), leaf));
            root.push_back({root.size(), section.size(), static_cast<uint32_t>(leaf.size()), 0});
            section += leaf;
        }
        if (!after.empty())
            root.push_back({root.size(), section.size(), static_cast<uint32_t>(after.size()), 0});
        section += after;
        std::string out = WithRoot(root);
        PmtilesHeader h;
        std::string error;
        EXPECT_TRUE(DecodePmtilesHeader(out.data(), out.size(), out.size(), h, error));
        h.leafOffset = out.size();
        h.leafLength = section.size();
        return EncodePmtilesHeader(h) + out.substr(kPmtilesHeaderSize) + section;
    }
    // The bytes with a root directory of these entries.
    std::string WithRoot(const std::vector<PmtilesEntry>& entries, bool compress = true) const
    {
        std::string root = EncodePmtilesDirectory(entries.data(), entries.size()), packed;
        if (compress)
            EXPECT_TRUE(GzipBytes(root, packed));
        else
            packed = root;
        PmtilesHeader h = header;
        h.rootLength = packed.size();
        h.metadataLength = 0;
        std::string out = EncodePmtilesHeader(h) + packed;
        return out + bytes.substr(out.size());
    }
};

} // namespace

// Without the program's own layer key an archive's layer follows its tiles' format: the
// header's tile type, or, where it names none, the first tile's bytes; the tiles show as their
// bytes say.
TEST(PmtilesReading, WithoutTheLayerKeyTheLayerFollowsTheTilesFormat)
{
    const struct {
        const char* what;
        std::string tile;
        uint8_t tileType;
        int32_t type;
    } cases[] = {
        {"JPEG tiles of no named type", SolidJpeg(1, 2, 3), kTileTypeUnknown, Satellite},
        {"PNG tiles of no named type", SolidPng(1, 2, 3), kTileTypeUnknown, Map},
        {"PNG bytes in an archive of JPEG tiles", SolidPng(1, 2, 3), kTileTypeJpeg, Satellite},
        {"JPEG bytes in an archive of PNG tiles", SolidJpeg(1, 2, 3), kTileTypePng, Map},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const TileKey key{0, 0, 17, Map};
        {
            CTileStore writer;
            PutTile(key, c.tile);
            ASSERT_TRUE(ExportPmtiles(writer, Map, "written.pmtiles"));
        }
        const std::string bytes = ReadBytes("written.pmtiles");
        PmtilesHeader header;
        std::string error;
        ASSERT_TRUE(DecodePmtilesHeader(bytes.data(), bytes.size(), bytes.size(), header, error));
        header.tileType = c.tileType;
        header.metadataLength = 0; // and with it the layer key
        WriteBytes("foreign.pmtiles", EncodePmtilesHeader(header) + bytes.substr(kPmtilesHeaderSize));
        ASSERT_EQ(std::remove("written.pmtiles"), 0);
        ASSERT_EQ(std::remove(TilePath(key).c_str()), 0);
        CTileStore store;
        store.LoadPacks();
        ASSERT_EQ(store.pmtiles.size(), 1u);
        EXPECT_EQ(store.pmtiles[0]->type, c.type);
        Picture shown(store.ResolveTile({0, 0, 17, c.type}, false));
        EXPECT_TRUE(ShowsPicture(shown.get(), PixelsOf(DecodeAsItsBytesSay(c.tile))));
    }
}

TEST(PmtilesReading, DamagedArchivesAreRefusedWithTheirReason)
{
    SoundArchive a;
    const PmtilesHeader& h = a.header;
    std::string bomb;
    ASSERT_TRUE(GzipBytes(std::string(64 << 20, '\0'), bomb));
    // One leaf that inflates to 64 MB.
    const std::string bombed = a.WithLeaves({}, bomb);
    // A leaf section at the root's own place, whose one leaf points at itself.
    const auto selfLeaf = [&] {
        std::vector<PmtilesEntry> entries = {{0, 0, 0, 0}};
        std::string leaf;
        for (int i = 0; i < 3; ++i) {
            entries[0].length = static_cast<uint32_t>(leaf.size() ? leaf.size() : 20);
            EXPECT_TRUE(GzipBytes(EncodePmtilesDirectory(entries.data(), 1), leaf));
        }
        PmtilesHeader edited = h;
        edited.rootLength = leaf.size();
        edited.leafOffset = h.rootOffset;
        edited.leafLength = leaf.size();
        edited.metadataLength = 0;
        std::string out = EncodePmtilesHeader(edited) + leaf;
        return out + a.bytes.substr(out.size());
    };
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"empty", "", "not a PMTiles archive"},
        {"cut in the header", a.bytes.substr(0, 100), "not a PMTiles archive"},
        {"cut in the tiles", a.bytes.substr(0, a.bytes.size() - 10), "its sections reach past its end"},
        {"another version", a.WithHeader([](PmtilesHeader&) {}).replace(7, 1, "\x02"), "PMTiles version 2 is not read, only 3"},
        {"root past the first 16 KB", a.WithHeader([](PmtilesHeader& e) { e.rootOffset = 16380; }),
         "its root directory does not lie in its first 16,384 bytes"},
        {"brotli directories", a.WithHeader([](PmtilesHeader& e) { e.internalCompression = 3; }),
         "its directories are compressed in a way not read here"},
        {"gzipped tiles", a.WithHeader([](PmtilesHeader& e) { e.tileCompression = 2; }),
         "its tiles are compressed, which picture tiles never are"},
        {"vector tiles", a.WithHeader([](PmtilesHeader& e) { e.tileType = 1; }), "its tiles are not PNG or JPEG pictures"},
        {"a root that is not gzip", a.WithRoot({{0, 0, 10, 1}}, false), "a directory is damaged"},
        {"a tile past the tile data", a.WithRoot({{0, h.dataLength - 5, 10, 1}}), "a tile lies outside the tile data"},
        {"leaves out of order", a.WithLeaves({{{5, 0, 10, 1}}, {{2, 0, 10, 1}}}), "its entries overlap or are out of order"},
        {"entries overlapping", a.WithRoot({{5, 0, 10, 4}, {7, 0, 10, 1}}), "its entries overlap or are out of order"},
        {"a run of four billion tiles", a.WithRoot({{0, 0, 10, UINT32_MAX}}),
         "its entries address more tiles than its size allows"},
        {"a leaf outside its section", a.WithRoot({{0, h.leafLength + 1, 10, 0}}),
         "a leaf directory lies outside its section, or too deep"},
        {"a leaf that is itself", selfLeaf(), "a leaf directory lies outside its section, or too deep"},
        {"a leaf that inflates beyond its share", bombed, "its directories are larger than its size allows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes("damaged.pmtiles", c.bytes);
        std::string error;
        EXPECT_FALSE(OpenPmtiles("damaged.pmtiles", error));
        EXPECT_EQ(error, c.reason);
    }
    // The sound one opens, and a pipe or a folder under the name is no archive.
    std::string error;
    EXPECT_TRUE(OpenPmtiles("sound.pmtiles", error)) << error;
    MakeFolder("folder.pmtiles");
    EXPECT_FALSE(OpenPmtiles("folder.pmtiles", error));
    EXPECT_EQ(error, "not a readable file");

    // In the pack folder a damaged one is left out and the others open.
    WriteBytes("damaged.pmtiles", a.bytes.substr(0, 50));
    CTileStore store;
    testing::internal::CaptureStderr();
    store.LoadPacks();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("left out damaged.pmtiles: not a PMTiles archive"), std::string::npos) << said;
    ASSERT_EQ(store.pmtiles.size(), 1u);
    EXPECT_TRUE(store.TileExists({2, 1, 15, Map}));
}

TEST(PmtilesReading, ArchivesAreConsultedAfterPacksInTheOrderOfTheirNames)
{
    TempFolder folder;
    const TileKey key{0, 0, 16, Map};
    const std::string first = SolidPng(1, 1, 1), second = SolidPng(2, 2, 2), packed = SolidPng(3, 3, 3);
    {
        TempFolder writing;
        CTileStore store;
        for (const auto& [name, bytes] : {std::pair{"b.pmtiles", first}, std::pair{"a.pmtiles", second}}) {
            PutTile(key, bytes);
            ASSERT_TRUE(ExportPmtiles(store, Map, folder.Path() + "/" + name));
        }
        PutTile({1, 0, 16, Map}, packed);
        ASSERT_TRUE(ExportPmtiles(store, Map, folder.Path() + "/c.pmtiles"));
    }
    CTileStore store;
    store.LoadPacks();
    ASSERT_EQ(store.pmtiles.size(), 3u);
    std::string bytes;
    ASSERT_TRUE(StoredTileBytes(store, key, bytes));
    EXPECT_EQ(bytes, second);
    PackBuilder().Data(key, packed).Write("z.tsp");
    store.UseSource(TileSource());
    ASSERT_TRUE(StoredTileBytes(store, key, bytes));
    EXPECT_EQ(bytes, packed);
}
