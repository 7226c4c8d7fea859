#pragma once
// Writes the tiles of one map type, as the tile store sees them, into an OGC GeoPackage.

#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_writer.h"

// A GeoPackage (version 1.3) holding one tile pyramid "tiles" in Web Mercator (EPSG:3857):
// the spatial reference table, gpkg_contents with the tiles' extent, gpkg_tile_matrix_set with
// the whole square of the world, one gpkg_tile_matrix row per zoom level that has tiles, and
// the tiles by zoom level, column and row from the north. Written aside and put in place when
// complete: path keeps its old content on failure or cancel, and there is none without tiles.
// The writer of that file, for exports of several files.
std::unique_ptr<ArchiveWriter> NewGeoPackageWriter();
// The tiles in a GeoPackage's pyramid "tiles"; 0 when it cannot be read.
int64_t GeoPackageTileCount(const std::string& path);
bool ExportGeoPackage(const CTileStore& store, int32_t type, const std::string& path,
                      const JobProgressFn& progress = {});

