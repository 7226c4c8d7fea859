// The installed program as the desktop menu starts it, under a real window manager on a virtual
// X server (run by window_manager.sh): with nothing at the map service's default address it
// starts the service installed beside it, the window shows that service's tiles, and closing the
// window through the window manager ends the program and the service with it. A server that
// cannot be reached is named in the window there too.
#include "ui_test_env.h"

#include <csignal>
#include <fstream>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>

#include "download/http_fetch.h"
#include "platform/local_service.h"
#include "support/child_program.h"
#include "support/own_network.h"
#include "ui/status_bar.h"

namespace fs = std::filesystem;

namespace {

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the command may hold spaces, the parent follows its ')'.
        const std::string stat = ReadBytes(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            children.push_back(pid_t(std::stoi(name)));
    }
    return children;
}

// The command of a running process as it was started, its arguments separated by spaces.
std::string CommandLineOf(pid_t pid)
{
    std::string text = ReadBytes("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

// The Exec line of the desktop entry the package installs.
std::string DesktopEntryCommand()
{
    std::ifstream entry(std::string(TILESTASH_SOURCE_DIR) + "/data/org.tilestash.Tilestash.desktop");
    for (std::string line; std::getline(entry, line);)
        if (line.rfind("Exec=", 0) == 0)
            return line.substr(5);
    return {};
}

// Whether picture stands somewhere in shot, each pixel as it is.
bool Shows(const QImage& shot, const QImage& picture)
{
    for (int oy = 0; oy + picture.height() <= shot.height(); ++oy)
        for (int ox = 0; ox + picture.width() <= shot.width(); ++ox) {
            bool same = true;
            for (int y = 0; same && y < picture.height(); ++y) {
                const QRgb* a = reinterpret_cast<const QRgb*>(shot.constScanLine(oy + y)) + ox;
                const QRgb* b = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
                for (int x = 0; same && x < picture.width(); ++x)
                    same = (a[x] & 0xFFFFFF) == (b[x] & 0xFFFFFF);
            }
            if (same)
                return true;
        }
    return false;
}

// Variables of the environment set or unset for a while; as they were afterwards.
class EnvironmentFor {
public:
    explicit EnvironmentFor(std::vector<std::pair<std::string, const char*>> values)
    {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            if (value)
                setenv(name.c_str(), value, 1);
            else
                unsetenv(name.c_str());
        }
    }
    ~EnvironmentFor()
    {
        for (const auto& [name, value] : saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

class MenuStartTest : public SourcesFileTest {
protected:
    void TearDown() override
    {
        // A program a failed check left running goes, and its service with it.
        if (program > 0)
            WaitForExit(program, 0);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        fs::current_path(folder.Path());
        SourcesFileTest::TearDown();
    }

    pid_t program = -1;
};

} // namespace

TEST_F(MenuStartTest, TheServiceIsStartedForTheWindowAndEndsWithIt)
{
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // Without a loopback of its own, where this system allows none, the machine's must be free.
    if (!HasOwnLoopback() && PortAnswers("127.0.0.1", 8017, 300))
        GTEST_SKIP() << "something answers at 127.0.0.1:8017";
    ASSERT_FALSE(PortAnswers("127.0.0.1", 8017, 300));
    // An installed copy: the program and the service side by side, started by the desktop
    // entry's command from the user's home folder, with nothing in the environment that points
    // it at a server.
    const std::string bin = folder.Path() + "/bin", home = folder.Path() + "/home";
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::copy_file(TILESTASH_PROGRAM, bin + "/tilestash");
    fs::copy_file(TILESTASH_MAPSERVICE, bin + "/tilestash-mapservice");
    const std::string command = DesktopEntryCommand();
    ASSERT_EQ(command, "tilestash");
    for (const char* tool : {"xdotool", "wmctrl"})
        if (CommandOutput(std::string("command -v ") + tool).empty())
            GTEST_SKIP() << tool << " is not installed";
    WriteSetting("maptype", Map);
    const std::string dataHome = home + "/.local/share";
    const EnvironmentFor desktop({{"TILESTASH_MAP_HOST", nullptr},
                                  {"TILESTASH_SATELLITE_HOST", nullptr},
                                  {"HOME", home.c_str()},
                                  {"XDG_DATA_HOME", dataHome.c_str()}});
    // A service the program leaves behind would become this process's child.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::current_path(home);
    program = ::StartProgram(bin + "/tilestash", {}, folder.Path() + "/out.txt", folder.Path() + "/err.txt");
    ASSERT_GT(program, 0);

    // The service, a child of the program, serves at the default address.
    pid_t service = -1;
    ASSERT_TRUE(WaitPumping([&] {
        for (pid_t child : ChildrenOf(program))
            if (CommandLineOf(child) == bin + "/tilestash-mapservice --host 127.0.0.1 --port 8017 ")
                service = child;
        return service > 0 && PortAnswers("127.0.0.1", 8017, 300);
    })) << ReadBytes(folder.Path() + "/err.txt");

    // The program's window, as the window manager manages it.
    std::string window;
    ASSERT_TRUE(WaitPumping([&] {
        window = CommandOutput("xdotool search --onlyvisible --pid " + std::to_string(program) + " --name '^Tilestash'");
        return window.find('\n') != std::string::npos;
    }));
    window = window.substr(0, window.find('\n'));
    char managed[32];
    std::snprintf(managed, sizeof managed, "0x%lx", std::stoul(window));
    EXPECT_NE(CommandOutput("xprop -root _NET_CLIENT_LIST").find(managed), std::string::npos);

    // The tiles of the street map as the service gives them, drawn in the window pixel for pixel:
    // a square from the middle of each of several tiles stands somewhere in it.
    std::vector<QImage> tiles;
    CHttpSession* session = OpenHttpSession();
    const ServiceEndpoints local;
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            int32_t status = 0, closed = 0;
            const std::optional<ByteBuffer> bytes = FetchUrl(TileUrl({x, y, 14, Map}, local), session, status, closed, 5000);
            if (status == 200 && bytes)
                tiles.push_back(QImage::fromData(bytes->data(), int(bytes->size()))
                                    .convertToFormat(QImage::Format_RGB32)
                                    .copy(96, 96, 64, 64));
        }
    CloseHttpSession(session);
    ASSERT_EQ(tiles.size(), 64u);
    int found = 0;
    ASSERT_TRUE(WaitPumping(
        [&] {
            const QImage shot = QGuiApplication::primaryScreen()
                                    ->grabWindow(WId(std::stoul(window)))
                                    .toImage()
                                    .convertToFormat(QImage::Format_RGB32);
            found = 0;
            for (const QImage& tile : tiles)
                found += Shows(shot, tile);
            return found >= 6;
        },
        60000))
        << found << " of the service's tiles shown";

    // Closed by the window manager, as its close button does: the program ends, and so does the
    // service, waited for by the program itself.
    CommandOutput("wmctrl -i -c " + window);
    EXPECT_EQ(WaitForExit(program, 60), 0) << ReadBytes(folder.Path() + "/err.txt");
    program = -1;
    int status = 0;
    const pid_t leftBehind = waitpid(service, &status, WNOHANG);
    EXPECT_EQ(leftBehind, -1) << "the service was left behind";
    if (leftBehind == 0) {
        kill(service, SIGKILL);
        waitpid(service, &status, 0);
    }
    EXPECT_NE(kill(service, 0), 0);
    EXPECT_FALSE(PortAnswers("127.0.0.1", 8017, 300));
    EXPECT_NE(ReadBytes(folder.Path() + "/err.txt").find("started " + bin + "/tilestash-mapservice for this session"),
              std::string::npos);
}

TEST_F(MenuStartTest, AServerThatCannotBeReachedIsNamedInTheWindow)
{
    // The tests' built-in source asks 127.0.0.1:9, where nothing answers.
    auto app = StartProgram(true);
    ASSERT_TRUE(app);
    CMainFrame& frame = *app->MainFrame();
    ASSERT_TRUE(WaitPumping([&] { return frame.isMaximized() && frame.windowHandle()->isExposed(); }));
    QLabel& reach = frame.statusLine.reachLabel;
    ASSERT_TRUE(WaitPumping([&] { return reach.isVisible(); }, 60000));
    EXPECT_EQ(reach.text().toStdString(), "Cannot reach 127.0.0.1:9: connection refused");
    // Within the frame as the window manager shows it.
    EXPECT_TRUE(frame.rect().contains(QRect(reach.mapTo(&frame, QPoint(0, 0)), reach.size())));
    EXPECT_TRUE(frame.screen()->availableGeometry().contains(reach.mapToGlobal(reach.rect().center())));
    frame.close();
}

int main(int argc, char** argv)
{
    // Before any thread and any connection: this process and what it starts get a loopback of
    // their own, so that the service's fixed port is free whatever else runs on the machine.
    EnterOwnLoopback();
    return RunWindowTests(argc, argv);
}
