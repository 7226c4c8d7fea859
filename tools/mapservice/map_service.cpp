#include "mapservice/map_service.h"

#include <charconv>
#include <chrono>
#include <limits>

#include <httplib.h>

#include "mapservice/tile_painter.h"

namespace {

const std::string* FindParam(const std::multimap<std::string, std::string>& query, const char* name)
{
    const auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
}

// A whole decimal number of 32 bits, nothing else.
bool ReadInt(const std::string* text, int32_t& value)
{
    if (!text || text->empty())
        return false;
    const char* first = text->data();
    const char* last = first + text->size();
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last;
}

bool InWorld(const TileKey& key)
{
    if (key.zoom < kMinZoom || key.zoom > kMaxZoom)
        return false;
    const int32_t n = TilesPerAxis(key.zoom);
    return key.x >= 0 && key.x < n && key.y >= 0 && key.y < n;
}

// The library listens with a backlog of five connections; the program's eight workers connect
// at the same moment, and a dropped connection attempt costs its client a second before it
// tries again. Listening again on the bound socket widens the backlog.
class CTileServer : public httplib::Server {
public:
    void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

constexpr char kRefusalPage[] =
    "<html><head><title>Tilestash map service</title></head><body>"
    "<h1>Not now</h1><p>This service is answering every tile request with this page, as it was asked to.</p>"
    "</body></html>\n";

// "/Z/X/Y.png" or "/Z/X/Y.jpg", each number whole and decimal.
bool ParseUsualPath(const std::string& path, TileKey& key)
{
    if (path.size() < 4 || path[0] != '/')
        return false;
    const std::string extension = path.substr(path.size() - 4);
    if (extension != ".png" && extension != ".jpg")
        return false;
    std::string numbers[3];
    size_t start = 1;
    for (int i = 0; i < 3; ++i) {
        const size_t end = i < 2 ? path.find('/', start) : path.size() - 4;
        if (end == std::string::npos || end < start)
            return false;
        numbers[i] = path.substr(start, end - start);
        start = end + 1;
    }
    int32_t usualZoom;
    if (!ReadInt(&numbers[0], usualZoom) || !ReadInt(&numbers[1], key.x) || !ReadInt(&numbers[2], key.y))
        return false;
    // Beyond the pyramid either way: a zoom the program never forms.
    key.zoom = usualZoom < 0 || usualZoom > kMaxZoom - kMinZoom ? kMaxZoom + 1 : kMaxZoom - usualZoom;
    key.type = extension == ".jpg" ? Satellite : Map;
    return true;
}

} // namespace

TileRequest ParseTileRequest(const std::string& path, const std::multimap<std::string, std::string>& query)
{
    TileRequest request;
    if (path == "/mt") {
        TileKey key;
        if (!ReadInt(FindParam(query, "x"), key.x) || !ReadInt(FindParam(query, "y"), key.y)
            || !ReadInt(FindParam(query, "zoom"), key.zoom))
            return request;
        const std::string* version = FindParam(query, "v");
        key.type = version && version->rfind("w2t", 0) == 0 ? Hybrid : Map;
        request.key = key;
        request.outcome = InWorld(key) ? TileRequest::Tile : TileRequest::NotFound;
        return request;
    }
    if (path == "/kh") {
        const std::string* letters = FindParam(query, "t");
        if (!letters || letters->empty() || (*letters)[0] != 't')
            return request;
        TileKey key;
        key.type = Satellite;
        for (size_t i = 1; i < letters->size(); ++i) {
            const char letter = (*letters)[i];
            if (letter != 'q' && letter != 'r' && letter != 't' && letter != 's')
                return request;
        }
        const size_t levels = letters->size() - 1;
        if (levels > static_cast<size_t>(kMaxZoom - kMinZoom)) {
            request.outcome = TileRequest::NotFound; // finer than the finest zoom level
            return request;
        }
        for (size_t i = 1; i < letters->size(); ++i) {
            const char letter = (*letters)[i];
            key.x = key.x * 2 + (letter == 'r' || letter == 's' ? 1 : 0);
            key.y = key.y * 2 + (letter == 't' || letter == 's' ? 1 : 0);
        }
        key.zoom = kMaxZoom - static_cast<int32_t>(levels);
        request.key = key;
        request.outcome = TileRequest::Tile;
        return request;
    }
    TileKey key;
    if (ParseUsualPath(path, key)) {
        request.key = key;
        request.outcome = InWorld(key) ? TileRequest::Tile : TileRequest::NotFound;
        return request;
    }
    request.outcome = TileRequest::NotFound;
    return request;
}

uint64_t CTileCache::IdOf(const TileKey& key)
{
    // Every field fits: type 0..2, zoom -2..17, x and y below 2^19.
    return (static_cast<uint64_t>(key.type & 0x3) << 62) | (static_cast<uint64_t>((key.zoom - kMinZoom) & 0x1f) << 56)
        | (static_cast<uint64_t>(static_cast<uint32_t>(key.y) & 0xfffffff) << 28)
        | static_cast<uint64_t>(static_cast<uint32_t>(key.x) & 0xfffffff);
}

std::shared_ptr<const std::string> CTileCache::Find(const TileKey& key)
{
    std::lock_guard<std::mutex> hold(lock);
    const auto it = index.find(IdOf(key));
    if (it == index.end())
        return nullptr;
    recent.splice(recent.begin(), recent, it->second);
    return it->second->tile;
}

std::shared_ptr<const std::string> CTileCache::Insert(const TileKey& key, std::shared_ptr<const std::string> tile)
{
    std::lock_guard<std::mutex> hold(lock);
    const uint64_t id = IdOf(key);
    if (const auto it = index.find(id); it != index.end()) {
        recent.splice(recent.begin(), recent, it->second);
        return it->second->tile;
    }
    bytes += tile->size();
    recent.push_front({id, tile});
    index.emplace(id, recent.begin());
    // Keep at least the newest tile, however small the limit.
    while (bytes > limitBytes && recent.size() > 1) {
        bytes -= recent.back().tile->size();
        index.erase(recent.back().id);
        recent.pop_back();
    }
    return tile;
}

size_t CTileCache::Count() const
{
    std::lock_guard<std::mutex> hold(lock);
    return recent.size();
}

void CTileCache::Clear()
{
    std::lock_guard<std::mutex> hold(lock);
    index.clear();
    recent.clear();
    bytes = 0;
}

CMapService::CMapService(std::shared_ptr<const CWorldPicture> world, MapServiceOptions options)
    : world(std::move(world)), options(std::move(options)), cache(this->options.cacheBytes)
{
}

CMapService::~CMapService()
{
    Stop();
}

std::shared_ptr<const std::string> CMapService::TileBytes(const TileKey& key)
{
    if (auto tile = cache.Find(key))
        return tile;
    // Drawn outside the lock: clients asking for different tiles draw in parallel. Two clients
    // asking for the same new tile at once may both draw it; the cache keeps the first.
    auto tile = std::make_shared<const std::string>(PaintTile(*world, key));
    drawn.fetch_add(1, std::memory_order_relaxed);
    if (tile->empty())
        return tile;
    return cache.Insert(key, std::move(tile));
}

bool CMapService::Start(std::string* error)
{
    if (server)
        return true;
    auto made = std::make_unique<CTileServer>();
    // The program's eight download workers keep their connections open and take a closed one
    // as a sign to back off, so connections stay open as long as the clients want, or an
    // hour without a request. Each open connection holds one thread of the pool.
    made->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    made->set_keep_alive_timeout(3600);
    made->set_tcp_nodelay(true);
    // Address reuse only: the library's default also shares the port with a listener that is
    // already there, which would hide that the port is taken.
    made->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    made->new_task_queue = [] { return new httplib::ThreadPool(64); };

    const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
        if (options.mode == AnswerMode::HtmlPage) {
            res.set_content(kRefusalPage, "text/html");
            return;
        }
        if (options.mode == AnswerMode::Forbidden) {
            res.status = 403;
            return;
        }
        const TileRequest request = ParseTileRequest(req.path, req.params);
        if (request.outcome == TileRequest::BadRequest) {
            res.status = 400;
            return;
        }
        if (request.outcome == TileRequest::NotFound || request.key.zoom < options.finestZoom) {
            res.status = 404;
            return;
        }
        const auto tile = TileBytes(request.key);
        if (tile->empty()) {
            res.status = 500;
            return;
        }
        res.set_content(*tile, request.key.type == Satellite ? "image/jpeg" : "image/png");
    };
    made->Get("/mt", answer);
    made->Get("/kh", answer);
    made->Get(R"(/[^/]+/[^/]+/[^/]+\.(png|jpg))", answer);

    if (options.port == 0) {
        port = made->bind_to_any_port(options.host);
        if (port < 0)
            port = 0;
    } else if (made->bind_to_port(options.host, options.port)) {
        port = options.port;
    }
    if (port <= 0) {
        if (error)
            *error = "cannot listen on " + options.host + ":" + std::to_string(options.port)
                + " (is another program using that port?)";
        port = 0;
        return false;
    }
    made->WidenBacklog();
    server = std::move(made);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    serving = std::thread([this, finished] {
        server->listen_after_bind();
        finished->store(true);
    });
    // Connections already wait in the backlog; wait until the loop runs, since a stop
    // request before that would be lost.
    while (!server->is_running() && !finished->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void CMapService::Stop()
{
    if (!server)
        return;
    server->stop();
    if (serving.joinable())
        serving.join();
    server.reset();
}
