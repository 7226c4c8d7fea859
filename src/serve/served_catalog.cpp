/*
 * Builds the list of layers on offer from the given sources and finds them again by name. The
 * constructor opens one store for each source that has a layer to offer and fills layers, stores
 * and storeSources in step, so that a layer's store index picks the matching entry of both other
 * vectors.
 */
#include "serve/served_catalog.h"

CServedCatalog::CServedCatalog(const std::vector<TileSource>& sources, std::vector<std::string>& problems,
                               int32_t onlyType)
{
    for (const TileSource& source : sources) {
        const std::string name = source.IsBuiltIn() ? kBuiltInServedName : source.group;
        bool taken = false;
        for (const ServedLayer& layer : layers)
            taken = taken || layer.source == name;
        // Requests find a layer by its source's name, so a second source of that name could not be
        // told apart; the first one keeps it.
        if (taken) {
            problems.push_back("source " + name + " is not served: another source is served under that name");
            continue;
        }
        std::vector<int32_t> types;
        for (int32_t type = 0; type < kMapTypeCount; ++type)
            if (HasLayer(source, type) && (onlyType < 0 || type == onlyType))
                types.push_back(type);
        // Such a source opens no store and leaves its name free for a later one.
        if (types.empty())
            continue;
        auto store = std::make_unique<CTileStore>();
        store->UseSource(source);
        // stores.size() is the index this store gets when it is pushed below.
        for (int32_t type : types)
            layers.push_back(ServedLayer{name, ServedLayerName(type), type, stores.size()});
        storeSources.push_back(store->Source());
        stores.push_back(std::move(store));
    }
}

const ServedLayer* CServedCatalog::FindLayer(std::string_view source, std::string_view layer) const
{
    for (const ServedLayer& served : layers)
        if (served.source == source && served.layer == layer)
            return &served;
    return nullptr;
}

const char* ServedLayerName(int32_t type)
{
    return type == Satellite ? "satellite" : type == Hybrid ? "overlay" : "map";
}

const char* ServedExtension(const TileSource& source, int32_t type)
{
    return FormatExtension(source.layout.Format(type));
}

const char* ServedMediaType(const TileSource& source, int32_t type)
{
    return source.layout.Format(type) == TileFormat::Jpeg ? "image/jpeg" : "image/png";
}
