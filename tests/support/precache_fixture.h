#pragma once
// Fixtures for the precache walks: a consumer thread on the download queue, a recorder of
// progress notifications, and cache files made by hand.

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "store/tile_store.h"

// Pushed after a walk so that the consumer knows it has seen everything.
inline constexpr TileKey kEndKey{0, 0, 0, 99};

// Drains a queue on a thread of its own, like fast workers, keeping what it pops.
class QueueDrain {
public:
    explicit QueueDrain(CTileQueue& queue);
    ~QueueDrain();
    QueueDrain(const QueueDrain&) = delete;
    QueueDrain& operator=(const QueueDrain&) = delete;

    // Pushes the end key and returns every key popped before it (or before stop was seen).
    std::vector<TileKey> Finish();

private:
    void Run();
    CTileQueue& queue;
    std::vector<TileKey> keys;
    std::thread thread;
};

// A store whose walks do not pause for a consumer that falls behind on a busy machine
// (the pause has a test of its own).
struct CountingStore : CTileStore {
    CountingStore() { precachePauseMs = 0; }
};

// The notification callable: records precacheLeft and precacheState at every call.
struct Notes {
    std::mutex lock;
    std::vector<int32_t> left;
    std::vector<int32_t> state;

    TilesChangedFn For(CTileQueue& queue);
};

// What the notifications of a walk over `examined` tiles must show: every multiple of 789
// below it, counting down to 0, each seen while the walk is still running.
void ExpectProgress(const Notes& notes, int32_t examined);

// Pops every queued key without waiting.
std::vector<TileKey> DrainNow(CTileQueue& queue);

// The walks' order: coarser levels first; rows top to bottom, columns left to right.
bool WalkOrder(const TileKey& a, const TileKey& b);

// A tile file (one byte) or an empty missing marker in the cache tree of the working folder.
void CacheFile(const TileKey& key);
void CacheMarker(const TileKey& key);
