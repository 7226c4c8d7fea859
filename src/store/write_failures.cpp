/*
 * Keeps a tally of failed cache writes behind one mutex. Each getter takes the lock by itself, so
 * two calls in a row may straddle an Add or a Clear.
 */
#include "store/write_failures.h"

#include <cerrno>

void CWriteFailures::Add(const std::string& cause, bool full)
{
    std::lock_guard<std::mutex> guard(lock);
    // Only the step from 0 to 1 stores a cause, so later failures leave it alone until Clear.
    if (count++ == 0)
        firstCause = cause;
    diskFull = diskFull || full;
}

int32_t CWriteFailures::Count()
{
    std::lock_guard<std::mutex> guard(lock);
    return count;
}

std::string CWriteFailures::FirstCause()
{
    std::lock_guard<std::mutex> guard(lock);
    return firstCause;
}

bool CWriteFailures::DiskFull()
{
    std::lock_guard<std::mutex> guard(lock);
    return diskFull;
}

void CWriteFailures::Clear()
{
    std::lock_guard<std::mutex> guard(lock);
    count = 0;
    firstCause.clear();
    diskFull = false;
}

bool CWriteFailures::IsDiskFull(int error)
{
    // A file-size limit of the process fails every write alike.
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}
