// Tiles per second the local map service answers on loopback to eight concurrent clients:
// cold (every tile drawn for the request) and warm (every tile already in memory), and the
// ratio of the two.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <FreeImage.h>
#include <httplib.h>
#include <unistd.h>

#include "mapservice/map_service.h"

namespace {

constexpr int kClients = 8;

std::shared_ptr<const CWorldPicture> World()
{
    static const std::shared_ptr<const CWorldPicture> world = [] {
        std::shared_ptr<const CWorldPicture> loaded = CWorldPicture::Load(kBlueMarblePath);
        if (!loaded)
            std::fprintf(stderr, "no world picture at %s; measuring with the synthetic world\n", kBlueMarblePath);
        return loaded ? loaded : std::shared_ptr<const CWorldPicture>(CWorldPicture::Synthetic());
    }();
    return world;
}

// A block of 16 x 16 tiles at zoom 12 (Europe and the North Atlantic) in all three types, as the
// program's workers ask for them.
std::vector<std::string> TileUrls()
{
    std::vector<std::string> urls;
    for (int y = 6; y < 22; ++y)
        for (int x = 8; x < 24; ++x) {
            const std::string place = "&x=" + std::to_string(x) + "&y=" + std::to_string(y) + "&zoom=12";
            urls.push_back("/mt?n=404&v=w2.52" + place);
            urls.push_back("/mt?n=404&v=w2t.53" + place);
            std::string letters;
            for (int bit = 16 - 12; bit >= 0; --bit)
                letters += "qrts"[((x >> bit) & 1) | (((y >> bit) & 1) << 1)];
            urls.push_back("/kh?n=404&v=17&t=t" + letters);
        }
    return urls;
}

// One running service and eight clients that keep their connections, like the program's workers.
class Clients {
public:
    Clients() : service(World(), MapServiceOptions{.port = 0, .cacheBytes = size_t{1} << 30}), urls(TileUrls())
    {
        started = service.Start();
        for (int c = 0; c < kClients; ++c) {
            clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", service.Port()));
            clients.back()->set_keep_alive(true);
            // Connect now, so that the figures are about tiles, not connecting.
            clients.back()->Get("/");
        }
    }

    // Every client fetches its share of the tiles; false if any answer was not a tile.
    bool FetchAll()
    {
        std::vector<int> failures(kClients, 0);
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c)
            threads.emplace_back([&, c] {
                for (size_t i = c; i < urls.size(); i += kClients) {
                    const httplib::Result result = clients[c]->Get(urls[i].c_str());
                    failures[c] += !result || result->status != 200 || result->body.empty();
                }
            });
        for (std::thread& t : threads)
            t.join();
        for (int f : failures)
            if (f)
                return false;
        return true;
    }

    CMapService service;
    std::vector<std::string> urls;
    std::vector<std::unique_ptr<httplib::Client>> clients;
    bool started = false;
};

void BM_TilesCold(benchmark::State& state)
{
    Clients clients;
    if (!clients.started) {
        state.SkipWithError("the service did not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        clients.service.ForgetTiles();
        state.ResumeTiming();
        if (!clients.FetchAll()) {
            state.SkipWithError("a tile request failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * clients.urls.size()));
}
BENCHMARK(BM_TilesCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TilesWarm(benchmark::State& state)
{
    Clients clients;
    if (!clients.started || !clients.FetchAll()) {
        state.SkipWithError("the service did not start or a tile request failed");
        return;
    }
    const size_t drawn = clients.service.TilesDrawn();
    for (auto _ : state) {
        if (!clients.FetchAll()) {
            state.SkipWithError("a tile request failed");
            return;
        }
    }
    if (clients.service.TilesDrawn() != drawn)
        state.SkipWithError("warm requests drew tiles again");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * clients.urls.size()));
}
BENCHMARK(BM_TilesWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps each benchmark's rate for the ratio at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (!run.error_occurred && it != run.counters.end())
                rates[run.run_name.function_name] = it->second.value;
        }
    }

    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RateReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto cold = reporter.rates.find("BM_TilesCold");
    const auto warm = reporter.rates.find("BM_TilesWarm");
    if (cold != reporter.rates.end() && warm != reporter.rates.end() && cold->second > 0)
        std::printf("warm / cold: %.1f (tiles per second with %d clients: cold %.0f, warm %.0f)\n",
                    warm->second / cold->second, kClients, cold->second, warm->second);
    benchmark::Shutdown();
    FreeImage_DeInitialise();
    return 0;
}
