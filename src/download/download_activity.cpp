/*
 * Keeps running counts of open transfers and answered tiles, and remembers the last server error
 * and one unreachable host. Each TransferStarted needs one matching TransferEnded, or the open
 * count drifts. The counts are relaxed atomics, while the failure texts share a mutex, so Read can
 * pair texts with slightly newer counts. TilesPerSecond works apart from this state, on samples
 * its caller collects.
 */
#include "download/download_activity.h"

std::string HostOfUrl(const std::string& url)
{
    size_t start;
    if (url.rfind("http://", 0) == 0)
        start = 7;
    else if (url.rfind("https://", 0) == 0)
        start = 8;
    else
        return std::string();
    const size_t end = url.find_first_of("/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A user and password before the host are nobody's business in the window.
    const size_t at = host.rfind('@');
    return at == std::string::npos ? host : host.substr(at + 1);
}

const char* FailureText(FetchFailure failure)
{
    switch (failure) {
    case FetchFailure::None: return "";
    case FetchFailure::Refused: return "connection refused";
    case FetchFailure::NoSuchHost: return "no such host";
    case FetchFailure::TimedOut: return "no answer in time";
    case FetchFailure::Other: return "the transfer failed";
    }
    return "";
}

void CDownloadActivity::TransferStarted()
{
    transfers.fetch_add(1, std::memory_order_relaxed);
}

void CDownloadActivity::TransferEnded(const std::string& url, int32_t status, FetchFailure failure, bool part)
{
    transfers.fetch_sub(1, std::memory_order_relaxed);
    if (!part && (status == 200 || status == 304 || status == 404))
        TileAnswered();
    // A 404 is an error for a part but an ordinary answer for a whole tile; a 200 to a part
    // records no error here.
    const bool serverError = part ? status > 0 && status != 206 && status != 200 : status >= 400 && status != 404;
    const bool noServer = failure == FetchFailure::Refused || failure == FetchFailure::NoSuchHost ||
                          failure == FetchFailure::TimedOut;
    if (status == 0 && failure == FetchFailure::None)
        return;
    const std::string host = HostOfUrl(url);
    std::lock_guard<std::mutex> guard(lock);
    if (serverError || status == 0) {
        failures.errorHost = host;
        failures.error = status > 0 ? "HTTP " + std::to_string(status) : FailureText(failure);
    }
    if (noServer) {
        failures.unreachableHost = host;
        failures.unreachableReason = FailureText(failure);
    } else if (status > 0 && failures.unreachableHost == host) {
        // Any status, even 500, proves the host was reached, but only an answer from that same
        // host clears the entry; errorHost and error stay.
        failures.unreachableHost.clear();
        failures.unreachableReason.clear();
    }
}

void CDownloadActivity::TileAnswered()
{
    tilesAnswered.fetch_add(1, std::memory_order_relaxed);
}

void CDownloadActivity::ProblemSeen(const std::string& url, const std::string& problem)
{
    const std::string host = HostOfUrl(url);
    std::lock_guard<std::mutex> guard(lock);
    failures.errorHost = host;
    failures.error = problem;
}

DownloadActivity CDownloadActivity::Read() const
{
    DownloadActivity copy;
    {
        std::lock_guard<std::mutex> guard(lock);
        copy = failures;
    }
    // The counters inside failures are never updated, so the copy's zeros are replaced here.
    copy.transfers = transfers.load(std::memory_order_relaxed);
    copy.tilesAnswered = tilesAnswered.load(std::memory_order_relaxed);
    return copy;
}

double TilesPerSecond(const std::deque<ActivitySample>& samples)
{
    if (samples.size() < 2)
        return 0;
    const double seconds = samples.back().seconds - samples.front().seconds;
    if (seconds <= 0)
        return 0;
    // Samples of 100 tiles at 10 s and 180 at 14 s give 80 / 4 = 20.
    return double(samples.back().tiles - samples.front().tiles) / seconds;
}
