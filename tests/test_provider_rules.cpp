// A configured tile server's rules kept: the fields of its group and their defaults, the pause
// its Retry-After asks for, the spacing of requests and the staleness of tiles as tables, and
// against loopback servers the user agent sent, the transfers and connections open at once, the
// rate, the pause after 429 and 503, and stale tiles asked for again with If-Modified-Since.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "download/download_worker.h"
#include "download/precache.h"
#include "download/provider_rules.h"
#include "download/source_limiter.h"
#include "platform/filesystem.h"
#include "support/loopback_service.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/wait.h"
#include "tiles/source_entry.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The source of one group, or a default one with the problem reported as a failure.
TileSource ReadSource(const Fields& fields, std::string* problem = nullptr)
{
    std::vector<TileSource> sources;
    std::vector<std::string> problems;
    AddSources("sources.ini", {{"atlas", fields}}, sources, problems);
    if (problem)
        *problem = problems.empty() ? std::string() : problems[0];
    else
        EXPECT_TRUE(problems.empty()) << problems[0];
    return sources.empty() ? TileSource{} : sources[0];
}

std::string HttpDate(time_t when)
{
    tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

std::vector<TileKey> Keys(int count)
{
    std::vector<TileKey> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back({i % 32, i / 32, 12, Map}); // usual zoom 5: 32 x 32 tiles
    return keys;
}

// Workers on a store of one configured source at a loopback server that answers every tile
// with the handler's answer, or a small tile.
class ProviderRules : public ::testing::Test {
protected:
    ProviderRules() { workers.fetchTimeoutMs = 5000; }
    ~ProviderRules() override { workers.Stop(); }

    void Use(Fields fields)
    {
        fields.insert(fields.begin(), {"map", "http://127.0.0.1:" + std::to_string(service.Port()) + "/{z}/{x}/{y}.png"});
        store.UseSource(ReadSource(fields));
        workers.Start(store, nullptr, service.Endpoints());
    }

    // A handler owns what it answers with: a tile queued twice may still be asked for once the
    // test's body has ended, until the fixture stops the workers.
    void Serve(std::function<std::optional<Answer>(const ServiceRequest&)> handler)
    {
        service.SetHandler(std::move(handler));
    }

    // Pushes the keys and waits until a worker has finished with every one.
    void FetchAll(const std::vector<TileKey>& keys) { ASSERT_TRUE(::FetchAll(store, keys)); }

    // The first request for the target was answered with a pause of span: every later request
    // of any worker arrived after it ended, and the target was asked for again.
    void ExpectPause(const std::string& target, seconds span)
    {
        std::vector<ServiceRequest> requests = service.Requests();
        auto first = std::find_if(requests.begin(), requests.end(),
                                  [&](const ServiceRequest& r) { return r.target == target; });
        ASSERT_NE(first, requests.end());
        for (auto later = first + 1; later != requests.end(); ++later)
            EXPECT_GE(later->at - first->at, span) << later->target;
        EXPECT_GE(std::count_if(first + 1, requests.end(), [&](const ServiceRequest& r) { return r.target == target; }),
                  1);
    }

    LoopbackService service;
    TempFolder folder;
    CTileStore store;
    CDownloadWorkers workers;
};

} // namespace

TEST(ProviderRuleTables, RetryAfterIsReadAndCapped)
{
    const int64_t now = 1'000'000'000; // Sun, 09 Sep 2001 01:46:40 GMT
    struct Case {
        std::string value;
        int64_t seconds;
    } cases[] = {
        {"", kDefaultPauseSeconds},
        {"2", 2},
        {"0", kMinPauseSeconds},
        {"600", 600},
        {"601", kMaxPauseSeconds},
        {"99999999999999999999999", kMaxPauseSeconds},
        {"-5", kDefaultPauseSeconds},
        {"soon", kDefaultPauseSeconds},
        {"2 minutes", kDefaultPauseSeconds},
        {"Sun, 09 Sep 2001 01:47:10 GMT", 30},          // the usual date form
        {"Sunday, 09-Sep-01 01:47:10 GMT", 30},         // the obsolete forms
        {"Sun Sep  9 01:47:10 2001", 30},
        {"Sun, 09 Sep 2001 01:46:00 GMT", kMinPauseSeconds}, // already past
        {"Mon, 10 Sep 2001 01:46:40 GMT", kMaxPauseSeconds}, // a day away
    };
    for (const Case& c : cases)
        EXPECT_EQ(RetryAfterSeconds(c.value, now), c.seconds) << '"' << c.value << '"';
    EXPECT_TRUE(AsksToWait(429));
    EXPECT_TRUE(AsksToWait(503));
    EXPECT_FALSE(AsksToWait(403));
    EXPECT_FALSE(AsksToWait(500));
}

// A pause asked while another holds ends with the later of the two: a shorter one asked
// afterwards does not end the first sooner.
TEST(ProviderRulesLimits, APauseIsNotShortenedByAShorterOneAskedLater)
{
    struct Case {
        int64_t first, then, holds;
    } cases[] = {{kMaxPauseSeconds, 2, kMaxPauseSeconds}, {60, 59, 60}, {60, 60, 60}, {2, 60, 60}};
    for (const Case& c : cases) {
        CSourceLimiter limiter(0, 0);
        limiter.PauseFor(c.first);
        limiter.PauseFor(c.then);
        EXPECT_EQ(limiter.PauseAsked(), c.holds) << c.first << " s, then " << c.then << " s";
    }
}

TEST(ProviderRuleTables, RequestsAreSpacedEvenly)
{
    const RuleClock::time_point t0{seconds(100)};
    struct Case {
        milliseconds now, earliest;
        double rate;
        milliseconds start, next;
    } cases[] = {
        {milliseconds(0), milliseconds(0), 10, milliseconds(0), milliseconds(100)},
        {milliseconds(0), milliseconds(100), 10, milliseconds(100), milliseconds(200)}, // waits its slot
        {milliseconds(500), milliseconds(100), 10, milliseconds(500), milliseconds(600)}, // idle: no burst after
        {milliseconds(0), milliseconds(0), 0.5, milliseconds(0), milliseconds(2000)},
        {milliseconds(40), milliseconds(0), 200, milliseconds(40), milliseconds(45)},
        {milliseconds(40), milliseconds(300), 0, milliseconds(40), milliseconds(300)}, // no rate: nothing spaced
    };
    for (const Case& c : cases) {
        const RequestSlot slot = SpaceRequest(t0 + c.now, t0 + c.earliest, c.rate);
        EXPECT_EQ(slot.start - t0, c.start) << c.now.count() << " " << c.rate;
        EXPECT_EQ(slot.next - t0, c.next) << c.now.count() << " " << c.rate;
    }
}

// The transfers open at once after 429s, each answer given as the seconds its transfer started
// and was answered at.
TEST(ProviderRuleTables, TooManyHalvesTheTransfersForTenMinutesThenGivesThemBackOneAMinute)
{
    const RuleClock::time_point t0{seconds(1000)};
    struct Case {
        int32_t connections;
        std::vector<std::pair<int, int>> answers;
        int now;
        int32_t limit;
    } cases[] = {
        {8, {}, 0, 8},
        {8, {{0, 1}}, 1, 4},
        {8, {{0, 1}}, 600, 4},    // halved for ten minutes
        {8, {{0, 1}}, 601, 5},    // then one back
        {8, {{0, 1}}, 660, 5},
        {8, {{0, 1}}, 661, 6},    // and one more each minute
        {8, {{0, 1}}, 781, 8},
        {8, {{0, 1}}, 100000, 8}, // never beyond the connections
        {8, {{0, 1}, {0, 2}}, 2, 4}, // started before the halving: no news of the new limit
        {8, {{0, 1}, {1, 2}}, 2, 2}, // started with it: halved again
        {8, {{0, 1}, {1, 2}, {3, 4}, {5, 6}}, 6, 1}, // never below one
        {8, {{0, 1}, {1, 2}}, 601, 2},               // the ten minutes count from the last
        {8, {{0, 1}, {1, 2}}, 602, 3},
        {8, {{0, 1}, {700, 701}}, 701, 3},  // half of the six given back by then
        {8, {{0, 1}, {1000, 1001}}, 1001, 4}, // all given back: halved from the whole
        {3, {{0, 1}}, 1, 1},
        {2, {{0, 1}}, 1, 1},
        {2, {{0, 1}}, 601, 2},
        {1, {{0, 1}}, 1, 1},
        {1, {{0, 1}, {1, 2}}, 2, 1},
        {0, {{0, 1}}, 1, 0}, // no limit stays none
    };
    for (const Case& c : cases) {
        TransferRetreat retreat;
        std::string history;
        for (const auto& [started, answered] : c.answers) {
            retreat = AfterTooMany(c.connections, retreat, {t0 + seconds(started), t0 + seconds(answered)});
            history += " " + std::to_string(started) + "-" + std::to_string(answered);
        }
        EXPECT_EQ(TransferLimit(c.connections, retreat, t0 + seconds(c.now)), c.limit)
            << c.connections << " connections, 429s" << history << ", at " << c.now;
    }
}

TEST(ProviderRuleTables, TilesGoStaleAfterMaxAge)
{
    const int64_t day = 86400, now = 1'000'000'000;
    struct Case {
        int32_t maxAgeDays;
        int64_t age;
        bool stale;
    } cases[] = {
        {7, 0, false},           {7, 7 * day, false}, {7, 7 * day + 1, true},
        {1, 2 * day, true},      {0, 3650 * day, false}, // 0: never
        {7, -30 * day, false},                           // a file time in the future
    };
    for (const Case& c : cases) {
        TileSource source;
        source.maxAgeDays = c.maxAgeDays;
        EXPECT_EQ(IsTileStale(source, now - c.age, now), c.stale) << c.maxAgeDays << " " << c.age;
    }
    EXPECT_FALSE(IsTileStale(TileSource{}, 0, now)); // the built-in source's tiles never
}

TEST(ProviderRuleTables, FieldsAndTheirDefaults)
{
    const std::pair<std::string, std::string> map{"map", "http://a/{z}/{x}/{y}.png"};
    const std::string agent = std::string("Tilestash/") + ProgramVersion();
    EXPECT_FALSE(std::string(ProgramVersion()).empty());
    EXPECT_EQ(std::string(ProgramVersion()).find_first_not_of("0123456789."), std::string::npos);

    const TileSource plain = ReadSource({map});
    EXPECT_EQ(plain.userAgent, agent);
    EXPECT_EQ(plain.connections, 2);
    EXPECT_EQ(plain.rate, 0);
    EXPECT_FALSE(plain.bulk);
    EXPECT_EQ(plain.maxAgeDays, 7);
    EXPECT_EQ(plain.maxTiles, 100000);

    const TileSource set = ReadSource({{"contact", "mailto:me@example.org"}, map, {"connections", "4"}, {"rate", "2.5"},
                                       {"bulk", "true"}, {"maxage", "0"}, {"maxtiles", "2500"}});
    EXPECT_EQ(set.userAgent, agent + " (+mailto:me@example.org)");
    EXPECT_EQ(set.connections, 4);
    EXPECT_EQ(set.rate, 2.5);
    EXPECT_TRUE(set.bulk);
    EXPECT_EQ(set.maxAgeDays, 0);
    EXPECT_EQ(set.maxTiles, 2500);
    EXPECT_EQ(ReadSource({map, {"useragent", "MyMap/2.0 (ops@example.org)"}, {"contact", "x"}}).userAgent,
              "MyMap/2.0 (ops@example.org)");

    // The built-in source keeps its own ways.
    const TileSource builtIn;
    EXPECT_TRUE(builtIn.userAgent.empty());
    EXPECT_EQ(builtIn.connections, 0);
    EXPECT_TRUE(builtIn.bulk);
    EXPECT_EQ(builtIn.maxAgeDays, 0);
    EXPECT_EQ(builtIn.maxTiles, 0);

    struct Bad {
        std::string field, value, reason;
    } bad[] = {
        {"useragent", "Mozilla/5.0 (Windows NT 10.0)", "a browser's user agent is not allowed; name the program"},
        {"useragent", "A\r\nX-Other: 1", "the text holds a control character"},
        {"contact", "me\n", "the text holds a control character"},
        {"connections", "0", "connections must be a whole number from 1 to 8"},
        {"connections", "9", "connections must be a whole number from 1 to 8"},
        {"connections", "two", "connections must be a whole number from 1 to 8"},
        {"rate", "-1", "rate must be a number of requests per second from 0 to 1000"},
        {"rate", "inf", "rate must be a number of requests per second from 0 to 1000"},
        {"bulk", "maybe", "bulk must be true or false"},
        {"maxage", "-1", "maxage must be a whole number of days from 0 to 36500"},
        {"maxage", "1.5", "maxage must be a whole number of days from 0 to 36500"},
        {"maxtiles", "0", "maxtiles must be a whole number of tiles from 1 to 1000000000"},
        {"maxtiles", "1000000001", "maxtiles must be a whole number of tiles from 1 to 1000000000"},
        {"maxtiles", "many", "maxtiles must be a whole number of tiles from 1 to 1000000000"},
    };
    for (const Bad& b : bad) {
        std::string problem;
        ReadSource({map, {b.field, b.value}}, &problem);
        EXPECT_EQ(problem, "sources.ini: [atlas] " + b.field + ": " + b.reason + "; the source is left out");
    }
}

TEST_F(ProviderRules, TheUserAgentNamesTheProgramAndTheBuiltInOneStays)
{
    const std::string tile = SolidPng(1, 2, 3);
    Serve([tile](const ServiceRequest&) { return std::optional<Answer>(Answer::Tile(tile)); });
    Use({{"contact", "https://example.org/contact"}});
    FetchAll({{0, 0, 14, Map}});
    store.UseSource(TileSource{});
    FetchAll({{0, 0, 16, Map}});
    store.UseSource(ReadSource({{"map", service.Url("/{z}/{x}/{y}.png")}, {"useragent", "Atlas/3"}}));
    FetchAll({{1, 0, 14, Map}});

    const std::vector<ServiceRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].userAgent, std::string("Tilestash/") + ProgramVersion() + " (+https://example.org/contact)");
    EXPECT_EQ(requests[1].userAgent, kUserAgent);
    EXPECT_EQ(requests[2].userAgent, "Atlas/3");
    for (const ServiceRequest& request : requests)
        EXPECT_EQ(request.ifModifiedSince, "");
}

TEST(ProviderRulesLimits, NeverMoreTransfersAtOnceThanConnections)
{
    for (int connections : {1, 3}) {
        SCOPED_TRACE(connections);
        LoopbackService service;
        TempFolder folder;
        CTileStore store;
        CDownloadWorkers workers;
        const std::string tile = SolidPng(4, 5, 6);
        // The first answers are held until as many transfers as the source allows are open at
        // once, so that the limit is reached however slowly the workers get going.
        struct Gate {
            std::mutex mutex;
            std::condition_variable changed;
            int open = 0;
            bool reached = false;
        };
        auto gate = std::make_shared<Gate>();
        service.SetHandler([gate, tile, connections](const ServiceRequest&) {
            {
                std::unique_lock<std::mutex> lock(gate->mutex);
                gate->reached = gate->reached || ++gate->open >= connections;
                gate->changed.notify_all();
                gate->changed.wait_for(lock, seconds(10), [&] { return gate->reached; });
                --gate->open;
            }
            Answer answer = Answer::Tile(tile);
            answer.delayMs = 30;
            return std::optional<Answer>(answer);
        });
        store.UseSource(ReadSource(
            {{"map", service.Url("/{z}/{x}/{y}.png")}, {"connections", std::to_string(connections)}}));
        workers.Start(store, nullptr, service.Endpoints());
        const std::vector<TileKey> keys = Keys(24);
        for (const TileKey& key : keys)
            store.downloadQueue.Push(key);
        ASSERT_TRUE(WaitFor([&] { return store.completedQueue.Count() == 24; }));
        workers.Stop();
        EXPECT_EQ(service.MostAtOnce(), connections);
        EXPECT_EQ(service.RequestCount(), 24);
    }
}

// However the eight workers take turns, the source's server never has more connections open
// than the source allows, over one host or over two (its tiles spread over both), and no fewer
// transfers are open at once than it allows.
TEST(ProviderRulesLimits, NeverMoreConnectionsOpenThanConnections)
{
    struct Case {
        int connections;
        bool twoHosts;
    } cases[] = {{2, false}, {2, true}, {1, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + (c.twoHosts ? " over two hosts" : " over one host"));
        LoopbackService service;
        LoopbackService second("127.0.0.2", service.Port());
        TempFolder folder;
        CTileStore store;
        CDownloadWorkers workers;
        const std::string tile = SolidPng(6, 5, 4);
        // Each answer is held until as many transfers as the source allows are open, so that every
        // connection the workers may use is in use at once, and a little after, so that workers
        // waiting for a connection come in turn.
        auto gate = std::make_shared<std::atomic<int>>(0);
        auto handler = [gate, tile, c](const ServiceRequest&) {
            gate->fetch_add(1);
            WaitFor([&] { return gate->load() >= c.connections; }, seconds(10));
            Answer answer = Answer::Tile(tile);
            answer.delayMs = 20;
            return std::optional<Answer>(answer);
        };
        service.SetHandler(handler);
        second.SetHandler(handler);
        service.CountConnectionsOpen();
        second.CountConnectionsOpen();
        const std::string host = c.twoHosts ? "{s}" : "127.0.0.1";
        store.UseSource(ReadSource({{"map", "http://" + host + ":" + std::to_string(service.Port()) + "/{z}/{x}/{y}.png"},
                                    {"subdomains", "127.0.0.1,127.0.0.2"},
                                    {"connections", std::to_string(c.connections)}}));
        workers.Start(store, nullptr, service.Endpoints());
        const std::vector<TileKey> keys = Keys(96);
        for (const TileKey& key : keys)
            store.downloadQueue.Push(key);
        ASSERT_TRUE(WaitFor([&] { return store.completedQueue.Count() == 96; }));
        workers.Stop();
        EXPECT_EQ(service.RequestCount() + second.RequestCount(), 96);
        if (c.twoHosts) {
            EXPECT_GT(second.RequestCount(), 0);
        }
        EXPECT_LE(std::max(service.MostConnectionsOpen(), second.MostConnectionsOpen()), c.connections)
            << "seen at the two hosts: " << service.MostConnectionsOpen() << " and " << second.MostConnectionsOpen();
        EXPECT_GE(service.MostAtOnce() + second.MostAtOnce(), c.connections);
    }
}

TEST_F(ProviderRules, TheRateHoldsOverAllWorkers)
{
    const std::string tile = SolidPng(7, 8, 9);
    Serve([tile](const ServiceRequest&) { return std::optional<Answer>(Answer::Tile(tile)); });
    const double rate = 100;
    Use({{"connections", "8"}, {"rate", "100"}});
    FetchAll(Keys(200));

    std::vector<ServiceRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 200u);
    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    // Arrival times carry each connection's setup, so the rate is judged over the whole run.
    const std::chrono::duration<double> whole = requests.back().at - requests.front().at;
    EXPECT_LE(199 / whole.count(), rate * 1.1);
}

TEST_F(ProviderRules, TooManyRequestsPausesTheSourceForRetryAfter)
{
    const std::string tile = SolidPng(10, 11, 12);
    Serve([tile, answered = std::make_shared<std::atomic<bool>>(false)](const ServiceRequest& request) {
        if (request.target == "/5/3/0.png" && !answered->exchange(true))
            return std::optional<Answer>(Answer::SlowDown(429, "2"));
        return std::optional<Answer>(Answer::Tile(tile));
    });
    // One connection: every other worker would go on at once if the pause did not hold it.
    Use({{"connections", "1"}});
    store.downloadQueue.Push({3, 0, 12, Map});
    ASSERT_TRUE(WaitFor([&] { return workers.PauseAsked(*store.Source()) == 2; }));
    // The tile is back in the queue, nothing was written, and every tile is fetched after it.
    EXPECT_FALSE(FileExists("sources/atlas/cache/map/12/0/3.png"));
    FetchAll(Keys(12));
    ExpectPause("/5/3/0.png", seconds(2));
    for (const TileKey& key : Keys(12))
        EXPECT_EQ(ReadBytes(TilePath(key, store.Source()->layout)), tile);
    EXPECT_EQ(workers.PauseAsked(*store.Source()), 0);
}

// With four transfers open, one is answered 429: after the pause its Retry-After asks for, the
// workers go on with two transfers at once, and say so.
TEST_F(ProviderRules, TooManyRequestsHalvesTheTransfersOpenAtOnce)
{
    const std::string tile = SolidPng(16, 17, 18);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int open = 0;
        int arrived = 0;
        bool slowedDown = false;
        bool released = false;
        int mostAfter = 0;
    };
    auto gate = std::make_shared<Gate>();
    Serve([gate, tile](const ServiceRequest&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        const bool before = !gate->slowedDown;
        ++gate->open;
        const int number = ++gate->arrived;
        if (!before)
            gate->mostAfter = std::max(gate->mostAfter, gate->open);
        gate->changed.notify_all();
        if (before) {
            // The first four are held until all four are open; the last is answered 429, and
            // the others once the workers have taken that in.
            gate->changed.wait_for(lock, seconds(30), [&] { return gate->arrived >= 4; });
            if (number == 4) {
                gate->slowedDown = true;
                --gate->open;
                return std::optional<Answer>(Answer::SlowDown(429, "1"));
            }
            gate->changed.wait_for(lock, seconds(30), [&] { return gate->released; });
        } else {
            // Each later one is held until a third is open beside it, which the halved limit
            // never lets come, or for a while.
            gate->changed.wait_for(lock, milliseconds(400), [&] { return gate->open >= 3; });
        }
        --gate->open;
        return std::optional<Answer>(Answer::Tile(tile));
    });
    Use({{"connections", "4"}});
    EXPECT_EQ(workers.ReducedLimit(*store.Source()), 0);
    const std::vector<TileKey> keys = Keys(16);
    for (const TileKey& key : keys)
        store.downloadQueue.Push(key);
    ASSERT_TRUE(WaitFor([&] { return workers.ReducedLimit(*store.Source()) == 2; }));
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
    }
    gate->changed.notify_all();
    ASSERT_TRUE(WaitFor([&] { return store.completedQueue.Count() == 16; }));
    EXPECT_EQ(service.MostAtOnce(), 4);
    EXPECT_EQ(gate->mostAfter, 2);
    EXPECT_EQ(workers.ReducedLimit(*store.Source()), 2);
    // Retry-After keeps its meaning: nothing new was asked within its second.
    std::vector<ServiceRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 17u);
    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    for (size_t i = 4; i < requests.size(); ++i)
        EXPECT_GE(requests[i].at - requests[3].at, seconds(1)) << requests[i].target;
    for (const TileKey& key : keys)
        EXPECT_EQ(ReadBytes(TilePath(key, store.Source()->layout)), tile);
}

TEST_F(ProviderRules, UnavailableWithAnHttpDatePausesUntilThen)
{
    const std::string tile = SolidPng(13, 14, 15);
    Serve([tile, answered = std::make_shared<std::atomic<bool>>(false)](const ServiceRequest& request) {
        if (request.target == "/5/0/0.png" && !answered->exchange(true))
            return std::optional<Answer>(Answer::SlowDown(503, HttpDate(std::time(nullptr) + 3)));
        return std::optional<Answer>(Answer::Tile(tile));
    });
    Use({{"connections", "1"}});
    FetchAll(Keys(6));
    ExpectPause("/5/0/0.png", seconds(2));
    for (const TileKey& key : Keys(6))
        EXPECT_EQ(ReadBytes(TilePath(key, store.Source()->layout)), tile);
}

TEST_F(ProviderRules, AStaleTileIsShownAndAskedForAgainIfModified)
{
    const std::string oldTile = SolidPng(20, 40, 60), newTile = SolidPng(200, 100, 50);
    const TileKey key{3, 5, 14, Map};
    const std::string path = "sources/atlas/cache/map/14/5/3.png";
    const time_t old = std::time(nullptr) - 8 * 86400;
    struct Case {
        Answer answer;
        std::string bytes;
        bool timeMoves;
    } cases[] = {
        {Answer::NotModified(), oldTile, true},
        {Answer::Tile(newTile), newTile, true},
        {Answer::NotFound(), oldTile, false}, // anything else keeps the old tile, and no marker
        {Answer::Status(500), oldTile, false},
    };
    Use({});
    int asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.status);
        store.UseSource(*store.Source()); // clears the retry set
        Serve([answer = c.answer](const ServiceRequest&) { return std::optional<Answer>(answer); });
        WriteBytes(path, oldTile);
        const timespec times[2] = {{old, 0}, {old, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        FIBITMAP* shown = store.ResolveTile(key, true);
        ASSERT_NE(shown, nullptr);
        FIBITMAP* expected = DecodeBytes(oldTile, FIF_PNG);
        EXPECT_TRUE(SamePixels(shown, expected)); // as it is, untinted
        FreeImage_Unload(expected);
        FreeImage_Unload(shown);
        ASSERT_TRUE(WaitFor([&] { return service.RequestCount() == asked + 1; }));
        ++asked;
        EXPECT_EQ(service.Requests().back().ifModifiedSince, HttpDate(old));
        ASSERT_TRUE(WaitFor([&] {
            TileKey done;
            return store.completedQueue.Pop(done, false) || store.retrySet.Contains(key);
        }));
        EXPECT_EQ(ReadBytes(path), c.bytes);
        int64_t fileTime = 0;
        ASSERT_TRUE(FileModifiedTime(path, fileTime));
        EXPECT_EQ(fileTime > std::time(nullptr) - 60, c.timeMoves);
        EXPECT_FALSE(FileExists("sources/atlas/cache/map/14/5/3.404"));
    }
    // A fresh tile is shown without being asked for.
    store.UseSource(*store.Source());
    ASSERT_TRUE(TouchFile(path));
    FIBITMAP* shown = store.ResolveTile(key, true);
    ASSERT_NE(shown, nullptr);
    FreeImage_Unload(shown);
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
}

TEST(ProviderRulesBulk, NoWalkRunsAgainstASourceThatForbidsIt)
{
    TempFolder folder;
    for (bool bulk : {false, true}) {
        SCOPED_TRACE(bulk);
        CTileStore store;
        store.precachePauseMs = 0;
        store.UseSource(ReadSource({{"map", "http://127.0.0.1:9/{z}/{x}/{y}.png"}, {"bulk", bulk ? "true" : "false"}}));
        EXPECT_EQ(StartPrecache(MakeZoomLevelJob(store, nullptr, 14, Map)), bulk);
        // Usual zoom 3: 64 tiles, every one queued when the walk may run.
        if (bulk) {
            EXPECT_TRUE(WaitFor([&] { return store.downloadQueue.Count() == 64; }));
        }
        store.StopPrecacheThreads();
        EXPECT_EQ(store.downloadQueue.Count(), bulk ? 64 : 0);
    }
}

TEST(ProviderRulesLimits, AWaitingWorkerGoesOnWhenAConnectionIsFreeAndEndsWhenStopped)
{
    CSourceLimiter limiter(1, 0);
    std::atomic<int32_t> stop{0};
    ASSERT_TRUE(limiter.Acquire(stop));
    std::atomic<int> got{-1};
    std::thread second([&] { got = limiter.Acquire(stop) ? 1 : 0; });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(got.load(), -1); // the one connection is taken
    limiter.Release();
    second.join();
    EXPECT_EQ(got.load(), 1);
    limiter.Release();

    // Under a long pause the waiter ends once stopped, without taking a connection.
    limiter.PauseFor(kMaxPauseSeconds);
    EXPECT_EQ(limiter.PauseAsked(), kMaxPauseSeconds);
    std::thread third([&] { got = limiter.Acquire(stop) ? 1 : 0; });
    stop = 1;
    limiter.WakeAll();
    third.join();
    EXPECT_EQ(got.load(), 0);
}
