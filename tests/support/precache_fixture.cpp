/*
 * Helps tests watch a walk that fills a tile queue: one thread collects the keys, a callback notes
 * the progress counters, and small functions prepare cached files or give the expected order.
 */
#include "support/precache_fixture.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

QueueDrain::QueueDrain(CTileQueue& queue) : queue(queue), thread([this] { Run(); }) {}

QueueDrain::~QueueDrain()
{
    // After an explicit Finish the thread is no longer joinable, so the end key is not pushed a
    // second time.
    if (thread.joinable())
        Finish();
}

std::vector<TileKey> QueueDrain::Finish()
{
    queue.Push(kEndKey);
    thread.join();
    // The join comes first, so the collecting thread no longer touches keys when they are moved
    // out.
    return std::move(keys);
}

// Polls rather than waits, so that a push costs the walk no wake-up.
void QueueDrain::Run()
{
    TileKey key;
    while (queue.stop.load() == 0) {
        if (!queue.Pop(key, false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (key == kEndKey)
            return;
        keys.push_back(key);
    }
}

TilesChangedFn Notes::For(CTileQueue& queue)
{
    // The callback holds references to this object and the queue, so both must outlive it.
    return [this, &queue] {
        std::lock_guard<std::mutex> guard(lock);
        left.push_back(queue.precacheLeft.load());
        state.push_back(queue.precacheState.load());
    };
}

void ExpectProgress(const Notes& notes, int32_t examined)
{
    std::vector<int32_t> expected;
    // Reports are expected at multiples of 789 below the number examined, down to 0. For 2000 the
    // first is 1999 / 789 * 789 = 1578, then 789 and 0; for 789 it is 0 alone.
    for (int32_t left = (examined - 1) / 789 * 789; left >= 0; left -= 789)
        expected.push_back(left);
    EXPECT_EQ(notes.left, expected);
    EXPECT_TRUE(std::all_of(notes.state.begin(), notes.state.end(), [](int32_t s) { return s == 1; }));
}

std::vector<TileKey> DrainNow(CTileQueue& queue)
{
    std::vector<TileKey> keys;
    TileKey key;
    while (queue.Pop(key, false))
        keys.push_back(key);
    return keys;
}

bool WalkOrder(const TileKey& a, const TileKey& b)
{
    // Negating zoom puts higher zooms first; rows and then columns ascend. Type plays no part.
    return std::make_tuple(-a.zoom, a.y, a.x) < std::make_tuple(-b.zoom, b.y, b.x);
}

void CacheFile(const TileKey& key)
{
    WriteBytes(TilePath(key), "x");
}

void CacheMarker(const TileKey& key)
{
    WriteBytes(MarkerPath(key), "");
}
