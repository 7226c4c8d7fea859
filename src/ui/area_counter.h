#pragma once
// Censuses of areas taken off the window thread: the cache listing behind the count of tiles
// not cached yet may take a while, and the window goes on meanwhile. The latest request wins:
// a census still running for an older one is cancelled at its next row.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "area/geo_area.h"
#include "store/area_census.h"
#include "store/tile_store.h"

class QObject;

class CAreaCounter {
public:
    // answer is called on receiver's thread with the number Ask returned and the census; a
    // cancelled census is never handed on. The counter goes before its receiver.
    using Answer = std::function<void(int64_t request, const AreaCensus& census)>;
    CAreaCounter(const CTileStore& store, QObject* receiver, Answer answer);
    // Cancels the running census and joins the thread.
    ~CAreaCounter();
    CAreaCounter(const CAreaCounter&) = delete;
    CAreaCounter& operator=(const CAreaCounter&) = delete;

    // Asks for the census of the area at usual zooms first to last; returns the request's number.
    int64_t Ask(const GeoArea& area, int32_t firstZoom, int32_t lastZoom, int32_t type);

private:
    struct Request {
        int64_t number = 0;
        GeoArea area;
        int32_t firstZoom = 0, lastZoom = 0, type = 0;
    };
    void Run();

    const CTileStore& store;
    QObject* receiver;
    Answer answer;
    std::mutex lock;
    std::condition_variable wake;
    std::optional<Request> next; // under lock
    int64_t asked = 0;           // under lock
    bool ending = false;         // under lock
    std::atomic<bool> cancel{false};
    std::thread thread;
};
