// Precache walks over real cache folders and packs, and precache jobs on threads of their own.

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/precache.h"
#include "support/pack_builder.h"
#include "support/precache_fixture.h"
#include "support/pictures.h"
#include "support/temp_folder.h"

// Files, markers and pack entries of the walked type keep a tile out of the queue; those of
// another type do not. The state stays 2 until the last queued key is taken.
TEST(Precache, ZoomLevelQueuesOnlyWhatIsNeitherStoredNorMarked)
{
    TempFolder folder;
    CacheFile({0, 0, 15, Map});
    CacheMarker({1, 0, 15, Map});
    CacheFile({2, 0, 15, Map});
    CacheMarker({2, 0, 15, Map});
    CacheFile({3, 3, 15, Satellite});
    CacheMarker({0, 3, 15, Hybrid});
    PackBuilder()
        .Data({3, 0, 15, Map}, SolidPng(1, 2, 3))
        .Uniform({0, 1, 15, Map}, 10, 20, 30, 255)
        .Missing({1, 1, 15, Map})
        .Data({3, 3, 14, Map}, SolidPng(1, 2, 3))
        .Write("one.tsp");
    CTileStore store;
    store.LoadPacks();
    ASSERT_EQ(store.packs.size(), 1u);

    Notes notes;
    store.PrecacheZoomLevel(15, Map, notes.For(store.downloadQueue));
    ExpectProgress(notes, 16);
    EXPECT_EQ(store.downloadQueue.precacheLeft.load(), 0);
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 2);

    std::vector<TileKey> expected;
    for (int32_t y = 1; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            if (!(y == 1 && x < 2))
                expected.push_back({x, y, 15, Map});
    ASSERT_EQ(store.downloadQueue.Count(), static_cast<int32_t>(expected.size()));
    TileKey key;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(store.downloadQueue.precacheState.load(), 2);
        ASSERT_TRUE(store.downloadQueue.Pop(key, false));
        EXPECT_EQ(key, expected[i]);
    }
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
}

// A walk that reaches a tile a worker is fetching leaves it to the worker, and once stored
// the tile is not asked for again.
TEST(Precache, AKeyBeingFetchedIsNotQueuedAgain)
{
    TempFolder folder;
    CTileStore store;
    const TileKey key{1, 2, 15, Map};
    store.downloadQueue.Push(key);
    TileKey taken;
    ASSERT_TRUE(store.downloadQueue.PopUnless(taken, [] { return false; }));
    EXPECT_TRUE(QueueIfAbsent(store, key));
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
    CacheFile(key);
    store.downloadQueue.Release(key);
    EXPECT_FALSE(QueueIfAbsent(store, key));
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
}

// A walk that finds everything stored goes 0 -> 1 -> 0 with nothing queued.
TEST(Precache, WalkOverAStoredLevelEndsIdle)
{
    TempFolder folder;
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x)
            CacheFile({x, y, 16, Satellite});
    CTileStore store;
    Notes notes;
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
    store.PrecacheZoomLevel(16, Satellite, notes.For(store.downloadQueue));
    ExpectProgress(notes, 4);
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
    EXPECT_EQ(store.downloadQueue.precacheLeft.load(), 0);
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
}

struct Selection {
    const char* name;
    int32_t left, top, col, row, zoom, bottomZoom;
    int32_t firstX, firstY; // the selected tile as the walk sees it
    bool childrenCovered;   // whether the zoom-6 tiles under it lie in the coverage
};

void PrintTo(const Selection& selection, std::ostream* out)
{
    *out << selection.name;
}

class SelectionWalk : public ::testing::TestWithParam<Selection> {};

// 21 tiles under a zoom-7 tile down to zoom 5: stored ones and uncovered ones are skipped,
// every one is counted.
TEST_P(SelectionWalk, QueuesCoveredTilesUnderTheSelectedCell)
{
    const Selection& s = GetParam();
    TempFolder folder;
    // Stored or marked in the covered selection: the tile itself, a zoom-6 child, zoom-5 tiles.
    CacheFile({150, 200, 7, Map});
    CacheMarker({301, 401, 6, Map});
    PackBuilder().Data({601, 800, 5, Map}, SolidPng(1, 2, 3)).Missing({603, 803, 5, Map}).Write("p.tsp");
    CTileStore store;
    store.LoadPacks();
    store.left = s.left;
    store.top = s.top;
    Notes notes;
    store.PrecacheUnderTile(s.col, s.row, s.zoom, s.bottomZoom, Map, notes.For(store.downloadQueue));
    ExpectProgress(notes, QuadTreeCounts[s.zoom - s.bottomZoom]);
    EXPECT_EQ(store.downloadQueue.precacheLeft.load(), 0);

    std::vector<TileKey> expected;
    const std::vector<TileKey> skipped = {
        {150, 200, 7, Map}, {301, 401, 6, Map}, {601, 800, 5, Map}, {603, 803, 5, Map}};
    for (int32_t level = 0; level <= s.zoom - s.bottomZoom; ++level) {
        int64_t size = int64_t{1} << level;
        for (int64_t y = s.firstY * size; y < (s.firstY + 1) * size; ++y)
            for (int64_t x = s.firstX * size; x < (s.firstX + 1) * size; ++x) {
                TileKey key{int32_t(x), int32_t(y), s.zoom - level, Map};
                bool covered = y >= 0 && y < TilesPerAxis(key.zoom) && (level == 0 || s.childrenCovered);
                if (covered && std::find(skipped.begin(), skipped.end(), key) == skipped.end())
                    expected.push_back(key);
            }
    }
    EXPECT_EQ(DrainNow(store.downloadQueue), expected);
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, SelectionWalk,
    ::testing::Values(Selection{"Covered", 148, 195, 2, 5, 7, 5, 150, 200, true},
                      // A cell left of the world shows its wrapped copy, and that is what is queued.
                      Selection{"WrappedColumn", -1024 + 148, 195, 2, 5, 7, 5, 150, 200, true},
                      Selection{"ChildrenOutsideCoverage", 0, 0, 0, 0, 7, 5, 0, 0, false},
                      Selection{"RowBelowTheWorld", 0, 1024, 3, 0, 7, 5, 3, 1024, false},
                      Selection{"SameLevel", 150, 200, 0, 0, 7, 7, 150, 200, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct Depth {
    int32_t bottomZoom;
    int32_t depth;
};

class SelectionDepth : public ::testing::TestWithParam<Depth> {};

// The number of tiles examined and queued under a covered tile of an empty cache.
TEST_P(SelectionDepth, ExaminesTheQuadTreeCount)
{
    const auto [bottomZoom, depth] = GetParam();
    const int32_t zoom = bottomZoom + depth;
    // A tile whose zoom-6 descendants all lie in one coverage rectangle (x 0-751, y 560-727).
    const int32_t x = zoom >= 6 ? 80 >> (zoom - 6) : 80 << (6 - zoom);
    const int32_t y = zoom >= 6 ? 600 >> (zoom - 6) : 600 << (6 - zoom);
    TempFolder folder;
    CountingStore store;
    store.left = x;
    store.top = y - 1;
    Notes notes;
    QueueDrain drain(store.downloadQueue);
    store.PrecacheUnderTile(0, 1, zoom, bottomZoom, Map, notes.For(store.downloadQueue));
    std::vector<TileKey> keys = drain.Finish();
    ASSERT_EQ(static_cast<int32_t>(keys.size()), QuadTreeCounts[depth]);
    ExpectProgress(notes, QuadTreeCounts[depth]);
    EXPECT_EQ(keys.front(), (TileKey{x, y, zoom, Map}));
    EXPECT_EQ(keys.back().zoom, bottomZoom);
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end(), [](const TileKey& a, const TileKey& b) {
                  return !WalkOrder(a, b);
              }),
              keys.end());
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, SelectionDepth,
                         ::testing::Values(Depth{0, 0}, Depth{0, 1}, Depth{0, 5}, Depth{0, 9}, Depth{2, 1},
                                           Depth{2, 3}),
                         [](const auto& info) {
                             return "Bottom" + std::to_string(info.param.bottomZoom) + "Depth" +
                                    std::to_string(info.param.depth);
                         });

// Depths the selection cannot produce leave everything as it was.
TEST(Precache, SelectionOutsideTheAllowedDepthsDoesNothing)
{
    TempFolder folder;
    CTileStore store;
    const std::pair<int32_t, int32_t> cases[] = {{10, 0}, {1, 2}, {18, 17}, {0, -3}};
    for (auto [zoom, bottom] : cases) {
        store.PrecacheUnderTileAt(0, 0, zoom, bottom, Map, [] { FAIL() << "notified"; });
        EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
        EXPECT_EQ(store.downloadQueue.precacheLeft.load(), 0);
        EXPECT_TRUE(store.downloadQueue.IsEmpty());
    }
}

// With stop set, a walk examines nothing more: from the start, or from the tile after a notification.
TEST(Precache, StopEndsAWalkAtTheNextTile)
{
    for (int32_t mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode);
        TempFolder folder;
        auto walk = [mode](CTileStore& store, const TilesChangedFn& notify) {
            if (mode == 0)
                store.PrecacheZoomLevel(12, Map, notify);
            else
                store.PrecacheUnderTileAt(1, 9, 12, 6, Map, notify); // all of it covered
        };
        const int32_t total = mode == 0 ? 1024 : QuadTreeCounts[6];
        {
            CTileStore store;
            store.downloadQueue.stop = 1;
            walk(store, [] { FAIL() << "notified"; });
            EXPECT_TRUE(store.downloadQueue.IsEmpty());
            EXPECT_EQ(store.downloadQueue.precacheState.load(), 2);
            EXPECT_EQ(store.downloadQueue.precacheLeft.load(), 0);
        }
        {
            CountingStore store;
            int32_t seenLeft = -1;
            QueueDrain drain(store.downloadQueue);
            walk(store, [&] {
                if (seenLeft < 0) {
                    seenLeft = store.downloadQueue.precacheLeft.load();
                    store.downloadQueue.stop = 1;
                }
            });
            ASSERT_GT(seenLeft, 0);
            EXPECT_EQ(store.downloadQueue.precacheState.load(), 2);
            EXPECT_EQ(store.downloadQueue.precacheLeft.load(), 0);
            // The consumer may have given up on stop too: what it took and what is left make the walk.
            store.downloadQueue.stop = 0;
            std::vector<TileKey> keys = drain.Finish();
            for (const TileKey& key : DrainNow(store.downloadQueue))
                if (!(key == kEndKey))
                    keys.push_back(key);
            EXPECT_EQ(static_cast<int32_t>(keys.size()), total - seenLeft);
        }
    }
}

// With nobody consuming, the walk pauses after each push once 100 keys wait, and still
// ends when stop is set from another thread.
TEST(Precache, BackPressureHoldsTheQueueNearOneHundredKeys)
{
    TempFolder folder;
    CTileStore store;
    auto start = std::chrono::steady_clock::now();
    std::thread walker([&] { store.PrecacheZoomLevel(9, Map, {}); });
    while (store.downloadQueue.Count() < 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    int32_t queued = store.downloadQueue.Count();
    auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // At most one push per pause after the hundredth key.
    EXPECT_LE(queued, 100 + elapsedMs / 100 + 1);
    EXPECT_GE(queued, 100);
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 1);

    store.downloadQueue.stop = 1;
    walker.join();
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 2);
    EXPECT_EQ(store.downloadQueue.precacheLeft.load(), 0);
}

// Jobs on their own threads: both modes, the hybrid view's overlay type, an unknown mode.
TEST(PrecacheThread, RunsTheJobsWalk)
{
    TempFolder folder;
    CacheFile({150, 200, 7, Hybrid});
    CacheFile({300, 400, 6, Satellite}); // another type: does not keep the overlay out
    CTileStore store;
    Notes notes;

    ASSERT_TRUE(StartPrecache(MakeZoomLevelJob(store, notes.For(store.downloadQueue), 14, Satellite)));
    store.precacheThreads.JoinAll();
    std::vector<TileKey> keys = DrainNow(store.downloadQueue);
    ASSERT_EQ(keys.size(), 64u);
    EXPECT_TRUE(std::all_of(keys.begin(), keys.end(), [](const TileKey& k) { return k.type == Satellite; }));
    EXPECT_EQ(notes.left, std::vector<int32_t>{0});

    // The grid position is taken when the job is made; scrolling afterwards changes nothing.
    store.left = 140;
    store.top = 190;
    auto job = MakeSelectionJob(store, {}, 7, 6, 10, 10, Hybrid);
    store.left = 0;
    store.top = 0;
    ASSERT_TRUE(StartPrecache(std::move(job)));
    store.precacheThreads.JoinAll();
    keys = DrainNow(store.downloadQueue);
    std::vector<TileKey> expected = {{300, 400, 6, Hybrid}, {301, 400, 6, Hybrid}, {300, 401, 6, Hybrid},
                                     {301, 401, 6, Hybrid}};
    EXPECT_EQ(keys, expected);

    auto unknown = MakeZoomLevelJob(store, [] { FAIL() << "notified"; }, 14, Map);
    unknown->mode = 2;
    ASSERT_TRUE(StartPrecache(std::move(unknown)));
    store.precacheThreads.JoinAll();
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
    EXPECT_EQ(store.precacheThreads.Count(), 0u);
}

// Destroying the store while a job walks, held back by a full queue, stops and joins it first.
TEST(PrecacheThread, StoreDestructionJoinsRunningJobs)
{
    TempFolder folder;
    PackBuilder().Missing({0, 0, 6, Map}).Write("p.tsp");
    auto store = std::make_unique<CTileStore>();
    store->LoadPacks();
    // Each job holds a copy of its callable until the job is freed at the end of its thread.
    auto token = std::make_shared<int>(0);
    TilesChangedFn notify = [token] {};
    ASSERT_TRUE(StartPrecache(MakeZoomLevelJob(*store, notify, 6, Map)));
    notify = nullptr;
    while (store->downloadQueue.Count() < 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(store->precacheThreads.Count(), 1u);
    EXPECT_EQ(token.use_count(), 2);
    store.reset();
    EXPECT_EQ(token.use_count(), 1);
}

// A start is recorded in the same step as its check, before its thread runs: a second start
// in that moment, of either kind, is refused and starts nothing, and a failed start records nothing.
TEST(PrecacheThread, OneWalkAtATime)
{
    TempFolder folder;
    CTileStore store;
    store.precachePauseMs = 0;
    auto token = std::make_shared<int>(0);
    TilesChangedFn notify = [token] {};
    // Its keys stay queued, so it counts as running even once its walk has ended.
    ASSERT_TRUE(StartPrecache(MakeZoomLevelJob(store, notify, 13, Map)));
    EXPECT_NE(store.downloadQueue.precacheState.load(), 0);
    EXPECT_FALSE(StartPrecache(MakeZoomLevelJob(store, notify, 10, Map)));
    EXPECT_FALSE(StartPrecache(MakeSelectionJob(store, notify, 9, 0, 10, 75, Map)));
    EXPECT_EQ(store.precacheThreads.Count(), 1u);
    EXPECT_FALSE(StartPrecache(nullptr));
    EXPECT_NE(store.downloadQueue.precacheState.load(), 0);

    // Once the walk is over and its keys taken, the next one may start.
    store.precacheThreads.JoinAll();
    EXPECT_EQ(DrainNow(store.downloadQueue).size(), 256u);
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
    EXPECT_EQ(token.use_count(), 2); // the refused jobs were freed
    ASSERT_TRUE(StartPrecache(MakeZoomLevelJob(store, notify, 14, Map)));
    store.precacheThreads.JoinAll();
    EXPECT_EQ(DrainNow(store.downloadQueue).size(), 64u);
}
