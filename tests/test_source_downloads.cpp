// Configured tile sources against loopback tile servers: the exact requests of the XYZ, TMS and
// quadkey forms and of two subdomains, the files they leave in each source's own cache, nothing
// asked outside a source's zooms or bounds, packs and the status image of the current source,
// and the built-in service's requests unchanged beside them.

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/download_worker.h"
#include "pack/packer.h"
#include "support/loopback_service.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/wait.h"
#include "support/tile_fixtures.h"
#include "tiles/source_entry.h"

namespace {

std::vector<std::string> Targets(const LoopbackService& service)
{
    std::vector<std::string> targets;
    for (const ServiceRequest& request : service.Requests())
        targets.push_back(request.target);
    return targets;
}

class SourceDownloads : public ::testing::Test {
protected:
    SourceDownloads() { workers.fetchTimeoutMs = 2000; }

    // A source read from one group of a sources file, with "PORT" in its templates replaced.
    TileSource Source(const std::string& group, std::vector<std::pair<std::string, std::string>> fields)
    {
        for (auto& [key, value] : fields)
            for (size_t at; (at = value.find("PORT")) != std::string::npos;)
                value.replace(at, 4, std::to_string(service.Port()));
        std::vector<TileSource> sources;
        std::vector<std::string> problems;
        AddSources("sources.ini", {{group, fields}}, sources, problems);
        EXPECT_TRUE(problems.empty()) << problems[0];
        return sources.empty() ? TileSource{} : sources[0];
    }

    void Start() { workers.Start(store, nullptr, service.Endpoints()); }

    // Pushes the keys and waits until a worker has finished with every one.
    void FetchAll(const std::vector<TileKey>& keys) { ASSERT_TRUE(::FetchAll(store, keys)); }

    LoopbackService service;
    TempFolder folder;
    CTileStore store;
    CDownloadWorkers workers;
};

} // namespace

TEST_F(SourceDownloads, XyzTmsAndQuadkeyTreesEndInEachSourcesOwnCache)
{
    // Program zoom 14 is usual zoom 3: 8 x 8 tiles, so the TMS row of 5 is 2.
    const std::string xyzTile = SolidPng(10, 20, 30), tmsTile = SolidPng(40, 50, 60), quadTile = SolidJpeg(70, 80, 90);
    WriteBytes("server/xyz/3/3/5.png", xyzTile);
    WriteBytes("server/tms/3/3/2.png", tmsTile);
    WriteBytes("server/q/213.jpg", quadTile);
    service.ServeTree("server");
    Start();

    struct Case {
        TileSource source;
        TileKey key; // the column as queued: -5 is the wrapped 3
        std::string target;
        std::string path;
        std::string bytes;
    } cases[] = {
        {Source("xyz", {{"map", "http://127.0.0.1:PORT/xyz/{z}/{x}/{y}.png"}}), {-5, 5, 14, Map},
         "/xyz/3/3/5.png", "sources/xyz/cache/map/14/5/3.png", xyzTile},
        {Source("tms", {{"map", "http://127.0.0.1:PORT/tms/{z}/{x}/{-y}.png"}}), {3, 5, 14, Map},
         "/tms/3/3/2.png", "sources/tms/cache/map/14/5/3.png", tmsTile},
        {Source("quad", {{"satellite", "http://127.0.0.1:PORT/q/{q}.jpg"}}), {3, 5, 14, Satellite},
         "/q/213.jpg", "sources/quad/cache/sat/14/5/3.jpg", quadTile},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        store.UseSource(c.source);
        FetchAll({c.key, {4, 5, 14, c.key.type}});
        const std::vector<std::string> targets = Targets(service);
        ASSERT_EQ(targets.size(), seen + 2);
        EXPECT_EQ(std::set<std::string>(targets.begin() + seen, targets.end()).count(c.target), 1u);
        seen = targets.size();
        EXPECT_EQ(ReadBytes(c.path), c.bytes);
        // The tile the server has not answers 404: a marker beside it.
        const std::string marker = c.path.substr(0, c.path.rfind('/')) + "/4.404";
        EXPECT_TRUE(FileExists(marker));
        EXPECT_EQ(ReadBytes(marker), "");
        EXPECT_TRUE(store.TileExists({3, 5, 14, c.key.type}));
        EXPECT_TRUE(store.MarkerExists({4, 5, 14, c.key.type}));
    }
    // Nothing went into the built-in cache tree.
    EXPECT_FALSE(FileExists("cache"));

    // Back on the built-in service: its own URL form and its own tree.
    store.UseSource(TileSource{});
    service.SetAnswer({1, 0, 16, Map}, Answer::Tile("built-in"));
    FetchAll({{-1, 0, 16, Map}});
    EXPECT_EQ(Targets(service).back(), "/mt?n=404&v=w2.52&x=1&y=0&zoom=16");
    EXPECT_EQ(ReadBytes("cache/map/16/0/1.png"), "built-in");
}

TEST_F(SourceDownloads, APngSatelliteTileOfAConfiguredSourceIsStored)
{
    const std::string png = SolidPng(1, 2, 3);
    WriteBytes("server/s/0/0/0.png", png);
    service.ServeTree("server");
    store.UseSource(Source("s", {{"satellite", "http://127.0.0.1:PORT/s/{z}/{x}/{y}.png"}}));
    Start();
    FetchAll({{0, 0, 17, Satellite}});
    EXPECT_EQ(Targets(service), std::vector<std::string>{"/s/0/0/0.png"});
    EXPECT_EQ(ReadBytes("sources/s/cache/sat/17/0/0.png"), png);
    Picture shown(store.ResolveTile({0, 0, 17, Satellite}, false));
    EXPECT_TRUE(ShowsPicture(shown.get(), Solid(1, 2, 3)));
}

// A server's answer shows as its bytes say, whatever the layer's format, and at either size.
TEST_F(SourceDownloads, AnswersShowAsTheirBytesSayAtEitherSize)
{
    const std::string jpeg = PatternJpeg();
    Picture pattern(MakePatternBitmap(256, 256, 24));
    Picture doubled(DoubledBitmap(pattern.get()));
    WriteBytes("server/m/1/0/0.png", jpeg); // a JPEG under a PNG layer's name
    WriteBytes("server/m/1/1/0.png", EncodeBitmap(doubled.get(), FIF_PNG)); // made for twice the density
    service.ServeTree("server");
    store.UseSource(Source("m", {{"map", "http://127.0.0.1:PORT/m/{z}/{x}/{y}.png"}}));
    Start();
    FetchAll({{0, 0, 16, Map}, {1, 0, 16, Map}});
    Picture photo(store.ResolveTile({0, 0, 16, Map}, false)), large(store.ResolveTile({1, 0, 16, Map}, false));
    EXPECT_TRUE(ShowsPicture(photo.get(), PixelsOf(DecodeBytes(jpeg, FIF_JPEG))));
    EXPECT_TRUE(ShowsPicture(large.get(), PixelsOf(FreeImage_Clone(pattern.get()))));
}

TEST_F(SourceDownloads, OneTileAlwaysGoesToTheSameOfTwoSubdomains)
{
    LoopbackService second("127.0.0.2", service.Port());
    for (const char* path : {"server/1/0/0.png", "server/1/1/0.png", "server/1/0/1.png", "server/1/1/1.png"})
        WriteBytes(path, path);
    service.ServeTree("server");
    second.ServeTree("server");
    store.UseSource(Source("two", {{"map", "http://{s}:PORT/{z}/{x}/{y}.png"}, {"subdomains", "127.0.0.1,127.0.0.2"}}));
    Start();
    // Usual zoom 1; each tile twice, the second time after its file was removed.
    const std::vector<TileKey> keys = {{0, 0, 16, Map}, {1, 0, 16, Map}, {0, 1, 16, Map}, {1, 1, 16, Map}};
    for (int round = 0; round < 2; ++round)
        for (const TileKey& key : keys) {
            std::remove(TilePath(key, store.Source()->layout).c_str());
            FetchAll({key});
        }
    EXPECT_EQ(Targets(service), (std::vector<std::string>{"/1/0/0.png", "/1/1/1.png", "/1/0/0.png", "/1/1/1.png"}));
    EXPECT_EQ(Targets(second), (std::vector<std::string>{"/1/1/0.png", "/1/0/1.png", "/1/1/0.png", "/1/0/1.png"}));
    EXPECT_EQ(ReadBytes("sources/two/cache/map/16/1/0.png"), "server/1/0/1.png");
    EXPECT_EQ(ReadBytes("sources/two/cache/map/16/0/1.png"), "server/1/1/0.png");
}

TEST_F(SourceDownloads, NothingOutsideTheZoomRangeOrBoundsIsAskedFor)
{
    // Usual zooms 2 and 3 (program 15 and 14) over middle Europe: tiles (1..2, 1) at 15 and
    // (3..4, 2..3) at 14.
    store.UseSource(Source("eu", {{"map", "http://127.0.0.1:PORT/{z}/{x}/{y}.png"}, {"minzoom", "2"},
                                  {"maxzoom", "3"}, {"bounds", "-10,40,10,60"}}));
    service.SetFallback(Answer::Tile(SolidPng(0, 0, 200)));
    const std::vector<TileKey> inside = {{1, 1, 15, Map}, {2, 1, 15, Map}, {3, 2, 14, Map}, {4, 3, 14, Map}};
    const std::vector<TileKey> outside = {{0, 1, 15, Map}, {1, 0, 15, Map}, {3, 1, 15, Map}, {0, 0, 16, Map},
                                          {0, 0, 17, Map}, {5, 2, 14, Map}, {3, 4, 14, Map}, {6, 4, 13, Map},
                                          {1, 1, 15, Satellite}, {1, 1, 15, Hybrid}};
    for (const TileKey& key : outside)
        Picture(store.ResolveTile(key, true));
    EXPECT_TRUE(DrainQueue(store.downloadQueue).empty());
    for (const TileKey& key : inside)
        Picture(store.ResolveTile(key, true));
    EXPECT_EQ(DrainQueue(store.downloadQueue), inside);

    // Keys that reach the queue another way (an old precache, a hand-made key) are not
    // requested either: they fail without a request.
    Start();
    std::vector<TileKey> all = inside;
    all.insert(all.end(), outside.begin(), outside.end());
    FetchAll(all);
    const std::vector<std::string> targets = Targets(service);
    EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()),
              (std::set<std::string>{"/2/1/1.png", "/2/2/1.png", "/3/3/2.png", "/3/4/3.png"}));
    EXPECT_EQ(targets.size(), 4u);

    // Above the range, the cached ancestor is shown enlarged and untinted, and nothing is
    // asked for; inside it a missing tile's fallback is tinted and the tile asked for as usual.
    Picture finer(store.ResolveTile({6, 4, 13, Map}, true));
    EXPECT_TRUE(ShowsPicture(finer.get(), Solid(0, 0, 200)));
    Picture asked(store.ResolveTile({4, 2, 14, Map}, true));
    EXPECT_TRUE(ShowsPicture(asked.get(), [](int, int) { return TintedPixel({0, 0, 200, 255}); }));
    ASSERT_TRUE(WaitFor([&] { return FileExists(TilePath({4, 2, 14, Map}, store.Source()->layout)); }));
    EXPECT_EQ(Targets(service).size(), 5u);
    EXPECT_EQ(Targets(service).back(), "/3/4/2.png");
}

TEST_F(SourceDownloads, PacksPrecacheAndStatusImageWorkOnTheCurrentSource)
{
    const TileSource eu = Source("eu", {{"map", "http://127.0.0.1:PORT/{z}/{x}/{y}.png"}, {"bounds", "-10,40,10,60"}});
    store.UseSource(eu);
    // The precache of a whole level walks the source's bounds only: usual zoom 3, 2 x 2 tiles.
    store.precachePauseMs = 0;
    store.PrecacheZoomLevel(14, Map, nullptr);
    EXPECT_EQ(DrainQueue(store.downloadQueue),
              (std::vector<TileKey>{{3, 2, 14, Map}, {4, 2, 14, Map}, {3, 3, 14, Map}, {4, 3, 14, Map}}));
    // Under a selected tile: the tile's children outside the bounds are skipped.
    store.PrecacheUnderTileAt(1, 1, 15, 14, Map, nullptr);
    EXPECT_EQ(DrainQueue(store.downloadQueue),
              (std::vector<TileKey>{{1, 1, 15, Map}, {3, 2, 14, Map}, {3, 3, 14, Map}}));

    WriteBytes(TilePath({3, 2, 14, Map}, eu.layout), SolidPng(9, 9, 9));
    WriteBytes(MarkerPath({4, 2, 14, Map}, eu.layout), "");
    store.WriteStatusImage(14, Map);
    Picture status(DecodeBytes(ReadBytes("Status.png"), FIF_PNG));
    ASSERT_TRUE(status);
    const BYTE expected[8][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 2, 0, 0, 0}, {0, 0, 0, 3, 3, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            BYTE index = 255;
            FreeImage_GetPixelIndex(status.get(), x, 7 - y, &index);
            EXPECT_EQ(index, expected[y][x]) << x << "," << y;
        }

    // The pack holds the source's tree; opened from the source's folder, it stands in for it.
    ASSERT_TRUE(PackCacheFolder("sources/eu/all.tsp", eu.layout));
    std::remove(TilePath({3, 2, 14, Map}, eu.layout).c_str());
    std::remove(MarkerPath({4, 2, 14, Map}, eu.layout).c_str());
    EXPECT_FALSE(store.TileExists({3, 2, 14, Map}));
    store.UseSource(eu);
    EXPECT_EQ(store.packs.size(), 1u);
    EXPECT_TRUE(store.TileExists({3, 2, 14, Map}));
    EXPECT_TRUE(store.MarkerExists({4, 2, 14, Map}));
    // The built-in source opens the program folder's packs only.
    store.UseSource(TileSource{});
    EXPECT_TRUE(store.packs.empty());
    EXPECT_FALSE(store.TileExists({3, 2, 14, Map}));
}

// The view's needs, as a configured source should see them: a view built twice at once (the
// window resets its view before it shows the saved one) and a view at a zoom where the world is
// on screen three times over. Every tile shown is asked for once, by its wrapped column.
TEST_F(SourceDownloads, EachTileShownIsAskedForOnceWhicheverCopyOfTheWorldShowsIt)
{
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y) {
            WriteBytes("server/3/" + std::to_string(x) + "/" + std::to_string(y) + ".png", SolidPng(x, y, 3));
            if (x < 2 && y < 2)
                WriteBytes("server/1/" + std::to_string(x) + "/" + std::to_string(y) + ".png", SolidPng(x, y, 1));
        }
    service.ServeTree("server");
    store.UseSource(Source("atlas", {{"map", "http://127.0.0.1:PORT/{z}/{x}/{y}.png"}}));
    store.downloadTiles = 0;
    store.ResizeGrid(5, 5);
    store.downloadTiles = 1;
    Start();
    struct Case {
        const char* name;
        int32_t zoom, left, top;
        size_t tiles; // distinct tiles shown
    } cases[] = {
        {"25 tiles of usual zoom 3, the view built twice", 14, 1, 1, 25},
        {"usual zoom 1, the world on screen three times", 16, -2, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = service.RequestCount();
        store.SetPosition(c.zoom, c.left, c.top);
        store.SetPosition(c.zoom, c.left, c.top);
        std::set<std::string> shown;
        for (int32_t row = 0; row < store.rows; ++row)
            for (int32_t col = 0; col < store.cols; ++col) {
                const TileKey key{WrapX(c.left + col, c.zoom), c.top + row, c.zoom, Map};
                if (key.y < TilesPerAxis(c.zoom))
                    shown.insert(TilePath(key, store.Source()->layout));
            }
        ASSERT_EQ(shown.size(), c.tiles);
        ASSERT_TRUE(WaitFor([&] {
            TileKey done;
            while (store.completedQueue.Pop(done, false))
                store.ReloadTile(done);
            return std::all_of(shown.begin(), shown.end(), [](const std::string& path) { return FileExists(path); }) &&
                   store.downloadQueue.IsEmpty() && workers.Context()->busy.load() == 0;
        }));
        const std::vector<std::string> targets = Targets(service);
        const std::vector<std::string> asked(targets.begin() + before, targets.end());
        EXPECT_EQ(asked.size(), c.tiles);
        EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size());
    }
}
