#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "archive/mbtiles_export.h"
#include "archive/mbtiles_reader.h"
#include "archive/pmtiles_export.h"
#include "area/geo_area.h"
#include "platform/kept_open.h"
#include "support/local_state.h"
#include "support/mbtiles_fixtures.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "store/area_census.h"
#include "store/tile_store.h"

TEST(TileStore, StartsEmptyWithDefaults)
{
    TempFolder folder;
    CTileStore store;
    EXPECT_EQ(store.zoom, 14);
    EXPECT_EQ(store.left, 0);
    EXPECT_EQ(store.top, 0);
    EXPECT_EQ(store.cols, 0);
    EXPECT_EQ(store.rows, 0);
    EXPECT_EQ(store.downloadTiles, 1);
    EXPECT_EQ(store.mapType, Map);
    EXPECT_TRUE(store.packs.empty());
    EXPECT_TRUE(store.tiles.empty());
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
    EXPECT_TRUE(store.completedQueue.IsEmpty());
    EXPECT_EQ(store.downloadQueue.stop, 0);
    EXPECT_EQ(store.downloadQueue.precacheState, 0);
    EXPECT_EQ(store.downloadQueue.precacheLeft, 0);
    TileKey key;
    EXPECT_FALSE(store.retrySet.PopFirst(key));
    EXPECT_FALSE(store.TileExists({0, 0, 17, Map}));
    EXPECT_FALSE(store.MarkerExists({0, 0, 17, Map}));
}

TEST(TileStore, PresenceInTreeAndPacks)
{
    TempFolder folder;
    WriteBytes("cache/map/14/3/5.png", "");             // an empty file is what a power cut leaves: no tile
    WriteBytes("cache/sat/14/3/5.jpg", "not a jpeg");   // so does a damaged one
    WriteBytes("cache/sat/14/3/5.404", "");             // tile and marker side by side
    WriteBytes("cache/ovr/10/1/1.404", "");
    WriteBytes("cache/map/14/3/-1.png", "x");           // put there by hand under a raw column
    PackBuilder()
        .Uniform({6, 3, 14, Map}, 1, 2, 3, 255)
        .Missing({7, 3, 14, Map})
        .Data({2, 2, 12, Hybrid}, SolidPng(1, 1, 1, 0))
        .Write("a.tsp");
    PackBuilder().Missing({2, 2, 12, Hybrid}).Data({8, 3, 14, Map}, SolidPng(5, 5, 5)).Write("b.TSP");
    WriteBytes("notes.txt", "TSP2");
    mkdir("dir.tsp", 0777);

    CTileStore store;
    store.LoadPacks();
    EXPECT_EQ(store.packs.size(), 2u);

    struct Case {
        TileKey key;
        bool tile, marker;
    } cases[] = {
        {{5, 3, 14, Map}, false, false},     {{5, 3, 14, Satellite}, true, true},
        {{1, 1, 10, Hybrid}, false, true},   {{6, 3, 14, Map}, true, false},
        {{7, 3, 14, Map}, false, true},      {{8, 3, 14, Map}, true, false},
        {{2, 2, 12, Hybrid}, true, true},    {{2, 2, 12, Map}, false, false},
        {{-1, 3, 14, Map}, true, false},     {{-1, 3, 14, Satellite}, false, false},
        {{5, 3, 13, Map}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store.TileExists(c.key), c.tile) << c.key.x << "," << c.key.y << "," << c.key.zoom << "/" << c.key.type;
        EXPECT_EQ(store.MarkerExists(c.key), c.marker) << c.key.x << "," << c.key.y << "," << c.key.zoom << "/" << c.key.type;
    }
}

TEST(TileStore, UnreadableFileCountsAsAbsent)
{
    TempFolder folder;
    WriteBytes("cache/map/14/3/5.png", "x");
    chmod("cache/map/14/3/5.png", 0);
    const auto exists = InChildWherePermissionsBind([] { return CTileStore().TileExists({5, 3, 14, Map}); });
    if (!exists) {
        GTEST_SKIP() << "permission bits cannot be made to bind here: an unreadable tile is not tried";
    }
    EXPECT_FALSE(*exists);
}

// Tiles are written unsynced: a power cut can leave one empty under its name, which must not
// count as cached for ever, nor hide a pack's copy, while an empty marker is a marker.
TEST(TileStore, EmptyTileFileCountsAsAbsent)
{
    TempFolder folder;
    const TileKey alone{5, 3, 14, Map}, packed{6, 3, 14, Map};
    WriteBytes("cache/map/14/3/5.png", "");
    WriteBytes("cache/map/14/3/6.png", "");
    WriteBytes("cache/map/14/3/7.404", "");
    PackBuilder().Data(packed, SolidPng(1, 2, 3)).Write("a.tsp");
    CTileStore store;
    store.LoadPacks();
    EXPECT_FALSE(store.TileExists(alone));
    EXPECT_TRUE(store.TileExists(packed));
    EXPECT_TRUE(store.MarkerExists({7, 3, 14, Map}));
    WriteBytes("cache/map/14/3/5.png", "x");
    EXPECT_TRUE(store.TileExists(alone));
}

// Packs holding one tile with different bytes: the first by file name gives it, whatever the
// folder's order or the memory's.
TEST(TileStore, PacksAreReadInTheOrderOfTheirNames)
{
    const TileKey key{1, 1, 12, Map};
    for (const auto& names : {std::vector<std::string>{"b.tsp", "a.tsp", "c.tsp"},
                              std::vector<std::string>{"c.tsp", "a.tsp", "b.tsp"}}) {
        TempFolder folder;
        for (const std::string& name : names)
            PackBuilder().Data(key, SolidPng(1, 2, name[0])).Write(name);
        for (int run = 0; run < 3; ++run) {
            CTileStore store;
            store.LoadPacks();
            ASSERT_EQ(store.packs.size(), 3u);
            EXPECT_EQ(PackFolderOrder("."), (std::vector<std::string>{"a.tsp", "b.tsp", "c.tsp"}));
            store.downloadTiles = 0;
            FIBITMAP* picture = store.ResolveTile(key, false);
            ASSERT_TRUE(picture);
            RGBQUAD pixel{};
            FreeImage_GetPixelColor(picture, 0, 0, &pixel);
            EXPECT_EQ(pixel.rgbRed, 'a');
            FreeImage_Unload(picture);
        }
    }
}

TEST(TileStore, DamagedPacksAreSkippedAtStart)
{
    TempFolder folder;
    std::string good = PackBuilder().Missing({0, 0, 17, Map}).Bytes();
    WriteBytes("good.tsp", good);
    WriteBytes("unfinished.tsp", "TSP2??????" + good.substr(10));
    WriteBytes("short.tsp", good.substr(0, good.size() - 3));
    WriteBytes("old.tsp", "TSP1" + good.substr(4));
    CTileStore store;
    store.LoadPacks();
    ASSERT_EQ(store.packs.size(), 1u);
    EXPECT_TRUE(store.MarkerExists({0, 0, 17, Map}));
}

namespace {

// The soft limit of open descriptors lowered while it lives, as a user's shell may set it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min(soft, saved.rlim_max);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

int OpenDescriptors()
{
    return static_cast<int>(ListDirectory("/proc/self/fd").size());
}

// The tile of file i of many, each holding one tile.
TileKey KeyOfFile(int i)
{
    return TileKey{i % 64, i / 64, 11, Map};
}

std::string BytesOfFile(int i)
{
    return SolidPng(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7);
}

// Eight readers at once and the view read the tiles of count files: reader t takes every
// stride-th file from the one at t * offset, the view each file from the last.
void ReadEveryFileAtOnce(CTileStore& store, int count, int stride, int offset)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            StoredTile tile;
            for (int n = 0; n < count; n += stride) {
                const int i = (n + t * offset) % count;
                if (!store.ReadStoredTile(KeyOfFile(i), tile) || tile.bytes != BytesOfFile(i))
                    ++wrong;
            }
        });
    for (int i = count - 1; i >= 0; --i) {
        FIBITMAP* picture = store.ResolveTile(KeyOfFile(i), false);
        RGBQUAD pixel{};
        if (!picture || !FreeImage_GetPixelColor(picture, 0, 0, &pixel) || pixel.rgbBlue != static_cast<uint8_t>(i))
            ++wrong;
        if (picture)
            FreeImage_Unload(picture);
    }
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

// Far more packs than the process may hold open: every one opens, every one is read, by the
// view and eight readers at once, and by the jobs, while the descriptors held stay a few.
TEST(TileStore, MorePacksThanTheProcessMayHoldOpen)
{
    TempFolder folder;
    constexpr int kPacks = 600;
    const auto nameOf = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%03d.tsp", i);
        return std::string(name);
    };
    for (int i = 0; i < kPacks; ++i)
        PackBuilder().Data(KeyOfFile(i), BytesOfFile(i)).Write(nameOf(i));

    const DescriptorLimit limit(128);
    const int before = OpenDescriptors();
    CTileStore store;
    store.downloadTiles = 0;
    store.LoadPacks();
    ASSERT_EQ(store.packs.size(), size_t{kPacks});
    const int bound = before + static_cast<int>(kFilesKeptOpen) + 1;
    EXPECT_LE(OpenDescriptors(), bound);

    ReadEveryFileAtOnce(store, kPacks, 1, kPacks / 8);
    EXPECT_LE(OpenDescriptors(), bound);

    // The jobs: a status image, and an export that takes every pack's tile.
    int64_t cached = 0;
    EXPECT_TRUE(store.WriteStatusImage(11, Map, {}, &cached));
    EXPECT_EQ(cached, kPacks);
    ASSERT_TRUE(ExportMbtiles(store, Map, "all.mbtiles"));
    std::string error;
    const auto exported = OpenMbtiles("all.mbtiles", error);
    ASSERT_TRUE(exported) << error;
    EXPECT_EQ(exported->index.tiles.size(), size_t{kPacks});
    EXPECT_LE(OpenDescriptors(), bound + 1);

    // A pack replaced under its name once its descriptor was let go gives nothing, never the
    // new file's bytes read through the old index.
    StoredTile tile;
    ASSERT_TRUE(store.ReadStoredTile(KeyOfFile(0), tile));
    for (int i = 1; i <= static_cast<int>(kFilesKeptOpen); ++i)
        ASSERT_TRUE(store.ReadStoredTile(KeyOfFile(i), tile));
    PackBuilder().Data({5, 5, 12, Map}, "a longer tile ahead").Data(KeyOfFile(0), SolidPng(9, 9, 9)).Write("new.tsp");
    ASSERT_EQ(std::rename("new.tsp", nameOf(0).c_str()), 0);
    EXPECT_FALSE(store.ReadStoredTile(KeyOfFile(0), tile));
    EXPECT_EQ(store.ResolveTile(KeyOfFile(0), false), nullptr);
}

namespace {

using HeldTiles = std::vector<std::pair<TileKey, std::string>>;

void WritePack(const std::string& path, const HeldTiles& tiles)
{
    PackBuilder pack;
    for (const auto& [key, bytes] : tiles)
        pack.Data(key, bytes);
    pack.Write(path);
}

void WriteMbtiles(const std::string& path, const HeldTiles& tiles)
{
    std::vector<std::tuple<int, int, int, std::string>> rows;
    for (const auto& [key, bytes] : tiles) {
        const int z = kMaxZoom - key.zoom;
        rows.emplace_back(z, key.x, (1 << z) - 1 - key.y, bytes);
    }
    WritePlainMbtiles(path, {{"format", "png"}}, rows, true);
}

// Exported from a cache tree that holds the tiles, which is then taken away again.
void WritePmtiles(const std::string& path, const HeldTiles& tiles)
{
    for (const auto& [key, bytes] : tiles)
        WriteBytes(TilePath(key), bytes);
    ASSERT_TRUE(ExportPmtiles(CTileStore(), Map, path));
    for (const auto& [key, bytes] : tiles)
        ASSERT_EQ(std::remove(TilePath(key).c_str()), 0);
}

// The cache tree: the tiles go under their own names, not the one given.
void WriteTree(const std::string&, const HeldTiles& tiles)
{
    for (const auto& [key, bytes] : tiles)
        WriteBytes(TilePath(key), bytes);
}

// All of a literal's bytes, the zeros within it too.
template <size_t N>
std::string Literal(const char (&bytes)[N])
{
    return std::string(bytes, N - 1);
}

} // namespace

// Bytes that are neither a PNG nor a JPEG are no tile, in whatever file they are held: the
// status image leaves them out as the view does, and a copy in a file read later, or a fetch,
// takes their place.
TEST(TileStore, HeldBytesThatAreNoPictureAreNoTile)
{
    const struct {
        const char* name;
        const char* extension; // none for the cache tree, whose later copy is in a pack
        void (*write)(const std::string&, const HeldTiles&);
        bool empty; // whether the kind holds an empty tile
    } holders[] = {{"pack", "tsp", WritePack, true},
                   {"MBTiles file", "mbtiles", WriteMbtiles, true},
                   {"PMTiles archive", "pmtiles", WritePmtiles, false},
                   {"cache tree", "", WriteTree, true}};
    const struct {
        const char* name;
        std::string bytes;
    } strangers[] = {
        {"WebP", Literal("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0")},
        {"GIF", Literal("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0\x01\0\x01\0\0\x02\x02D\x01\0;")},
        {"HTML", "<html><body>Rate limit exceeded</body></html>"},
        {"zeros", std::string(600, '\0')},
        {"empty", ""},
    };
    const TileKey stranger{0, 0, 16, Map}, picture{1, 0, 16, Map};
    const std::string shown = SolidPng(10, 20, 30), later = SolidPng(40, 50, 60);
    GeoArea world;
    std::string error;
    ASSERT_TRUE(BoxArea(-180, -85, 180, 85, world, error)) << error;
    for (const auto& holder : holders)
        for (const auto& bytes : strangers) {
            if (bytes.bytes.empty() && !holder.empty)
                continue;
            SCOPED_TRACE(testing::Message() << bytes.name << " in a " << holder.name);
            const bool tree = *holder.extension == '\0';
            TempFolder folder;
            holder.write(std::string("a.") + holder.extension, {{stranger, bytes.bytes}, {picture, shown}});
            {
                CTileStore store;
                store.LoadPacks();
                ASSERT_EQ(store.packs.size() + store.mbtiles.size() + store.pmtiles.size(), tree ? 0u : 1u);
                EXPECT_FALSE(store.PackedTileExists(stranger));
                EXPECT_TRUE(store.TileExists(picture));
                StoredTile tile;
                EXPECT_FALSE(store.ReadStoredTile(stranger, tile));
                ASSERT_TRUE(store.ReadStoredTile(picture, tile));
                EXPECT_TRUE(tile.bytes == shown);
                // The presence check, the status image that agrees with it and the count read
                // none of a tree file's bytes, which walks over a million files cannot spend;
                // the reads, which have them anyway, pass it over as the view does.
                if (!tree) {
                    EXPECT_FALSE(store.TileExists(stranger));
                    int64_t cached = -1;
                    ASSERT_TRUE(store.WriteStatusImage(16, Map, {}, &cached));
                    EXPECT_EQ(cached, 1);
                }
                const AreaCensus census = TakeAreaCensus(store, world, 1, 1, Map);
                ASSERT_EQ(census.zooms.size(), 1u);
                EXPECT_EQ(census.zooms[0].tiles, 4);
                // The count goes by what the holders list, bytes unread, as a count over millions
                // must: the job looks at each tile again before it asks for it.
                EXPECT_EQ(census.zooms[0].notCached, 2);
                // Nothing to show: the view asks for it.
                EXPECT_EQ(store.ResolveTile(stranger, true), nullptr);
                EXPECT_TRUE(store.downloadQueue.Holds(stranger));
            }
            // A file read after it holds the tile: that one is shown, served and counted.
            const std::string laterName = std::string("b.") + (tree ? "tsp" : holder.extension);
            (tree ? WritePack : holder.write)(laterName, {{stranger, later}});
            CTileStore store;
            store.downloadTiles = 0;
            store.LoadPacks();
            ASSERT_EQ(store.packs.size() + store.mbtiles.size() + store.pmtiles.size(), tree ? 1u : 2u);
            FIBITMAP* view = store.ResolveTile(stranger, false);
            ASSERT_TRUE(view);
            RGBQUAD pixel{};
            FreeImage_GetPixelColor(view, 0, 0, &pixel);
            EXPECT_EQ(pixel.rgbBlue, 40);
            FreeImage_Unload(view);
            StoredTile tile;
            ASSERT_TRUE(store.ReadStoredTile(stranger, tile));
            EXPECT_TRUE(tile.bytes == later);
            int64_t cached = -1;
            ASSERT_TRUE(store.WriteStatusImage(16, Map, {}, &cached));
            EXPECT_EQ(cached, 2);
        }
}

// Far more MBTiles files than the process may hold open: each one's connection is made again
// when the file is read, by the view, by eight readers at once and by the jobs, while the
// descriptors held stay a few.
TEST(TileStore, MoreMbtilesFilesThanTheProcessMayHoldOpen)
{
    TempFolder folder;
    constexpr int kFiles = 1500;
    const auto nameOf = [](int i) {
        char name[24];
        std::snprintf(name, sizeof name, "m%04d.mbtiles", i);
        return std::string(name);
    };
    for (int i = 0; i < kFiles; ++i)
        WriteMbtiles(nameOf(i), {{KeyOfFile(i), BytesOfFile(i)}});

    const DescriptorLimit limit(1024);
    const int before = OpenDescriptors();
    CTileStore store;
    store.downloadTiles = 0;
    store.LoadPacks();
    ASSERT_EQ(store.mbtiles.size(), size_t{kFiles});
    const int bound = before + static_cast<int>(kFilesKeptOpen) + 1;
    EXPECT_LE(OpenDescriptors(), bound);

    ReadEveryFileAtOnce(store, kFiles, 8, 67);
    EXPECT_LE(OpenDescriptors(), bound);

    // The jobs: a status image, and an export that takes every file's tile, the first files
    // each read in one committed state.
    int64_t cached = 0;
    EXPECT_TRUE(store.WriteStatusImage(11, Map, {}, &cached));
    EXPECT_EQ(cached, kFiles);
    int most = 0;
    ASSERT_TRUE(ExportMbtiles(store, Map, "all.mbtiles", [&](int64_t done, int64_t) {
        if (done % 50 == 0)
            most = std::max(most, OpenDescriptors());
        return true;
    }));
    EXPECT_GT(most, 0);
    EXPECT_LE(most, bound + static_cast<int>(kFilesKeptOpen) + 2); // and the export's own file
    EXPECT_LE(OpenDescriptors(), bound);
    std::string error;
    const auto exported = OpenMbtiles("all.mbtiles", error);
    ASSERT_TRUE(exported) << error;
    EXPECT_EQ(exported->index.tiles.size(), size_t{kFiles});

    // A file replaced under its name once its connection was let go gives nothing, never the
    // new file's tiles through the old index.
    StoredTile tile;
    ASSERT_TRUE(store.ReadStoredTile(KeyOfFile(0), tile));
    for (int i = 1; i <= static_cast<int>(kFilesKeptOpen); ++i)
        ASSERT_TRUE(store.ReadStoredTile(KeyOfFile(i), tile));
    WriteMbtiles("new.mbtiles", {{KeyOfFile(0), SolidPng(9, 9, 9)}});
    ASSERT_EQ(std::rename("new.mbtiles", nameOf(0).c_str()), 0);
    EXPECT_FALSE(store.ReadStoredTile(KeyOfFile(0), tile));
    EXPECT_EQ(store.ResolveTile(KeyOfFile(0), false), nullptr);
}
