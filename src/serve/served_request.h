#pragma once
// A request path read into what it asks for. Nothing of the path ever becomes part of a file
// name: it is either one of the fixed documents or a known layer and three numbers.

#include <string_view>

#include "serve/served_catalog.h"
#include "tiles/tile_key.h"

enum class RequestKind { Unknown, Index, Capabilities, TileJson, Tile };

struct ServedRequest {
    RequestKind kind = RequestKind::Unknown;
    const ServedLayer* layer = nullptr; // for TileJson and Tile
    TileKey key;                        // for Tile, in the program's numbering
};

// The path of the capabilities document.
inline constexpr char kCapabilitiesPath[] = "/wmts/1.0.0/WMTSCapabilities.xml";
// The finest zoom served, in the usual numbering.
inline constexpr int32_t kFinestServedZoom = kMaxZoom - kMinZoom;

// Reads "/", the capabilities path, "/<source>/<layer>.json" and
// "/<source>/<layer>/<z>/<x>/<y>.<extension>" (the usual numbering: z from 0, the whole world,
// y from the north; numbers in plain decimal, the extension the layer's own). Anything else is
// Unknown, as is a tile outside the world.
ServedRequest ParseRequestPath(std::string_view path, const CServedCatalog& catalog);

// The path of a layer's tiles up to the zoom: "/<source>/<layer>".
std::string LayerPath(const ServedLayer& layer);
