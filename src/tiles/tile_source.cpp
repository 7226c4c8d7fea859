/*
 * Answers which tiles a source serves, where they lie in the cache and what URL fetches them. The
 * built-in source is judged by the coverage table; others have their bounds turned into an
 * inclusive range of tiles at the asked zoom. Cache paths, folders and markers all derive from a
 * source's layout, so ForScreen separates tiles of double size just by changing that layout. Keys
 * carry the program's zoom, which is converted to the usual one for zoom limits, quadkeys and
 * URLs.
 */
#include "tiles/tile_source.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tiles/geo_position.h"

namespace {

const CacheLayout kBuiltInLayout;

struct TileRange {
    int32_t minX, minY, maxX, maxY;
};

// The first and the last tile of n that a span from fraction low to fraction high touches;
// a span ending on a tile's edge does not reach into that tile.
void Span(double low, double high, int32_t n, int32_t& first, int32_t& last)
{
    first = static_cast<int32_t>(std::clamp(std::floor(low * n), 0.0, double(n - 1)));
    // With n = 4, a span from 0.25 to 0.5 gives first 1 and last ceil(2) - 1 = 1. An empty span at
    // 0.5 would give last 1 before first 2; the lower clamp raises it to 2, so the range holds at
    // least one tile.
    last = static_cast<int32_t>(std::clamp(std::ceil(high * n) - 1, double(first), double(n - 1)));
}

TileRange SourceRange(const TileSource& source, int32_t zoom)
{
    const int32_t n = TilesPerAxis(zoom);
    if (!source.bounded)
        return {0, 0, n - 1, n - 1};
    TileRange range;
    Span(WorldFractionX(source.bounds.west), WorldFractionX(source.bounds.east), n, range.minX, range.maxX);
    // Row 0 is the northernmost, so north is the low end of the span.
    Span(WorldFractionY(source.bounds.north), WorldFractionY(source.bounds.south), n, range.minY, range.maxY);
    return range;
}

bool ServesZoom(const TileSource& source, int32_t zoom)
{
    // The program's own limits are tested as well as the source's, which keeps the shift in
    // TilesPerAxis between 0 and 19 for callers that ask here first.
    return zoom >= kMinZoom && zoom <= kMaxZoom && UsualZoom(zoom) >= source.minZoom &&
           UsualZoom(zoom) <= source.maxZoom;
}

std::string Quadkey(const TileKey& key)
{
    std::string digits;
    // One base-4 digit per zoom level, coarsest first, the row bit counting 2 and the column bit
    // 1: x 3, y 5 at usual zoom 3 gives "213". The whole-world tile gives an empty string.
    for (int bit = UsualZoom(key.zoom) - 1; bit >= 0; --bit)
        digits += char('0' + ((key.y >> bit) & 1) * 2 + ((key.x >> bit) & 1));
    return digits;
}

} // namespace

const char* FormatExtension(TileFormat format)
{
    return format == TileFormat::Jpeg ? "jpg" : "png";
}

TileFormat CacheLayout::Format(int32_t type) const
{
    return type >= 0 && type < kMapTypeCount ? formats[type] : formats[Map];
}

namespace {

// "<root>/<type>/<zoom>/<y>/<x>.<extension>", built in one allocation: the presence checks
// build one for every tile they ask about.
std::string CachePath(const TileKey& key, const CacheLayout& layout, const char* extension)
{
    const char* folder = TypeFolder(key.type);
    const size_t folderSize = std::strlen(folder), extensionSize = std::strlen(extension);
    // Each number takes at most 12 characters: a slash and the 11 of "-2147483648". So to_chars
    // cannot run out of room.
    char numbers[3 * 12];
    char* end = numbers;
    for (const int32_t value : {key.zoom, key.y, key.x}) {
        *end++ = '/';
        end = std::to_chars(end, numbers + sizeof numbers, value).ptr;
    }
    std::string path;
    path.reserve(layout.cacheRoot.size() + 1 + folderSize + static_cast<size_t>(end - numbers) + 1 + extensionSize);
    path.append(layout.cacheRoot).append(1, '/').append(folder, folderSize).append(numbers, end);
    return path.append(1, '.').append(extension, extensionSize);
}

} // namespace

std::string TilePath(const TileKey& key, const CacheLayout& layout)
{
    return CachePath(key, layout, FormatExtension(layout.Format(key.type)));
}

std::string MarkerPath(const TileKey& key, const CacheLayout& layout)
{
    return CachePath(key, layout, "404");
}

std::string TilePath(const TileKey& key)
{
    return TilePath(key, kBuiltInLayout);
}

std::string MarkerPath(const TileKey& key)
{
    return MarkerPath(key, kBuiltInLayout);
}

std::vector<std::string> FolderChain(const std::string& path)
{
    std::vector<std::string> folders;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        folders.push_back(path.substr(0, slash));
    folders.push_back(path);
    return folders;
}

std::vector<std::string> CacheFolders(const TileKey& key, const CacheLayout& layout)
{
    std::vector<std::string> folders = FolderChain(layout.cacheRoot);
    // Each folder extends the one just added, so these three lines must keep their order;
    // FolderChain returns at least the path itself, so back() is valid.
    folders.push_back(folders.back() + "/" + TypeFolder(key.type));
    folders.push_back(folders.back() + "/" + std::to_string(key.zoom));
    folders.push_back(folders.back() + "/" + std::to_string(key.y));
    return folders;
}

bool HasRatioTiles(const TileSource& source)
{
    for (const std::string& text : source.templates)
        if (text.find("{r}") != std::string::npos)
            return true;
    return false;
}

TileSource ForScreen(const TileSource& source, double ratio)
{
    TileSource shown = source;
    // Written as a negation so that a NaN ratio also leaves the source unchanged.
    if (source.IsBuiltIn() || !(ratio > 1))
        return shown;
    if (HasRatioTiles(source)) {
        shown.ratioText = "@2x";
        shown.tileSize = 2 * source.tileSize;
        // The two sizes of one tile never share a file: "sources/<group>@2x" names no group.
        shown.layout.packFolder = source.layout.packFolder + "@2x";
        shown.layout.cacheRoot = shown.layout.packFolder + "/cache";
    }
    // Taken after any doubling: a 256 source with {r} ends at 512, one without stays at 256, and a
    // 512 source without {r} is shown at 512.
    shown.pictureSide = shown.tileSize;
    return shown;
}

bool HasLayer(const TileSource& source, int32_t type)
{
    if (source.IsBuiltIn())
        return true;
    // An archive fills one layer only, and its presence overrides any templates.
    if (!source.archiveUrl.empty())
        return type == source.archiveLayer;
    return type >= 0 && type < kMapTypeCount && !source.templates[type].empty();
}

bool SourceCovers(const TileSource& source, int32_t x, int32_t y, int32_t zoom)
{
    if (source.IsBuiltIn())
        return IsCovered(x, y, zoom);
    // Must come before SourceRange, which shifts by a count taken from the zoom.
    if (!ServesZoom(source, zoom))
        return false;
    const TileRange range = SourceRange(source, zoom);
    return x >= range.minX && x <= range.maxX && y >= range.minY && y <= range.maxY;
}

std::vector<CoverageRect> SourceRects(const TileSource& source, int32_t zoom)
{
    std::vector<CoverageRect> rects;
    if (source.IsBuiltIn()) {
        for (const CoverageRect& rect : CoverageTable)
            if (rect.zoom == zoom)
                rects.push_back(rect);
    } else if (ServesZoom(source, zoom)) {
        const TileRange range = SourceRange(source, zoom);
        rects.push_back({zoom, range.minX, range.minY, range.maxX, range.maxY});
    }
    return rects;
}

bool IsTileStale(const TileSource& source, int64_t fileTime, int64_t now)
{
    constexpr int64_t kSecondsPerDay = 86400;
    // The comparison is strict: with a limit of 1 day, an age of 86400 seconds is still fresh and
    // 86401 is stale.
    return source.maxAgeDays > 0 && now - fileTime > int64_t{source.maxAgeDays} * kSecondsPerDay;
}

bool IsHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

std::string ExpandTemplate(const std::string& urlTemplate, const TileKey& key,
                           const std::vector<std::string>& subdomains, const std::string& ratioText)
{
    const int32_t usualZoom = UsualZoom(key.zoom);
    std::string url;
    for (size_t i = 0; i < urlTemplate.size();) {
        // A brace that is never closed is copied as ordinary text, one character at a time.
        const size_t close = urlTemplate[i] == '{' ? urlTemplate.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            url += urlTemplate[i++];
            continue;
        }
        const std::string field = urlTemplate.substr(i + 1, close - i - 1);
        // At zoom 15, with 4 rows, {-y} turns row 1 into 2. For {s}, x 5 and y 2 among three
        // subdomains pick index 7 % 3 = 1; the unsigned 64-bit sum can neither overflow nor give a
        // negative index. Unknown fields, and {s} without subdomains, stay in the URL as written.
        if (field == "z")
            url += std::to_string(usualZoom);
        else if (field == "x")
            url += std::to_string(key.x);
        else if (field == "y")
            url += std::to_string(key.y);
        else if (field == "-y")
            url += std::to_string(int64_t{TilesPerAxis(key.zoom)} - 1 - key.y);
        else if (field == "q")
            url += Quadkey(key);
        else if (field == "r")
            url += ratioText;
        else if (field == "s" && !subdomains.empty())
            url += subdomains[(uint64_t(uint32_t(key.x)) + uint32_t(key.y)) % subdomains.size()];
        else
            url += urlTemplate.substr(i, close - i + 1);
        i = close + 1;
    }
    return url;
}
