// Whole-zoom-level precache walks over an empty cache: what each level examines and queues.

#include <vector>

#include <gtest/gtest.h>

#include "download/precache.h"
#include "support/precache_fixture.h"
#include "support/temp_folder.h"

struct ZoomCount {
    int32_t zoom;
    int32_t tiles; // as the menu texts give them
};

class ZoomLevelWalk : public ::testing::TestWithParam<ZoomCount> {};

// Every tile of the level's coverage rows, once each: rows of the table in table order,
// then rows of tiles top to bottom, each left to right.
TEST_P(ZoomLevelWalk, ExaminesAndQueuesEveryTileOfAnEmptyCache)
{
    const auto [zoom, tiles] = GetParam();
    TempFolder folder;
    CountingStore store;
    Notes notes;
    QueueDrain drain(store.downloadQueue);
    store.PrecacheZoomLevel(zoom, Satellite, notes.For(store.downloadQueue));
    EXPECT_EQ(store.downloadQueue.precacheLeft.load(), 0);
    std::vector<TileKey> keys = drain.Finish();

    ASSERT_EQ(static_cast<int32_t>(keys.size()), tiles);
    ExpectProgress(notes, tiles);
    EXPECT_EQ(store.downloadQueue.precacheState.load(), 0);
    size_t i = 0;
    for (const CoverageRect& rect : CoverageTable) {
        if (rect.zoom != zoom)
            continue;
        for (int32_t y = rect.minY; y <= rect.maxY; ++y)
            for (int32_t x = rect.minX; x <= rect.maxX; ++x, ++i)
                ASSERT_EQ(keys[i], (TileKey{x, y, zoom, Satellite})) << "tile " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(MenuCounts, ZoomLevelWalk,
                         ::testing::Values(ZoomCount{17, 1}, ZoomCount{16, 4}, ZoomCount{15, 16},
                                           ZoomCount{14, 64}, ZoomCount{13, 256}, ZoomCount{12, 1024},
                                           ZoomCount{11, 4096}, ZoomCount{10, 16384}, ZoomCount{9, 65536},
                                           ZoomCount{8, 262144}, ZoomCount{7, 1048576},
                                           ZoomCount{6, 1136256}),
                         [](const auto& info) { return "Zoom" + std::to_string(info.param.zoom); });
