// The visible grid over a real cache tree; resolve orders are read back from the download queue,
// into which the resolver appends every missing tile in the order it resolves them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/tile_fixtures.h"
#include "store/tile_store.h"

namespace {

using Cells = std::vector<std::pair<int32_t, int32_t>>; // (column, row)

// Turns grid cells into tile keys by adding the origin, keeping the cells' order, since the tests
// compare whole queues in sequence. With an origin of 0, 0 the cells are already world columns and
// rows.
std::vector<TileKey> KeysOf(const Cells& cells, int32_t left, int32_t top, int32_t zoom, int32_t type = Map)
{
    std::vector<TileKey> keys;
    for (auto [c, r] : cells)
        keys.push_back({left + c, top + r, zoom, type});
    return keys;
}

std::vector<TileKey> Join(std::vector<TileKey> a, const std::vector<TileKey>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every tile of zoom 15 as one colour, so each zoom-14 cell shows a fallback.
void CacheParents()
{
    const std::string png = SolidPng(200, 100, 255);
    // Zoom 15 has 2^(17 - 15) = 4 columns and rows, so this covers the whole world.
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            PutTile({x, y, 15, Map}, png);
}

// A fallback made from the cached 200, 100, 255 tells how its cell was resolved. It is tinted to
// 200, 90, 204 when the cell's own tile was asked for, and keeps its plain colour when nothing was
// requested.
const Pixel kTinted{200, 90, 204, 255};
const Pixel kPlain{200, 100, 255, 255};

Pixel CornerOf(FIBITMAP* bitmap)
{
    // An empty cell gives -1 in every channel, which no real pixel has, so a comparison fails
    // cleanly where reading the bitmap would crash.
    return bitmap ? PixelAt(bitmap, 0, 0) : Pixel{-1, -1, -1, -1};
}

// The cells' bitmaps in row-major order.
std::vector<FIBITMAP*> Snapshot(const CTileStore& store)
{
    // The store keeps ownership. After an operation that may replace cells, these pointers serve
    // only for comparing identity: an equal pointer means that the cell was kept or moved, not
    // resolved again.
    std::vector<FIBITMAP*> cells;
    for (int32_t r = 0; r < store.rows; ++r)
        for (int32_t c = 0; c < store.cols; ++c)
            cells.push_back(store.TileAt(c, r));
    return cells;
}

// Each test gets a new folder and a new store, which starts without cells at zoom 14 with its
// origin at 0, 0. The folder is declared first, so it outlives the store.
class Grid : public ::testing::Test {
protected:
    TempFolder folder;
    CTileStore store;
};

TEST_F(Grid, RebuildResolvesCentreFirstWithTiesInRowOrder)
{
    struct Case {
        int32_t cols, rows;
        Cells order;
    };
    // The centre is cell (cols / 2, rows / 2), so (2, 2) for 5 x 4 and (2, 1) for 4 x 3. Order
    // follows straight-line distance: in the first case (1, 1) at squared distance 2 comes before
    // (2, 0) at 4, though both are two steps away. Equal distances go row by row, then by column.
    const std::vector<Case> cases = {
        {5, 4, {{2, 2}, {2, 1}, {1, 2}, {3, 2}, {2, 3}, {1, 1}, {3, 1}, {1, 3}, {3, 3}, {2, 0},
                {0, 2}, {4, 2}, {1, 0}, {3, 0}, {0, 1}, {4, 1}, {0, 3}, {4, 3}, {0, 0}, {4, 0}}},
        {4, 3, {{2, 1}, {2, 0}, {1, 1}, {3, 1}, {2, 2}, {1, 0}, {3, 0}, {1, 2}, {3, 2}, {0, 1}, {0, 0}, {0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows);
        CTileStore fresh;
        fresh.ResizeGrid(c.cols, c.rows);
        // Together with the keys that the resize queued at zoom 14, this one has to be gone after
        // the move, or the drained list would begin with it.
        fresh.downloadQueue.Push({9, 9, 9, Map}); // a request of the old position
        fresh.SetPosition(13, 2, 1);
        EXPECT_EQ(fresh.zoom, 13);
        EXPECT_EQ(fresh.left, 2);
        EXPECT_EQ(fresh.top, 1);
        EXPECT_EQ(DrainQueue(fresh.downloadQueue), KeysOf(c.order, 2, 1, 13));
        // The queue is empty by now, so the same list again shows that a rebuild asks for every
        // cell anew, even without a move.
        fresh.RebuildGrid();
        EXPECT_EQ(DrainQueue(fresh.downloadQueue), KeysOf(c.order, 2, 1, 13));
    }
}

TEST_F(Grid, ResizeResolvesNewCellsInRowOrderAndKeepsTheOthers)
{
    CacheParents();
    // Growing from no cells goes plainly row by row, unlike a rebuild, which starts at the centre.
    store.ResizeGrid(3, 2);
    EXPECT_EQ(DrainQueue(store.downloadQueue), KeysOf({{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}, 0, 0, 14));

    store.ResizeGrid(4, 3);
    DrainQueue(store.downloadQueue);
    // Re-resolving now would give untinted pictures and queue nothing; kept cells must stay tinted.
    store.downloadTiles = 0;
    store.ResizeGrid(3, 2);
    EXPECT_EQ(store.cols, 3);
    EXPECT_EQ(store.rows, 2);
    EXPECT_EQ(store.TileAt(3, 0), nullptr);
    EXPECT_EQ(store.TileAt(0, 2), nullptr);
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 3; ++c)
            EXPECT_EQ(CornerOf(store.TileAt(c, r)), kTinted) << c << ", " << r;

    store.downloadTiles = 1;
    store.ResizeGrid(4, 3);
    // The earlier shrink dropped the outer cells, so they are asked for again: the new column's
    // cell in rows 0 and 1, then all of row 2. The six kept cells add nothing.
    EXPECT_EQ(DrainQueue(store.downloadQueue), KeysOf({{3, 0}, {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}}, 0, 0, 14));
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 4; ++c)
            EXPECT_EQ(CornerOf(store.TileAt(c, r)), kTinted) << c << ", " << r;
}

// In the hybrid view each cell asks for its satellite tile and then its overlay.
std::vector<TileKey> AsViewed(const std::vector<TileKey>& keys, int32_t mapType)
{
    // Other views ask for one tile per cell, so their keys pass through unchanged.
    if (mapType != Hybrid)
        return keys;
    std::vector<TileKey> both;
    for (const TileKey& key : keys) {
        both.push_back({key.x, key.y, key.zoom, Satellite});
        both.push_back({key.x, key.y, key.zoom, Hybrid});
    }
    return both;
}

TEST_F(Grid, ScrollsMoveCellsAndCancelTheLeavingKeysUnlessAPrecacheRuns)
{
    CacheParents();
    struct Case {
        const char* name;
        void (CTileStore::*scroll)();
        int32_t dc, dr; // where an old cell's picture moves
        Cells leaving, entering;
    };
    // A 3 x 2 grid at (2, 2); cells are named by their keys' columns and rows.
    const std::vector<Case> cases = {
        {"west", &CTileStore::ScrollWest, 1, 0, {{4, 2}, {4, 3}}, {{1, 2}, {1, 3}}},
        {"east", &CTileStore::ScrollEast, -1, 0, {{2, 2}, {2, 3}}, {{5, 2}, {5, 3}}},
        {"north", &CTileStore::ScrollNorth, 0, 1, {{2, 3}, {3, 3}, {4, 3}}, {{2, 1}, {3, 1}, {4, 1}}},
        {"south", &CTileStore::ScrollSouth, 0, -1, {{2, 2}, {3, 2}, {4, 2}}, {{2, 4}, {3, 4}, {4, 4}}},
    };
    const Cells initial = {{2, 2}, {3, 2}, {4, 2}, {2, 3}, {3, 3}, {4, 3}};
    for (const Case& c : cases)
        for (int32_t mapType : {Map, Hybrid})
            for (int precache = 0; precache < 2; ++precache) {
                SCOPED_TRACE(testing::Message() << c.name << ", type " << mapType << (precache ? ", precache" : ""));
                CTileStore fresh;
                fresh.mapType = mapType;
                // The origin can be set directly because the grid has no cells yet; the resize
                // then resolves them at 2, 2.
                fresh.left = fresh.top = 2;
                fresh.ResizeGrid(3, 2);
                // Set only after the resize, so the initial requests are queued alike in both runs
                // and only the scroll sees the precache.
                fresh.downloadQueue.precacheState = precache;
                const std::vector<FIBITMAP*> before = Snapshot(fresh);

                (fresh.*c.scroll)();

                // The origin moves against the pictures: scrolling west shifts them one column
                // right (dc = 1) and takes left from 2 to 1.
                EXPECT_EQ(fresh.left, 2 - c.dc);
                EXPECT_EQ(fresh.top, 2 - c.dr);
                // Only the key of the view's own type leaves the queue: in the hybrid view the overlay.
                const std::vector<TileKey> cancelled = KeysOf(c.leaving, 0, 0, 14, mapType);
                // Expected are the old requests in their first order, without the cancelled ones,
                // followed by the entering cells row by row. While a precache runs nothing is
                // cancelled, so all the old requests stay.
                std::vector<TileKey> expected;
                for (const TileKey& key : AsViewed(KeysOf(initial, 0, 0, 14), mapType))
                    if (precache || std::find(cancelled.begin(), cancelled.end(), key) == cancelled.end())
                        expected.push_back(key);
                EXPECT_EQ(DrainQueue(fresh.downloadQueue),
                          Join(expected, AsViewed(KeysOf(c.entering, 0, 0, 14), mapType)));
                // Only map tiles of zoom 15 are cached, so the hybrid view has no pictures to
                // follow.
                if (mapType != Map)
                    continue;
                for (int32_t r = 0; r < 2; ++r)
                    for (int32_t col = 0; col < 3; ++col) {
                        // Finds where the cell's picture was before the scroll. Going west, column
                        // 1 must hold the old column 0's very bitmap, while column 0 comes from
                        // -1, outside the old grid, and so has to be freshly resolved.
                        const int32_t oc = col - c.dc, orow = r - c.dr;
                        FIBITMAP* cell = fresh.TileAt(col, r);
                        if (oc >= 0 && oc < 3 && orow >= 0 && orow < 2)
                            EXPECT_EQ(cell, before[orow * 3 + oc]) << col << ", " << r;
                        else
                            EXPECT_EQ(CornerOf(cell), kTinted) << col << ", " << r;
                    }
            }
}

TEST_F(Grid, CellsShowTheirOwnTilesThroughEveryOperation)
{
    // Every zoom-14 tile in a colour of its own: blue = 30 x, green = 30 y.
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            PutTile({x, y, 14, Map}, SolidPng(static_cast<uint8_t>(30 * x), static_cast<uint8_t>(30 * y), 5));
    // Reads the origin from the store at each call, so it can follow any step. Columns wrap at 8,
    // rows do not: the steps below keep rows within 0 to 7, where the tiles exist.
    auto expectPlaced = [&](const char* step) {
        SCOPED_TRACE(step);
        for (int32_t r = 0; r < store.rows; ++r)
            for (int32_t c = 0; c < store.cols; ++c)
                EXPECT_EQ(CornerOf(store.TileAt(c, r)),
                          (Pixel{30 * WrapX(store.left + c, 14), 30 * (store.top + r), 5, 255}))
                    << c << ", " << r;
    };
    store.ResizeGrid(3, 2);
    expectPlaced("resize");
    store.SetPosition(14, 6, 5);
    expectPlaced("set position");
    store.ScrollEast();
    store.ScrollEast(); // columns 8 and 9 wrap to 0 and 1
    expectPlaced("east");
    store.ScrollSouth();
    expectPlaced("south");
    store.ScrollWest();
    expectPlaced("west");
    store.ScrollNorth();
    expectPlaced("north");
    // The origin is now 7, 5, so the four columns show world columns 7, 0, 1 and 2, and the rows
    // reach 7, the last one.
    store.ResizeGrid(4, 3);
    expectPlaced("grow");
    // Every tile shown was in the cache, so no step had a reason to ask for one.
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
}

TEST_F(Grid, ScrollingAnEmptyGridOnlyMovesTheOrigin)
{
    store.ScrollWest();
    store.ScrollNorth();
    store.ScrollNorth();
    store.ScrollEast();
    store.ScrollEast();
    store.ScrollSouth();
    // One step west and two east give 1; two north and one south give -1. The origin is neither
    // wrapped nor clamped, even outside the world.
    EXPECT_EQ(store.left, 1);
    EXPECT_EQ(store.top, -1);
    EXPECT_EQ(store.TileAt(0, 0), nullptr);
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
}

TEST_F(Grid, RebuildDuringAPrecacheLeavesTheQueueAlone)
{
    store.ResizeGrid(2, 2);
    store.downloadQueue.precacheState = 1;
    store.SetPosition(14, 4, 4);
    // The old position's keys stay in front, where a rebuild would otherwise clear them. The new
    // ones follow centre first: (1, 1), its two neighbours, then (0, 0).
    EXPECT_EQ(DrainQueue(store.downloadQueue),
              Join(KeysOf({{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 0, 0, 14),
                   KeysOf({{1, 1}, {1, 0}, {0, 1}, {0, 0}}, 4, 4, 14)));
}

// Without cells there is nothing to resolve, yet a move still drops pending requests and keeps the
// new position for a later resize.
TEST_F(Grid, EmptyGridRebuildOnlyClearsTheQueueAndStoresThePosition)
{
    store.downloadQueue.Push({1, 1, 14, Map});
    store.SetPosition(10, 3, 4);
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
    EXPECT_EQ(store.zoom, 10);
    EXPECT_EQ(store.left, 3);
    EXPECT_EQ(store.top, 4);
    EXPECT_EQ(store.cols, 0);
    EXPECT_EQ(store.rows, 0);
    EXPECT_TRUE(store.tiles.empty());
}

TEST_F(Grid, TileAtLendsOnlyCellsInsideTheGrid)
{
    EXPECT_EQ(store.TileAt(0, 0), nullptr);
    CacheParents();
    store.ResizeGrid(3, 2);
    EXPECT_NE(store.TileAt(0, 0), nullptr);
    EXPECT_NE(store.TileAt(2, 1), nullptr);
    // One step beyond each side; the negative ones matter because a bare row-major index could
    // still land on some other cell.
    for (auto [c, r] : Cells{{-1, 0}, {3, 0}, {0, -1}, {0, 2}})
        EXPECT_EQ(store.TileAt(c, r), nullptr) << c << ", " << r;
    // A size without cells in one direction gives no grid at all.
    store.ResizeGrid(0, 2);
    EXPECT_EQ(store.cols, 0);
    EXPECT_EQ(store.rows, 0);
    EXPECT_EQ(store.TileAt(0, 0), nullptr);
}

// A key hits a cell when zoom and row match and the columns agree after wrapping at 8. The first
// cell's column -1 is world column 7, so 7 and -9 reach it too, while 10 wraps to 2, which the
// grid does not show. The type must be one that the view draws: the hybrid view takes satellite
// and overlay keys, but no map keys.
TEST_F(Grid, ReloadReplacesOnlyTheCellsOfTheKey)
{
    CacheParents();
    struct Case {
        const char* name;
        int32_t mapType;
        TileKey key;
        bool replaced;
    };
    // A 3 x 2 grid at (-1, 2), zoom 14: columns -1, 0, 1; rows 2, 3.
    const std::vector<Case> cases = {
        {"first cell, unwrapped column", Map, {-1, 2, 14, Map}, true},
        {"last cell", Map, {1, 3, 14, Map}, true},
        {"wrapped column of the first cell", Map, {7, 2, 14, Map}, true},
        {"another copy of the world's first cell", Map, {-9, 2, 14, Map}, true},
        {"wrapped column right of the grid", Map, {10, 2, 14, Map}, false},
        {"left of the grid", Map, {-2, 2, 14, Map}, false},
        {"right of the grid", Map, {2, 2, 14, Map}, false},
        {"above the grid", Map, {0, 1, 14, Map}, false},
        {"below the grid", Map, {0, 4, 14, Map}, false},
        {"another zoom", Map, {0, 2, 13, Map}, false},
        {"satellite key on the map", Map, {0, 2, 14, Satellite}, false},
        {"overlay key on the map", Map, {0, 2, 14, Hybrid}, false},
        {"satellite key on the hybrid view", Hybrid, {0, 2, 14, Satellite}, true},
        {"overlay key on the hybrid view", Hybrid, {0, 3, 14, Hybrid}, true},
        {"map key on the hybrid view", Hybrid, {0, 2, 14, Map}, false},
        {"satellite key on the satellite view", Satellite, {0, 2, 14, Satellite}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTileStore fresh;
        fresh.mapType = c.mapType;
        // The other views need fallbacks of their own: satellite tiles as JPEG and overlays as
        // PNG. The map's were cached once before the loop.
        if (c.mapType != Map)
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x) {
                    PutTile({x, y, 15, Satellite}, SolidJpeg(200, 100, 255));
                    PutTile({x, y, 15, Hybrid}, SolidPng(200, 100, 255));
                }
        // The position is set while the grid is empty, so only the resize resolves cells.
        fresh.SetPosition(14, -1, 2);
        fresh.ResizeGrid(3, 2);
        // Emptied here so that the check at the end speaks for the reload alone.
        DrainQueue(fresh.downloadQueue);
        const std::vector<FIBITMAP*> before = Snapshot(fresh);
        // Read from a cell, as JPEG and blending need not give kTinted exactly, and read before
        // the reload, which may replace that bitmap.
        const Pixel tinted = CornerOf(before[0]);

        EXPECT_EQ(fresh.ReloadTile(c.key), c.replaced);

        for (int32_t r = 0; r < 2; ++r)
            for (int32_t col = 0; col < 3; ++col) {
                FIBITMAP* cell = fresh.TileAt(col, r);
                // Column col shows world column WrapX(col - 1).
                const bool target = c.replaced && WrapX(col - 1, 14) == WrapX(c.key.x, 14) && r == c.key.y - 2;
                if (!target) {
                    EXPECT_EQ(cell, before[r * 3 + col]) << col << ", " << r;
                } else if (c.mapType == Satellite) {
                    // JPEG is lossy, so the plain colour cannot be expected to the digit; it is
                    // enough that the tint is gone.
                    EXPECT_NE(CornerOf(cell), tinted);
                } else {
                    EXPECT_EQ(CornerOf(cell), kPlain); // reloads never ask: untinted
                }
            }
        EXPECT_TRUE(fresh.downloadQueue.IsEmpty());
    }
}

TEST_F(Grid, ReloadRefreshesEveryCopyOfTheWorldThatShowsTheTile)
{
    // Zoom 16 has two columns: a grid of 5 at -1 shows world columns 1, 0, 1, 0, 1.
    PutTile({0, 0, 17, Map}, SolidPng(200, 100, 255));
    struct Case {
        int32_t x;
        std::vector<int32_t> replaced; // grid columns
    };
    // Grid column c shows world column WrapX(c - 1), so odd keys such as -1 and 7 hit columns 0, 2
    // and 4, and even ones such as -6 hit 1 and 3.
    const std::vector<Case> cases = {
        {1, {0, 2, 4}}, {-1, {0, 2, 4}}, {0, {1, 3}}, {2, {1, 3}}, {-6, {1, 3}}, {7, {0, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        CTileStore fresh;
        fresh.SetPosition(16, -1, 0);
        fresh.ResizeGrid(5, 1);
        DrainQueue(fresh.downloadQueue);
        const std::vector<FIBITMAP*> before = Snapshot(fresh);
        // Put in place after the snapshot, so every cell still shows the zoom 17 fallback and a
        // missed copy would keep its old bitmap.
        PutTile({WrapX(c.x, 16), 0, 16, Map}, SolidPng(1, 2, 3));

        EXPECT_TRUE(fresh.ReloadTile({c.x, 0, 16, Map}));
        for (int32_t col = 0; col < 5; ++col) {
            const bool target = std::find(c.replaced.begin(), c.replaced.end(), col) != c.replaced.end();
            if (target)
                EXPECT_EQ(CornerOf(fresh.TileAt(col, 0)), (Pixel{1, 2, 3, 255})) << col;
            else
                EXPECT_EQ(fresh.TileAt(col, 0), before[size_t(col)]) << col;
        }
        // Each copy owns a picture of its own.
        EXPECT_NE(fresh.TileAt(c.replaced[0], 0), fresh.TileAt(c.replaced[1], 0));
        EXPECT_TRUE(fresh.downloadQueue.IsEmpty());
        // Without this the next case would start with the tile already cached and would not begin
        // from the fallback.
        std::remove(TilePath({WrapX(c.x, 16), 0, 16, Map}).c_str());
    }
}

TEST_F(Grid, ReloadShowsAFinishedTileOrTheUntintedFallback)
{
    CacheParents();
    store.ResizeGrid(2, 1);
    EXPECT_EQ(CornerOf(store.TileAt(0, 0)), kTinted);
    EXPECT_EQ(CornerOf(store.TileAt(1, 0)), kTinted);

    PutTile({0, 0, 14, Map}, SolidPng(1, 2, 3)); // downloaded
    PutMarker({1, 0, 14, Map});                  // the service has none
    // Both reloads return true, since each cell gets a new picture: the first its own tile, the
    // second the parent's part again, now without the tint.
    EXPECT_TRUE(store.ReloadTile({0, 0, 14, Map}));
    EXPECT_TRUE(store.ReloadTile({1, 0, 14, Map}));
    EXPECT_EQ(CornerOf(store.TileAt(0, 0)), (Pixel{1, 2, 3, 255}));
    EXPECT_EQ(CornerOf(store.TileAt(1, 0)), kPlain);
}

// A reload that finds neither the tile nor a fallback returns false and leaves the cell alone,
// whether it was empty or had a picture. No parents are cached here, so removing the tile's file
// is enough to cause that.
TEST_F(Grid, ReloadThatResolvesToNothingKeepsTheCell)
{
    store.ResizeGrid(2, 1); // nothing cached: every cell is none
    EXPECT_FALSE(store.ReloadTile({0, 0, 14, Map}));
    EXPECT_EQ(store.TileAt(0, 0), nullptr);

    PutTile({1, 0, 14, Map}, SolidPng(1, 2, 3));
    EXPECT_TRUE(store.ReloadTile({1, 0, 14, Map}));
    std::remove(TilePath({1, 0, 14, Map}).c_str());
    EXPECT_FALSE(store.ReloadTile({1, 0, 14, Map}));
    // The picture outlives its file: a failed reload must not blank a cell that already shows
    // something.
    EXPECT_EQ(CornerOf(store.TileAt(1, 0)), (Pixel{1, 2, 3, 255}));
}

} // namespace
