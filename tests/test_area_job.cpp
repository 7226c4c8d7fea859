// Area jobs against the cache: the count of tiles not cached yet and the size estimate, the
// journal, the cap and the bulk rule, and the walk: coarse zooms first, through the download
// queue, resumed where its journal says.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "archive/mbtiles_export.h"
#include "archive/pmtiles_export.h"
#include "area/area_rows.h"
#include "download/area_job.h"
#include "download/precache.h"
#include "support/area_tiles.h"
#include "support/pack_builder.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/tile_fixtures.h"
#include "support/wait.h"

namespace {

GeoArea Box(const char* text)
{
    GeoArea area;
    std::string error;
    EXPECT_TRUE(ParseBoxArea(text, area, error)) << error;
    return area;
}

AreaJobRecord Record(const char* box, int32_t first, int32_t last)
{
    AreaJobRecord record;
    record.spec = {AreaKind::Box, box, 0};
    record.firstZoom = first;
    record.lastZoom = last;
    record.total = static_cast<int64_t>(AreaKeys(Box(box), first, last).size());
    return record;
}

// Takes keys off the download queue as a worker would and stores a tile for each, recording
// the order; until the queue is stopped.
class HandWorker {
public:
    explicit HandWorker(CTileStore& store) : store(store), thread([this] { Run(); }) {}
    ~HandWorker()
    {
        store.downloadQueue.Stop();
        thread.join();
    }
    std::vector<TileKey> Taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return taken;
    }

private:
    // From its start it stores each key it takes; it ends once the queue is stopped.
    void Run()
    {
        TileKey key;
        while (store.downloadQueue.Pop(key, true)) {
            PutTile(key, std::string(100 + key.zoom, 't'));
            std::lock_guard<std::mutex> hold(lock);
            taken.push_back(key);
        }
    }
    CTileStore& store;
    std::mutex lock;
    std::vector<TileKey> taken;
    std::thread thread;
};

// The kinds of holding the store reads tiles from.
enum Holder { Tree, Pack, Mbtiles, Pmtiles };

// Puts each key's bytes into the holder: the archives written by the program's own exports
// from the tree, which is then emptied, so they go before any tile meant for the tree.
void Hold(Holder holder, const std::vector<TileKey>& keys, const std::function<std::string(const TileKey&)>& bytes)
{
    if (keys.empty())
        return;
    if (holder == Pack) {
        PackBuilder pack;
        for (const TileKey& key : keys)
            pack.Data(key, bytes(key));
        pack.Write("held.tsp");
        return;
    }
    for (const TileKey& key : keys)
        PutTile(key, bytes(key));
    if (holder == Tree)
        return;
    CTileStore exporting;
    ASSERT_TRUE(holder == Mbtiles ? ExportMbtiles(exporting, Map, "held.mbtiles")
                                  : ExportPmtiles(exporting, Map, "held.pmtiles"));
    for (const TileKey& key : keys)
        ASSERT_EQ(std::remove(TilePath(key).c_str()), 0);
}

} // namespace

TEST(AreaCensus, CountsWhatTheTreeAndThePacksHoldAndEstimatesFromTheSourcesTiles)
{
    TempFolder folder;
    CTileStore store;
    const GeoArea area = Box("-30,-20,60,50");
    const std::vector<TileKey> keys = AreaKeys(area, 3, 5);
    // Nothing cached: every tile is to fetch, and there is nothing to judge the size by.
    AreaCensus census = TakeAreaCensus(store, area, 3, 5, Map);
    EXPECT_EQ(census.tiles, static_cast<int64_t>(keys.size()));
    EXPECT_EQ(census.notCached, census.tiles);
    EXPECT_FALSE(census.hasEstimate);

    // Some tiles and markers in the tree, some in a pack (one both in the tree and the pack),
    // and tiles outside the area that weigh in on the estimate only.
    std::set<size_t> held;
    for (size_t i = 0; i < keys.size(); i += 3) {
        i % 2 ? PutMarker(keys[i]) : PutTile(keys[i], std::string(1000, 'a'));
        held.insert(i);
    }
    PackBuilder pack;
    for (size_t i = 1; i < keys.size(); i += 7) {
        pack.Data(keys[i], OneBitPng(1, 2, 3, 3000));
        held.insert(i);
    }
    pack.Data(keys[0], OneBitPng(1, 2, 3, 3000));
    pack.Write("extra.tsp");
    PutTile({0, 0, kMaxZoom - 8, Map}, std::string(5000, 'c'));
    store.LoadPacks();
    census = TakeAreaCensus(store, area, 3, 5, Map);
    EXPECT_EQ(census.tiles, static_cast<int64_t>(keys.size()));
    EXPECT_EQ(census.notCached, static_cast<int64_t>(keys.size() - held.size()));
    int64_t brute = 0;
    for (const TileKey& key : keys)
        brute += !store.TileExists(key) && !store.MarkerExists(key);
    EXPECT_EQ(census.notCached, brute);
    ASSERT_TRUE(census.hasEstimate);
    ASSERT_EQ(census.zooms.size(), 3u);
    for (const ZoomCensus& zoom : census.zooms)
        EXPECT_GT(zoom.bytesPerTile, 0) << zoom.zoom;
    double expected = 0;
    for (const ZoomCensus& zoom : census.zooms)
        expected += zoom.bytesPerTile * static_cast<double>(zoom.notCached);
    EXPECT_NEAR(static_cast<double>(census.estimatedBytes), expected, 1);
    // Another type has nothing cached.
    EXPECT_FALSE(TakeAreaCensus(store, area, 3, 5, Satellite).hasEstimate);
}

TEST(AreaCensus, TilesHeldOnlyInAnArchiveOfAnyKindTheStoreReadsCountAsCached)
{
    const GeoArea area = Box("-30,-20,60,50");
    const std::vector<TileKey> keys = AreaKeys(area, 3, 5);
    ASSERT_GT(keys.size(), 40u);
    // Each holder takes every fourth tile from its own start, and every tenth besides, so that
    // where several hold tiles some tiles are held twice.
    const auto holds = [](Holder holder, size_t i) { return i % 4 == size_t(holder) || i % 10 == 0; };
    const struct Case {
        const char* name;
        std::vector<Holder> holders;
    } cases[] = {
        {"a PMTiles archive alone", {Pmtiles}},
        {"an MBTiles file alone", {Mbtiles}},
        {"a pack alone", {Pack}},
        {"the tree and a PMTiles archive", {Tree, Pmtiles}},
        {"every kind", {Tree, Pack, Mbtiles, Pmtiles}},
    };
    const std::string tile = PatternPng();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto held = [&](Holder holder) {
            std::vector<TileKey> taken;
            if (std::find(c.holders.begin(), c.holders.end(), holder) != c.holders.end())
                for (size_t i = 0; i < keys.size(); ++i)
                    if (holds(holder, i))
                        taken.push_back(keys[i]);
            return taken;
        };
        for (const Holder holder : {Mbtiles, Pmtiles, Pack, Tree})
            ASSERT_NO_FATAL_FAILURE(Hold(holder, held(holder), [&](const TileKey&) { return tile; }));

        CTileStore store;
        store.LoadPacks();
        ASSERT_EQ(store.pmtiles.size(), held(Pmtiles).empty() ? 0u : 1u);
        ASSERT_EQ(store.mbtiles.size(), held(Mbtiles).empty() ? 0u : 1u);
        int64_t notHeld = 0, brute = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            bool any = false;
            for (const Holder holder : c.holders)
                any = any || holds(holder, i);
            notHeld += !any;
            brute += !store.TileExists(keys[i]);
        }
        const AreaCensus census = TakeAreaCensus(store, area, 3, 5, Map);
        EXPECT_EQ(census.tiles, static_cast<int64_t>(keys.size()));
        EXPECT_EQ(census.notCached, notHeld);
        EXPECT_EQ(census.notCached, brute);
        // The tiles held by the archives alone, over the zooms that hold them.
        int64_t perZoom = 0;
        for (const ZoomCensus& zoom : census.zooms)
            perZoom += zoom.notCached;
        EXPECT_EQ(perZoom, notHeld);
        // The archives hold map tiles: none of another layer.
        const AreaCensus satellite = TakeAreaCensus(store, area, 3, 5, Satellite);
        EXPECT_GT(satellite.tiles, 0);
        EXPECT_EQ(satellite.notCached, satellite.tiles);
    }
}

TEST(AreaCensus, TheSizeEstimateWeighsTheTilesWhereverTheStoreKeepsThem)
{
    // Rows of 15 tiles at the held zoom, so that the tree's rows are weighed whole.
    const GeoArea area = Box("-30,-20,50,50");
    constexpr int32_t kHeldZoom = 6, kProgramZoom = kMaxZoom - kHeldZoom;
    const std::vector<TileKey> areaKeys = AreaKeys(area, kHeldZoom, kHeldZoom);
    // Tiles of 400 to 1000 bytes by place, 600 more from the ninth row on.
    const auto size = [](const TileKey& key) {
        return size_t(400 + 100 * ((key.x * 3 + key.y * 5) % 7) + (key.y >= 8 ? 600 : 0));
    };
    std::vector<std::string> pictures;
    for (size_t bytes = 400; bytes <= 1600; bytes += 100)
        pictures.push_back(OneBitPng(1, 2, 3, bytes));
    const auto picture = [&](const TileKey& key) { return pictures[(size(key) - 400) / 100]; };
    const struct Case {
        const char* name;
        std::vector<Holder> holders;
        // 0: the area's tiles of the zoom; else the zoom's first rows, whole, more tiles than
        // are weighed.
        int32_t rows;
        double tolerance;
    } cases[] = {
        {"the tree", {Tree}, 0, 1e-9},
        {"a pack", {Pack}, 0, 1e-9},
        {"an MBTiles file", {Mbtiles}, 0, 1e-9},
        {"a PMTiles archive", {Pmtiles}, 0, 1e-9},
        {"every kind, each holding some", {Tree, Pack, Mbtiles, Pmtiles}, 0, 1e-9},
        {"a large MBTiles file, a spread of it weighed", {Mbtiles}, 64, 0.03},
        {"a large PMTiles archive, a spread of it weighed", {Pmtiles}, 64, 0.03},
        // Fewer than twice as many as are weighed: weighed over all its rows, not the first.
        {"a pack of 12 rows", {Pack}, 12, 0.03},
        {"an MBTiles file of 12 rows", {Mbtiles}, 12, 0.03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::vector<TileKey> keys = areaKeys;
        if (c.rows > 0) {
            keys.clear();
            for (int32_t y = 0; y < c.rows; ++y)
                for (int32_t x = 0; x < 1 << kHeldZoom; ++x)
                    keys.push_back({x, y, kProgramZoom, Map});
        }
        // The case's holders take turns, so that each tile has one.
        const auto held = [&](Holder holder) {
            std::vector<TileKey> taken;
            const auto at = std::find(c.holders.begin(), c.holders.end(), holder);
            if (at != c.holders.end())
                for (size_t i = size_t(at - c.holders.begin()); i < keys.size(); i += c.holders.size())
                    taken.push_back(keys[i]);
            return taken;
        };
        for (const Holder holder : {Mbtiles, Pmtiles, Pack, Tree})
            ASSERT_NO_FATAL_FAILURE(Hold(holder, held(holder), picture));
        double bytes = 0;
        int64_t tiles = 0;
        for (const Holder holder : c.holders)
            for (const TileKey& key : held(holder)) {
                bytes += static_cast<double>(size(key));
                ++tiles;
            }
        const double average = bytes / static_cast<double>(tiles);

        CTileStore store;
        store.LoadPacks();
        // The held zoom and the next, which holds nothing and is judged by it.
        const AreaCensus census = TakeAreaCensus(store, area, kHeldZoom, kHeldZoom + 1, Map);
        ASSERT_TRUE(census.hasEstimate);
        ASSERT_EQ(census.zooms.size(), 2u);
        const std::set<TileKey> heldKeys(keys.begin(), keys.end());
        EXPECT_EQ(census.zooms[0].notCached,
                  std::count_if(areaKeys.begin(), areaKeys.end(), [&](const TileKey& key) { return !heldKeys.count(key); }));
        EXPECT_EQ(census.zooms[1].notCached, census.zooms[1].tiles);
        for (const ZoomCensus& zoom : census.zooms)
            EXPECT_NEAR(zoom.bytesPerTile, average, average * c.tolerance) << zoom.zoom;
        const double expected = average * static_cast<double>(census.notCached);
        EXPECT_NEAR(static_cast<double>(census.estimatedBytes), expected, expected * c.tolerance + 1);
    }
    // What a pack keeps of one colour weighed something unknown when fetched: nothing to judge by.
    TempFolder folder;
    PackBuilder pack;
    for (const TileKey& key : areaKeys)
        pack.Uniform(key, 1, 2, 3, 255);
    pack.Write("plain.tsp");
    CTileStore store;
    store.LoadPacks();
    const AreaCensus census = TakeAreaCensus(store, area, kHeldZoom, kHeldZoom + 1, Map);
    EXPECT_EQ(census.zooms[0].notCached, 0);
    EXPECT_FALSE(census.hasEstimate);
}

TEST(AreaCensus, TheWeightOfAZoomComesFromTheNearestZoomsThatHoldTiles)
{
    struct Case {
        std::vector<double> weights;
        int32_t zoom;
        double expected;
    } cases[] = {
        {{-1, 10, -1, -1}, 1, 10},           // its own
        {{-1, 10, -1, -1}, 3, 10},           // one zoom sampled: its weight
        {{8, -1, 18, -1}, 1, 12},            // between two: on the curve through them
        {{8, -1, -1, 27}, 1, 12},            // a third of the way
        {{0, -1, 6, -1}, 1, 3},              // one of them only missing markers
        {{16, 8, -1, -1}, 3, 2},             // beyond the last two: their halving goes on
        {{-1, -1, 10, 5}, 0, 40},            // and their doubling, going the other way
        {{100, 10, -1, -1}, 2, 5},           // a tenth a zoom is taken as a half
        {{4, 6, -1, -1}, 3, 13.5},           // growing by 1.5 a zoom
        {{4, 9, -1, -1}, 3, 36},             // by 2.25, taken as 2
        {{-1, -1, -1, -1}, 2, -1},           // nothing sampled
        {{0, -1, -1, -1}, 3, 0},             // only missing markers: nothing to download
    };
    for (const Case& c : cases)
        EXPECT_NEAR(NearestWeight(c.weights, c.zoom), c.expected, 1e-9) << c.zoom << " of " << c.weights.size();
}

TEST(AreaJobRules, BulkAndTheCap)
{
    std::string error;
    TileSource builtIn;
    EXPECT_TRUE(AreaJobAllowed(builtIn, int64_t{1} << 40, error)) << error;
    TileSource configured;
    configured.group = "atlas";
    configured.bulk = false;
    configured.maxTiles = 100;
    EXPECT_FALSE(AreaJobAllowed(configured, 1, error));
    EXPECT_EQ(error, kNoBulkDownloading);
    configured.bulk = true;
    EXPECT_TRUE(AreaJobAllowed(configured, 100, error)) << error;
    EXPECT_FALSE(AreaJobAllowed(configured, 101, error));
    EXPECT_NE(error.find("101 tiles"), std::string::npos) << error;
    EXPECT_NE(error.find("the 100 "), std::string::npos) << error;
}

TEST(AreaJournal, WrittenWholeAndReadBackOrRefusedWithTheLine)
{
    TempFolder folder;
    AreaJobRecord record = Record("-10,20,30,60", 2, 7);
    record.source = "atlas";
    record.type = Satellite;
    record.spec = {AreaKind::Gpx, "/home/me/ride.gpx", 2500.5};
    record.done = 17;
    record.counts = {1, 2, 3, 4, 5, 123456789012};
    ASSERT_TRUE(WriteAreaJournal(kAreaJournal, record));
    AreaJobRecord read;
    std::string error;
    ASSERT_TRUE(ReadAreaJournal(kAreaJournal, read, error)) << error;
    EXPECT_EQ(read.source, "atlas");
    EXPECT_EQ(read.type, Satellite);
    EXPECT_EQ(read.spec.kind, AreaKind::Gpx);
    EXPECT_EQ(read.spec.text, "/home/me/ride.gpx");
    EXPECT_EQ(read.spec.widthMetres, 2500.5);
    EXPECT_EQ(read.firstZoom, 2);
    EXPECT_EQ(read.lastZoom, 7);
    EXPECT_EQ(read.total, record.total);
    EXPECT_EQ(read.done, 17);
    EXPECT_EQ(read.counts.failed, 5);
    EXPECT_EQ(read.counts.bytes, 123456789012);

    const std::string good = ReadBytes(kAreaJournal);
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", "is incomplete"},
        {replaced("tilestash area job 1", "tilestash area job 9"), "line 1 "},
        {replaced("zooms=2-7", "zooms=7-2"), "line 6 "},
        {replaced("zooms=2-7", "zooms=2-25"), "line 6 "},
        {replaced("done=17", "done=x"), "line 9 "},
        {replaced("done=17", "done=-3"), "line 9 "},
        {replaced("done=17", "done=1700000000"), "incomplete"},
        {replaced("area=gpx", "area=kml"), "line 3 "},
        {replaced("bytes=", "colour=1\nbytes="), "line 15 "},
        {good.substr(0, good.find("stored=")), "incomplete"},
    };
    for (const Case& c : cases) {
        WriteBytes(kAreaJournal, c.text);
        EXPECT_FALSE(ReadAreaJournal(kAreaJournal, read, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    std::remove(kAreaJournal);
    EXPECT_FALSE(ReadAreaJournal(kAreaJournal, read, error));
    EXPECT_NE(error.find("no interrupted area job"), std::string::npos) << error;
}

TEST(AreaJobWalk, QueuesCoarseZoomsFirstSkipsWhatIsCachedAndRemovesItsJournal)
{
    TempFolder folder;
    CTileStore store;
    const char* box = "-40,-30,50,40";
    const std::vector<TileKey> keys = AreaKeys(Box(box), 1, 5);
    PutTile(keys[3], "cached");
    PutMarker(keys[10]);
    AreaJob job{store, {}, Record(box, 1, 5), Box(box)};
    std::atomic<int> notified{0};
    job.window = [&] { ++notified; };
    {
        HandWorker worker(store);
        RunAreaJob(job);
        const std::vector<TileKey> taken = worker.Taken();
        ASSERT_EQ(taken.size(), keys.size() - 2);
        // The walk's own order, coarse zooms first.
        std::vector<TileKey> expected = keys;
        expected.erase(expected.begin() + 10);
        expected.erase(expected.begin() + 3);
        EXPECT_EQ(taken, expected);
    }
    EXPECT_EQ(job.progress->state, 2);
    EXPECT_EQ(job.progress->done, static_cast<int64_t>(keys.size()));
    EXPECT_GT(notified.load(), 0);
    EXPECT_FALSE(FileExists(kAreaJournal));
    EXPECT_EQ(ReadBytes(TilePath(keys[3])), "cached");
    for (const TileKey& key : keys)
        EXPECT_TRUE(store.TileExists(key) || store.MarkerExists(key));
    EXPECT_EQ(store.downloadQueue.precacheState, 0);
}

TEST(AreaJobWalk, SkipsWhatTheTreeOrAPackHoldsAndAsksForAnEmptyTileFile)
{
    TempFolder folder;
    CTileStore store;
    const char* box = "-40,-30,50,40";
    const std::vector<TileKey> keys = AreaKeys(Box(box), 3, 5);
    ASSERT_GT(keys.size(), 40u);
    // Beside the row folders' other tiles: what each holder keeps, and whether it is asked for.
    const struct {
        size_t at;
        const char* holder;
        bool asked;
    } cases[] = {
        {3, "a tile file", false}, {4, "a missing marker", false}, {7, "an empty tile file", true},
        {20, "a pack's tile", false}, {21, "a pack's missing marker", false}, {30, "nothing", true},
    };
    PackBuilder pack;
    for (const auto& c : cases) {
        const std::string holder = c.holder;
        if (holder == "a tile file")
            PutTile(keys[c.at], "cached");
        else if (holder == "a missing marker")
            PutMarker(keys[c.at]);
        else if (holder == "an empty tile file")
            PutTile(keys[c.at], "");
        else if (holder == "a pack's tile")
            pack.Data(keys[c.at], SolidPng(1, 2, 3));
        else if (holder == "a pack's missing marker")
            pack.Missing(keys[c.at]);
    }
    pack.Write("held.tsp");
    store.LoadPacks();
    AreaJob job{store, {}, Record(box, 3, 5), Box(box)};
    HandWorker worker(store);
    RunAreaJob(job);
    const std::vector<TileKey> taken = worker.Taken();
    for (const auto& c : cases)
        EXPECT_EQ(std::count(taken.begin(), taken.end(), keys[c.at]), c.asked ? 1 : 0) << c.holder;
    EXPECT_EQ(taken.size(), keys.size() - 4);
}

TEST(AreaJobWalk, AResumedJobBeginsWhereItsSettledTilesEnd)
{
    TempFolder folder;
    CTileStore store;
    const char* box = "100,-10,140,30";
    const std::vector<TileKey> keys = AreaKeys(Box(box), 2, 6);
    ASSERT_GT(keys.size(), 60u);
    AreaJob job{store, {}, Record(box, 2, 6), Box(box)};
    // The first 40 were settled before the job was stopped, and one more was stored while it
    // was in flight.
    job.record.done = 40;
    job.record.counts.stored = 40;
    PutTile(keys[45], "arrived before the kill");
    HandWorker worker(store);
    RunAreaJob(job);
    const std::vector<TileKey> taken = worker.Taken();
    std::vector<TileKey> expected(keys.begin() + 40, keys.end());
    expected.erase(expected.begin() + 5);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(job.progress->done, static_cast<int64_t>(keys.size()));
}

TEST(AreaJobWalk, AStopKeepsTheJournalWithWhatWasSettled)
{
    TempFolder folder;
    CTileStore store;
    const char* box = "-180,-85,180,85";
    AreaJob job{store, {}, Record(box, 0, 6), Box(box)};
    // No worker: the walk fills the queue up to its back-pressure and waits there.
    std::thread stopper([&] {
        while (store.downloadQueue.Count() < kPrecacheBackPressureKeys)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        store.downloadQueue.Stop();
    });
    RunAreaJob(job);
    stopper.join();
    EXPECT_EQ(job.progress->state, 3);
    AreaJobRecord record;
    std::string error;
    ASSERT_TRUE(ReadAreaJournal(kAreaJournal, record, error)) << error;
    EXPECT_EQ(record.done, 0);
    EXPECT_EQ(record.total, job.record.total);
    EXPECT_EQ(record.spec.text, box);
}

TEST(AreaJobWalk, ACancelKeepsTheJournalAndLeavesTheQueueRunning)
{
    TempFolder folder;
    CTileStore store;
    const char* box = "-180,-85,180,85";
    AreaJob job{store, {}, Record(box, 0, 8), Box(box)};
    HandWorker worker(store);
    std::thread canceller([&] {
        while (worker.Taken().size() < 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        job.progress->cancel = true;
    });
    RunAreaJob(job);
    canceller.join();
    EXPECT_EQ(job.progress->state, 3);
    EXPECT_EQ(store.downloadQueue.stop.load(), 0) << "the workers go on for the window";
    AreaJobRecord record;
    std::string error;
    ASSERT_TRUE(ReadAreaJournal(kAreaJournal, record, error)) << error;
    EXPECT_GT(record.done, 0);
    EXPECT_LT(record.done, job.record.total);
    // What it queued is still taken; then another precache may start.
    EXPECT_TRUE(WaitFor([&] { return store.downloadQueue.precacheState.load() == 0; }));
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
}
