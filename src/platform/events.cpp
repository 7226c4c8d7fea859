/*
 * Both events keep their flags under a mutex and wait on a condition variable, so a Set made
 * before the Wait is not lost. A Wait that finds the signal returns true even after Interrupt. The
 * auto-reset event clears the signal as Wait returns; the manual one leaves it for Reset.
 */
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
    // Taken under the lock, so a WakeAll counts only after this point: a wait begun at 3 ends at
    // 4.
    const unsigned seen = wakeups;
    cond.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                  [&] { return signalled || interrupted || wakeups != seen; });
    if (!signalled)
        return false;
    signalled = false;
    return true;
}

void CAutoResetEvent::Interrupt()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        interrupted = true;
    }
    cond.notify_all();
}

void CAutoResetEvent::WakeAll()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++wakeups;
    }
    cond.notify_all();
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
    cond.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return signalled || interrupted; });
    return signalled;
}

void CManualResetEvent::Interrupt()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        interrupted = true;
    }
    cond.notify_all();
}
