// The download queue holding 10,000 and 100,000 keys, as a large precache leaves it: a push, a
// push unless the key is queued or taken, and the question whether a key is held, each against
// the same push onto a plain locked deque that looks for nothing, in this run. Each push of a
// new key comes with a pop of the head, so that the queue keeps its size.
//
// ratio = time of the queue's operation / time of the plain push, at the same size.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratios.h"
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

int main(int argc, char** argv)
{
    std::vector<BenchRatio> ratios;
    for (int64_t n : kSizes)
        for (const char* operation : {"BM_Push", "BM_PushUnlessTaken", "BM_Holds"})
            ratios.push_back(
                {std::string(operation) + "/" + std::to_string(n), "BM_PlainPush/" + std::to_string(n), kTarget});
    return RunBenchmarksWithRatios(argc, argv, ratios);
}
