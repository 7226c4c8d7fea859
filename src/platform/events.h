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
    // True when the event was signalled within timeoutMs (and is now reset). False at once
    // after Interrupt.
    bool Wait(int timeoutMs);
    // For stopping: wakes every waiter now, and no later Wait waits. Not undone.
    void Interrupt();
    // Wakes every thread waiting now, as a time-out would, and leaves no signal behind.
    void WakeAll();

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
    bool interrupted = false;
    // Counts WakeAll calls: a waiter ends once it changes.
    unsigned wakeups = 0;
};

// Manual-reset event: stays signalled, releasing every waiter, until Reset.
class CManualResetEvent {
public:
    void Set();
    void Reset();
    // True when the event is or becomes signalled within timeoutMs; false at once after
    // Interrupt while it is not signalled.
    bool Wait(int timeoutMs);
    // For stopping: wakes every waiter now, and no later Wait waits. Not undone.
    void Interrupt();

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
    bool interrupted = false;
};
