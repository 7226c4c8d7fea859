#pragma once
// The tile manager: queues, retry set, open packs, the visible grid and the download switch.
// Its operations live beside the subsystem they belong to:
//   presence checks and packs  tile_store.cpp
//   resolver                   tile_resolver.cpp
//   visible grid               tile_grid.cpp
//   precache walks             download/precache.cpp
//   status image               download/status_image.cpp

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <FreeImage.h>

#include "download/tile_queue.h"
#include "pack/tile_pack.h"
#include "tiles/tile_key.h"

// Posts the tiles-changed notification to the view; callable from any thread.
using TilesChangedFn = std::function<void()>;

class CTileStore {
public:
    CTileStore() = default;
    ~CTileStore();
    CTileStore(const CTileStore&) = delete;
    CTileStore& operator=(const CTileStore&) = delete;

    // Presence in the cache tree or any open pack; the column is taken as given.
    bool TileExists(const TileKey& key) const;
    bool MarkerExists(const TileKey& key) const;

    // Opens every "*.tsp" file of the working folder into the pack set.
    void LoadPacks();

    // The decoded 24-bit picture for a key, or its enlarged ancestor; the caller owns it.
    FIBITMAP* ResolveTile(TileKey key, bool request);

    // Visible grid.
    FIBITMAP* TileAt(int32_t col, int32_t row) const;
    void ResizeGrid(int32_t newCols, int32_t newRows);
    void ScrollWest();
    void ScrollEast();
    void ScrollNorth();
    void ScrollSouth();
    bool ReloadTile(TileKey key);
    void RebuildGrid();
    void SetPosition(int32_t zoom, int32_t left, int32_t top);
    void FreeGrid();

    CTileQueue downloadQueue;
    CTileQueue completedQueue;
    CTileKeySet retrySet;
    int32_t zoom = 14;
    int32_t left = 0;
    int32_t top = 0;
    int32_t cols = 0;
    int32_t rows = 0;
    int32_t downloadTiles = 1;
    int32_t mapType = Map;
    // Consulted in the set's order; the set owns the packs.
    std::set<std::unique_ptr<TilePack>> packs;
    // tiles[r][c]; empty until the first resize. The store owns every bitmap.
    std::vector<std::vector<FIBITMAP*>> tiles;

private:
    bool HasGrid() const;
    // Resolves the cell's tile, asking for it when it is missing.
    FIBITMAP* ResolveCell(int32_t col, int32_t row);
};
