/*
 * Turns a count of failures into a doubling delay, or into giving up.
 */
#include "download/retry_rules.h"

RetryStep NextRetry(int32_t failedAttempts)
{
    if (failedAttempts >= kRetryAttempts)
        return {true, std::chrono::milliseconds(0)};
    // Stays within 0 to 3: the third failure gives 2, hence 8000 ms.
    const int32_t doublings = failedAttempts < 1 ? 0 : failedAttempts - 1;
    return {false, kFirstRetryDelay * (int64_t{1} << doublings)};
}
