#pragma once
// Draws the service's tiles: satellite pictures reprojected from the world picture, street-map
// tiles in paper-map colours with a graticule, and transparent overlays of the graticule with
// its labels. The tile system is the program's: zoom 17 is the whole Web-Mercator world in one
// 256 x 256 tile, row 0 at the top.

#include <string>

#include "mapservice/world_picture.h"
#include "tiles/tile_key.h"

// The encoded tile (JPEG for Satellite, PNG for Map, PNG with alpha for Hybrid). The key must
// name a tile of the world: zoom kMinZoom..kMaxZoom, 0 <= x, y < TilesPerAxis(zoom).
std::string PaintTile(const CWorldPicture& world, const TileKey& key);

// The graticule spacing in degrees at a zoom level: lines at least 32 pixels apart.
double GraticuleSpacing(int32_t zoom);
