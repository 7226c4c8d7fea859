#pragma once
// Waiting in tests for what other threads do: a poll with a limit far beyond any expected
// wait (a hang guard, not a speed check).

#include <chrono>
#include <functional>
#include <vector>

#include "store/tile_store.h"

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

// Pushes the keys onto the store's download queue and waits until a worker has finished with
// every one, as the completed queue tells.
bool FetchAll(CTileStore& store, const std::vector<TileKey>& keys);
