#include "ui/area_counter.h"

#include <QMetaObject>
#include <QObject>

CAreaCounter::CAreaCounter(const CTileStore& store, QObject* receiver, Answer answer, ReadAnswer readAnswer)
    : store(store), receiver(receiver), answer(std::move(answer)), readAnswer(std::move(readAnswer)),
      thread([this] { Run(); })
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
    return Put(Request{0, std::nullopt, area, firstZoom, lastZoom, type});
}

int64_t CAreaCounter::Read(const AreaSpec& spec)
{
    return Put(Request{0, spec, {}, 0, 0, 0});
}

int64_t CAreaCounter::Put(Request request)
{
    int64_t number;
    {
        std::lock_guard<std::mutex> guard(lock);
        number = ++asked;
        request.number = number;
        next = std::move(request);
        cancel = true;
    }
    wake.notify_one();
    return number;
}

// The thread's life: from the making until the destructor, it waits for a request, reads the
// area or takes its census, and posts the answer to the receiver's thread.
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
        const int64_t number = request.number;
        if (request.read) {
            auto read = std::make_shared<AreaRead>();
            read->read = LoadArea(*request.read, read->area, read->error, &cancel);
            if (cancel.load())
                continue;
            // Posted: the answer runs on the receiver's thread.
            QMetaObject::invokeMethod(
                receiver,
                [answer = readAnswer, number, read = std::shared_ptr<const AreaRead>(std::move(read))] {
                    answer(number, read);
                },
                Qt::QueuedConnection);
            continue;
        }
        const AreaCensus census =
            TakeAreaCensus(store, request.area, request.firstZoom, request.lastZoom, request.type, &cancel);
        if (census.cancelled)
            continue;
        QMetaObject::invokeMethod(
            receiver, [answer = answer, number, census] { answer(number, census); }, Qt::QueuedConnection);
    }
}
