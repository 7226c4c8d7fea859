#pragma once
// The eight download workers: take keys from the download queue, fetch, store, report.
// (Interface fixed here so that the view can start and stop them; implemented in download_worker.cpp.)

#include <string>
#include <thread>
#include <vector>

#include "tiles/tile_store.h"

// Where the map service answers: "host[:port]" of the map-tile host (also the overlay)
// and of the satellite-tile host.
struct ServiceEndpoints {
    std::string mapHost = "127.0.0.1:8017";
    std::string satelliteHost = "127.0.0.1:8017";
};

// Owns the worker threads of one view.
class CDownloadWorkers {
public:
    static constexpr int kWorkerCount = 8;

    ~CDownloadWorkers() { Stop(); }

    // Starts the eight threads; notify posts the tiles-changed notification to the view.
    void Start(CTileStore& store, TilesChangedFn notify, ServiceEndpoints endpoints);
    // Sets the download queue's stop flag and joins every worker.
    void Stop();
};
