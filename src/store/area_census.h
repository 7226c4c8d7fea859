#pragma once
// An area over a range of zooms as one source serves it: how many tiles, how many of them the
// cache holds neither as a tile nor as a missing marker, and what those may weigh, judged from
// the source's own cached tiles.

#include <atomic>
#include <cstdint>
#include <vector>

#include "area/area_rows.h"
#include "area/geo_area.h"
#include "store/cached_rows.h"
#include "store/tile_store.h"

// The spans of row y that the source's rectangles of the zoom (program numbering) serve.
void ServedSpans(const std::vector<CoverageRect>& rects, int32_t y, const std::vector<ColumnSpan>& spans,
                 std::vector<ColumnSpan>& served);

// The columns within served of row y whose tile file or missing marker the cache tree holds,
// sorted and each once, from one listing of the row folder.
void TreeColumns(const CachedRowLister& tree, int32_t y, const std::vector<ColumnSpan>& served,
                 std::vector<int32_t>& columns);

// The tiles of the area that the source serves at usual zooms first to last, of the type.
int64_t CountServedTiles(const TileSource& source, const GeoArea& area, int32_t firstZoom, int32_t lastZoom,
                         int32_t type);

struct ZoomCensus {
    int32_t zoom = 0;       // usual numbering
    int64_t tiles = 0;      // served in the area
    int64_t notCached = 0;  // neither a tile nor a missing marker in the tree or any archive the store reads
    // Bytes a tile of this zoom weighs on average, from the source's cached tiles of the
    // nearest zooms that hold any (missing markers weigh nothing); negative when none does.
    double bytesPerTile = -1;
};

struct AreaCensus {
    int64_t tiles = 0;
    int64_t notCached = 0;
    bool hasEstimate = false;   // false: the cache holds no tile of the source to judge by
    int64_t estimatedBytes = 0; // of the tiles not cached
    std::vector<ZoomCensus> zooms;
    bool cancelled = false;
};

// Lists the cache for the area's rows; stops early, with cancelled set, once cancel is set.
AreaCensus TakeAreaCensus(const CTileStore& store, const GeoArea& area, int32_t firstZoom, int32_t lastZoom,
                          int32_t type, const std::atomic<bool>* cancel = nullptr);

// Bytes per tile at a usual zoom from the average weights of the zooms sampled (negative for
// none): its own; between two sampled zooms, on the geometric curve through them; beyond
// them, the trend of the two nearest continued (at most doubling or halving a zoom), or the
// nearest one's weight alone. Negative when no zoom is sampled.
double NearestWeight(const std::vector<double>& weightByZoom, int32_t zoom);
