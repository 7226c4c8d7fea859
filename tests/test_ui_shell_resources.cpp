// The shell's resources: menu bar, accelerators, toolbar pictures, about box and icon.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "ui/about_dialog.h"
#include "ui/menu_table.h"
#include "ui/toolbar_icons.h"

namespace {

// One line per menu entry: the path of menus, then the text and command, or "---".
void Flatten(const QMenu* menu, const std::string& path, std::map<const QAction*, int32_t>& commands,
             std::vector<std::string>& lines)
{
    // Walks the menu depth first: a submenu's own line is added before the recursion adds its
    // entries, so the lines come out in the order a user reads the menus from top to bottom.
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            lines.push_back(path + " | ---");
        } else if (action->menu()) {
            // The text keeps its "&" mnemonic and any tab-separated shortcut, so a change to
            // either one shows up when the lines are compared.
            std::string text = action->text().toStdString();
            lines.push_back(path + " | " + text + " >");
            Flatten(action->menu(), path + " > " + text, commands, lines);
        } else {
            // An action that was never bound to a command prints as -1. Testing count() first
            // keeps at() from throwing, so the failed comparison names the entry instead of ending
            // the test.
            lines.push_back(path + " | " + action->text().toStdString() + " = " +
                            std::to_string(commands.count(action) ? commands.at(action) : -1));
        }
    }
}

// Lists the lines in the order in which Flatten produces them, so moving an entry matters as much
// as renaming it. The precache commands are 32767 plus the zoom (zoom 17 is 32784, zoom 6 is
// 32773) and the zoom commands are 32810 plus the zoom (zoom -2 is 32808). The tile counts grow
// fourfold per level down to 1,048,576 at zoom 7, but the zoom 6 entry does not follow that
// pattern.
const std::vector<std::string> kExpectedMenus = {
    "&File | &Download Tiles = 32772",
    "&File | ---",
    "&File | &Precache >",
    "&File > &Precache | &Map Tiles >",
    "&File > &Precache > &Map Tiles | All of Zoom 17 (1 tile - 8.5 KB) = 32784",
    "&File > &Precache > &Map Tiles | All of Zoom 16 (4 tiles - 34 KB) = 32783",
    "&File > &Precache > &Map Tiles | All of Zoom 15 (16 tiles - 109 KB) = 32782",
    "&File > &Precache > &Map Tiles | All of Zoom 14 (64 tiles - 285 KB) = 32781",
    "&File > &Precache > &Map Tiles | All of Zoom 13 (256 tiles - 834 KB) = 32780",
    "&File > &Precache > &Map Tiles | All of Zoom 12 (1,024 tiles - 2.8 MB) = 32779",
    "&File > &Precache > &Map Tiles | All of Zoom 11 (4,096 tiles - 9.3 MB) = 32778",
    "&File > &Precache > &Map Tiles | All of Zoom 10 (16,384 tiles - 29 MB) = 32777",
    "&File > &Precache > &Map Tiles | All of Zoom 9 (65,536 tiles - 76 MB) = 32776",
    "&File > &Precache > &Map Tiles | All of Zoom 8 (262,144 tiles - 212 MB) = 32775",
    "&File > &Precache > &Map Tiles | All of Zoom 7 (1,048,576 tiles - 584 MB) = 32774",
    "&File > &Precache > &Map Tiles | All of Zoom 6 (1,136,256 tiles - 1.82 GB) = 32773",
    "&File > &Precache | A&rea... = 32835",
    "&File > &Precache | ---",
    "&File > &Precache | &Generate Status Image = 32799",
    "&File > &Precache | ---",
    "&File > &Precache | Select a Tile: All Underneath Down to Zoom &2\tCtrl+2 = 32798",
    "&File > &Precache | Select a Tile: &All Underneath\tCtrl+A = 32797",
    "&File | ---",
    "&File | Pack &Cache Folder... = 32800",
    "&File | &Unpack Map Pack File... = 32801",
    "&File | &Export to MBTiles... = 32828",
    "&File | Export to P&MTiles... = 32831",
    "&File | Export to &GeoPackage... = 32832",
    "&File | &Serve Tiles to Other Programs = 32830",
    "&File | ---",
    "&File | E&xit = 57665",
    "&Map | &Reset View\tCtrl+R = 32802",
    "&Map | ---",
    "&Map | &Map\tCtrl+M = 32803",
    "&Map | &Satellite\tCtrl+S = 32804",
    "&Map | &Hybrid\tCtrl+H = 32805",
    "&Map | ---",
    "&Map | Draw &Grid\tCtrl+G = 32806",
    "&Map | Draw &Labels\tCtrl+L = 32807",
    "&Map | ---",
    "&Map | Go &To Place...\tCtrl+J = 32829",
    "&Zoom | Zoom -2 = 32808",
    "&Zoom | Zoom -1 = 32809",
    "&Zoom | Zoom 0 = 32810",
    "&Zoom | Zoom 1 = 32811",
    "&Zoom | Zoom 2 - &Streets = 32812",
    "&Zoom | Zoom 3 = 32813",
    "&Zoom | Zoom 4 - &Major Roads = 32814",
    "&Zoom | Zoom 5 = 32815",
    "&Zoom | Zoom 6 - &City = 32816",
    "&Zoom | Zoom 7 = 32817",
    "&Zoom | Zoom 8 = 32818",
    "&Zoom | Zoom 9 = 32819",
    "&Zoom | Zoom 10 - S&tate = 32820",
    "&Zoom | Zoom 11 = 32821",
    "&Zoom | Zoom 12 = 32822",
    "&Zoom | Zoom 13 - C&ountry = 32823",
    "&Zoom | Zoom 14 = 32824",
    "&Zoom | Zoom 15 = 32825",
    "&Zoom | Zoom 16 - &World = 32826",
    "&Zoom | Zoom 17 = 32827",
    "&Help | &About Tilestash... = 57664",
};

// Builds a real menu bar, collects what the two callbacks report, and compares the flattened
// result with the literal table above.
TEST(ShellMenu, BuiltMenuBarMatchesTheTableOfTextsAndCommands)
{
    QMenuBar bar;
    std::map<const QAction*, int32_t> commands;
    std::set<const QMenu*> watched;
    // The first callback pairs an action with its command and the second collects the menus. Both
    // capture locals by reference, so the containers are declared ahead of the call.
    BuildMenuBar(
        &bar, [&](QAction* action, int32_t command) { commands[action] = command; },
        [&](QMenu* menu) { watched.insert(menu); });

    std::vector<std::string> lines;
    std::vector<std::string> menus;
    for (QAction* top : bar.actions()) {
        // Flatten dereferences its menu, so a top-level entry without one has to stop the test
        // here.
        ASSERT_NE(top->menu(), nullptr);
        menus.push_back(top->text().toStdString());
        Flatten(top->menu(), top->text().toStdString(), commands, lines);
    }
    EXPECT_EQ(menus, (std::vector<std::string>{"&File", "&Map", "&Zoom", "&Help"}));
    EXPECT_EQ(lines, kExpectedMenus);
    // Every menu and submenu takes part in the update pass when it opens: the four menus,
    // "&Precache" and "&Map Tiles".
    EXPECT_EQ(watched.size(), 6u);
    // No command is bound twice.
    std::set<int32_t> distinct;
    // The map is keyed by action, so two actions that share a command would both sit in it
    // unnoticed. Putting the commands into a set exposes them, because insert() returns false in
    // second for a value already present.
    for (const auto& [action, command] : commands)
        EXPECT_TRUE(distinct.insert(command).second) << command;
}

// A window with a button inside, so a key can start from a child that has the focus.
struct AcceleratorWindow : QWidget {
    // Leaves the window shown and active with its events processed, because Qt matches a window's
    // shortcuts only while that window is active.
    AcceleratorWindow()
    {
        edit = new QPushButton("child", this);
        // Each firing is appended to the list, so a test can tell one firing from none or from
        // two. The callback holds a pointer to this window and must not be called after the window
        // is gone.
        BuildAccelerators(this, [this](int32_t command) { fired.push_back(command); });
        resize(200, 100);
        show();
        activateWindow();
        QApplication::setActiveWindow(this);
        QCoreApplication::processEvents();
    }
    // Created with the window as its parent, so Qt deletes it together with the window.
    QPushButton* edit;
    std::vector<int32_t> fired;
};

// Sends the keys once with the focus on the window and once with it on the child button, and
// expects the same command both times.
TEST(ShellMenu, EachAcceleratorFiresItsCommandWhereverTheFocusIs)
{
    // Holds the accelerators under test with the commands that the menu table gives for the same
    // shortcuts. Ctrl+J, which the menu table shows for 32829, is not among them.
    const std::vector<std::pair<Qt::Key, int32_t>> expected = {
        {Qt::Key_A, 32797}, {Qt::Key_2, 32798}, {Qt::Key_G, 32806}, {Qt::Key_L, 32807},
        {Qt::Key_R, 32802}, {Qt::Key_S, 32804}, {Qt::Key_M, 32803}, {Qt::Key_H, 32805},
    };
    AcceleratorWindow window;
    for (bool focusOnChild : {false, true}) {
        if (focusOnChild)
            window.edit->setFocus();
        else
            window.setFocus();
        for (const auto& [key, command] : expected) {
            // Emptied before each key, so the comparison below sees this key's firings alone.
            window.fired.clear();
            QWidget* target = focusOnChild ? static_cast<QWidget*>(window.edit) : &window;
            QTest::keyClick(target, key, Qt::ControlModifier);
            // Comparing with a list of one element fails on a wrong command, on no command and on
            // a command that fires twice.
            EXPECT_EQ(window.fired, std::vector<int32_t>{command}) << "key " << key << " child " << focusOnChild;
        }
    }
    // Without Ctrl, or with another key, nothing fires.
    window.fired.clear();
    // A and Ctrl+B differ from a bound key in one respect each, the modifier or the letter. Ctrl+3
    // sits next to the bound Ctrl+2.
    QTest::keyClick(&window, Qt::Key_A);
    QTest::keyClick(&window, Qt::Key_B, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_3, Qt::ControlModifier);
    EXPECT_TRUE(window.fired.empty());
}

TEST(ShellToolbar, TwentyNineEntriesInOrderWithTheirTooltips)
{
    const auto& table = ToolbarTable();
    // The checks below index the table directly, so a wrong size must end the test here.
    ASSERT_EQ(table.size(), 29u);
    std::vector<int32_t> commands;
    for (const ToolbarEntry& entry : table)
        commands.push_back(entry.command);
    // A command of 0 stands for an entry without a button picture, and the picture test skips it.
    // These nine entries and the twenty zoom commands from 32808 to 32827 make up the 29.
    std::vector<int32_t> expected = {32772, 0, 32803, 32804, 32805, 0, 32806, 32807, 0};
    for (int32_t command = 32808; command <= 32827; ++command)
        expected.push_back(command);
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(table[0].tooltip, "Download Tiles");
    EXPECT_EQ(table[2].tooltip, "Map");
    EXPECT_EQ(table[3].tooltip, "Satellite");
    EXPECT_EQ(table[4].tooltip, "Hybrid");
    EXPECT_EQ(table[6].tooltip, "Draw Grid");
    EXPECT_EQ(table[7].tooltip, "Draw Labels");
    // The zoom entries start at index 9, after the nine entries listed literally above, and they
    // share one tooltip.
    for (size_t i = 9; i < table.size(); ++i)
        EXPECT_EQ(table[i].tooltip, "Zoom Level");
}

// Pixels of a picture whose colour is near the given one.
int CountNear(const QImage& image, QColor color, const QRect& area, int tolerance = 40)
{
    int count = 0;
    // QRect::bottom() and right() are the last row and column inside the area, so the loops
    // include them: QRect(0, 8, 16, 8) covers rows 8 to 15. The area must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            QColor pixel = image.pixelColor(x, y);
            // Mostly transparent pixels are left out whatever colour they store. Each channel is
            // compared on its own: with the default tolerance, green (40, 190, 40) accepts red
            // from 0 to 80 and green from 150 to 230.
            if (pixel.alpha() > 200 && std::abs(pixel.red() - color.red()) <= tolerance &&
                std::abs(pixel.green() - color.green()) <= tolerance &&
                std::abs(pixel.blue() - color.blue()) <= tolerance)
                ++count;
        }
    return count;
}

// Checks the pictures by counting pixels near a typical colour within an area, so small changes in
// drawing pass while a missing or swapped picture fails.
TEST(ShellToolbar, PicturesShowWhatTheirButtonsDo)
{
    const QRect all(0, 0, 16, 16), left(0, 0, 8, 16), right(8, 0, 8, 16), bottom(0, 8, 16, 8);
    const QColor green(40, 190, 40), white(255, 255, 255), lightBlue(170, 212, 255);
    const QColor landGreen(40, 150, 50), darkBlue(16, 30, 110);
    for (const ToolbarEntry& entry : ToolbarTable()) {
        if (entry.command == 0)
            continue;
        QImage picture = ToolbarPicture(entry.command);
        // A null image has size 0 x 0, so this also catches a toolbar command that has no picture.
        ASSERT_EQ(picture.size(), QSize(16, 16)) << entry.command;
    }
    // 32800 is a menu command without a toolbar entry, and asking for its picture yields a null
    // image.
    EXPECT_TRUE(ToolbarPicture(32800).isNull());

    EXPECT_GT(CountNear(ToolbarPicture(32772), green, bottom), 10);  // the arrow points down
    QImage map = ToolbarPicture(32803), satellite = ToolbarPicture(32804), hybrid = ToolbarPicture(32805);
    // The narrow tolerance keeps the two map colours apart: white needs a red value of at least
    // 245, while light blue has 170.
    EXPECT_GT(CountNear(map, white, all, 10), 15);
    EXPECT_GT(CountNear(map, lightBlue, all, 20), 15);
    // The map and satellite pictures must each lack the other's typical colour, otherwise
    // exchanging the two could go unnoticed.
    EXPECT_EQ(CountNear(map, darkBlue, all, 20), 0);
    EXPECT_GT(CountNear(satellite, landGreen, all, 20), 15);
    EXPECT_GT(CountNear(satellite, darkBlue, all, 20), 15);
    EXPECT_EQ(CountNear(satellite, lightBlue, all, 20), 0);
    // The hybrid picture is the map on its left half and the satellite on its right, so each half
    // must show its own colour and none of the other's.
    EXPECT_GT(CountNear(hybrid, lightBlue, left, 20), 5);
    EXPECT_EQ(CountNear(hybrid, darkBlue, left, 20), 0);
    EXPECT_GT(CountNear(hybrid, darkBlue, right, 20), 5);
    EXPECT_EQ(CountNear(hybrid, lightBlue, right, 20), 0);
    EXPECT_GT(CountNear(ToolbarPicture(32806), QColor(0, 64, 255), all, 10), 40);
    EXPECT_GT(CountNear(ToolbarPicture(32807), QColor(255, 230, 60), all, 10), 30);

    // The twenty numbers are twenty different pictures, "-2" unlike "2", "17" unlike "1".
    std::set<std::vector<uint32_t>> distinct;
    // Each picture is flattened into a list of 16 x 16 = 256 pixel values. The set refuses a list
    // it already holds, so two zoom numbers drawn alike fail at the second one.
    for (int32_t command = 32808; command <= 32827; ++command) {
        QImage number = ToolbarPicture(command).convertToFormat(QImage::Format_ARGB32);
        std::vector<uint32_t> pixels;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                pixels.push_back(number.pixel(x, y));
        // Rules out a blank picture, which could still be unique among the twenty.
        EXPECT_GT(CountNear(number, Qt::black, all, 10), 10) << command;
        EXPECT_TRUE(distinct.insert(pixels).second) << command;
    }
}

TEST(ShellIcon, ApplicationIconHasItsThreeSizes)
{
    QIcon icon = ApplicationIcon();
    auto sizes = icon.availableSizes();
    // The count together with the three contains() checks below means exactly these sizes and no
    // further one.
    EXPECT_EQ(sizes.size(), 3);
    for (int size : {16, 32, 48}) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
        QImage picture = ApplicationIconPicture(size);
        // One reddish pixel is enough, since the smallest picture may have room for little more.
        EXPECT_GT(CountNear(picture, QColor(230, 30, 30), QRect(0, 0, size, size), 30), 0) << size;
    }
}

// The last entry is two adjacent literals joined into one string, which makes thirteen lines. The
// strings carry no line ends, because the two tests below add different ones.
const std::vector<std::string> kHelpLines = {
    "Controls:",
    "Move Map: Click+Drag Mouse / Arrow Keys",
    "Zoom In: Shift+Click / Mouse Wheel Up / Plus Key / Page Down",
    "Zoom Out: Control+Click / Mouse Wheel Down / Minus Key / Page Up",
    "",
    "Use the built-in cache packer to create .tsp files in order to save space if your cache is large.",
    "",
    "For faster map tile downloads, you can tweak the Internet Explorer engine by creating registry keys at:",
    "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
    "Set MaxConnectionsPerServer REG_DWORD to 8 (default is 2)",
    "Set MaxConnectionsPer1_0Server REG_DWORD to 8 (default is 4)",
    "",
    "If you don't see anything, then either you aren't online, aren't letting the program have internet "
    "access, using an unsupported proxy, or the map service changed its map system.",
};

TEST(ShellAbout, HelpTextIsTheThirteenLinesJoinedByCarriageReturnAndLineFeed)
{
    std::string expected;
    // The last line gets its line end too, so the text finishes with a carriage return and line
    // feed.
    for (const std::string& line : kHelpLines)
        expected += line + "\r\n";
    // Checks the list above on its own, so a slip in it is told apart from a change in
    // kAboutHelpText.
    EXPECT_EQ(expected.size(), 769u);
    EXPECT_EQ(std::string(kAboutHelpText), expected);
}

TEST(ShellAbout, DialogShowsTheTextReadOnlyAndClosesOnlyByItsButton)
{
    CAboutDlg dialog;
    dialog.helpText = kAboutHelpText;
    dialog.show();
    QCoreApplication::processEvents();

    EXPECT_EQ(dialog.windowTitle(), "About Tilestash");
    EXPECT_EQ(dialog.NameControl()->text(), "Tilestash v1.4.1");
    EXPECT_FALSE(dialog.LineControl()->text().isEmpty());
    EXPECT_FALSE(dialog.IconControl()->pixmap().isNull());
    EXPECT_EQ(dialog.OkButton()->text(), "OK");
    EXPECT_TRUE(dialog.OkButton()->isDefault());
    // Sizes and positions go through the dialog's own DialogRect instead of fixed pixel numbers,
    // so the test follows whatever conversion that method applies.
    EXPECT_EQ(dialog.size(), dialog.DialogRect(0, 0, 332, 161).size());
    EXPECT_EQ(dialog.HelpEdit()->geometry(), dialog.DialogRect(4, 28, 324, 132));

    QPlainTextEdit* edit = dialog.HelpEdit();
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_EQ(edit->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(edit->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // The edit box holds every line, the empty ones included.
    std::string shown = edit->toPlainText().toStdString();
    std::string expected;
    for (const std::string& line : kHelpLines)
        expected += line + "\n";
    // The edit box gives back one line feed for each carriage return and line feed pair, so the
    // text is compared with "\n" endings. The final one stands for the empty last paragraph.
    EXPECT_EQ(shown, expected);

    // Typing into the box changes nothing, and Return there does not close the dialog.
    edit->setFocus();
    QTest::keyClicks(edit, "xyz");
    // OK is the default button, so a Return that got past the edit box would press it and close
    // the dialog.
    QTest::keyClick(edit, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(edit->toPlainText().toStdString(), expected);
    EXPECT_TRUE(dialog.isVisible());

    // The box is in the tab order after the button.
    dialog.OkButton()->setFocus();
    EXPECT_EQ(dialog.OkButton()->nextInFocusChain(), edit);

    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    // Accepted shows that the button went through the dialog's accept path, since a dialog that is
    // merely hidden or rejected does not report this result.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

} // namespace

int main(int argc, char** argv)
{
    // Widgets may only be created while a QApplication exists, so it is built before the tests and
    // lives on the stack until they end. It also removes the Qt options it knows from argc and
    // argv before GoogleTest reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
