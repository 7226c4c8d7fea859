// What the window tells of the downloads: real fetches over loopback, each failure named by its
// host and kind (an error status, a refused connection, a server that says nothing), a server
// found unreachable until it answers again, and the rate of tiles from samples.
#include <gtest/gtest.h>

#include "download/download_activity.h"
#include "support/loopback_service.h"

namespace {

// One fetch as a worker makes it, told to the activity.
void Fetch(CDownloadActivity& activity, CHttpSession* session, const std::string& url, int timeoutMs = 5000)
{
    int32_t status = 0, closed = 0;
    activity.TransferStarted();
    EXPECT_EQ(activity.Read().transfers, 1);
    FetchUrl(url, session, status, closed, timeoutMs);
    activity.TransferEnded(url, status, session->failure);
}

} // namespace

TEST(DownloadActivity, FailuresNameTheirHostAndAnUnreachableServerStaysSoUntilItAnswers)
{
    LoopbackService service;
    service.SetAnswer({0, 0, 17, Map}, Answer::Tile("tile"));
    service.SetAnswer({1, 0, 16, Map}, Answer::Status(500));
    service.SetAnswer({0, 0, 16, Map}, Answer::Silent());
    const ServiceEndpoints endpoints = service.Endpoints();
    const std::string host = service.Host();
    CHttpSession* session = OpenHttpSession();
    ASSERT_NE(session, nullptr);
    CDownloadActivity activity;

    struct Step {
        const char* what;
        std::function<void()> act;
        int64_t answered;
        std::string error;
        std::string unreachable;
    } steps[] = {
        {"a tile", [&] { Fetch(activity, session, TileUrl({0, 0, 17, Map}, endpoints)); }, 1, "", ""},
        {"not found settles a tile too", [&] { Fetch(activity, session, TileUrl({5, 5, 14, Map}, endpoints)); }, 2, "",
         ""},
        {"a server error", [&] { Fetch(activity, session, TileUrl({1, 0, 16, Map}, endpoints)); }, 2, "HTTP 500", ""},
        {"a server that says nothing", [&] { Fetch(activity, session, TileUrl({0, 0, 16, Map}, endpoints), 300); }, 2,
         "no answer in time", "no answer in time"},
        {"no server at all",
         [&] {
             service.Stop();
             Fetch(activity, session, TileUrl({0, 0, 17, Map}, endpoints));
         },
         2, "connection refused", "connection refused"},
        {"the server back",
         [&] {
             service.Restart();
             Fetch(activity, session, TileUrl({0, 0, 17, Map}, endpoints));
         },
         3, "connection refused", ""},
    };
    for (const Step& step : steps) {
        step.act();
        const DownloadActivity read = activity.Read();
        EXPECT_EQ(read.transfers, 0) << step.what;
        EXPECT_EQ(read.tilesAnswered, step.answered) << step.what;
        EXPECT_EQ(read.error, step.error) << step.what;
        EXPECT_EQ(read.errorHost, step.error.empty() ? "" : host) << step.what;
        EXPECT_EQ(read.unreachableReason, step.unreachable) << step.what;
        EXPECT_EQ(read.unreachableHost, step.unreachable.empty() ? "" : host) << step.what;
    }
    CloseHttpSession(session);
}

TEST(DownloadActivity, HostsOfUrls)
{
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://127.0.0.1:8017/mt?x=1", "127.0.0.1:8017"},
        {"https://a.tiles.example.org/3/1/2.png", "a.tiles.example.org"},
        {"https://user:secret@tiles.example.org/1", "tiles.example.org"},
        {"http://[::1]:8017/kh?t=q", "[::1]:8017"},
        {"http://host?q", "host"},
        {"ftp://host/x", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostOfUrl(c.url), c.host) << c.url;
    EXPECT_STREQ(FailureText(FetchFailure::NoSuchHost), "no such host");
    EXPECT_STREQ(FailureText(FetchFailure::None), "");
}

TEST(DownloadActivity, TilesPerSecondOverTheSamples)
{
    struct Case {
        std::deque<ActivitySample> samples;
        double rate;
    } cases[] = {
        {{}, 0},
        {{{1, 10}}, 0},
        {{{1, 10}, {1, 20}}, 0},
        {{{1, 10}, {3, 20}}, 5},
        {{{0, 0}, {1, 0}, {2, 0}}, 0},
        {{{0, 0}, {1, 3}, {4, 12}}, 3},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(TilesPerSecond(c.samples), c.rate) << c.samples.size();
}
