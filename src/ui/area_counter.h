#pragma once
// Areas read and censuses taken off the window thread: a GeoJSON or GPX file may be large, and
// the cache listing behind the count of tiles not cached yet may take a while, and the window
// goes on meanwhile. The latest request wins: a read or census still running for an older one
// is cancelled soon after.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "area/geo_area.h"
#include "download/area_job.h"
#include "store/area_census.h"
#include "store/tile_store.h"

class QObject;

// What reading an area gave: the area, or why there is none.
struct AreaRead {
    bool read = false;
    GeoArea area;
    std::string error;
};

class CAreaCounter {
public:
    // The answers are called on receiver's thread with the number Ask or Read returned; a
    // cancelled census or read is never handed on. The counter goes before its receiver.
    using Answer = std::function<void(int64_t request, const AreaCensus& census)>;
    using ReadAnswer = std::function<void(int64_t request, const std::shared_ptr<const AreaRead>& read)>;
    CAreaCounter(const CTileStore& store, QObject* receiver, Answer answer, ReadAnswer readAnswer = {});
    // Cancels the running census or read and joins the thread.
    ~CAreaCounter();
    CAreaCounter(const CAreaCounter&) = delete;
    CAreaCounter& operator=(const CAreaCounter&) = delete;

    // Asks for the census of the area at usual zooms first to last; returns the request's number.
    int64_t Ask(const GeoArea& area, int32_t firstZoom, int32_t lastZoom, int32_t type);
    // Asks for the area of spec to be read; returns the request's number.
    int64_t Read(const AreaSpec& spec);

private:
    struct Request {
        int64_t number = 0;
        std::optional<AreaSpec> read; // a census when none
        GeoArea area;
        int32_t firstZoom = 0, lastZoom = 0, type = 0;
    };
    int64_t Put(Request request);
    void Run();

    const CTileStore& store;
    QObject* receiver;
    Answer answer;
    ReadAnswer readAnswer;
    std::mutex lock;
    std::condition_variable wake;
    std::optional<Request> next; // under lock
    int64_t asked = 0;           // under lock
    bool ending = false;         // under lock
    std::atomic<bool> cancel{false};
    std::thread thread;
};
