#include "platform/events.h"

void CAutoResetEvent::Set()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        signalled = true;
    }
    cond.notify_one();
}

bool CAutoResetEvent::Wait(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(mutex);
    if (!cond.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return signalled; }))
        return false;
    signalled = false;
    return true;
}

void CManualResetEvent::Set()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        signalled = true;
    }
    cond.notify_all();
}

void CManualResetEvent::Reset()
{
    std::lock_guard<std::mutex> guard(mutex);
    signalled = false;
}

bool CManualResetEvent::Wait(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(mutex);
    return cond.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return signalled; });
}
