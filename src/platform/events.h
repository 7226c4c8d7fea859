#pragma once
// Small synchronisation objects the queues, workers and HTTP sessions wait on.

#include <chrono>
#include <condition_variable>
#include <mutex>

// Auto-reset event: a Set wakes at most one waiter and is then consumed;
// several Sets while nobody waits leave a single signal.
class CAutoResetEvent {
public:
    void Set();
    // True when the event was signalled within timeoutMs (and is now reset).
    bool Wait(int timeoutMs);

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
};

// Manual-reset event: stays signalled, releasing every waiter, until Reset.
class CManualResetEvent {
public:
    void Set();
    void Reset();
    bool Wait(int timeoutMs);

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
};
