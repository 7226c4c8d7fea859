#pragma once
// The project's local map service: answers the program's three tile URL forms over HTTP with
// tiles drawn on the fly from a world picture, and keeps the tiles it has drawn in memory.
//
//   /mt?n=404&v=w2.52&x=X&y=Y&zoom=Z    street-map tile (PNG)
//   /mt?n=404&v=w2t.53&x=X&y=Y&zoom=Z   overlay of the hybrid view (PNG with alpha)
//   /kh?n=404&v=17&t=tQRTS...           satellite tile (JPEG), addressed by quadtree letters
//   /Z/X/Y.png, /Z/X/Y.jpg              street-map and satellite tile in the usual form of tile
//                                       servers, Z the usual zoom (0 = the whole world)
//
// Tiles more detailed than the finest served zoom, and places outside the world, answer 404.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "mapservice/world_picture.h"
#include "tiles/tile_key.h"

namespace httplib {
class Server;
}

// How the service answers every tile request.
enum class AnswerMode {
    Tiles,     // the tile, or 404
    HtmlPage,  // an HTML page with status 200, as a service that refuses automated clients sends
    Forbidden, // status 403
};

struct MapServiceOptions {
    std::string host = "127.0.0.1";
    int port = 8017; // 0 picks a free port (see CMapService::Port)
    // Zoom levels from 17 down to this one are drawn; more detailed ones (smaller numbers) answer 404.
    int32_t finestZoom = 9;
    AnswerMode mode = AnswerMode::Tiles;
    // Drawn tiles kept in memory; the least recently asked for go first beyond this.
    size_t cacheBytes = size_t{256} << 20;
};

// What a tile URL asks for: a tile of the world, a place the service has no tile for, or a malformed request.
struct TileRequest {
    enum Outcome { Tile, NotFound, BadRequest } outcome = BadRequest;
    TileKey key;
};

// Reads a request path and its query: "/mt" takes x, y and zoom as decimal numbers, and a "v"
// beginning with "w2t" asks for the overlay; "/kh" takes "t" followed by one quadtree letter per
// level below 17 (q, r, t, s: the top-left, top-right, bottom-left, bottom-right quarter);
// "/Z/X/Y.png" and "/Z/X/Y.jpg" take the usual zoom Z (the program's zoom is 17 - Z) and ask for
// the street map and the satellite picture.
TileRequest ParseTileRequest(const std::string& path, const std::multimap<std::string, std::string>& query);

// Drawn tiles in memory, shared by the request threads.
class CTileCache {
public:
    explicit CTileCache(size_t limitBytes) : limitBytes(limitBytes) {}

    std::shared_ptr<const std::string> Find(const TileKey& key);
    // Keeps the first tile stored under a key, so that every client sees the same bytes.
    std::shared_ptr<const std::string> Insert(const TileKey& key, std::shared_ptr<const std::string> tile);
    size_t Count() const;
    void Clear();

private:
    struct Entry {
        uint64_t id;
        std::shared_ptr<const std::string> tile;
    };
    static uint64_t IdOf(const TileKey& key);

    mutable std::mutex lock;
    std::list<Entry> recent; // most recently used first
    std::unordered_map<uint64_t, std::list<Entry>::iterator> index;
    size_t bytes = 0;
    size_t limitBytes;
};

class CMapService {
public:
    CMapService(std::shared_ptr<const CWorldPicture> world, MapServiceOptions options);
    ~CMapService();
    CMapService(const CMapService&) = delete;
    CMapService& operator=(const CMapService&) = delete;

    // Binds the address and starts answering on a thread of its own; false (with a reason)
    // when the address cannot be bound.
    bool Start(std::string* error = nullptr);
    // Stops answering and waits for the serving thread. Safe to call more than once.
    void Stop();

    // The port it listens on (the chosen one when the options asked for port 0).
    int Port() const { return port; }
    const MapServiceOptions& Options() const { return options; }

    // The bytes of a tile, drawn now or taken from memory; never empty for a tile of the world.
    std::shared_ptr<const std::string> TileBytes(const TileKey& key);
    size_t TilesDrawn() const { return drawn.load(std::memory_order_relaxed); }
    size_t TilesInMemory() const { return cache.Count(); }
    void ForgetTiles() { cache.Clear(); }

private:
    std::shared_ptr<const CWorldPicture> world;
    MapServiceOptions options;
    CTileCache cache;
    std::atomic<size_t> drawn{0};
    std::unique_ptr<httplib::Server> server;
    std::thread serving;
    int port = 0;
};
