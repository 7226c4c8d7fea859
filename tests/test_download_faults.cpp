// The eight download workers against a misbehaving loopback map service, tens of thousands of
// requests in all: connections reset inside a body, every connection closed after one answer,
// a third of the answers later than the time-out, HTML pages, 403s and 500s, bodies cut short,
// a server that stops and comes back. The test asks for tiles as the view does (never for one
// that is stored, marked or waiting in the retry set) and afterwards checks the cache tree:
// every file is byte for byte what the service serves, nothing is cut short or left half
// written, every tile ended stored, only failed tiles ever entered the retry set, and the
// workers stop within two seconds. A case ends at the first answer it finds mishandled, or
// once its requests, a stall or its time pass their bounds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <FreeImage.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "download/download_worker.h"
#include "support/test_libraries.h"
#include "support/loopback_service.h"
#include "support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sanitizer builds run the same cases with fewer tiles.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 2;
#else
constexpr int kScale = 1;
#endif

uint64_t Mix(uint64_t v)
{
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ULL;
    return v ^ (v >> 33);
}

uint64_t Hash(const TileKey& key, uint64_t salt = 0)
{
    return Mix((uint64_t(uint32_t(key.x)) | uint64_t(uint32_t(key.y)) << 32) ^ Mix(uint64_t(key.zoom + 8) << 8 | uint64_t(key.type)) ^
               Mix(salt + 1));
}

// What the service serves for a tile (the key as requested, column wrapped): a body that is
// no PNG and no HTML page, of a length that varies, some longer than one read of the client.
std::string TileBytes(const TileKey& key)
{
    const uint64_t h = Hash(key);
    size_t size = h % 23 == 0 ? 40000 + h % 9000 : 64 + h % 3000;
    std::string bytes = "TILE" + std::to_string(key.type) + "/" + std::to_string(key.zoom) + "/" +
                        std::to_string(key.y) + "/" + std::to_string(key.x) + ":";
    uint64_t state = h;
    while (bytes.size() < size) {
        state = Mix(state);
        bytes += static_cast<char>(state & 0xFF);
    }
    return bytes;
}

// Tiles the service does not have: always answered 404.
bool IsMissing(const TileKey& wrapped)
{
    return Hash(wrapped, 7) % 29 == 0;
}

TileKey Wrapped(TileKey key)
{
    key.x = WrapX(key.x, key.zoom);
    return key;
}

// Tiles of this level are answered whole, each closing its connection after it.
constexpr int kNudgeZoom = 3;

// One misbehaviour of the service, chosen for the attempt-th request of a tile (from 0).
// Only early attempts misbehave, so that every tile is answered in the end.
using FaultFn = std::function<std::optional<Answer>(const TileKey& wrapped, int attempt, const std::string& bytes)>;

struct FaultCase {
    const char* name;
    int tiles;          // distinct tiles asked for, before scaling
    int fetchTimeoutMs; // the workers' time-out
    int closeEvery;     // every n-th answer announces "Connection: close" (0 never)
    FaultFn fault;
    // Stops of the server while tiles are being fetched, each this long (0: none).
    int outages = 0;
    int outageMs = 0;
    // Whether a good answer can still fail: a refused connection, or a time-out so short that
    // a busy machine misses it.
    bool goodAnswersMayFail = false;
};

// A probability test for one attempt of one tile.
bool Chance(const TileKey& key, int attempt, int salt, int inEvery)
{
    return Hash(key, uint64_t(attempt) * 131 + uint64_t(salt)) % uint64_t(inEvery) == 0;
}

// What the service was asked and what it did, per tile (column as requested, so wrapped).
class FaultService {
public:
    FaultService(LoopbackService& service, const FaultCase& fault) : fault(fault.fault)
    {
        service.CloseEvery(fault.closeEvery);
        service.SetHandler([this](const ServiceRequest& request) { return Choose(request); });
    }

    // Tiles whose answer misbehaved at least once.
    bool Misbehaved(const TileKey& wrapped)
    {
        std::lock_guard<std::mutex> guard(lock);
        return misbehaved.count(wrapped) != 0;
    }
    int Requests()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }
    // From now on every request is answered at once with its tile, one of the kinds named,
    // or held open without an answer.
    void HoldEverything(bool hold)
    {
        std::lock_guard<std::mutex> guard(lock);
        holding = hold;
    }

private:
    std::optional<Answer> Choose(const ServiceRequest& request)
    {
        if (!request.isTile)
            return std::nullopt;
        const TileKey& key = request.key;
        if (key.zoom == kNudgeZoom) {
            Answer answer = Answer::Tile(TileBytes(key));
            answer.close = true;
            return answer;
        }
        int attempt;
        {
            std::lock_guard<std::mutex> guard(lock);
            ++requests;
            if (holding) {
                misbehaved.insert(key);
                return Answer::Silent();
            }
            attempt = attempts[key]++;
        }
        if (IsMissing(key))
            return Answer::NotFound();
        const std::string bytes = TileBytes(key);
        std::optional<Answer> answer = fault ? fault(key, attempt, bytes) : std::nullopt;
        if (answer) {
            std::lock_guard<std::mutex> guard(lock);
            misbehaved.insert(key);
            return answer;
        }
        return Answer::Tile(bytes, key.type == Satellite ? "image/jpeg" : "image/png");
    }

    FaultFn fault;
    std::mutex lock;
    std::map<TileKey, int> attempts;
    std::set<TileKey> misbehaved;
    int requests = 0;
    bool holding = false;
};

// The tiles asked for: all three types, several zoom levels, columns often outside the world
// (the queues keep them as asked, the files carry them wrapped). No two wrap to the same tile.
std::vector<TileKey> MakeTiles(int count)
{
    std::vector<TileKey> tiles;
    for (int i = 0; i < count; ++i) {
        const int zoom = 8 - (i / 3) % 3; // 8, 7, 6: 512 to 2048 tiles a side
        const int side = TilesPerAxis(zoom);
        const int place = i / 9;
        TileKey key{place % side, place / side, zoom, i % 3};
        if (i % 4 == 1)
            key.x -= side;
        else if (i % 4 == 2)
            key.x += 3 * side;
        tiles.push_back(key);
    }
    return tiles;
}

// Every regular file below "cache", by relative path.
std::map<std::string, std::string> CacheFiles()
{
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (auto& entry : std::filesystem::recursive_directory_iterator("cache", ignored))
        if (!entry.is_directory())
            files[entry.path().string()] = ReadBytes(entry.path().string());
    return files;
}

class DownloadFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DownloadFaults, TheCacheEndsWholeAndCompleteAndTheWorkersStopInTime)
{
    const FaultCase& fault = GetParam();
    TempFolder folder;
    LoopbackService service;
    FaultService faults(service, fault);
    CTileStore store;
    CDownloadWorkers workers;
    workers.fetchTimeoutMs = fault.fetchTimeoutMs;
    workers.Start(store, nullptr, service.Endpoints());

    const std::vector<TileKey> tiles = MakeTiles(std::max(fault.tiles / kScale, 60));
    std::vector<TileKey> asked; // tiles and nudges, as asked for
    std::vector<TileKey> pending = tiles;
    size_t cursor = 0;
    int nudges = 0;
    auto lastNudge = Clock::now();
    std::set<TileKey> enteredRetry; // every key seen in the retry set, as queued
    // The first answer found mishandled, or the first bound passed: the case ends there, so
    // that broken downloading fails in seconds instead of asking on until a time limit.
    std::string failure;
    auto isDone = [&](const TileKey& key) {
        const TileKey wrapped = Wrapped(key);
        const bool tile = store.TileExists(wrapped), marker = store.MarkerExists(wrapped);
        if (!tile && !marker)
            return false;
        if (failure.empty()) {
            if (IsMissing(wrapped) ? tile : marker)
                failure = std::string(tile ? "a tile was stored for " : "a missing marker was written for ") +
                          TilePath(wrapped) + ", which the service " + (IsMissing(wrapped) ? "does not have" : "has");
            else if (tile && ReadBytes(TilePath(wrapped)) != TileBytes(wrapped))
                failure = TilePath(wrapped) + " differs from the service's";
            else if (marker && !ReadBytes(MarkerPath(wrapped)).empty())
                failure = MarkerPath(wrapped) + " is not empty";
        }
        return true;
    };
    // A tile misbehaves on at most three attempts; asking again for one in flight adds a few
    // (healthy runs take about 1.5 requests a tile).
    const int maxRequests = static_cast<int>(tiles.size()) * 4 + 100;
    // Hang guards far beyond a healthy run, not speed checks.
    const auto stallLimit = std::chrono::seconds(15);
    const auto start = Clock::now();
    const auto limit = start + std::chrono::seconds(150);
    auto lastProgress = start;
    int outagesDone = 0;
    while (!pending.empty() && failure.empty()) {
        // As the view does after each notification. A worker reports a tile only once it is
        // through with it, so a tile the service never misanswered must be in place by then.
        TileKey done;
        while (store.completedQueue.Pop(done, false)) {
            if (failure.empty() && done.zoom > kNudgeZoom && !fault.goodAnswersMayFail &&
                !faults.Misbehaved(Wrapped(done)) && !isDone(done))
                failure = "tile " + TilePath(Wrapped(done)) + " was reported done after good answers, but is not stored";
        }
        // The outages fall at even steps of the requests, while tiles are in flight.
        if (outagesDone < fault.outages &&
            size_t(faults.Requests()) * size_t(fault.outages + 1) >= tiles.size() * size_t(outagesDone + 1)) {
            service.Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(fault.outageMs));
            service.Restart();
            ++outagesDone;
        }
        // As the resolver does: a tile that is neither stored, marked, nor waiting for a retry
        // is asked for, a batch at a time while the queue runs low.
        if (store.downloadQueue.Count() < 64) {
            const size_t before = pending.size();
            std::erase_if(pending, isDone);
            if (pending.size() != before)
                lastProgress = Clock::now();
            int pushed = 0;
            bool anyRetry = false;
            for (size_t seen = 0; seen < pending.size() && pushed < 512; ++seen) {
                const TileKey& key = pending[(cursor + seen) % pending.size()];
                if (store.retrySet.Contains(key)) {
                    anyRetry = true;
                    if (enteredRetry.insert(key).second && !faults.Misbehaved(Wrapped(key)) &&
                        !fault.goodAnswersMayFail && failure.empty())
                        failure = "tile " + TilePath(Wrapped(key)) + " failed on a good answer";
                    continue;
                }
                store.downloadQueue.Push(key);
                ++pushed;
            }
            cursor = pending.empty() ? 0 : (cursor + 512) % pending.size();
            // Only tiles waiting for a retry are left: a fresh tile whose answer closes its
            // connection brings on the back-off that hands them back.
            if (pushed == 0 && anyRetry && Clock::now() - lastNudge > std::chrono::milliseconds(100)) {
                TileKey nudge{nudges % 64, nudges / 64, kNudgeZoom, Map};
                ++nudges;
                asked.push_back(nudge);
                store.downloadQueue.Push(nudge);
                lastNudge = Clock::now();
            }
        }
        if (failure.empty() && faults.Requests() > maxRequests)
            failure = std::to_string(faults.Requests()) + " requests for " + std::to_string(tiles.size()) + " tiles";
        if (failure.empty() && Clock::now() - lastProgress > stallLimit)
            failure = "no tile arrived for " + std::to_string(stallLimit.count()) + " s";
        if (failure.empty() && Clock::now() > limit)
            failure = "the tiles took longer than the time limit";
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    if (!failure.empty()) {
        const int backOffs = workers.Context()->backOffs.load();
        const int sessions = workers.Context()->sessionsOpened.load();
        workers.Stop();
        FAIL() << failure << "; " << pending.size() << " tiles pending, " << faults.Requests() << " requests, "
               << backOffs << " back-offs, " << sessions << " sessions, "
               << std::chrono::duration<double>(Clock::now() - start).count() << " s";
    }
    EXPECT_EQ(outagesDone, fault.outages);

    // Stopping while every worker waits on an answer that does not come.
    faults.HoldEverything(true);
    for (int i = 0; i < 40; ++i)
        store.downloadQueue.Push(TileKey{i, 1000, 2, Map});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto stopStart = Clock::now();
    workers.Stop();
    const auto stopTime = Clock::now() - stopStart;
    EXPECT_LT(stopTime, std::chrono::seconds(2));

    // Every file is a whole tile or an empty marker of a tile asked for; nothing else is left.
    std::map<std::string, std::string> expected;
    for (const TileKey& key : tiles) {
        const TileKey wrapped = Wrapped(key);
        if (IsMissing(wrapped))
            expected[MarkerPath(wrapped)] = "";
        else
            expected[TilePath(wrapped)] = TileBytes(wrapped);
    }
    for (const TileKey& nudge : asked)
        if (FileExists(TilePath(nudge)))
            expected[TilePath(nudge)] = TileBytes(nudge);
    const std::map<std::string, std::string> files = CacheFiles();
    size_t wrong = 0;
    for (const auto& [path, bytes] : files) {
        auto found = expected.find(path);
        if (found == expected.end() || found->second != bytes) {
            if (++wrong <= 5)
                ADD_FAILURE() << path << (found == expected.end() ? " should not exist" : " differs from the service's")
                              << " (" << bytes.size() << " bytes)";
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(files.size(), expected.size());

    // A tile enters the retry set only after an answer that went wrong.
    TileKey key;
    while (store.retrySet.PopFirst(key))
        enteredRetry.insert(key);
    for (const TileKey& retried : enteredRetry)
        if (retried.zoom > kNudgeZoom) { // not the held tiles of the stop above, nor the nudges
            EXPECT_TRUE(faults.Misbehaved(Wrapped(retried)) || fault.goodAnswersMayFail)
                << "tile " << retried.x << "," << retried.y << "," << retried.zoom << " failed on a good answer";
        }
    EXPECT_GE(faults.Requests(), static_cast<int>(tiles.size()));
    std::printf("[ %s ] %zu tiles, %d requests, %d back-offs, %zu retried, %.1f s\n", fault.name, tiles.size(),
                faults.Requests(), workers.Context() ? workers.Context()->backOffs.load() : -1, enteredRetry.size(),
                std::chrono::duration<double>(stopStart - start).count());
}

std::optional<Answer> NoFault(const TileKey&, int, const std::string&)
{
    return std::nullopt;
}

const FaultCase kFaultCases[] = {
    {"pages-and-errors", 20000, 2000, 1000,
     [](const TileKey& key, int attempt, const std::string& bytes) -> std::optional<Answer> {
         if (attempt >= 3)
             return std::nullopt;
         if (Chance(key, attempt, 1, 8))
             return Answer::Html();
         if (Chance(key, attempt, 2, 8))
             return Answer::Status(500);
         if (Chance(key, attempt, 3, 16))
             return Answer::Forbidden();
         if (Chance(key, attempt, 4, 16))
             return Answer::Empty();
         (void)bytes;
         return std::nullopt;
     }},
    {"resets-and-cut-bodies", 3000, 2000, 0,
     [](const TileKey& key, int attempt, const std::string& bytes) -> std::optional<Answer> {
         if (attempt >= 3)
             return std::nullopt;
         if (Chance(key, attempt, 5, 40))
             return Answer::ResetMidBody(bytes);
         if (Chance(key, attempt, 6, 40))
             return Answer::CutMidBody(bytes);
         return std::nullopt;
     }},
    {"a-third-late", 2400, 60, 300,
     [](const TileKey& key, int attempt, const std::string& bytes) -> std::optional<Answer> {
         if (attempt >= 3 || !Chance(key, attempt, 7, 3))
             return std::nullopt;
         Answer answer = Answer::Tile(bytes);
         answer.delayMs = 250;
         return answer;
     },
     0, 0, true},
    {"one-answer-per-connection", 160, 2000, 1, NoFault},
    {"server-stops-and-comes-back", 3000, 2000, 0, NoFault, 3, 300, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, DownloadFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace

int main(int argc, char** argv)
{
    // Thousands of small files are written: in memory where the machine has a place for it.
    PreferMemoryTempFolder();
    return RunTestsWithLibraries(argc, argv);
}
