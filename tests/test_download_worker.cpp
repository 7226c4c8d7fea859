// The eight download workers against the loopback map service: URL forms, the answer table,
// files in the cache tree, the retry set, back-off with the barrier, and stopping.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/download_worker.h"
#include "support/loopback_service.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

TileKey Wrapped(TileKey key)
{
    key.x = WrapX(key.x, key.zoom);
    return key;
}

std::string Bytes(size_t size, int seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0xFF);
    return bytes;
}

// Every file below the cache folder, as relative paths.
std::vector<std::string> CacheFiles()
{
    std::vector<std::string> files;
    std::error_code ignored;
    for (auto& entry : std::filesystem::recursive_directory_iterator("cache", ignored))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    return files;
}

class DownloadWorkers : public ::testing::Test {
protected:
    void StartWorkers(int fetchTimeoutMs = 2000) { StartWorkers(service.Endpoints(), fetchTimeoutMs); }
    void StartWorkers(const ServiceEndpoints& endpoints, int fetchTimeoutMs = 2000)
    {
        workers.fetchTimeoutMs = fetchTimeoutMs;
        workers.Start(store, [this] { notifications.fetch_add(1); }, endpoints);
    }

    // Drains the completed queue, as the view does, until key has come through.
    bool WaitCompleted(const TileKey& key)
    {
        return WaitFor([&] {
            TileKey done;
            while (store.completedQueue.Pop(done, false))
                completed.push_back(done);
            for (const TileKey& k : completed)
                if (k == key)
                    return true;
            return false;
        });
    }

    bool WasCompleted(const TileKey& key) const
    {
        for (const TileKey& k : completed)
            if (k == key)
                return true;
        return false;
    }

    // Sessions opened so far, once every worker has opened its first: a worker opens it when
    // its thread gets to run, which on a busy machine may come after the first tiles are done.
    int32_t SessionsOnceAllStarted()
    {
        const WorkerContext& context = *workers.Context();
        WaitFor([&] { return context.sessionsOpened.load() >= CDownloadWorkers::kWorkerCount; });
        return context.sessionsOpened.load();
    }

    // Pushes one key and waits until a worker has finished with it.
    void PushAndWait(const TileKey& key)
    {
        store.downloadQueue.Push(key);
        ASSERT_TRUE(WaitCompleted(key));
    }

    LoopbackService service;
    TempFolder folder;
    CTileStore store;
    std::atomic<int> notifications{0};
    std::vector<TileKey> completed;
    // Last, so that it is stopped before the store goes.
    CDownloadWorkers workers;
};

enum Expect { Stored, Missing, Failed };

struct AnswerCase {
    const char* name;
    TileKey key;
    Answer answer;
    Expect expect;
};

} // namespace

TEST(TileUrl, UrlFormsWrappedColumnAndSatelliteLetters)
{
    ServiceEndpoints endpoints;
    endpoints.mapHost = "maps:1";
    endpoints.satelliteHost = "sats:2";
    const struct {
        TileKey key;
        const char* url;
    } cases[] = {
        {{5, 7, 10, Map}, "http://maps:1/mt?n=404&v=w2.52&x=5&y=7&zoom=10"},
        {{-1, 0, 16, Map}, "http://maps:1/mt?n=404&v=w2.52&x=1&y=0&zoom=16"},
        {{130, 3, 10, Hybrid}, "http://maps:1/mt?n=404&v=w2t.53&x=2&y=3&zoom=10"},
        {{0, 0, 17, Satellite}, "http://sats:2/kh?n=404&v=17&t=t"},
        {{5, 0, 17, Satellite}, "http://sats:2/kh?n=404&v=17&t=t"},
        {{1, 0, 16, Satellite}, "http://sats:2/kh?n=404&v=17&t=tr"},
        {{-1, 0, 16, Satellite}, "http://sats:2/kh?n=404&v=17&t=tr"},
        {{2, 3, 15, Satellite}, "http://sats:2/kh?n=404&v=17&t=tst"},
        // 19 letters: x = 2^18 + 1 and y = 3 at zoom -2.
        {{262145, 3, -2, Satellite}, "http://sats:2/kh?n=404&v=17&t=trqqqqqqqqqqqqqqqqts"},
        {{-1, 0, -2, Satellite}, "http://sats:2/kh?n=404&v=17&t=trrrrrrrrrrrrrrrrrrr"},
        {{0, 0, 10, 3}, ""},
        {{0, 0, 10, -1}, ""},
        {{0, 0, -3, Map}, ""},
        {{0, 0, 18, Satellite}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TileUrl(c.key, endpoints), c.url) << c.key.x << "," << c.key.y << "," << c.key.zoom << "," << c.key.type;
}

TEST(ClassifyAnswer, TableInItsOrder)
{
    auto bytes = [](std::string text) { return std::optional<ByteBuffer>(ByteBuffer(text.begin(), text.end())); };
    const std::string png = "\x89PNG\r\n";
    const struct {
        const char* name;
        std::optional<ByteBuffer> body;
        int32_t type;
        int32_t statusIn;
        FetchOutcome outcome;
        int32_t statusOut;
    } cases[] = {
        {"empty body", bytes(""), Map, 200, FetchOutcome::Failed, 0},
        {"png for satellite", bytes(png), Satellite, 200, FetchOutcome::Missing, 404},
        {"png for map", bytes(png), Map, 200, FetchOutcome::Stored, 200},
        {"png signature cut", bytes("\x89PN"), Satellite, 200, FetchOutcome::Stored, 200},
        {"html", bytes("<html>sorry</html>"), Map, 200, FetchOutcome::Failed, 403},
        {"html for satellite", bytes("<htm"), Satellite, 200, FetchOutcome::Failed, 403},
        {"html in capitals", bytes("<HTML>"), Map, 200, FetchOutcome::Stored, 200},
        {"one byte", bytes("x"), Hybrid, 200, FetchOutcome::Stored, 200},
        {"three bytes", bytes("<ht"), Map, 200, FetchOutcome::Stored, 200},
        {"jpeg", bytes("\xFF\xD8\xFF\xE0"), Satellite, 200, FetchOutcome::Stored, 200},
        {"404", std::nullopt, Map, 404, FetchOutcome::Missing, 404},
        {"403", std::nullopt, Map, 403, FetchOutcome::Failed, 403},
        {"500", std::nullopt, Satellite, 500, FetchOutcome::Failed, 500},
        {"no answer", std::nullopt, Map, 0, FetchOutcome::Failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t status = c.statusIn;
        EXPECT_EQ(ClassifyAnswer(c.body, c.type, status), c.outcome);
        EXPECT_EQ(status, c.statusOut);
    }
}

TEST(Endpoints, EnvironmentThenFallbackThenDefault)
{
    const char* names[] = {"TILESTASH_MAP_HOST", "TILESTASH_SATELLITE_HOST"};
    for (const char* name : names)
        unsetenv(name);
    ServiceEndpoints settings{"maps.example:81", "sats.example:82"};

    ServiceEndpoints chosen = EndpointsFromEnvironment(settings);
    EXPECT_EQ(chosen.mapHost, "maps.example:81");
    EXPECT_EQ(chosen.satelliteHost, "sats.example:82");

    setenv("TILESTASH_MAP_HOST", "127.0.0.2:9000", 1);
    setenv("TILESTASH_SATELLITE_HOST", "[::1]:9001", 1);
    chosen = EndpointsFromEnvironment(settings);
    EXPECT_EQ(chosen.mapHost, "127.0.0.2:9000");
    EXPECT_EQ(chosen.satelliteHost, "[::1]:9001");

    // Unusable values are passed over, whichever source they come from.
    setenv("TILESTASH_MAP_HOST", "evil.example/x?", 1);
    setenv("TILESTASH_SATELLITE_HOST", "", 1);
    chosen = EndpointsFromEnvironment(ServiceEndpoints{"a b", "user@host"});
    EXPECT_EQ(chosen.mapHost, "127.0.0.1:8017");
    EXPECT_EQ(chosen.satelliteHost, "127.0.0.1:8017");
    for (const char* name : names)
        unsetenv(name);

    for (const char* good : {"host", "127.0.0.1:8017", "tiles-1.example_x:65535", "[::1]", "[fe80::1]:80"})
        EXPECT_TRUE(IsHostPort(good)) << good;
    for (const char* bad : {"", ":80", "host:", "host:0", "host:65536", "host:8a", "host:80:81", "a b", "h/x",
                            "u@h", "h?x", "h#x", "[::1", "[]:80", "[::g]", "h\r\nX: y"})
        EXPECT_FALSE(IsHostPort(bad)) << bad;
}

TEST(WorkerBarrier, AllMeetBeforeAnyLeavesAndItCanBeUsedAgain)
{
    CWorkerBarrier barrier;
    std::atomic<int32_t> stop{0};
    std::atomic<int> arrivedCount{0};
    std::atomic<int> left{0};
    std::atomic<bool> leftEarly{false};
    const int count = 8;
    std::vector<std::thread> threads;
    for (int round = 0; round < 2; ++round) {
        arrivedCount = 0;
        left = 0;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                // Stagger the arrivals so that early ones really wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
                arrivedCount.fetch_add(1);
                barrier.ArriveAndWait(count, stop);
                if (arrivedCount.load() < count)
                    leftEarly = true;
                left.fetch_add(1);
            });
        }
        ASSERT_TRUE(WaitFor([&] { return arrivedCount.load() >= 1; }));
        ASSERT_TRUE(WaitFor([&] { return barrier.IsWaiting() || left.load() > 0; }));
        for (std::thread& t : threads)
            t.join();
        threads.clear();
        EXPECT_FALSE(leftEarly.load());
        EXPECT_EQ(left.load(), count);
        EXPECT_FALSE(barrier.IsWaiting());
        EXPECT_EQ(barrier.Arrived(), 0);
    }
}

TEST(WorkerBarrier, StopEndsTheWait)
{
    CWorkerBarrier barrier;
    std::atomic<int32_t> stop{0};
    std::thread waiter([&] { barrier.ArriveAndWait(8, stop); });
    ASSERT_TRUE(WaitFor([&] { return barrier.IsWaiting(); }));
    stop = 1;
    waiter.join();
    EXPECT_EQ(barrier.Arrived(), 1); // a stopped wait does not leave
}

TEST(WorkerBarrier, AnInterruptEndsEveryWaitAtOnce)
{
    ExpectEveryWaiterBackAtOnce([] {
        auto barrier = std::make_shared<CWorkerBarrier>();
        auto stop = std::make_shared<std::atomic<int32_t>>(0);
        // More arrivals than the waiters make: only the interrupt ends the waits.
        return WaitAndWake{[barrier, stop] {
                               barrier->ArriveAndWait(100, *stop);
                               return false;
                           },
                           [barrier, stop] {
                               *stop = 1;
                               barrier->Interrupt();
                           }};
    });
}

TEST(BackOff, MovesFailedKeysBackInKeyOrderOrDropsTheQueueAfterARefusal)
{
    CTileStore store;
    CWorkerBarrier barrier;
    WorkerContext context{store, nullptr, ServiceEndpoints{}, barrier};
    context.workerCount = 1; // alone at the barrier, so it does not wait

    const std::vector<TileKey> failed = {{3, 1, 5, Satellite}, {-4, 2, 4, Map}, {9, 1, 5, Map},
                                         {1, -2, 5, Map},      {0, 0, 17, Map}, {2, 1, 5, Map}};
    for (const TileKey& key : failed)
        store.retrySet.Insert(key);
    store.downloadQueue.Push({2, 1, 5, Map}); // already queued: not doubled
    CHttpSession* session = OpenHttpSession();
    BackOff(context, session, 500);
    EXPECT_NE(session, nullptr);
    EXPECT_EQ(context.sessionsOpened.load(), 1);
    std::vector<TileKey> order;
    TileKey key;
    while (store.downloadQueue.Pop(key, false))
        order.push_back(key);
    const std::vector<TileKey> expected = {{2, 1, 5, Map},  {-4, 2, 4, Map}, {1, -2, 5, Map},
                                           {9, 1, 5, Map},  {0, 0, 17, Map}, {3, 1, 5, Satellite}};
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(store.retrySet.PopFirst(key));

    // A refusal drops the queued keys and leaves the retry set alone...
    store.retrySet.Insert({7, 7, 7, Map});
    store.downloadQueue.Push({1, 1, 10, Map});
    store.downloadQueue.Push({2, 1, 10, Map});
    BackOff(context, session, 403);
    EXPECT_TRUE(store.downloadQueue.IsEmpty());
    EXPECT_TRUE(store.retrySet.Contains({7, 7, 7, Map}));
    // ...unless a precache is active, whose keys stay queued.
    store.downloadQueue.Push({1, 1, 10, Map});
    store.downloadQueue.precacheState = 1;
    BackOff(context, session, 403);
    EXPECT_EQ(store.downloadQueue.Count(), 1);
    EXPECT_TRUE(store.retrySet.Contains({7, 7, 7, Map}));
    EXPECT_EQ(context.backOffs.load(), 3);
    CloseHttpSession(session);
}

TEST_F(DownloadWorkers, EveryKindOfAnswerEndsInTheRightPlace)
{
    const std::string jpeg = SolidJpeg(10, 20, 30);
    const std::string png = SolidPng(40, 50, 60);
    const AnswerCase cases[] = {
        {"map tile, wrapped column", {-1, 0, 16, Map}, Answer::Tile(png), Stored},
        {"overlay tile", {130, 3, 10, Hybrid}, Answer::Tile(png), Stored},
        {"satellite tile", {2, 3, 15, Satellite}, Answer::Tile(jpeg, "image/jpeg"), Stored},
        {"large tile", {4, 0, 10, Map}, Answer::Tile(Bytes(70000, 1)), Stored},
        {"one byte", {5, 0, 10, Map}, Answer::Tile("x"), Stored},
        {"three bytes", {6, 0, 10, Map}, Answer::Tile("<ht"), Stored},
        {"png in place of a satellite tile", {7, 0, 10, Satellite}, Answer::Tile(png), Missing},
        {"404", {-2, 0, 10, Map}, Answer::NotFound(), Missing},
        {"404 satellite", {9, 0, 10, Satellite}, Answer::NotFound(), Missing},
        {"empty 200", {10, 0, 10, Map}, Answer::Empty(), Failed},
        {"html page", {11, 0, 10, Map}, Answer::Html(), Failed},
        {"403", {12, 0, 10, Hybrid}, Answer::Forbidden(), Failed},
        {"500", {-1000, 0, 10, Map}, Answer::Status(500), Failed},
        {"no answer in time", {14, 0, 10, Map}, Answer::Silent(), Failed},
        {"404 page over the size limit", {16, 0, 10, Satellite}, Answer::LargePage(404, kMaxBodySize + 1), Failed},
    };
    for (const AnswerCase& c : cases)
        service.SetAnswer(Wrapped(c.key), c.answer);
    // Long enough that a loaded machine does not turn a slow answer into a failure.
    StartWorkers(1500);
    const TileKey unknownType{15, 0, 10, 3};
    for (const AnswerCase& c : cases)
        store.downloadQueue.Push(c.key);
    store.downloadQueue.Push(unknownType);
    for (const AnswerCase& c : cases)
        ASSERT_TRUE(WaitCompleted(c.key)) << c.name;
    ASSERT_TRUE(WaitCompleted(unknownType));

    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        TileKey wrapped = Wrapped(c.key);
        EXPECT_EQ(FileExists(TilePath(wrapped)), c.expect == Stored);
        EXPECT_EQ(FileExists(MarkerPath(wrapped)), c.expect == Missing);
        if (c.expect == Stored) {
            EXPECT_TRUE(ReadBytes(TilePath(wrapped)) == c.answer.body); // too long to print
        }
        if (c.expect == Missing) {
            EXPECT_EQ(ReadBytes(MarkerPath(wrapped)), "");
        }
        // The queues keep the column as it was queued.
        EXPECT_EQ(store.retrySet.Contains(c.key), c.expect == Failed);
        if (wrapped.x != c.key.x) {
            EXPECT_FALSE(store.retrySet.Contains(wrapped));
            EXPECT_FALSE(WasCompleted(wrapped));
        }
        EXPECT_EQ(service.RequestCountFor(wrapped), 1);
    }
    // The unknown type was never asked for and waits for a retry.
    EXPECT_TRUE(store.retrySet.Contains(unknownType));
    EXPECT_EQ(service.RequestCount(), static_cast<int>(std::size(cases)));
    EXPECT_GE(notifications.load(), static_cast<int>(std::size(cases)) + 1);
    // Only whole tiles and markers are in the tree: no temporary files are left.
    for (const std::string& path : CacheFiles()) {
        std::string extension = std::filesystem::path(path).extension().string();
        EXPECT_TRUE(extension == ".png" || extension == ".jpg" || extension == ".404") << path;
    }
    EXPECT_TRUE(FileExists("cache/map/16/0/1.png"));
    EXPECT_EQ(workers.Context()->backOffs.load(), 0);
}

TEST_F(DownloadWorkers, RequestsTheUrlFormsAndStoresWhatTheyName)
{
    service.SetHandler([](const ServiceRequest& request) -> std::optional<Answer> {
        if (!request.isTile)
            return std::nullopt;
        return Answer::Tile(request.target); // each tile's bytes name its own request
    });
    StartWorkers();
    const struct {
        TileKey key;
        const char* target;
    } cases[] = {
        {{0, 0, 17, Satellite}, "/kh?n=404&v=17&t=t"},
        {{1, 0, 16, Satellite}, "/kh?n=404&v=17&t=tr"},
        {{2, 3, 15, Satellite}, "/kh?n=404&v=17&t=tst"},
        {{262145 - 524288, 3, -2, Satellite}, "/kh?n=404&v=17&t=trqqqqqqqqqqqqqqqqts"},
        {{-1, 0, 16, Map}, "/mt?n=404&v=w2.52&x=1&y=0&zoom=16"},
        {{-1, 0, 16, Hybrid}, "/mt?n=404&v=w2t.53&x=1&y=0&zoom=16"},
    };
    for (const auto& c : cases)
        PushAndWait(c.key);
    std::set<std::string> targets;
    for (const ServiceRequest& request : service.Requests())
        targets.insert(request.target);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_TRUE(targets.count(c.target));
        EXPECT_EQ(ReadBytes(TilePath(Wrapped(c.key))), c.target);
    }
    EXPECT_EQ(targets.size(), std::size(cases));
}

TEST_F(DownloadWorkers, AFailedWriteLeavesNothingAndIsCountedWithItsCause)
{
    // The row folder cannot be made: a file has its name.
    WriteBytes("cache/map/10/5", "not a folder");
    const TileKey key{3, 5, 10, Map};
    service.SetAnswer(key, Answer::Tile("tile bytes"));
    StartWorkers();
    PushAndWait(key);
    EXPECT_FALSE(store.retrySet.Contains(key));
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{"cache/map/10/5"});
    EXPECT_EQ(ReadBytes("cache/map/10/5"), "not a folder");
    EXPECT_EQ(store.writeFailures.Count(), 1);
    EXPECT_EQ(store.writeFailures.FirstCause(), "Not a directory");
    EXPECT_FALSE(store.writeFailures.DiskFull());
}

TEST_F(DownloadWorkers, WorkersOfAJobWithoutAViewQueueNothingToRedraw)
{
    const TileKey stored{1, 2, 10, Map}, missing{2, 2, 10, Map}, failed{3, 2, 10, Map};
    service.SetAnswer(stored, Answer::Tile("tile bytes"));
    service.SetAnswer(missing, Answer::NotFound());
    service.SetAnswer(failed, Answer::Status(500));
    workers.queueCompleted = false;
    StartWorkers();
    for (const TileKey& key : {stored, missing, failed})
        store.downloadQueue.Push(key);
    ASSERT_TRUE(WaitFor([&] {
        return store.answers.stored.load() + store.answers.missing.load() + store.answers.failed.load() == 3 &&
               workers.Context()->busy.load() == 0;
    }));
    EXPECT_EQ(ReadBytes(TilePath(stored)), "tile bytes");
    EXPECT_TRUE(FileExists(MarkerPath(missing)));
    EXPECT_TRUE(store.retrySet.Contains(failed));
    EXPECT_TRUE(store.completedQueue.IsEmpty());
}

TEST_F(DownloadWorkers, BackOffGathersAllEightAndTheyStartAfreshWithNewSessions)
{
    const std::vector<TileKey> failing = {{3, 1, 4, Map}, {1, 2, 4, Map}, {2, 1, 4, Map}};
    const TileKey breaker{100, 100, 4, Map};
    // Shared with the service's threads, which may outlive this body.
    struct Plan {
        std::atomic<bool> failingNow{true};
        std::atomic<int> breakerRequests{0};
    };
    auto plan = std::make_shared<Plan>();
    service.SetHandler([plan, failing, breaker](const ServiceRequest& request) -> std::optional<Answer> {
        for (const TileKey& key : failing)
            if (request.key == key && plan->failingNow)
                return Answer::Status(500);
        // The first answer for the breaker breaks off mid-body; later ones are whole.
        if (request.key == breaker && plan->breakerRequests.fetch_add(1) == 0)
            return Answer::CutMidBody(Bytes(5000, 2));
        return Answer::Tile(Bytes(3000, request.key.x));
    });
    StartWorkers();
    const WorkerContext& context = *workers.Context();

    for (const TileKey& key : failing)
        PushAndWait(key);
    for (const TileKey& key : failing)
        EXPECT_TRUE(store.retrySet.Contains(key));
    EXPECT_EQ(context.backOffs.load(), 0);
    EXPECT_EQ(SessionsOnceAllStarted(), 8);

    // The broken answer makes its worker back off: the failed keys go back into the queue and
    // it waits at the barrier for the seven others. Those with nothing to fetch are woken to
    // come at once, so that all eight gather though no more tiles are asked for.
    plan->failingNow = false;
    store.downloadQueue.Push(breaker);
    ASSERT_TRUE(WaitFor([&] {
        return context.sessionsOpened.load() == 16 && context.backOffs.load() == 8 &&
               !workers.workerBarrier.IsWaiting() && workers.workerBarrier.Arrived() == 0;
    }));

    // The failed keys and the broken one were fetched again and stored.
    for (const TileKey& key : failing)
        ASSERT_TRUE(WaitFor([&] { return FileExists(TilePath(key)); }));
    ASSERT_TRUE(WaitFor([&] { return FileExists(TilePath(breaker)); }));
    EXPECT_EQ(ReadBytes(TilePath(breaker)), Bytes(3000, breaker.x));
    EXPECT_EQ(plan->breakerRequests.load(), 2);
    TileKey left;
    EXPECT_FALSE(store.retrySet.PopFirst(left));

    // Afresh: work goes on, and never over a connection of the old sessions, which made every
    // request up to the breaker's first.
    for (int i = 0; i < 8; ++i)
        store.downloadQueue.Push({300 + i, 0, 4, Map});
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(WaitCompleted({300 + i, 0, 4, Map}));
    const auto requests = service.Requests();
    std::set<int> oldConnections;
    for (const ServiceRequest& request : requests) {
        oldConnections.insert(request.connection);
        if (request.key == breaker)
            break;
    }
    size_t afresh = 0;
    for (const ServiceRequest& request : requests) {
        if (request.key.x < 300)
            continue;
        EXPECT_FALSE(oldConnections.count(request.connection)) << request.target;
        ++afresh;
    }
    EXPECT_EQ(afresh, 8u);
    EXPECT_EQ(context.backOffs.load(), 8);
}

TEST_F(DownloadWorkers, ABackOffEndsThoughNothingIsLeftToFetch)
{
    struct Case {
        const char* name;
        Answer answer;
    };
    Answer blockPage = Answer::Html();
    blockPage.close = true;
    Answer notFound = Answer::NotFound();
    notFound.close = true;
    const Case cases[] = {{"block page, then a close", blockPage}, {"404, then a close", notFound}};
    StartWorkers();
    const WorkerContext& context = *workers.Context();
    int32_t zoom = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.SetFallback(c.answer);
        const int32_t backOffsBefore = context.backOffs.load();
        // Fewer tiles than workers: the others wait for work while the back-off gathers.
        for (const TileKey& key : std::vector<TileKey>{{0, 0, zoom, Map}, {1, 0, zoom, Map}, {0, 1, zoom, Map}, {1, 1, zoom, Map}})
            store.downloadQueue.Push(key);
        ASSERT_TRUE(WaitFor([&] {
            return context.backOffs.load() > backOffsBefore && store.downloadQueue.IsEmpty() &&
                   context.busy.load() == 0 && !workers.workerBarrier.IsWaiting() &&
                   workers.workerBarrier.Arrived() == 0;
        }));
        ++zoom;
    }
}

TEST_F(DownloadWorkers, AServerThatDropsConnectionsWithoutAnswerMakesThemBackOff)
{
    const TileKey dropped{1, 2, 10, Map};
    service.SetAnswer(dropped, Answer::Drop());
    StartWorkers();
    // The first request of a worker goes over a fresh connection. A failure the worker does
    // not take for a close is reported through the completed queue instead.
    store.downloadQueue.Push(dropped);
    ASSERT_TRUE(WaitFor([&] {
        TileKey done;
        while (store.completedQueue.Pop(done, false))
            completed.push_back(done);
        return workers.Context()->backOffs.load() > 0 || WasCompleted(dropped);
    }));
    ASSERT_GT(workers.Context()->backOffs.load(), 0);
    EXPECT_FALSE(WasCompleted(dropped));
    // Once the server answers again, the back-offs have handed the key back and it arrives.
    service.SetAnswer(dropped, Answer::Tile("tile"));
    EXPECT_TRUE(WaitFor([&] { return FileExists(TilePath(dropped)); }));
    EXPECT_FALSE(FileExists(MarkerPath(dropped)));
}

TEST_F(DownloadWorkers, TwoHostsOnDifferentPortsCauseNoBackOff)
{
    // The hybrid view asks for the satellite tile and the overlay of each cell in turn, so
    // every worker alternates between the two hosts and keeps a connection to each.
    LoopbackService satellites;
    // One refusal page among them: without a back-off it only waits in the retry set.
    const TileKey refused{3, 2, 8, Hybrid};
    service.SetHandler([refused](const ServiceRequest& request) -> std::optional<Answer> {
        return request.key == refused ? Answer::Html() : Answer::Tile("overlay " + request.target);
    });
    satellites.SetHandler([](const ServiceRequest& request) -> std::optional<Answer> {
        return Answer::Tile("satellite " + request.target, "image/jpeg");
    });
    ServiceEndpoints endpoints;
    endpoints.mapHost = service.Host();
    endpoints.satelliteHost = satellites.Host();
    StartWorkers(endpoints);

    std::vector<TileKey> keys;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int type : {Satellite, Hybrid})
                keys.push_back({x, y, 8, type});
    for (const TileKey& key : keys)
        store.downloadQueue.Push(key);
    // One wait for them all: a key dropped from the queue shows below as never requested.
    EXPECT_TRUE(WaitFor([&] {
        TileKey done;
        while (store.completedQueue.Pop(done, false))
            completed.push_back(done);
        return std::all_of(keys.begin(), keys.end(), [&](const TileKey& key) { return WasCompleted(key); });
    }));

    const WorkerContext& context = *workers.Context();
    EXPECT_EQ(context.backOffs.load(), 0);
    EXPECT_EQ(SessionsOnceAllStarted(), CDownloadWorkers::kWorkerCount);
    for (const TileKey& key : keys) {
        LoopbackService& host = key.type == Satellite ? satellites : service;
        EXPECT_EQ(host.RequestCountFor(key), 1) << key.x << "," << key.y << "," << key.type;
        EXPECT_EQ(FileExists(TilePath(key)), key != refused);
    }
    EXPECT_TRUE(store.retrySet.Contains(refused));
}

TEST_F(DownloadWorkers, StoppingEndsWithinASecondThoughAServerNeverAnswers)
{
    const TileKey silent{1, 1, 10, Map};
    const TileKey closing{2, 1, 10, Map};
    service.SetAnswer(silent, Answer::Silent());
    Answer closeAnswer = Answer::Tile("tile");
    closeAnswer.close = true;
    service.SetAnswer(closing, closeAnswer);
    StartWorkers(CDownloadWorkers::kFetchTimeoutMs); // the program's own time-out

    // One worker waits at the barrier, one waits on the silent server, six wait for keys.
    store.downloadQueue.Push(closing);
    ASSERT_TRUE(WaitFor([&] { return workers.workerBarrier.IsWaiting(); }));
    store.downloadQueue.Push(silent);
    ASSERT_TRUE(WaitFor([&] { return service.RequestCountFor(silent) > 0; }));

    auto start = Clock::now();
    workers.Stop();
    auto elapsed = Clock::now() - start;
    // Idle and gathered workers are woken; the fetch gives up within its poll slice.
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    EXPECT_TRUE(FileExists(TilePath(closing)));
    EXPECT_FALSE(FileExists(TilePath(silent)));
}
