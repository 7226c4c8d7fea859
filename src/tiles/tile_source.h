#pragma once
// A tile source: the built-in map service or a tile server of the usual URL templates, the
// zooms and area it serves, and where its tiles and packs are kept in the program folder.

#include <cstdint>
#include <string>
#include <vector>

#include "tiles/tile_key.h"

enum class TileFormat { Png, Jpeg };

const char* FormatExtension(TileFormat format);

// Where one source keeps its tiles, relative to the program folder.
struct CacheLayout {
    std::string cacheRoot = "cache";
    // The folder of its "*.tsp" packs.
    std::string packFolder = ".";
    // Per map type (map, satellite, overlay): the picture format, which also names the
    // extension of the tile files.
    TileFormat formats[kMapTypeCount] = {TileFormat::Png, TileFormat::Jpeg, TileFormat::Png};

    // The format of a map type; a type outside the three counts as a map.
    TileFormat Format(int32_t type) const;
};

// The cache tree paths of a key under a layout; the column is used as given.
std::string TilePath(const TileKey& key, const CacheLayout& layout);
std::string MarkerPath(const TileKey& key, const CacheLayout& layout);
// Every folder of a relative path from its top down: "a", "a/b", "a/b/c".
std::vector<std::string> FolderChain(const std::string& path);
// Every folder from the top of the layout's cache root down to the key's row folder, in the
// order they must be made ("sources", "sources/atlas", "sources/atlas/cache", ".../map", ...).
std::vector<std::string> CacheFolders(const TileKey& key, const CacheLayout& layout);

// West, south, east, north in degrees.
struct GeoBounds {
    double west = -180;
    double south = -90;
    double east = 180;
    double north = 90;
};

struct TileSource {
    // The group of the sources file; empty for the built-in map service.
    std::string group;
    std::string name = "Tilestash map service";
    // URL templates per map type (map, satellite, overlay); empty where the source has no
    // such layer. Unused by the built-in source, whose URL forms are its own.
    std::string templates[kMapTypeCount];
    // The side in pixels of the tiles the source gives as its templates are written: 256, or
    // 512 for tiles made for screens of two device pixels to a pixel.
    int32_t tileSize = 256;
    // What {r} of the templates stands for: empty, or "@2x" where the source is shown on a
    // screen of more device pixels than pixels (ForScreen).
    std::string ratioText;
    // The side of the pictures the view is given of the source's tiles: 256, or 512 where its
    // tiles of that size are drawn unscaled on a screen of ratio 2 (ForScreen).
    int32_t pictureSide = 256;
    // Or the URL of a PMTiles archive on a web server, read by parts, and the one layer it fills.
    std::string archiveUrl;
    int32_t archiveLayer = Map;
    // Served zooms in the usual numbering (0 = the whole world in one tile).
    int32_t minZoom = 0;
    int32_t maxZoom = 19;
    bool bounded = false;
    GeoBounds bounds;
    std::string attribution;
    std::vector<std::string> subdomains;
    CacheLayout layout;
    // What the source's server allows. The built-in service keeps its own ways: its
    // browser-like user agent (userAgent empty), all workers at once, no pacing, precaching,
    // and tiles that never go stale; configured sources get safe defaults when read.
    std::string userAgent;
    // Transfers open at once to the source; 0 for no limit.
    int32_t connections = 0;
    // Requests per second over all workers, evenly spaced; 0 for no limit.
    double rate = 0;
    // Whether precaching (bulk downloading) is permitted.
    bool bulk = true;
    // Days after which a cached tile file is stale and asked for again; 0 for never.
    int32_t maxAgeDays = 0;
    // The most tiles one area job may queue; 0 for no cap (the built-in service, whose whole
    // zoom levels are precached as well).
    int64_t maxTiles = 0;

    bool IsBuiltIn() const { return group.empty(); }
};

// Whether a tile file last modified at fileTime (seconds since the epoch) is stale at now for
// the source. Never for a maxAgeDays of 0; a file time in the future counts as fresh.
bool IsTileStale(const TileSource& source, int64_t fileTime, int64_t now);

// The program's zoom for a usual zoom and back: program zoom = 17 - usual zoom.
inline int32_t UsualZoom(int32_t zoom)
{
    return kMaxZoom - zoom;
}

// Whether the source's templates hold {r}: it offers tiles of twice its size for screens of
// two device pixels to a pixel, in the same URL form.
bool HasRatioTiles(const TileSource& source);

// The source as a screen of the given device pixel ratio shows it. Above 1, the tiles of twice
// the size are asked for where the source has them ({r} standing for "@2x"), kept in a cache
// tree and packs of their own ("sources/<group>@2x/cache", "sources/<group>@2x"), and large
// tiles are shown at their own size; otherwise, and for the built-in source, it is as it is.
TileSource ForScreen(const TileSource& source, double ratio);

// Whether the source has tiles of a map type; the hybrid view needs the overlay layer.
bool HasLayer(const TileSource& source, int32_t type);

// Whether the source serves the tile: the built-in source by its coverage table, the others
// by their zoom range and bounds. A column or row outside the world is never served.
bool SourceCovers(const TileSource& source, int32_t x, int32_t y, int32_t zoom);

// The rectangles of tiles that the source serves at zoom, each covering tiles no other
// covers: the built-in coverage table's rows of that zoom, or one rectangle of the bounds.
std::vector<CoverageRect> SourceRects(const TileSource& source, int32_t zoom);

// Letters, digits, '.', '-' and '_': what the host names of tile URLs are made of.
bool IsHostChar(char c);

// The URL of a tile from a template: {z} the usual zoom, {x} and {y} the column and row,
// {-y} the row counted from the south, {q} the quadkey, {s} one of the subdomains, always
// the same for the same tile, {r} ratioText. The key's column is already wrapped.
std::string ExpandTemplate(const std::string& urlTemplate, const TileKey& key,
                           const std::vector<std::string>& subdomains, const std::string& ratioText = std::string());
