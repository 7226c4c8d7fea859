/*
 * Reads a URL path into a ServedRequest by cutting it at its slashes and checking each piece.
 * Fixed paths are compared whole, source and layer names are looked up in the catalogue, and
 * ParseTile takes the three numbers and the extension. Whatever fails a check comes back as a
 * default ServedRequest, whose kind is Unknown. The layer pointer in a result points into the
 * catalogue, which must outlive it.
 */
#include "serve/served_request.h"

#include <string>

namespace {

// The next '/'-separated piece of path after position, moving position past it.
std::string_view NextPiece(std::string_view path, size_t& position)
{
    // After the last piece position is path.size() + 1, which tells callers that nothing follows.
    // They must check this before calling again, as substr throws for a start beyond the end.
    // After "/a/" position equals the size, and one more, empty piece follows.
    const size_t end = std::min(path.find('/', position), path.size());
    const std::string_view piece = path.substr(position, end - position);
    position = end + 1;
    return piece;
}

// Plain decimal without sign or leading zeros, below limit.
bool ParseBelow(std::string_view text, int64_t limit, int32_t& value)
{
    // Seven digits keep n at 9999999 or less, so neither the sum nor the cast can overflow.
    if (text.empty() || text.size() > 7 || (text.size() > 1 && text[0] == '0'))
        return false;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    if (n >= limit)
        return false;
    value = static_cast<int32_t>(n);
    return true;
}

ServedRequest ParseTile(const ServedLayer& layer, std::string_view z, std::string_view x, std::string_view yAndExtension,
                        const CServedCatalog& catalog)
{
    const size_t dot = yAndExtension.find('.');
    if (dot == std::string_view::npos)
        return {};
    const std::string_view y = yAndExtension.substr(0, dot), extension = yAndExtension.substr(dot + 1);
    int32_t zoom = 0, column = 0, row = 0;
    if (!ParseBelow(z, kFinestServedZoom + 1, zoom))
        return {};
    // Zoom 3 has columns and rows 0 to 7. The zoom is checked first because it sets this limit.
    const int64_t tiles = int64_t{1} << zoom;
    if (!ParseBelow(x, tiles, column) || !ParseBelow(y, tiles, row) ||
        extension != ServedExtension(catalog.SourceOf(layer), layer.type))
        return {};
    // The program counts zooms the other way, so the usual 0 becomes kMaxZoom.
    return ServedRequest{RequestKind::Tile, &layer, TileKey{column, row, kMaxZoom - zoom, layer.type}};
}

} // namespace

ServedRequest ParseRequestPath(std::string_view path, const CServedCatalog& catalog)
{
    if (path == "/")
        return ServedRequest{RequestKind::Index, nullptr, {}};
    if (path == kCapabilitiesPath)
        return ServedRequest{RequestKind::Capabilities, nullptr, {}};
    if (path.empty() || path[0] != '/')
        return {};
    size_t position = 1;
    const std::string_view source = NextPiece(path, position);
    if (position > path.size())
        return {};
    const std::string_view second = NextPiece(path, position);
    if (position > path.size()) {
        constexpr std::string_view kJson = ".json";
        // The size test also refuses a bare ".json", which names no layer.
        if (second.size() <= kJson.size() || second.substr(second.size() - kJson.size()) != kJson)
            return {};
        const ServedLayer* layer = catalog.FindLayer(source, second.substr(0, second.size() - kJson.size()));
        return layer ? ServedRequest{RequestKind::TileJson, layer, {}} : ServedRequest{};
    }
    const ServedLayer* layer = catalog.FindLayer(source, second);
    if (!layer)
        return {};
    const std::string_view z = NextPiece(path, position);
    if (position > path.size())
        return {};
    const std::string_view x = NextPiece(path, position);
    if (position > path.size())
        return {};
    const std::string_view y = NextPiece(path, position);
    if (position <= path.size())
        return {}; // more pieces follow
    return ParseTile(*layer, z, x, y, catalog);
}

std::string LayerPath(const ServedLayer& layer)
{
    return "/" + layer.source + "/" + layer.layer;
}
