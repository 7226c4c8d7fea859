// File > Serve Tiles to Other Programs in the real window: every source served while it is
// checked, at the address the status bar shows, and nothing once it is unchecked.
#include <httplib.h>

#include "support/pictures.h"
#include "support/tile_fixtures.h"
#include "ui/menu_table.h"
#include "ui_test_env.h"

namespace {

// Run, Checked and StatusText dereference app without a check, so a test has to assign it from
// StartProgram and assert it first.
class ServingCommand : public SourcesFileTest {
protected:
    bool Run(int32_t command) { return app->MainFrame()->Router().Dispatch(command); }
    bool Checked() { return app->MainFrame()->Router().Query(ID_FILE_SERVETILES).checked; }
    QString StatusText()
    {
        // Refreshing here makes the label follow the command just run, with no wait for a periodic
        // update.
        app->MainFrame()->statusLine.RefreshActivity();
        return app->MainFrame()->statusLine.servingLabel.text();
    }

    std::unique_ptr<CTilestashApp> app;
};

} // namespace

TEST_F(ServingCommand, ServesEverySourceAtTheAddressShownUntilUnchecked)
{
    WriteBytes(SourcesFile(), "[atlas]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\n");
    // Stored zoom counts down from 17, so a tile kept under 17 is the one asked for as zoom 0 in
    // the requests below.
    PutTile({0, 0, 17, Map}, PatternPng());
    WriteBytes("sources/atlas/cache/map/17/0/0.png", SolidPng(1, 2, 3));
    // Any free port, so that the test never meets a busy one.
    WriteSetting("serveaddress", "127.0.0.1:0");
    app = StartProgram();
    ASSERT_TRUE(app);
    EXPECT_FALSE(Checked());
    EXPECT_EQ(StatusText(), "");

    ASSERT_TRUE(Run(ID_FILE_SERVETILES));
    EXPECT_TRUE(Checked());
    const std::string shown = StatusText().toStdString();
    const std::string prefix = "Serving at http://127.0.0.1:";
    ASSERT_EQ(shown.substr(0, prefix.size()), prefix);
    // The setting's port 0 lets the system choose, so the real port is known only from the label;
    // atoi stops at the first character after the digits.
    const int port = std::atoi(shown.c_str() + prefix.size());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    const httplib::Result builtIn = client.Get("/tilestash/map/0/0/0.png");
    ASSERT_TRUE(builtIn);
    EXPECT_TRUE(builtIn->body == PatternPng());
    const httplib::Result atlas = client.Get("/atlas/map/0/0/0.png");
    ASSERT_TRUE(atlas);
    EXPECT_TRUE(atlas->body == SolidPng(1, 2, 3));
    EXPECT_NE(client.Get("/")->body.find("/atlas/map.json"), std::string::npos);

    ASSERT_TRUE(Run(ID_FILE_SERVETILES));
    EXPECT_FALSE(Checked());
    EXPECT_EQ(StatusText(), "");
    // A Result is false only when no response came at all; an error status such as 404 would still
    // make it true.
    EXPECT_FALSE(client.Get("/tilestash/map/0/0/0.png"));
}

TEST_F(ServingCommand, AnAddressThatCannotBeHadIsToldAndLeavesItUnchecked)
{
    RecordedBoxes boxes;
    // Bound but never run, this server holds its port until the test ends, so the first address is
    // taken.
    httplib::Server busy;
    const int port = busy.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    for (const std::string& address : {"127.0.0.1:" + std::to_string(port), std::string("somewhere:80")}) {
        WriteSetting("serveaddress", QString::fromStdString(address));
        app = StartProgram();
        ASSERT_TRUE(app);
        // Dispatch returns true even though serving fails, so the failure shows only in the check
        // mark, the label and the box.
        EXPECT_TRUE(Run(ID_FILE_SERVETILES));
        EXPECT_FALSE(Checked()) << address;
        EXPECT_EQ(StatusText(), "");
        // Without this, the next assignment would start a second program before destroying the
        // first.
        app.reset();
    }
    ASSERT_EQ(boxes.texts.size(), 2u);
    // The 37 characters are the fixed words; the rest varies with the port.
    EXPECT_EQ(boxes.texts[0].substr(0, 37), "Cannot serve tiles: cannot listen on ") << boxes.texts[0];
    EXPECT_EQ(boxes.texts[1],
              "Cannot serve tiles: the setting serveaddress is not an IPv4 address (an IPv6 one goes in brackets): somewhere");
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
