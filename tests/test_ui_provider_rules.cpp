// A tile server's rules in the window: the precache commands disabled, with the reason as their
// tooltip and status text, for a source that does not permit bulk downloading, enabled for one
// that does and for the built-in service; and the queue box telling how long the server asked
// the workers to wait, and to how few downloads at once it held them.
#include "ui_test_env.h"

#include <QAction>

#include "download/precache.h"
#include "support/loopback_service.h"
#include "ui/app.h"
#include "ui/main_frame.h"
#include "ui/menu_table.h"

namespace fs = std::filesystem;

namespace {

using ProviderRulesWindow = SourcesFileTest;

} // namespace

TEST_F(ProviderRulesWindow, PrecacheCommandsFollowTheSourcesBulkPermission)
{
    WriteBytes(SourcesFile(), "[strict]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\n"
                              "[open]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\nbulk=true\n");
    {
        auto app = StartProgram();
        ASSERT_TRUE(app);
        CMainFrame& frame = *app->MainFrame();

        const int32_t commands[] = {ID_PRECACHE_MAP_FIRST, ID_PRECACHE_MAP_LAST, ID_PRECACHE_SELECTALL,
                                    ID_PRECACHE_SELECTTO2};
        std::vector<QString> ownTips;
        for (int32_t command : commands) {
            ASSERT_NE(frame.MenuAction(command), nullptr) << command;
            ownTips.push_back(frame.MenuAction(command)->toolTip());
        }
        const auto choose = [&](const std::string& group) {
            for (size_t i = 0; i < frame.view.sources.size(); ++i)
                if (frame.view.sources[i].group == group)
                    frame.MenuAction(ID_SOURCE_FIRST + int32_t(i))->trigger();
            frame.Router().UpdateCommandUI();
            ASSERT_EQ(frame.view.store.Source()->group, group);
        };
        struct Case {
            std::string group;
            bool permitted;
        } cases[] = {{"strict", false}, {"open", true}, {"strict", false}, {"", true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.group);
            choose(c.group);
            for (size_t i = 0; i < std::size(commands); ++i) {
                QAction* action = frame.MenuAction(commands[i]);
                EXPECT_EQ(action->isEnabled(), c.permitted) << commands[i];
                EXPECT_EQ(action->toolTip(), c.permitted ? ownTips[i] : QString(kNoBulkDownloading)) << commands[i];
                EXPECT_EQ(action->statusTip(), c.permitted ? QString() : QString(kNoBulkDownloading)) << commands[i];
            }
            // The status image is no bulk download.
            EXPECT_TRUE(frame.MenuAction(ID_PRECACHE_STATUSIMAGE)->isEnabled());
        }
        frame.close();
    }
    fs::current_path(folder.Path());
}

TEST_F(ProviderRulesWindow, TheQueueBoxSaysHowLongTheServerAskedToWait)
{
    LoopbackService service;
    service.SetFallback(Answer::SlowDown(429, "120"));
    WriteBytes(SourcesFile(), "[busy]\nmap=" + service.Url("/{z}/{x}/{y}.png") + "\n");
    WriteSetting("source", "busy");
    auto view = ShowView(800, 600, true);
    ASSERT_EQ(view->store.Source()->group, "busy");
    view->store.downloadQueue.Push({0, 0, 14, Map});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (view->workers.PauseAsked(*view->store.Source()) == 0 && std::chrono::steady_clock::now() < limit)
        QTest::qWait(5);
    ASSERT_EQ(view->workers.PauseAsked(*view->store.Source()), 120);
    // The box is wider than its usual area: the words reach past it.
    const QImage shown = Rendered(*view);
    const QColor button = view->palette().color(QPalette::Button);
    EXPECT_EQ(QColor(shown.pixel(CMapView::kQueueBoxWidth + 40, 2)), button);
    EXPECT_GE(service.RequestCount(), 1);
}

TEST_F(ProviderRulesWindow, TheQueueBoxSaysHowFewDownloadsTheServerAllowsAfterTooMany)
{
    LoopbackService service;
    service.SetFallback(Answer::SlowDown(429, "120"));
    WriteBytes(SourcesFile(), "[busy]\nmap=" + service.Url("/{z}/{x}/{y}.png") + "\nconnections=4\n");
    WriteSetting("source", "busy");
    auto view = ShowView(800, 600, true);
    ASSERT_EQ(view->store.Source()->group, "busy");
    view->store.downloadQueue.Push({0, 0, 14, Map});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (view->workers.ReducedLimit(*view->store.Source()) == 0 && std::chrono::steady_clock::now() < limit)
        QTest::qWait(5);
    EXPECT_EQ(view->QueueNotes(),
              "- the server asked to wait 120 s - the server said too many: 2 of 4 downloads at once ");
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
