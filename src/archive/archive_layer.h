#pragma once
// Which map type an archive file holds, from what it says of itself.

#include <cstdint>
#include <string>

#include "archive/mbtiles_format.h"
#include "tiles/tile_key.h"

// The program's own layer key first (MbtilesLayerName's values), else an overlay by its type,
// a satellite layer by its JPEG tiles, otherwise the street map.
inline int32_t ArchiveLayer(const std::string& layerKey, const std::string& type, bool jpeg)
{
    for (int32_t t : {Map, Satellite, Hybrid})
        if (layerKey == MbtilesLayerName(t))
            return t;
    if (type == "overlay")
        return Hybrid;
    return jpeg ? Satellite : Map;
}
