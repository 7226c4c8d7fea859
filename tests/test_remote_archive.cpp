// PMTiles archives read by parts from a real web server on loopback (nginx): the requests of
// the first tile of a leaf and of the tiles after it, counted at the server; an archive replaced
// on the server while it is read; a server that answers with the whole file; and the download
// workers reading a source that names an archive, within its rules, into its own cache (the
// connections and transfers open at once and the rate counted at the project's own server).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "archive/pmtiles_export.h"
#include "archive/pmtiles_format.h"
#include "download/download_worker.h"
#include "download/remote_archive.h"
#include "support/loopback_service.h"
#include "support/nginx_server.h"
#include "support/outside_checkers.h"
#include "support/temp_folder.h"
#include "support/wait.h"
#include "tiles/source_entry.h"

namespace {

// Usual zoom 8 is the program's zoom 9.
constexpr int32_t kZoom = 9;

// Tiles of their own bytes over most of zoom 8, enough that the directory needs leaves; every
// third place is left empty. tag makes the bytes, and their lengths, of one archive its own.
std::map<TileKey, std::string> ArchiveTiles(const std::string& tag)
{
    // Lengths that vary at random keep the directory from compressing into the first 16 KB.
    std::map<TileKey, std::string> tiles;
    uint32_t random = 1;
    for (int32_t y = 0; y < 160; ++y)
        for (int32_t x = 0; x < 256; ++x)
            if ((x + y) % 3 != 0) {
                random = random * 1103515245 + 12345;
                tiles[{x, y, kZoom, Map}] =
                    tag + " " + std::to_string(x) + "," + std::to_string(y) + std::string(random >> 26, '.');
            }
    return tiles;
}

// Written aside and renamed into place, as a server's files are replaced, with a time of its own.
void WriteArchive(const std::string& path, const std::map<TileKey, std::string>& tiles, long modified)
{
    std::vector<TileKey> keys;
    for (const auto& [key, bytes] : tiles)
        keys.push_back(key);
    PmtilesWriter writer;
    writer.Order(keys);
    MakeParents(path);
    ASSERT_TRUE(writer.Open(path + ".new"));
    for (const TileKey& key : keys)
        ASSERT_TRUE(writer.AddTile(key, tiles.at(key)));
    ASSERT_TRUE(writer.Finish(Map, TileSource()));
    const timeval times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimes((path + ".new").c_str(), times), 0);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// The root directory of an archive on disk.
std::vector<PmtilesEntry> RootOf(const std::string& path)
{
    const std::string bytes = ReadBytes(path);
    PmtilesHeader header;
    std::string error, plain;
    std::vector<PmtilesEntry> root;
    EXPECT_TRUE(DecodePmtilesHeader(bytes.data(), bytes.size(), bytes.size(), header, error)) << error;
    EXPECT_TRUE(InternalBytes(header, bytes.data() + header.rootOffset, header.rootLength, 1 << 24, plain));
    EXPECT_TRUE(DecodePmtilesDirectory(plain, root));
    return root;
}

// The entries of the leaf directory a root entry of the archive on disk points to.
size_t LeafEntries(const std::string& path, const PmtilesEntry& pointer)
{
    const std::string bytes = ReadBytes(path);
    PmtilesHeader header;
    std::string error, plain;
    std::vector<PmtilesEntry> leaf;
    EXPECT_TRUE(DecodePmtilesHeader(bytes.data(), bytes.size(), bytes.size(), header, error)) << error;
    EXPECT_TRUE(InternalBytes(header, bytes.data() + header.leafOffset + pointer.offset, pointer.length, 1 << 24, plain));
    EXPECT_TRUE(DecodePmtilesDirectory(plain, leaf));
    return leaf.size();
}

// Tiles of the archive whose ids lie behind the leaf of root entry i, in id order.
std::vector<TileKey> KeysOfLeaf(const std::vector<PmtilesEntry>& root, size_t i,
                                const std::map<TileKey, std::string>& tiles, size_t count)
{
    std::vector<TileKey> keys;
    const uint64_t end = i + 1 < root.size() ? root[i + 1].tileId : UINT64_MAX;
    for (uint64_t id = root[i].tileId; id < end && keys.size() < count; ++id) {
        int32_t z;
        uint32_t x, y;
        if (PmtilesTileAddress(id, z, x, y)) {
            const TileKey key{static_cast<int32_t>(x), static_cast<int32_t>(y), kZoom, Map};
            if (tiles.count(key))
                keys.push_back(key);
        }
    }
    return keys;
}

// The sources of groups of a sources file, every one good.
std::vector<TileSource> SourcesOf(const std::vector<SourceEntry>& entries)
{
    std::vector<TileSource> sources;
    std::vector<std::string> problems;
    AddSources("sources.ini", entries, sources, problems);
    EXPECT_TRUE(problems.empty()) << problems[0];
    EXPECT_EQ(sources.size(), entries.size());
    return sources;
}

std::string Text(const std::optional<ByteBuffer>& body)
{
    return body ? std::string(body->begin(), body->end()) : std::string();
}

class RemoteArchive : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_CHECKER(NginxMissing());
        oldTiles = ArchiveTiles("old");
        WriteArchive("www/world.pmtiles", oldTiles, 1700000000);
        root = RootOf("www/world.pmtiles");
        ASSERT_GE(root.size(), 3u) << "the archive needs leaves";
        ASSERT_EQ(root[0].runLength, 0u);
        server = std::make_unique<NginxServer>("www");
        ASSERT_TRUE(server->Running());
        session = OpenHttpSession();
        ASSERT_NE(session, nullptr);
        PrepareRequests(session, "Tilestash-test", 0);
    }
    void TearDown() override { CloseHttpSession(session); }

    // One range request over the session, as the workers make it without their limits.
    RangeFetch Fetch(const std::string& path)
    {
        return [this, url = server->Url(path)](const ByteRange& range) {
            RangeAnswer answer;
            answer.body = FetchRange(url, range, session, answer.status, answer.connectionClosed, 20000);
            answer.etag = session->etag;
            answer.contentRange = session->contentRange;
            return answer;
        };
    }

    TempFolder folder;
    std::map<TileKey, std::string> oldTiles;
    std::vector<PmtilesEntry> root;
    std::unique_ptr<NginxServer> server;
    CHttpSession* session = nullptr;
};

} // namespace

TEST_F(RemoteArchive, TheFirstTileOfALeafTakesThreeRequestsAndEveryNextOne)
{
    CRemoteArchive archive(server->Url("/world.pmtiles"), TileFormat::Png);
    const RangeFetch fetch = Fetch("/world.pmtiles");
    const std::vector<TileKey> keys = KeysOfLeaf(root, 1, oldTiles, 4);
    ASSERT_EQ(keys.size(), 4u);

    // Header and root, the leaf, the tile.
    ArchiveRead read = archive.Read(keys[0], fetch);
    EXPECT_EQ(read.status, 200) << read.problem;
    EXPECT_EQ(Text(read.body), oldTiles[keys[0]]);
    EXPECT_EQ(read.requests, 3);
    std::vector<LoggedRequest> logged = server->WaitForRequests(3);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].range, "bytes=0-16383");
    EXPECT_EQ(logged[0].ifRange, "");
    for (const LoggedRequest& request : logged) {
        EXPECT_EQ(request.status, 206);
        EXPECT_EQ(request.userAgent, "Tilestash-test");
    }
    // The parts after the first are asked for only from the same file.
    EXPECT_NE(logged[1].ifRange, "");
    EXPECT_NE(logged[2].ifRange, "");

    // The next tiles of the same leaf: one request each.
    for (size_t i = 1; i < keys.size(); ++i) {
        read = archive.Read(keys[i], fetch);
        EXPECT_EQ(read.status, 200) << read.problem;
        EXPECT_EQ(Text(read.body), oldTiles[keys[i]]);
        EXPECT_EQ(read.requests, 1);
    }
    EXPECT_EQ(server->WaitForRequests(6).size(), 6u);

    // A place of the held leaf without a tile needs no request at all.
    const TileKey empty = [&] {
        int32_t z;
        uint32_t x, y;
        for (uint64_t id = root[1].tileId;; ++id) {
            PmtilesTileAddress(id, z, x, y);
            const TileKey key{static_cast<int32_t>(x), static_cast<int32_t>(y), kZoom, Map};
            if (!oldTiles.count(key))
                return key;
        }
    }();
    read = archive.Read(empty, fetch);
    EXPECT_EQ(read.status, 404);
    EXPECT_EQ(read.requests, 0);
    // A zoom the archive does not hold neither.
    read = archive.Read({0, 0, 3, Map}, fetch);
    EXPECT_EQ(read.status, 404);
    EXPECT_EQ(read.requests, 0);

    // A tile of another leaf: that leaf and the tile, the header being held.
    const std::vector<TileKey> other = KeysOfLeaf(root, 2, oldTiles, 1);
    ASSERT_EQ(other.size(), 1u);
    read = archive.Read(other[0], fetch);
    EXPECT_EQ(Text(read.body), oldTiles[other[0]]);
    EXPECT_EQ(read.requests, 2);
    EXPECT_EQ(archive.LeavesHeld(), 2u);
    EXPECT_EQ(archive.VersionsRead(), 1);
    EXPECT_EQ(server->WaitForRequests(8).size(), 8u);
}

TEST_F(RemoteArchive, DirectoriesAreHeldWithinTheirBound)
{
    // Room for one and a half leaves, as the cache counts them (an entry and its id each): the
    // next one pushes the first out, and reading that again asks for it again.
    const std::vector<TileKey> first = KeysOfLeaf(root, 0, oldTiles, 1), second = KeysOfLeaf(root, 1, oldTiles, 1);
    ASSERT_EQ(first.size() + second.size(), 2u);
    const size_t entries = LeafEntries("www/world.pmtiles", root[0]);
    ASSERT_EQ(LeafEntries("www/world.pmtiles", root[1]), entries);
    CRemoteArchive archive(server->Url("/world.pmtiles"), TileFormat::Png,
                           entries * 3 / 2 * (sizeof(PmtilesEntry) + sizeof(uint64_t)));
    const RangeFetch fetch = Fetch("/world.pmtiles");
    const struct {
        TileKey key;
        int32_t requests;
    } steps[] = {{first[0], 3}, {first[0], 1}, {second[0], 2}, {first[0], 2}};
    for (const auto& step : steps) {
        const ArchiveRead read = archive.Read(step.key, fetch);
        EXPECT_EQ(Text(read.body), oldTiles[step.key]);
        EXPECT_EQ(read.requests, step.requests);
        EXPECT_EQ(archive.LeavesHeld(), 1u);
    }
}

TEST_F(RemoteArchive, AnArchiveReplacedOnTheServerIsReadAfreshAndNeverMixed)
{
    CRemoteArchive archive(server->Url("/world.pmtiles"), TileFormat::Png);
    const RangeFetch fetch = Fetch("/world.pmtiles");
    const std::vector<TileKey> keys = KeysOfLeaf(root, 1, oldTiles, 2);
    ASSERT_EQ(keys.size(), 2u);
    ArchiveRead read = archive.Read(keys[0], fetch);
    ASSERT_EQ(Text(read.body), oldTiles[keys[0]]);

    // Another file in its place: longer tiles, so that every offset of the old one is wrong.
    const std::map<TileKey, std::string> newTiles = ArchiveTiles("replaced");
    WriteArchive("www/world.pmtiles", newTiles, 1700000100);
    server->ClearLog();

    // The part asked for from the old file comes back whole and is broken off; the header,
    // the leaf and the tile of the new file follow.
    read = archive.Read(keys[1], fetch);
    EXPECT_EQ(read.status, 200) << read.problem;
    EXPECT_EQ(Text(read.body), newTiles.at(keys[1]));
    EXPECT_EQ(read.requests, 4);
    EXPECT_EQ(archive.VersionsRead(), 2);
    const std::vector<LoggedRequest> logged = server->WaitForRequests(4);
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].status, 200);
    EXPECT_NE(logged[0].ifRange, "");
    EXPECT_EQ(logged[1].range, "bytes=0-16383");
    EXPECT_EQ(logged[1].ifRange, "");
    // Everything after is asked for from the new file only, one request a tile again.
    read = archive.Read(keys[0], fetch);
    EXPECT_EQ(Text(read.body), newTiles.at(keys[0]));
    EXPECT_EQ(read.requests, 1);
}

TEST_F(RemoteArchive, AServerWithoutRangesIsRefusedAfterOneRequestWithoutTheWholeFile)
{
    // Far larger than everything the connection's buffers hold.
    constexpr off_t kSize = off_t(256) << 20;
    ASSERT_EQ(truncate("www/world.pmtiles", kSize), 0);
    CRemoteArchive archive(server->Url("/whole/world.pmtiles"), TileFormat::Png);
    const RangeFetch fetch = Fetch("/whole/world.pmtiles");
    const TileKey key = KeysOfLeaf(root, 1, oldTiles, 1).at(0);
    ArchiveRead read = archive.Read(key, fetch);
    EXPECT_EQ(read.status, 0);
    EXPECT_FALSE(read.body);
    EXPECT_EQ(read.requests, 1);
    EXPECT_NE(read.problem.find("range requests"), std::string::npos) << read.problem;
    // Refused for good: no second request.
    read = archive.Read(key, fetch);
    EXPECT_EQ(read.requests, 0);
    EXPECT_NE(read.problem.find("range requests"), std::string::npos);
    const std::vector<LoggedRequest> logged = server->WaitForRequests(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].status, 200);
    EXPECT_LT(logged[0].bytesSent, uint64_t(kSize) / 4);
    EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(RemoteArchive, ASourceNamingAnArchiveFillsItsOwnCacheWithinItsRules)
{
    const std::vector<TileKey> keys = KeysOfLeaf(root, 1, oldTiles, 6);
    ASSERT_EQ(keys.size(), 6u);
    const std::vector<TileSource> sources = SourcesOf(
        {{"world", {{"pmtiles", server->Url("/world.pmtiles")}, {"contact", "ops@example.org"}, {"connections", "1"}}},
         {"flat", {{"pmtiles", server->Url("/whole/world.pmtiles")}}}});
    ASSERT_EQ(sources.size(), 2u);
    CTileStore store;
    store.UseSource(sources[0]);
    CDownloadWorkers workers;
    workers.Start(store, nullptr, ServiceEndpoints());
    ASSERT_TRUE(FetchAll(store, keys));
    for (const TileKey& key : keys)
        EXPECT_EQ(ReadBytes(TilePath(key, sources[0].layout)), oldTiles[key]);
    // The header, the leaf once among all the workers, and one request a tile.
    const std::vector<LoggedRequest> logged = server->WaitForRequests(2 + keys.size());
    EXPECT_EQ(logged.size(), 2 + keys.size());
    for (const LoggedRequest& request : logged)
        EXPECT_EQ(request.userAgent, DefaultUserAgent("ops@example.org"));

    // Held in the source's cache like any source's tiles: asked for again, they need no request.
    for (const TileKey& key : keys)
        EXPECT_TRUE(store.TileExists(key));

    // A server that sends the whole file: one request, and the window says why.
    server->ClearLog();
    store.UseSource(sources[1]);
    ASSERT_TRUE(FetchAll(store, {keys[0], keys[1]}));
    EXPECT_FALSE(FileExists(TilePath(keys[0], sources[1].layout)));
    EXPECT_EQ(server->WaitForRequests(1).size(), 1u);
    const DownloadActivity activity = workers.Activity();
    EXPECT_EQ(activity.errorHost, "127.0.0.1:" + std::to_string(server->Port()));
    EXPECT_NE(activity.error.find("range requests"), std::string::npos) << activity.error;
    workers.Stop();
    EXPECT_EQ(server->Requests().size(), 1u);
}

// Every part of an archive, the header, the leaves and the tiles, is one request within the
// source's limits: never more connections open, nor transfers at once, than it allows, however
// many workers read, and no more requests a second than its rate, over the whole run.
TEST_F(RemoteArchive, EveryPartIsAskedForWithinTheSourcesConnectionsAndRate)
{
    std::vector<TileKey> keys;
    for (size_t leaf = 0; leaf < 3; ++leaf) {
        const std::vector<TileKey> some = KeysOfLeaf(root, leaf, oldTiles, 8);
        ASSERT_EQ(some.size(), 8u);
        keys.insert(keys.end(), some.begin(), some.end());
    }
    const size_t parts = 1 + 3 + keys.size();
    // Each case fills a cache folder of its own.
    const std::string www = folder.Path() + "/www";
    const struct {
        int connections;
        double rate;
    } cases[] = {{1, 0}, {2, 0}, {3, 0}, {8, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections, rate " + std::to_string(c.rate));
        // A static web server that counts what is open at once; each answer is held until as
        // many transfers as the source allows are open, or a little while, so that the limit is
        // reached however slowly the workers get going.
        LoopbackService service;
        service.ServeTree(www);
        struct Gate {
            std::mutex mutex;
            std::condition_variable changed;
            int open = 0;
        };
        auto gate = std::make_shared<Gate>();
        service.SetHandler([gate, c](const ServiceRequest&) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ++gate->open;
            gate->changed.notify_all();
            gate->changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return gate->open >= c.connections; });
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lock.lock();
            --gate->open;
            return std::optional<Answer>();
        });
        service.CountConnectionsOpen();
        const std::vector<TileSource> sources = SourcesOf(
            {{"world",
              {{"pmtiles", service.Url("/world.pmtiles")},
               {"connections", std::to_string(c.connections)},
               {"rate", std::to_string(c.rate)}}}});
        ASSERT_EQ(sources.size(), 1u);
        TempFolder cache;
        CTileStore store;
        store.UseSource(sources[0]);
        CDownloadWorkers workers;
        workers.Start(store, nullptr, ServiceEndpoints());
        ASSERT_TRUE(FetchAll(store, keys));
        workers.Stop();
        for (const TileKey& key : keys)
            EXPECT_EQ(ReadBytes(TilePath(key, sources[0].layout)), oldTiles[key]);

        std::vector<ServiceRequest> requests = service.Requests();
        ASSERT_EQ(requests.size(), parts);
        EXPECT_EQ(requests[0].range, "bytes=0-16383");
        for (const ServiceRequest& request : requests)
            EXPECT_EQ(request.range.rfind("bytes=", 0), 0u) << request.target;
        EXPECT_LE(service.MostConnectionsOpen(), c.connections);
        EXPECT_EQ(service.MostAtOnce(), c.connections);
        if (c.rate > 0) {
            std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
            // Arrival times carry each connection's setup, so the rate is judged over the whole run.
            const std::chrono::duration<double> whole = requests.back().at - requests.front().at;
            EXPECT_LE((parts - 1) / whole.count(), c.rate * 1.1);
        }
    }
}

TEST_F(RemoteArchive, AServerAskingToWaitPausesEveryPartOfTheSource)
{
    const std::vector<TileSource> sources = SourcesOf({{"busy", {{"pmtiles", server->Url("/busy/world.pmtiles")}}}});
    ASSERT_EQ(sources.size(), 1u);
    CTileStore store;
    store.UseSource(sources[0]);
    CDownloadWorkers workers;
    workers.Start(store, nullptr, ServiceEndpoints());
    const std::vector<TileKey> keys = KeysOfLeaf(root, 1, oldTiles, 3);
    for (const TileKey& key : keys)
        store.downloadQueue.Push(key);
    // The first answer pauses the source for the time it names; the tiles wait in the queue.
    EXPECT_TRUE(WaitFor([&] { return workers.PauseAsked(sources[0]) == 120; }));
    EXPECT_TRUE(WaitFor([&] { return store.answers.askedToWait.load() >= 1; }));
    workers.Stop();
    const std::vector<LoggedRequest> logged = server->WaitForRequests(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].status, 429);
    EXPECT_EQ(server->Requests().size(), 1u);
    EXPECT_FALSE(FileExists(TilePath(keys[0], sources[0].layout)));
}
