#pragma once
// Precaching: queue a whole zoom level, or everything under a selected tile, for download,
// walking the tiles on a thread of its own.

#include <cstdint>
#include <memory>
#include <string>

#include "store/tile_store.h"

// Tiles in a selected tile and all tiles under it over i more detailed levels: (4^(i+1) - 1) / 3.
inline constexpr int32_t QuadTreeCounts[10] = {1, 5, 21, 85, 341, 1365, 5461, 21845, 87381, 349525};

// Why the precache commands are disabled for a source whose server forbids precaching.
inline constexpr const char* kNoBulkDownloading = "The tile source does not permit bulk downloading";

inline constexpr int32_t kPrecacheBackPressureKeys = 100; // queued keys that make a walk pause
inline constexpr int32_t kPrecacheProgressStep = 789;     // examined tiles between notifications

// How a walk holds back after a push that leaves kPrecacheBackPressureKeys or more queued:
// one pause of the store's precachePauseMs (the zoom and selection walks), or slices of
// kPrecachePauseSliceMs until the workers have taken the queue below that (area jobs, which
// so keep the workers busy however fast they are). No pause when precachePauseMs is 0.
enum class PrecachePause { Fixed, UntilBelow };
inline constexpr int kPrecachePauseSliceMs = 2;

// Queues the key unless it is stored or marked missing, then holds back as pause says; true
// when it is on its way: queued now, or already queued or being fetched.
bool QueueIfAbsent(CTileStore& store, const TileKey& key, PrecachePause pause = PrecachePause::Fixed);
// The same for a key whose tile file and missing marker the cache tree is known not to hold:
// only the packs are asked.
bool QueueIfNotPacked(CTileStore& store, const TileKey& key, PrecachePause pause);
// Counts one examined tile off precacheLeft, notifying window every kPrecacheProgressStep.
void CountExamined(CTileQueue& queue, const TilesChangedFn& window);

// The record handed to a precache thread, which frees it when the job ends.
struct PrecacheJob {
    TilesChangedFn window; // posts the progress notification to the view
    CTileStore& store;
    int32_t mode = 0;       // 0 whole zoom level, 1 everything under a selected tile
    int32_t zoom = 0;       // the level (mode 0) or the selected tile's zoom (mode 1)
    int32_t bottomZoom = 0; // mode 1: the most detailed zoom to go down to
    int32_t col = 0;        // mode 1: the selected cell, counted from the grid's left column
    int32_t row = 0;        //         and top row
    int32_t type = Map;
    // Mode 1: the grid's left column and top row when the tile was selected. Captured on the
    // user-interface thread, which owns the grid and may scroll it while the job runs.
    int32_t left = 0;
    int32_t top = 0;
};

// Why a source has nothing of a map type to fetch or serve.
inline constexpr const char* kNoTilesOfType = "the source has no tiles of this map type";

// Why a whole zoom level of the map type holds nothing for the source to fetch: it has no
// such layer, the zoom is outside its zooms, or its bounds or coverage hold no tile there.
// Empty when there are tiles to look at.
std::string NothingToFetch(const TileSource& source, int32_t zoom, int32_t type);

// A job for a whole zoom level.
std::unique_ptr<PrecacheJob> MakeZoomLevelJob(CTileStore& store, TilesChangedFn window, int32_t zoom, int32_t type);
// A job for the tiles under grid cell (col, row); reads the grid position, so it is made on the
// user-interface thread.
std::unique_ptr<PrecacheJob> MakeSelectionJob(CTileStore& store, TilesChangedFn window, int32_t zoom,
                                              int32_t bottomZoom, int32_t col, int32_t row, int32_t type);

// Thread procedure: runs the job's walk (nothing for an unknown mode), then frees the job.
void PrecacheThread(std::unique_ptr<PrecacheJob> job);

// Starts the job on a thread that the job's store keeps and joins before it is destroyed;
// false, with nothing started, for a source that does not permit bulk downloading and while
// another walk runs or its keys are still queued.
bool StartPrecache(std::unique_ptr<PrecacheJob> job);
