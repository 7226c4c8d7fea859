/*
 * Keeps the menus, Ctrl keys and toolbar buttons as tables of command numbers, and builds the Qt
 * menus and key actions from the first two. The toolbar table is only handed out. Each table is
 * made on first use and then shared by const reference. The command number is the one link between
 * them: a menu item, a key and a button with the same number mean the same command. What a command
 * does is left to the callbacks, bind for menu items and fire for keys.
 */
#include "ui/menu_table.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace {

// Text after a tab is only drawn at the right of the item and makes no key work. The key itself
// comes from AcceleratorTable, so "Draw &Grid\tCtrl+G" with 32806 and the pair of Qt::Key_G with
// 32806 have to be changed together.
MenuEntry Item(const char* text, int32_t command)
{
    return MenuEntry{MenuEntry::Item, text, command, {}};
}

MenuEntry Separator()
{
    return MenuEntry{MenuEntry::Separator, {}, 0, {}};
}

// The children are taken by value and moved on, so a nested tree isn't copied again at this step.
// The command stays 0, as BuildMenu never passes a submenu to bind.
MenuEntry Submenu(const char* text, std::vector<MenuEntry> children)
{
    return MenuEntry{MenuEntry::Submenu, text, 0, std::move(children)};
}

// The entries at the top level must be submenus, because BuildMenuBar uses just their text and
// children. Numbers carry meaning: an "All of Zoom" item is 32767 plus its zoom, so zoom 17 is
// 32784, and a Zoom menu item is 32810 plus its zoom, so zoom -2 is 32808. The tile counts and
// sizes are fixed text, not computed.
std::vector<MenuEntry> MakeMenuBar()
{
    return {
        Submenu("&File",
                {
                    Item("&Download Tiles", 32772),
                    Separator(),
                    Submenu("&Precache",
                            {
                                Submenu("&Map Tiles",
                                        {
                                            Item("All of Zoom 17 (1 tile - 8.5 KB)", 32784),
                                            Item("All of Zoom 16 (4 tiles - 34 KB)", 32783),
                                            Item("All of Zoom 15 (16 tiles - 109 KB)", 32782),
                                            Item("All of Zoom 14 (64 tiles - 285 KB)", 32781),
                                            Item("All of Zoom 13 (256 tiles - 834 KB)", 32780),
                                            Item("All of Zoom 12 (1,024 tiles - 2.8 MB)", 32779),
                                            Item("All of Zoom 11 (4,096 tiles - 9.3 MB)", 32778),
                                            Item("All of Zoom 10 (16,384 tiles - 29 MB)", 32777),
                                            Item("All of Zoom 9 (65,536 tiles - 76 MB)", 32776),
                                            Item("All of Zoom 8 (262,144 tiles - 212 MB)", 32775),
                                            Item("All of Zoom 7 (1,048,576 tiles - 584 MB)", 32774),
                                            Item("All of Zoom 6 (1,136,256 tiles - 1.82 GB)", 32773),
                                        }),
                                Item("A&rea...", 32835),
                                Separator(),
                                Item("&Generate Status Image", 32799),
                                Separator(),
                                Item("Select a Tile: All Underneath Down to Zoom &2\tCtrl+2", 32798),
                                Item("Select a Tile: &All Underneath\tCtrl+A", 32797),
                            }),
                    Separator(),
                    Item("Pack &Cache Folder...", 32800),
                    Item("&Unpack Map Pack File...", 32801),
                    Item("&Export to MBTiles...", 32828),
                    Item("Export to P&MTiles...", 32831),
                    Item("Export to &GeoPackage...", 32832),
                    Item("&Serve Tiles to Other Programs", 32830),
                    Separator(),
                    Item("E&xit", 57665),
                }),
        Submenu("&Map",
                {
                    Item("&Reset View\tCtrl+R", 32802),
                    Separator(),
                    Item("&Map\tCtrl+M", 32803),
                    Item("&Satellite\tCtrl+S", 32804),
                    Item("&Hybrid\tCtrl+H", 32805),
                    Separator(),
                    Item("Draw &Grid\tCtrl+G", 32806),
                    Item("Draw &Labels\tCtrl+L", 32807),
                    Separator(),
                    Item("Go &To Place...\tCtrl+J", 32829),
                }),
        Submenu("&Zoom",
                {
                    Item("Zoom -2", 32808),
                    Item("Zoom -1", 32809),
                    Item("Zoom 0", 32810),
                    Item("Zoom 1", 32811),
                    Item("Zoom 2 - &Streets", 32812),
                    Item("Zoom 3", 32813),
                    Item("Zoom 4 - &Major Roads", 32814),
                    Item("Zoom 5", 32815),
                    Item("Zoom 6 - &City", 32816),
                    Item("Zoom 7", 32817),
                    Item("Zoom 8", 32818),
                    Item("Zoom 9", 32819),
                    Item("Zoom 10 - S&tate", 32820),
                    Item("Zoom 11", 32821),
                    Item("Zoom 12", 32822),
                    Item("Zoom 13 - C&ountry", 32823),
                    Item("Zoom 14", 32824),
                    Item("Zoom 15", 32825),
                    Item("Zoom 16 - &World", 32826),
                    Item("Zoom 17", 32827),
                }),
        Submenu("&Help",
                {
                    Item("&About Tilestash...", 57664),
                }),
    };
}

std::vector<ToolbarEntry> MakeToolbar()
{
    std::vector<ToolbarEntry> entries = {
        {32772, "Download Tiles"},
        {0, {}},
        {32803, "Map"},
        {32804, "Satellite"},
        {32805, "Hybrid"},
        {0, {}},
        {32806, "Draw Grid"},
        {32807, "Draw Labels"},
        {0, {}},
    };
    // One button for each item of the Zoom menu, 32808 (zoom -2) to 32827 (zoom 17), which makes
    // 20. The loop relies on these numbers having no gaps.
    for (int32_t command = 32808; command <= 32827; ++command)
        entries.push_back({command, "Zoom Level"});
    return entries;
}

// Calls itself for each submenu, so the menus are filled depth first in table order. Qt makes the
// parent menu the owner of the actions and submenus added here, so nothing has to be deleted by
// hand.
void BuildMenu(QMenu* menu, const std::vector<MenuEntry>& entries,
               const std::function<void(QAction*, int32_t)>& bind, const std::function<void(QMenu*)>& watch)
{
    // A greyed item's tooltip says why.
    menu->setToolTipsVisible(true);
    // Called before any entry is added: watch gets the menu still empty, and a parent before its
    // submenus.
    watch(menu);
    for (const MenuEntry& entry : entries) {
        switch (entry.kind) {
        case MenuEntry::Item:
            // The action is already in the menu when bind gets it.
            bind(menu->addAction(QString::fromStdString(entry.text)), entry.command);
            break;
        case MenuEntry::Separator:
            menu->addSeparator();
            break;
        case MenuEntry::Submenu:
            BuildMenu(menu->addMenu(QString::fromStdString(entry.text)), entry.children, bind, watch);
            break;
        }
    }
}

} // namespace

// A local static is initialised once, even with several threads calling, and the reference stays
// good until the program's static objects are destroyed.
const std::vector<MenuEntry>& MenuBarTable()
{
    static const std::vector<MenuEntry> table = MakeMenuBar();
    return table;
}

// The keys stand without Ctrl, which BuildAccelerators adds. A key may appear only once: Qt treats
// a shortcut shared by two enabled actions of a window as ambiguous and triggers neither.
const std::vector<Accelerator>& AcceleratorTable()
{
    static const std::vector<Accelerator> table = {
        {Qt::Key_A, 32797}, {Qt::Key_2, 32798}, {Qt::Key_G, 32806}, {Qt::Key_L, 32807},
        {Qt::Key_R, 32802}, {Qt::Key_S, 32804}, {Qt::Key_M, 32803}, {Qt::Key_H, 32805},
        {Qt::Key_J, 32829},
    };
    return table;
}

const std::vector<ToolbarEntry>& ToolbarTable()
{
    static const std::vector<ToolbarEntry> table = MakeToolbar();
    return table;
}

// Adds to whatever the bar already holds, so a second call on the same bar would double the menus.
void BuildMenuBar(QMenuBar* bar, const std::function<void(QAction*, int32_t)>& bind,
                  const std::function<void(QMenu*)>& watch)
{
    for (const MenuEntry& menu : MenuBarTable())
        BuildMenu(bar->addMenu(QString::fromStdString(menu.text)), menu.children, bind, watch);
}

// These actions are separate from the menu items' own, so a change to a menu item's action, such
// as greying it, doesn't reach the key's action. The window is their parent and deletes them; the
// returned pointers are not the caller's to delete.
std::vector<QAction*> BuildAccelerators(QWidget* window, const std::function<void(int32_t)>& fire)
{
    std::vector<QAction*> actions;
    for (const Accelerator& accelerator : AcceleratorTable()) {
        auto* action = new QAction(window);
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(accelerator.key)));
        // Window-wide, so the keys work wherever the focus is inside the frame.
        action->setShortcutContext(Qt::WindowShortcut);
        int32_t command = accelerator.command;
        // Both captures are copies, since fire and the loop's entry are references that are gone
        // when the action triggers later. With window as the context object, the connection ends
        // when the window does.
        QObject::connect(action, &QAction::triggered, window, [fire, command] { fire(command); });
        // Being a child of the window isn't enough: Qt listens for an action's shortcut only once
        // the action has been added to a widget.
        window->addAction(action);
        actions.push_back(action);
    }
    return actions;
}
