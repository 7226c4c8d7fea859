#pragma once
// The tiles of an area one by one, as tests and benchmarks list them to hold against what the
// program does with whole runs of columns.

#include <cstdint>
#include <vector>

#include "area/area_rows.h"
#include "tiles/tile_key.h"

// Calls visit(x, y) for every tile of the area at a usual zoom, rows north to south, each west
// to east.
template <typename Visit>
void ForEachAreaTile(const GeoArea& area, int32_t zoom, Visit&& visit)
{
    AreaRows rows(area, zoom);
    std::vector<ColumnSpan> spans;
    int32_t y;
    while (rows.Next(y, spans))
        for (const ColumnSpan& span : spans)
            for (int32_t x = span.first; x <= span.last; ++x)
                visit(x, y);
}

// Every map tile of the area at usual zooms first to last, in an area job's order.
inline std::vector<TileKey> AreaKeys(const GeoArea& area, int32_t first, int32_t last)
{
    std::vector<TileKey> keys;
    for (int32_t zoom = first; zoom <= last; ++zoom)
        ForEachAreaTile(area, zoom, [&](int32_t x, int32_t y) { keys.push_back({x, y, kMaxZoom - zoom, Map}); });
    return keys;
}
