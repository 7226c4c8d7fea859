#pragma once
// MBTiles files as other programs write them, for the readers' tests.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

// An MBTiles file in the plain layout: one tiles table, as other programs write it, with the
// unique index on the address or, as the format allows, without. Tiles are (zoom_level,
// tile_column, tile_row, tile_data), addressed the MBTiles way.
void WritePlainMbtiles(const std::string& path, const std::vector<std::pair<std::string, std::string>>& metadata,
                       const std::vector<std::tuple<int, int, int, std::string>>& tiles, bool indexed = false);
