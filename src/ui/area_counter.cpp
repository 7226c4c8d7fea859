#include "ui/area_counter.h"

#include <QMetaObject>
#include <QObject>

CAreaCounter::CAreaCounter(const CTileStore& store, QObject* receiver, Answer answer)
    : store(store), receiver(receiver), answer(std::move(answer)), thread([this] { Run(); })
{
}

CAreaCounter::~CAreaCounter()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        ending = true;
        cancel = true;
    }
    wake.notify_one();
    thread.join();
}

int64_t CAreaCounter::Ask(const GeoArea& area, int32_t firstZoom, int32_t lastZoom, int32_t type)
{
    int64_t number;
    {
        std::lock_guard<std::mutex> guard(lock);
        number = ++asked;
        next = Request{number, area, firstZoom, lastZoom, type};
        cancel = true;
    }
    wake.notify_one();
    return number;
}

// The thread's life: from the making until the destructor, it waits for a request, takes its
// census and posts the answer to the receiver's thread.
void CAreaCounter::Run()
{
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return ending || next.has_value(); });
            if (ending)
                return;
            request = std::move(*next);
            next.reset();
            // A request that comes after this one cancels it again.
            cancel = false;
        }
        const AreaCensus census =
            TakeAreaCensus(store, request.area, request.firstZoom, request.lastZoom, request.type, &cancel);
        if (census.cancelled)
            continue;
        const int64_t number = request.number;
        // Posted: the answer runs on the receiver's thread.
        QMetaObject::invokeMethod(
            receiver, [answer = answer, number, census] { answer(number, census); }, Qt::QueuedConnection);
    }
}
