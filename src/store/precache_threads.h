#pragma once
// The threads of one store's precache jobs, kept so that none outlives the store.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <thread>

struct PrecacheJob;

class CPrecacheThreads {
public:
    CPrecacheThreads() = default;
    ~CPrecacheThreads() { JoinAll(); }
    CPrecacheThreads(const CPrecacheThreads&) = delete;
    CPrecacheThreads& operator=(const CPrecacheThreads&) = delete;

    // Runs PrecacheThread(job) on a thread of its own, first joining the threads of jobs
    // that have ended. False (and the job freed) when no thread could be started.
    // Called on one thread only (the user-interface thread).
    bool Start(std::unique_ptr<PrecacheJob> job);
    // Waits for every job. The caller sets the download queue's stop flag first, so that
    // each walk ends at its next tile.
    void JoinAll();
    // Threads kept: running, or ended and not joined yet.
    size_t Count() const { return runs.size(); }

private:
    struct Run {
        std::thread thread;
        std::atomic<bool> ended{false};
    };
    std::list<Run> runs;
};
