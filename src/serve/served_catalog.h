#pragma once
// What the tile server offers: every layer of every source under the names clients ask for,
// each source's cache tree, packs and archives open for reading as the view reads them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/tile_store.h"
#include "tiles/tile_source.h"

// The name the built-in source is served under.
inline constexpr char kBuiltInServedName[] = "tilestash";

struct ServedLayer {
    std::string source; // the source's group, kBuiltInServedName for the built-in one
    std::string layer;  // "map", "satellite" or "overlay"
    int32_t type = Map;
    size_t store = 0;   // which of the catalogue's stores holds its tiles
};

class CServedCatalog {
public:
    // Opens the packs and archives of each source, with onlyType its layers of that map type
    // alone (a source without one left out). A source whose served name another already has
    // is left out, with one line in problems.
    CServedCatalog(const std::vector<TileSource>& sources, std::vector<std::string>& problems, int32_t onlyType = -1);
    CServedCatalog(const CServedCatalog&) = delete;
    CServedCatalog& operator=(const CServedCatalog&) = delete;

    // Sources in the order given, each one's layers in map type order.
    const std::vector<ServedLayer>& Layers() const { return layers; }
    const CTileStore& StoreOf(const ServedLayer& layer) const { return *stores[layer.store]; }
    // Read without a lock: a catalogue's sources never change.
    const TileSource& SourceOf(const ServedLayer& layer) const { return *storeSources[layer.store]; }
    // None when no layer has these names.
    const ServedLayer* FindLayer(std::string_view source, std::string_view layer) const;

private:
    std::vector<std::unique_ptr<CTileStore>> stores;
    std::vector<std::shared_ptr<const TileSource>> storeSources; // each store's
    std::vector<ServedLayer> layers;
};

// The layer's name in paths: "map", "satellite", "overlay".
const char* ServedLayerName(int32_t type);
// The extension of the layer's tile paths: its picture format's.
const char* ServedExtension(const TileSource& source, int32_t type);
// The media type of the layer's tiles.
const char* ServedMediaType(const TileSource& source, int32_t type);
