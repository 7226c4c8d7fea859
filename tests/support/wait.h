#pragma once
// Waiting in tests for what other threads do: a poll with a limit far beyond any expected
// wait (a hang guard, not a speed check), and the check that a stop wakes every waiter at once.

#include <chrono>
#include <functional>
#include <vector>

#include "store/tile_store.h"

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

// Pushes the keys onto the store's download queue and waits until a worker has finished with
// every one, as the completed queue tells.
bool FetchAll(CTileStore& store, const std::vector<TileKey>& keys);

// A wait on some object, which blocks far longer than any test runs unless woken, and the stop
// or interrupt that must wake it; both share the object.
struct WaitAndWake {
    std::function<bool()> wait; // true: signalled, which a wake is not
    std::function<void()> wake;
};

// Stopping wakes every waiter at once, not one of them, nor each at the end of its next wait
// slice. Round after round, with objects of its own that make returns, eight threads wait and,
// once they all have begun, are woken; each must be back, unsignalled, and a wait begun after
// the wake must not wait. The times from each wake to the last waiter's return, added up over
// the rounds, stay under a bound that a loaded machine keeps with room to spare, while waiters
// left to their wait slices (a second or more each round) would add up to far more.
void ExpectEveryWaiterBackAtOnce(const std::function<WaitAndWake()>& make);
