// The download queue holding 10,000 and 100,000 keys, as a large precache leaves it: a push, a
// push unless the key is queued or taken, and the question whether a key is held, each against
// the same push onto a plain locked deque that looks for nothing, in this run. Each push of a
// new key comes with a pop of the head, so that the queue keeps its size.
//
// The retry ledger likewise, with as many failed keys waiting for a later attempt as a dead
// server leaves: one key scheduled as due and handed out again.
//
// ratio = time of the queue's or the ledger's operation / time of the plain push, at the same
// size.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratios.h"
#include "queue/retry_ledger.h"
#include "queue/tile_queue.h"

namespace {

constexpr int64_t kSizes[] = {10000, 100000};
// A look through every queued key costs hundreds of plain pushes at these sizes, and more the
// more keys wait; a lookup by key stays within a few dozen, at any size.
constexpr double kTarget = 60;

// The i-th of as many distinct keys as needed, row after row of one zoom.
TileKey KeyOf(int64_t i)
{
    return {static_cast<int32_t>(i % 4096), static_cast<int32_t>(i / 4096), 4, Map};
}

// A queue of n keys, another one taken by a worker, as while it fetches; made once for each
// size and kept at that size by every benchmark.
struct Filled {
    CTileQueue queue;
    int64_t next = 0;
};

Filled& QueueOf(int64_t n)
{
    static std::map<int64_t, std::unique_ptr<Filled>> queues;
    std::unique_ptr<Filled>& filled = queues[n];
    if (!filled) {
        filled = std::make_unique<Filled>();
        TileKey key;
        filled->queue.Push(KeyOf(n));
        filled->queue.PopUnless(key, [] { return false; });
        for (int64_t i = 0; i < n; ++i)
            filled->queue.Push(KeyOf(i));
        filled->next = n + 1;
    }
    return *filled;
}

void BM_PlainPush(benchmark::State& state)
{
    const int64_t n = state.range(0);
    std::mutex lock;
    std::deque<TileKey> keys;
    for (int64_t i = 0; i < n; ++i)
        keys.push_back(KeyOf(i));
    int64_t next = n;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            keys.push_back(KeyOf(next++));
        }
        std::lock_guard<std::mutex> guard(lock);
        benchmark::DoNotOptimize(keys.front());
        keys.pop_front();
    }
}

// Round after round, a new key pushed by push and the head popped.
void PushAndPop(benchmark::State& state, void (CTileQueue::*push)(const TileKey&))
{
    Filled& filled = QueueOf(state.range(0));
    TileKey head;
    for (auto _ : state) {
        (filled.queue.*push)(KeyOf(filled.next++));
        filled.queue.Pop(head, false);
    }
    if (filled.queue.Count() != state.range(0))
        state.SkipWithError("the queue did not keep its size");
}

void BM_Push(benchmark::State& state)
{
    PushAndPop(state, &CTileQueue::Push);
}

void BM_PushUnlessTaken(benchmark::State& state)
{
    PushAndPop(state, &CTileQueue::PushUnlessTaken);
}

// Keys not held, as an area job asks of most tiles it walks.
void BM_Holds(benchmark::State& state)
{
    Filled& filled = QueueOf(state.range(0));
    // Keys far beyond those pushed, so that none is ever held.
    int64_t next = filled.next + (int64_t(1) << 40);
    for (auto _ : state)
        benchmark::DoNotOptimize(filled.queue.Holds(KeyOf(next++)));
}

void BM_LedgerHandsOutADueKey(benchmark::State& state)
{
    const int64_t n = state.range(0);
    CRetryLedger ledger;
    const auto later = CRetryLedger::Clock::now() + std::chrono::hours(1);
    for (int64_t i = 0; i < n; ++i)
        ledger.Schedule(KeyOf(i), later);
    const std::atomic<int32_t> stop{0};
    const TileKey failed = KeyOf(n);
    std::vector<TileKey> due;
    for (auto _ : state) {
        ledger.Schedule(failed, CRetryLedger::Clock::now());
        due.clear();
        ledger.TakeDue(due, stop);
    }
    if (due.size() != 1 || ledger.Waiting() != n)
        state.SkipWithError("the ledger handed out other keys than the due one");
}

void Sizes(benchmark::internal::Benchmark* benchmark)
{
    for (int64_t n : kSizes)
        benchmark->Arg(n);
}

} // namespace

BENCHMARK(BM_PlainPush)->Apply(Sizes);
BENCHMARK(BM_Push)->Apply(Sizes);
BENCHMARK(BM_PushUnlessTaken)->Apply(Sizes);
BENCHMARK(BM_Holds)->Apply(Sizes);
BENCHMARK(BM_LedgerHandsOutADueKey)->Apply(Sizes);

int main(int argc, char** argv)
{
    std::vector<BenchRatio> ratios;
    for (int64_t n : kSizes)
        for (const char* operation : {"BM_Push", "BM_PushUnlessTaken", "BM_Holds", "BM_LedgerHandsOutADueKey"})
            ratios.push_back(
                {std::string(operation) + "/" + std::to_string(n), "BM_PlainPush/" + std::to_string(n), kTarget});
    return RunBenchmarksWithRatios(argc, argv, ratios);
}
