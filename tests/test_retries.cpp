// Failed tiles asked for again a bounded number of times: the delays and the give-up as a table,
// the ledger that keeps each key's attempts, and against loopback servers that fail a tile for
// ever, in each of the ways that used to make the workers ask for it without end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/download_worker.h"
#include "download/retry_rules.h"
#include "support/loopback_service.h"
#include "support/temp_folder.h"
#include "support/wait.h"
#include "tiles/source_entry.h"

namespace {

using std::chrono::milliseconds;
using Clock = CRetryLedger::Clock;

TileSource ConfiguredSource(int port)
{
    std::vector<TileSource> sources;
    std::vector<std::string> problems;
    AddSources("sources.ini", {{"atlas", {{"map", "http://127.0.0.1:" + std::to_string(port) + "/{z}/{x}/{y}.png"}}}},
               sources, problems);
    EXPECT_TRUE(problems.empty()) << problems[0];
    return sources.empty() ? TileSource{} : sources[0];
}

Answer Closing(Answer answer)
{
    answer.close = true;
    return answer;
}

} // namespace

TEST(RetryRules, DelaysDoubleFromTwoSecondsAndTheFifthFailureGivesUp)
{
    struct Case {
        int32_t failedAttempts;
        bool giveUp;
        int64_t delayMs;
    };
    const Case cases[] = {
        {-3, false, 2000}, {0, false, 2000}, {1, false, 2000}, {2, false, 4000},         {3, false, 8000},
        {4, false, 16000}, {5, true, 0},     {6, true, 0},     {INT32_MAX, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failedAttempts);
        const RetryStep step = NextRetry(c.failedAttempts);
        EXPECT_EQ(step.giveUp, c.giveUp);
        EXPECT_EQ(step.delay.count(), c.delayMs);
    }
}

TEST(RetryLedger, CountsAttemptsHandsOutDueKeysAndForgetsFetchedOnes)
{
    CRetryLedger ledger;
    std::atomic<int32_t> stop{0};
    const TileKey a{1, 2, 10, Map}, b{3, 4, 10, Map};
    EXPECT_EQ(ledger.CountFailure(a), 1);
    EXPECT_EQ(ledger.CountFailure(a), 2);
    EXPECT_EQ(ledger.CountFailure(b), 1);
    ledger.Schedule(a, Clock::now() - milliseconds(1));
    ledger.Schedule(b, Clock::now() + std::chrono::hours(1));
    EXPECT_EQ(ledger.Waiting(), 2);

    std::vector<TileKey> due;
    ASSERT_TRUE(ledger.TakeDue(due, stop));
    EXPECT_EQ(due, std::vector<TileKey>{a});
    EXPECT_EQ(ledger.Waiting(), 1);
    // Handed out, its attempts are kept for its next failure.
    EXPECT_EQ(ledger.CountFailure(a), 3);

    ledger.GiveUp(a);
    EXPECT_EQ(ledger.GivenUp(), 1);
    EXPECT_EQ(ledger.Unfetched(), 2);
    EXPECT_EQ(ledger.CountFailure(a), 1); // asked for anew, it starts again
    EXPECT_EQ(ledger.GivenUp(), 0);
    EXPECT_EQ(ledger.Unfetched(), 2);
    ledger.Forget(a);
    ledger.Forget(b);
    EXPECT_EQ(ledger.Unfetched(), 0);
    EXPECT_EQ(ledger.Waiting(), 0);

    // A wait for keys that are not due ends with the stop flag.
    ledger.Schedule(b, Clock::now() + std::chrono::hours(1));
    std::thread stopper([&] {
        stop.store(1);
        ledger.Interrupt();
    });
    due.clear();
    EXPECT_FALSE(ledger.TakeDue(due, stop));
    stopper.join();
    EXPECT_TRUE(due.empty());
}

// A server that fails one tile for ever, in every way that once made the workers ask for it
// without end, all at once: each tile is asked for five times, each time at least twice as long
// after the one before, and then given up and left alone.
TEST(RetriesAgainstFailingServers, EachFailingTileIsAskedForFiveTimesWithGrowingDelaysThenGivenUp)
{
    struct Case {
        const char* name;
        Answer answer;
        bool builtIn; // else a configured source
    };
    const std::string tile(6000, 't');
    const Case cases[] = {
        {"500, then a close", Closing(Answer::Status(500)), false},
        {"502, then a close", Closing(Answer::Status(502)), false},
        {"400, then a close", Closing(Answer::Status(400)), false},
        {"reset mid-body", Answer::ResetMidBody(tile), false},
        {"body cut short", Answer::CutMidBody(tile), false},
        {"500 from the built-in service in a job", Closing(Answer::Status(500)), true},
    };
    TempFolder folder;
    LoopbackService configured, builtIn;
    const int32_t zoom = 12; // usual zoom 5: 32 x 32 tiles
    // The configured source's paths name the usual zoom; the built-in service's its own forms.
    const auto target = [](int i) { return "/5/" + std::to_string(i) + "/1.png"; };
    std::map<std::string, Answer> configuredAnswers;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        if (cases[i].builtIn)
            builtIn.SetAnswer({i, 1, zoom, Map}, cases[i].answer);
        else
            configuredAnswers[target(i)] = cases[i].answer;
    }
    configured.SetHandler([configuredAnswers](const ServiceRequest& request) -> std::optional<Answer> {
        auto found = configuredAnswers.find(request.target);
        return found == configuredAnswers.end() ? std::nullopt : std::optional<Answer>(found->second);
    });
    // Two stores, each with its workers: one on the configured source, one on the built-in
    // service with the command line's bounded retries.
    CTileStore configuredStore, builtInStore;
    configuredStore.UseSource(ConfiguredSource(configured.Port()));
    CDownloadWorkers configuredWorkers, builtInWorkers;
    builtInWorkers.boundedRetries = true;
    configuredWorkers.Start(configuredStore, nullptr, configured.Endpoints());
    builtInWorkers.Start(builtInStore, nullptr, builtIn.Endpoints());
    for (int i = 0; i < int(std::size(cases)); ++i)
        (cases[i].builtIn ? builtInStore : configuredStore).downloadQueue.Push({i, 1, zoom, Map});

    const auto settled = [](CTileStore& store, const CDownloadWorkers& workers, int32_t tiles) {
        return store.retries.GivenUp() == tiles && store.retries.Waiting() == 0 && store.downloadQueue.IsEmpty() &&
               workers.Context()->busy.load() == 0;
    };
    const int32_t builtInCases = int32_t(std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.builtIn; }));
    ASSERT_TRUE(WaitFor([&] {
        return settled(configuredStore, configuredWorkers, int32_t(std::size(cases)) - builtInCases) &&
               settled(builtInStore, builtInWorkers, builtInCases);
    }));

    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const TileKey key{i, 1, zoom, Map};
        CTileStore& store = c.builtIn ? builtInStore : configuredStore;
        std::vector<Clock::time_point> times;
        for (const ServiceRequest& request : (c.builtIn ? builtIn : configured).Requests())
            if (c.builtIn ? request.key == key : request.target == target(i))
                times.push_back(request.at);
        ASSERT_EQ(times.size(), size_t(kRetryAttempts));
        for (size_t n = 1; n < times.size(); ++n)
            EXPECT_GE(times[n] - times[n - 1], NextRetry(int32_t(n)).delay) << "attempt " << n + 1;
        // Given up: no longer held back from the view, which may ask for it anew.
        EXPECT_FALSE(store.retrySet.Contains(key));
    }
}
