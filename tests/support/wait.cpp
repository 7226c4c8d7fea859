#include "support/wait.h"

#include <algorithm>
#include <thread>

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool FetchAll(CTileStore& store, const std::vector<TileKey>& keys)
{
    std::vector<TileKey> left = keys;
    for (const TileKey& key : keys)
        store.downloadQueue.Push(key);
    return WaitFor([&] {
        TileKey done;
        while (store.completedQueue.Pop(done, false))
            std::erase(left, done);
        return left.empty();
    });
}
