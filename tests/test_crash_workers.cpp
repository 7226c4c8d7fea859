// The download workers killed with SIGKILL at random moments, fifty times in one program
// folder, while they replace tiles that are already cached: after every kill each tile file
// decodes and is one whole version of its tile, never a mixture or cut short, and the next
// start opens every pack there.

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "download/download_worker.h"
#include "support/crash_fixtures.h"
#include "support/loopback_service.h"
#include "support/temp_folder.h"
#include "store/tile_store.h"

namespace {

constexpr int kKills = 50;

// The keys each child is given: all three types, columns as the grid holds them.
std::vector<TileKey> WorkerKeys()
{
    std::vector<TileKey> keys;
    for (int i = 0; i < 240; ++i) {
        TileKey key{i % 16, i / 48, 10 + i % 3, i % 3};
        if (i % 5 == 0)
            key.x -= TilesPerAxis(key.zoom);
        keys.push_back(key);
    }
    return keys;
}

// As after a start: every tile is asked for again, so cached files are being replaced.
void Child(const std::string& role, const std::string& host)
{
    if (role != "workers")
        return;
    CTileStore store;
    store.LoadPacks();
    for (const TileKey& key : WorkerKeys())
        store.downloadQueue.Push(key);
    CDownloadWorkers workers;
    ServiceEndpoints endpoints;
    endpoints.mapHost = endpoints.satelliteHost = host;
    workers.Start(store, nullptr, endpoints);
    CrashChildReady();
    for (;;)
        pause();
}

TEST(Crash, WorkersKilledWhileReplacingTilesLeaveEveryFileWhole)
{
    TempFolder folder;
    LoopbackService service;
    std::atomic<int> version{0};
    // Each run serves the other version of every tile; some tiles the service does not have.
    service.SetHandler([&](const ServiceRequest& request) -> std::optional<Answer> {
        if (!request.isTile)
            return std::nullopt;
        if (request.key.x % 11 == 3)
            return Answer::NotFound();
        return Answer::Tile(TilePicture(request.key, version.load()));
    });
    std::mt19937 random(12345);
    int killed = 0, requests = 0;
    TreeCheck check;
    for (int run = 0; run < kKills; ++run) {
        version = run;
        const int before = service.RequestCount();
        // A child fetches its 240 tiles in about that time: most kills fall among the writes.
        killed += StartAndKill("workers", service.Host(), RandomDelay(random, std::chrono::milliseconds(250)));
        requests += service.RequestCount() - before;
        check = CheckTree([](const TileKey& key) {
            return std::vector<std::string>{TilePicture(key, 0), TilePicture(key, 1)};
        });
        CheckPacksOpen();
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "after kill " << run;
            break;
        }
    }
    EXPECT_EQ(killed, kKills);
    EXPECT_GT(check.tiles, 0u);
    std::printf("[ workers ] %d kills, %d requests, %zu tiles, %zu markers, %zu cut-off temporaries\n", killed,
                requests, check.tiles, check.markers, check.leftovers);
}

} // namespace

int main(int argc, char** argv)
{
    return RunCrashTests(argc, argv, Child);
}
