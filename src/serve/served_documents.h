#pragma once
// The documents that tell clients what is served: a TileJSON document per layer, the WMTS
// capabilities of every layer, and an index page. baseUrl is "http://host:port", without a
// '/' at the end.

#include <string>

#include "serve/served_catalog.h"

std::string TileJsonDocument(const CServedCatalog& catalog, const ServedLayer& layer, const std::string& baseUrl);
std::string CapabilitiesDocument(const CServedCatalog& catalog, const std::string& baseUrl);
std::string IndexPage(const CServedCatalog& catalog, const std::string& baseUrl);

// The tiles of a layer at a zoom in the usual numbering, as the rectangle around all the
// source serves there; false when it serves none.
struct ServedRange {
    int32_t minX, minY, maxX, maxY;
};
bool ServedTileRange(const TileSource& source, int32_t type, int32_t usualZoom, ServedRange& range);
