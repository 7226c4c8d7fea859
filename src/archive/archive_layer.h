#pragma once
// Which map type an archive file holds, from what it says of itself.

#include <cstdint>
#include <string>

#include "archive/mbtiles_format.h"
#include "tiles/tile_key.h"

// The program's own layer key first (MbtilesLayerName's values), which its exports write and a
// user may add to any file. Then the tiles' format: JPEG tiles are a satellite layer whatever
// the type says, as a JPEG holds no transparency to lay over anything (other writers call
// everything an overlay). Then an overlay by its type; otherwise the street map.
inline int32_t ArchiveLayer(const std::string& layerKey, const std::string& type, bool jpeg)
{
    for (int32_t t : {Map, Satellite, Hybrid})
        if (layerKey == MbtilesLayerName(t))
            return t;
    if (jpeg)
        return Satellite;
    return type == "overlay" ? Hybrid : Map;
}
