// Started from a desktop menu: the map service installed beside the program is started for the
// session when the built-in source asks the service's default address, and ended with it; a
// server that cannot be reached is said so in the window, naming its host.
#include "ui_test_env.h"

#include "platform/local_service.h"
#include "support/http_raw.h"
#include "ui/status_bar.h"

namespace {

using LocalServiceTest = SourcesFileTest;

} // namespace

TEST(LocalService, OnlyTheDefaultLocalAddressAsksForIt)
{
    struct Case {
        std::string map, satellite;
        bool names;
    } cases[] = {
        {"127.0.0.1:8017", "127.0.0.1:8017", true},
        {"localhost:8017", "tiles.example.org", true},
        {"tiles.example.org", "127.0.0.1:8017", true},
        {"127.0.0.1:8018", "127.0.0.1:9", false},
        {"tiles.example.org:8017", "tiles.example.org", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NamesLocalService({c.map, c.satellite}), c.names) << c.map << " " << c.satellite;
}

TEST(LocalService, TheInstalledServiceServesForTheSessionAndEndsWithIt)
{
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(PortAnswers("127.0.0.1", port, 200));
    {
        CLocalService service;
        ASSERT_TRUE(service.Start(TILESTASH_MAPSERVICE, "127.0.0.1", port));
        EXPECT_TRUE(service.Running());
        // It serves the built-in source's tiles.
        CHttpSession* session = OpenHttpSession();
        int32_t status = 0, closed = 0;
        const std::string host = "127.0.0.1:" + std::to_string(port);
        const std::optional<ByteBuffer> tile = FetchUrl(TileUrl({0, 0, 17, Map}, {host, host}), session, status, closed, 5000);
        CloseHttpSession(session);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(tile && tile->size() > 8);
    }
    EXPECT_FALSE(PortAnswers("127.0.0.1", port, 200));
    // A program that is not there starts nothing.
    CLocalService missing;
    EXPECT_FALSE(missing.Start("/nonexistent/tilestash-mapservice", "127.0.0.1", port));
    EXPECT_FALSE(missing.Running());
}

TEST_F(LocalServiceTest, AServerThatCannotBeReachedIsSaidSoNamingItsHost)
{
    // The tests' built-in source asks 127.0.0.1:9, where nothing answers.
    auto view = ShowView(800, 600, true);
    CFrameStatusBar bar(*view);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (view->workers.Activity().unreachableHost.empty() && std::chrono::steady_clock::now() < limit)
        QTest::qWait(20);
    bar.RefreshActivity();
    EXPECT_EQ(bar.reachLabel.text().toStdString(), "Cannot reach 127.0.0.1:9: connection refused");
    EXPECT_FALSE(bar.reachLabel.isHidden());
    EXPECT_EQ(ReachText(DownloadActivity()), "");
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
