// The local map service over real HTTP on loopback: the three URL forms, the tiles it draws, the
// detail limit, the refusal modes, bad requests, its memory of drawn tiles, and the program itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "download/download_worker.h"
#include "mapservice/map_service.h"
#include "support/child_program.h"
#include "support/http_raw.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/wait.h"

extern char** environ;

namespace {

// The addresses as the program's download workers build them.
std::string MapUrl(int x, int y, int zoom)
{
    return "/mt?n=404&v=w2.52&x=" + std::to_string(x) + "&y=" + std::to_string(y) + "&zoom=" + std::to_string(zoom);
}

std::string OverlayUrl(int x, int y, int zoom)
{
    return "/mt?n=404&v=w2t.53&x=" + std::to_string(x) + "&y=" + std::to_string(y) + "&zoom=" + std::to_string(zoom);
}

std::string SatelliteUrl(int x, int y, int zoom)
{
    std::string url = "/kh?n=404&v=17&t=t";
    for (int bit = 16 - zoom; bit >= 0; --bit)
        url += "qrts"[((x >> bit) & 1) | (((y >> bit) & 1) << 1)];
    return url;
}

std::string UrlOf(int type, int x, int y, int zoom)
{
    return type == Satellite ? SatelliteUrl(x, y, zoom) : type == Hybrid ? OverlayUrl(x, y, zoom) : MapUrl(x, y, zoom);
}

struct BitmapDeleter {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// Drawing from the full picture is the slow part of starting; every test shares one.
std::shared_ptr<const CWorldPicture> SharedWorld()
{
    static const std::shared_ptr<const CWorldPicture> world = [] {
        std::shared_ptr<const CWorldPicture> loaded = CWorldPicture::Load(kBlueMarblePath);
        return loaded ? loaded : std::shared_ptr<const CWorldPicture>(CWorldPicture::Synthetic());
    }();
    return world;
}

class Service {
public:
    explicit Service(MapServiceOptions options = {}, std::shared_ptr<const CWorldPicture> world = SharedWorld())
    {
        options.port = 0;
        service = std::make_unique<CMapService>(std::move(world), options);
        std::string error;
        started = service->Start(&error);
        EXPECT_TRUE(started) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", service->Port());
    }

    // Status and body of a GET; status 0 when there was no answer.
    std::pair<int, std::string> Get(const std::string& url, std::string* contentType = nullptr)
    {
        const httplib::Result result = client->Get(url.c_str());
        if (!result)
            return {0, ""};
        if (contentType)
            *contentType = result->get_header_value("Content-Type");
        return {result->status, result->body};
    }

    CMapService& operator*() { return *service; }
    CMapService* operator->() { return service.get(); }

    bool started = false;

private:
    std::unique_ptr<CMapService> service;
    std::unique_ptr<httplib::Client> client;
};

bool IsPlain(FIBITMAP* bitmap)
{
    const Pixel first = PixelAt(bitmap, 0, 0);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            if (!(PixelAt(bitmap, x, y) == first))
                return false;
    return true;
}

// Open water as each tile type shows it: the satellite picture's sea is distinctly blue, the
// street map's water is light blue where land is paper, green, sand or white.
bool LooksLikeWater(const Pixel& p, int type)
{
    if (type == Satellite)
        return p.blue > std::max(p.red, p.green) + 10 || std::max({p.red, p.green, p.blue}) < 16;
    return p.blue > p.red + 30;
}

// Share of 8 x 8 blocks on which two tiles agree about whether water or land makes up most of
// the block (blocks, so that the thin lines and labels drawn over the street map do not count).
double WaterAgreement(FIBITMAP* satellite, FIBITMAP* map)
{
    int same = 0;
    for (int by = 0; by < 256; by += 8)
        for (int bx = 0; bx < 256; bx += 8) {
            int satelliteWater = 0, mapWater = 0;
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) {
                    satelliteWater += LooksLikeWater(PixelAt(satellite, x, y), Satellite);
                    mapWater += LooksLikeWater(PixelAt(map, x, y), Map);
                }
            same += (satelliteWater > 32) == (mapWater > 32);
        }
    return same / 1024.0;
}

double WaterShare(FIBITMAP* bitmap, int type)
{
    int water = 0;
    for (int y = 0; y < 256; y += 2)
        for (int x = 0; x < 256; x += 2)
            water += LooksLikeWater(PixelAt(bitmap, x, y), type);
    return water / (128.0 * 128.0);
}

TEST(MapService, DrawsDecodableTilesOfEveryTypeAtCoarseMiddleAndFineZoom)
{
    Service service;
    ASSERT_TRUE(service.started);
    struct Place {
        int x, y, zoom;
    };
    // The whole world, the Atlantic between Europe and America, central Europe.
    const Place places[] = {{0, 0, 17}, {3, 2, 14}, {67, 43, 10}};
    for (const Place& place : places)
        for (int type : {Map, Satellite, Hybrid}) {
            SCOPED_TRACE("type " + std::to_string(type) + " zoom " + std::to_string(place.zoom));
            std::string contentType;
            const auto [status, body] = service.Get(UrlOf(type, place.x, place.y, place.zoom), &contentType);
            ASSERT_EQ(status, 200);
            EXPECT_EQ(contentType, type == Satellite ? "image/jpeg" : "image/png");
            const Bitmap bitmap(DecodeBytes(body, type == Satellite ? FIF_JPEG : FIF_PNG));
            ASSERT_TRUE(bitmap) << "does not decode in its type's format";
            EXPECT_EQ(FreeImage_GetWidth(bitmap.get()), 256u);
            EXPECT_EQ(FreeImage_GetHeight(bitmap.get()), 256u);
            EXPECT_FALSE(IsPlain(bitmap.get()));
            // The overlay is mostly see-through with opaque lines and labels; the others are opaque.
            int clear = 0, opaque = 0;
            for (int y = 0; y < 256; ++y)
                for (int x = 0; x < 256; ++x) {
                    const int alpha = PixelAt(bitmap.get(), x, y).alpha;
                    clear += alpha == 0;
                    opaque += alpha >= 128;
                }
            if (type == Hybrid) {
                EXPECT_EQ(FreeImage_GetBPP(bitmap.get()), 32u);
                EXPECT_GT(clear, 65536 / 2);
                EXPECT_GT(opaque, 100);
            } else {
                EXPECT_EQ(clear, 0);
            }
            // The other formats' decoders refuse it, as the program's decoders would.
            EXPECT_FALSE(Bitmap(DecodeBytes(body, type == Satellite ? FIF_PNG : FIF_JPEG)));
        }
}

TEST(MapService, AnswersNotFoundBeyondTheFinestZoom)
{
    struct Case {
        int finestZoom;
        int zoom;
        int status;
    };
    const Case cases[] = {{9, 9, 200}, {9, 8, 404}, {9, -2, 404}, {12, 12, 200}, {12, 11, 404}, {17, 17, 200}, {17, 16, 404}};
    for (const Case& c : cases) {
        MapServiceOptions options;
        options.finestZoom = c.finestZoom;
        Service service(options);
        ASSERT_TRUE(service.started);
        // A tile in the middle of the world at that zoom.
        const int middle = (1 << (17 - c.zoom)) / 2;
        for (int type : {Map, Satellite, Hybrid}) {
            SCOPED_TRACE("finest " + std::to_string(c.finestZoom) + " zoom " + std::to_string(c.zoom) + " type " + std::to_string(type));
            const auto [status, body] = service.Get(UrlOf(type, middle, middle, c.zoom));
            EXPECT_EQ(status, c.status);
            if (c.status == 404) {
                EXPECT_TRUE(body.empty());
            }
        }
    }
}

TEST(MapService, SatelliteLettersAndColumnRowAddressTheSamePlace)
{
    Service service;
    ASSERT_TRUE(service.started);
    // The letter forms of the first levels, spelled out.
    EXPECT_EQ(service.Get("/kh?n=404&v=17&t=t").second, *service->TileBytes({0, 0, 17, Satellite}));
    EXPECT_EQ(service.Get("/kh?n=404&v=17&t=tr").second, *service->TileBytes({1, 0, 16, Satellite}));
    EXPECT_EQ(service.Get("/kh?n=404&v=17&t=tst").second, *service->TileBytes({2, 3, 15, Satellite}));

    // Every tile of zoom 14: the satellite tile (by letters) and the street tile (by column and
    // row) of one place show the same water and land.
    constexpr int zoom = 14;
    constexpr int n = 8;
    std::vector<Bitmap> satellite(n * n), map(n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            satellite[y * n + x].reset(DecodeBytes(service.Get(SatelliteUrl(x, y, zoom)).second, FIF_JPEG));
            map[y * n + x].reset(DecodeBytes(service.Get(MapUrl(x, y, zoom)).second, FIF_PNG));
            ASSERT_TRUE(satellite[y * n + x] && map[y * n + x]);
        }
    int mixed = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
            EXPECT_GT(WaterAgreement(satellite[y * n + x].get(), map[y * n + x].get()), 0.9);
            const double water = WaterShare(map[y * n + x].get(), Map);
            mixed += water > 0.2 && water < 0.8;
        }
    // The comparison tells places apart: the world has enough coasts at this zoom, and a tile
    // compared with its mirror across the diagonal (what swapped letters would give) disagrees.
    EXPECT_GT(mixed, 10);
    EXPECT_LT(WaterAgreement(satellite[2 * n + 4].get(), map[4 * n + 2].get()), 0.8);
    EXPECT_LT(WaterAgreement(satellite[4 * n + 2].get(), map[2 * n + 4].get()), 0.8);
}

TEST(MapService, UsualTilePathsAddressTheSameTiles)
{
    Service service;
    ASSERT_TRUE(service.started);
    const struct {
        const char* url;
        TileKey key;
    } tiles[] = {
        {"/0/0/0.png", {0, 0, 17, Map}},
        {"/0/0/0.jpg", {0, 0, 17, Satellite}},
        {"/3/1/2.png", {1, 2, 14, Map}},
        {"/3/7/5.jpg", {7, 5, 14, Satellite}},
        {"/8/255/0.png", {255, 0, 9, Map}},
    };
    for (const auto& t : tiles) {
        SCOPED_TRACE(t.url);
        const auto [status, body] = service.Get(t.url);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, *service->TileBytes(t.key));
    }
    const std::pair<std::string, int> refused[] = {
        {"/1/2/0.png", 404},  {"/1/0/-1.png", 404}, {"/9/0/0.png", 404}, // beyond the finest zoom served
        {"/20/0/0.jpg", 404}, {"/-1/0/0.png", 404}, {"/x/0/0.png", 404}, {"/0/0/0x.png", 404},
        {"/0/0/0.gif", 404},  {"/0/0.png", 404},    {"/0/0/0/0.png", 404},
    };
    for (const auto& [url, expected] : refused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(service.Get(url).first, expected);
    }
}

TEST(MapService, RefusesEveryTileWhenAskedTo)
{
    struct Case {
        AnswerMode mode;
        int status;
    };
    for (const Case& c : {Case{AnswerMode::HtmlPage, 200}, Case{AnswerMode::Forbidden, 403}}) {
        MapServiceOptions options;
        options.mode = c.mode;
        Service service(options);
        ASSERT_TRUE(service.started);
        for (int type : {Map, Satellite, Hybrid}) {
            const auto [status, body] = service.Get(UrlOf(type, 0, 0, 17));
            EXPECT_EQ(status, c.status);
            if (c.mode == AnswerMode::HtmlPage) {
                EXPECT_EQ(body.substr(0, 4), "<htm");
            }
        }
        EXPECT_EQ(service->TilesDrawn(), 0u);
    }
}

TEST(MapService, AnswersMalformedAndOutOfWorldRequestsSafely)
{
    Service service;
    ASSERT_TRUE(service.started);
    const std::string twentyLetters(20, 'q');
    const std::pair<std::string, int> cases[] = {
        {"/mt?n=404&v=w2.52&x=0&y=1&zoom=17", 404},    // row below the world
        {"/mt?n=404&v=w2.52&x=2&y=0&zoom=16", 404},    // column right of the world
        {"/mt?n=404&v=w2.52&x=-1&y=0&zoom=16", 404},   // the program wraps columns; the service does not
        {"/mt?n=404&v=w2t.53&x=0&y=-1&zoom=15", 404},  // row above the world
        {"/mt?n=404&v=w2.52&x=0&y=0&zoom=18", 404},    // coarser than the whole world
        {"/mt?n=404&v=w2.52&x=0&y=0&zoom=-3", 404},    // finer than the finest level
        {"/mt?n=404&v=w2.52&x=abc&y=0&zoom=17", 400},
        {"/mt?n=404&v=w2.52&x=0&y=0&zoom=17x", 400},
        {"/mt?n=404&v=w2.52&y=0&zoom=17", 400},
        {"/mt?n=404&v=w2.52&x=99999999999&y=0&zoom=17", 400},
        {"/mt?n=404&v=w2.52&x=&y=0&zoom=17", 400},
        {"/kh?n=404&v=17", 400},
        {"/kh?n=404&v=17&t=", 400},
        {"/kh?n=404&v=17&t=q", 400},
        {"/kh?n=404&v=17&t=tqx", 400},
        {"/kh?n=404&v=17&t=tQ", 400},
        {"/kh?n=404&v=17&t=t" + twentyLetters, 404},
        {"/kh?n=404&v=17&t=t" + twentyLetters.substr(0, 19), 404}, // zoom -2, beyond the finest zoom served
        {"/tiles/0/0/0.png", 404},
        {"/", 404},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        const auto [status, body] = service.Get(url);
        EXPECT_EQ(status, expected);
        EXPECT_TRUE(body.empty());
    }
    EXPECT_EQ(service->TilesDrawn(), 0u);
    EXPECT_EQ(service.Get(MapUrl(0, 0, 17)).first, 200);
}

TEST(MapService, DrawsEachTileOnceForManyConcurrentClients)
{
    Service service;
    ASSERT_TRUE(service.started);
    std::vector<std::string> urls;
    for (int type : {Map, Satellite, Hybrid})
        for (int x = 0; x < 2; ++x)
            for (int y = 0; y < 2; ++y)
                urls.push_back(UrlOf(type, x, y, 16));
    constexpr int kClients = 8;
    std::vector<std::vector<std::string>> seen(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", service->Port());
            seen[c].resize(urls.size());
            // Each client walks the tiles from a different starting point, twice.
            for (size_t i = 0; i < 2 * urls.size(); ++i) {
                const size_t u = (c + i) % urls.size();
                const httplib::Result result = client.Get(urls[u].c_str());
                if (result && result->status == 200)
                    seen[c][u] = result->body;
            }
        });
    for (std::thread& t : clients)
        t.join();
    for (size_t u = 0; u < urls.size(); ++u)
        for (int c = 0; c < kClients; ++c) {
            ASSERT_FALSE(seen[c][u].empty()) << urls[u];
            EXPECT_EQ(seen[c][u], seen[0][u]) << "client " << c << " got other bytes for " << urls[u];
        }
    EXPECT_EQ(service->TilesInMemory(), urls.size());
    // Clients asking for the same new tile at the same moment may draw it twice; later asks never draw.
    const size_t drawn = service->TilesDrawn();
    EXPECT_GE(drawn, urls.size());
    for (const std::string& url : urls)
        EXPECT_EQ(service.Get(url).first, 200);
    EXPECT_EQ(service->TilesDrawn(), drawn);
}

TEST(MapService, MemoryOfTilesKeepsTheMostRecentWithinItsLimit)
{
    const auto tile = [](char fill) { return std::make_shared<const std::string>(100, fill); };
    CTileCache cache(250);
    const TileKey a{0, 0, 17, Map}, b{1, 0, 16, Map}, c{0, 1, 16, Satellite}, d{1, 1, 16, Hybrid};
    cache.Insert(a, tile('a'));
    cache.Insert(b, tile('b'));
    ASSERT_TRUE(cache.Find(a)); // now b is the least recently used
    cache.Insert(c, tile('c'));
    EXPECT_EQ(cache.Count(), 2u);
    EXPECT_FALSE(cache.Find(b));
    EXPECT_EQ(*cache.Find(a), std::string(100, 'a'));
    EXPECT_EQ(*cache.Find(c), std::string(100, 'c'));
    // A second tile for a key keeps the first.
    EXPECT_EQ(*cache.Insert(a, tile('z')), std::string(100, 'a'));
    // Keys that differ only in type, or in zoom, are different tiles.
    EXPECT_FALSE(cache.Find({0, 0, 17, Satellite}));
    EXPECT_FALSE(cache.Find({0, 0, 16, Map}));
    // A tile larger than the whole limit is still kept, alone.
    cache.Insert(d, std::make_shared<const std::string>(1000, 'd'));
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_TRUE(cache.Find(d));
}

TEST(MapService, DrawsASyntheticWorldWithoutThePicture)
{
    TempFolder folder;
    EXPECT_FALSE(CWorldPicture::Load("no-such-picture.jpg"));
    WriteBytes("damaged.jpg", std::string("\xff\xd8\xff\xe0 not really a picture", 26));
    EXPECT_FALSE(CWorldPicture::Load("damaged.jpg"));
    WriteBytes("tiny.jpg", SolidPng(0, 0, 0)); // a PNG named like a JPEG
    EXPECT_FALSE(CWorldPicture::Load("tiny.jpg"));

    Service service({}, std::shared_ptr<const CWorldPicture>(CWorldPicture::Synthetic()));
    ASSERT_TRUE(service.started);
    // The made-up world has both water and land in each type's look.
    for (int type : {Map, Satellite}) {
        double water = 0;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                const Bitmap bitmap(DecodeBytes(service.Get(UrlOf(type, x, y, 16)).second, type == Satellite ? FIF_JPEG : FIF_PNG));
                ASSERT_TRUE(bitmap);
                water += WaterShare(bitmap.get(), type) / 4;
            }
        EXPECT_GT(water, 0.3) << "type " << type;
        EXPECT_LT(water, 0.9) << "type " << type;
    }
}

// The program's own path: a 3 x 3 grid of the view at zoom 14 (across the date line) asks the
// resolver for its tiles, the download workers fetch them from the service and fill the empty
// cache, with tiles where the service draws them and markers where it has none.
TEST(MapServiceWithWorkers, FillAnEmptyCacheForAGridAtZoom14)
{
    struct Case {
        int finestZoom; // 9: the service draws zoom 14; 15: it has nothing there
        bool tiles;
    };
    // The hybrid view asks for satellite tiles and overlays, so two map types cover all three.
    for (const Case& c : {Case{9, true}, Case{15, false}})
        for (int mapType : {Map, Hybrid}) {
            SCOPED_TRACE("finest zoom " + std::to_string(c.finestZoom) + ", map type " + std::to_string(mapType));
            TempFolder folder;
            MapServiceOptions options;
            options.finestZoom = c.finestZoom;
            Service service(options);
            ASSERT_TRUE(service.started);
            const std::string host = "127.0.0.1:" + std::to_string(service->Port());

            CTileStore store;
            CDownloadWorkers workers;
            std::atomic<int> notifications{0};
            workers.Start(store, [&] { ++notifications; }, ServiceEndpoints{host, host});
            store.mapType = mapType;
            store.zoom = 14;
            store.left = -1; // columns 7, 0 and 1 of the eight
            store.top = 2;
            store.ResizeGrid(3, 3);

            const std::vector<int> types = mapType == Hybrid ? std::vector<int>{Satellite, Hybrid} : std::vector<int>{mapType};
            std::vector<TileKey> keys;
            for (int type : types)
                for (int row = 2; row <= 4; ++row)
                    for (int col : {7, 0, 1})
                        keys.push_back({col, row, 14, type});
            const auto allDone = [&] {
                for (const TileKey& key : keys)
                    if (!FileExists(TilePath(key)) && !FileExists(MarkerPath(key)))
                        return false;
                return true;
            };
            ASSERT_TRUE(WaitFor(allDone));
            ASSERT_TRUE(WaitFor([&] { return store.completedQueue.Count() >= static_cast<int>(keys.size()); }));
            workers.Stop();

            for (const TileKey& key : keys) {
                SCOPED_TRACE(TilePath(key));
                if (c.tiles) {
                    ASSERT_TRUE(FileExists(TilePath(key)));
                    EXPECT_FALSE(FileExists(MarkerPath(key)));
                    // Stored exactly as the service sent them, and decodable by the type's decoder.
                    const std::string bytes = ReadBytes(TilePath(key));
                    EXPECT_EQ(bytes, *service->TileBytes(key));
                    const Bitmap bitmap(DecodeBytes(bytes, key.type == Satellite ? FIF_JPEG : FIF_PNG));
                    ASSERT_TRUE(bitmap);
                    EXPECT_EQ(FreeImage_GetWidth(bitmap.get()), 256u);
                    EXPECT_EQ(FreeImage_GetHeight(bitmap.get()), 256u);
                } else {
                    EXPECT_TRUE(FileExists(MarkerPath(key)));
                    EXPECT_EQ(ReadBytes(MarkerPath(key)), "");
                    EXPECT_FALSE(FileExists(TilePath(key)));
                }
            }
            TileKey failed;
            EXPECT_FALSE(store.retrySet.PopFirst(failed)) << "a tile failed: " << TilePath(failed);
            EXPECT_GE(notifications.load(), static_cast<int>(keys.size()));
            // The view's reload of each finished tile now finds it in the cache.
            TileKey done;
            while (store.completedQueue.Pop(done, false))
                store.ReloadTile(done);
            for (int row = 0; row < 3 && c.tiles; ++row)
                for (int col = 0; col < 3; ++col) {
                    const Bitmap resolved(store.ResolveTile({store.left + col, store.top + row, 14, mapType}, false));
                    ASSERT_TRUE(resolved && store.TileAt(col, row));
                    EXPECT_TRUE(SamePixels(store.TileAt(col, row), resolved.get()));
                }
            store.FreeGrid();
        }
}

#ifdef MAPSERVICE_PROGRAM

TEST(MapServiceProgram, ServesUntilTerminatedAndSaysWhenThePictureIsMissing)
{
    TempFolder folder;
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const pid_t pid =
        StartProgram(MAPSERVICE_PROGRAM, {"--port", std::to_string(port), "--picture", "missing.jpg", "--finest-zoom", "12"});
    ASSERT_GT(pid, 0);
    httplib::Client client("127.0.0.1", port);
    // Poll until it listens (the program may take a moment to start, more so under sanitizers).
    int status = 0;
    for (int attempt = 0; attempt < 600 && status == 0; ++attempt) {
        if (const httplib::Result answer = client.Get(MapUrl(0, 0, 17).c_str()))
            status = answer->status;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(client.Get(MapUrl(0, 0, 11).c_str())->status, 404);
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitForExit(pid), 0);
    const std::string err = ReadBytes("err.txt");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("missing.jpg"), std::string::npos) << err;
    EXPECT_NE(err.find("synthetic"), std::string::npos) << err;
    EXPECT_NE(ReadBytes("out.txt").find(std::string(":").append(std::to_string(port))), std::string::npos);
}

TEST(MapServiceProgram, RefusesBadOptionsAndABusyPort)
{
    TempFolder folder;
    // Something listens already.
    CMapService other(SharedWorld(), MapServiceOptions{.port = 0});
    ASSERT_TRUE(other.Start());
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--port", std::to_string(other.Port())}, {"--port", "70000"}, {"--finest-zoom", "18"},
          {"--port"}, {"--colour", "red"}}) {
        const pid_t pid = StartProgram(MAPSERVICE_PROGRAM, options);
        ASSERT_GT(pid, 0);
        const int status = WaitForExit(pid);
        EXPECT_GT(status, 0) << options[0];
        EXPECT_NE(ReadBytes("err.txt").find("tilestash-mapservice: "), std::string::npos) << options[0];
    }
}

TEST(MapServiceProgram, ShowsItsHelpAndVersion)
{
    TempFolder folder;
    const struct {
        const char* option;
        const char* out;
    } cases[] = {{"--help", "Usage: tilestash-mapservice"}, {"-h", "  -V, --version"},
                 {"--version", "tilestash-mapservice (Tilestash) 1.4.1\n"}, {"-V", "(Tilestash) 1.4.1\n"}};
    for (const auto& c : cases) {
        const pid_t pid = StartProgram(MAPSERVICE_PROGRAM, {c.option});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitForExit(pid), 0) << c.option;
        EXPECT_NE(ReadBytes("out.txt").find(c.out), std::string::npos) << c.option << ": " << ReadBytes("out.txt");
        EXPECT_EQ(ReadBytes("err.txt"), "") << c.option;
    }
}

#endif

} // namespace
