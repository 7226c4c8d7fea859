#pragma once
// The program's menu bar, accelerators and toolbar as data, and the code that turns the data
// into Qt menus and actions. Texts keep their "&" access letters and, after a tab, the
// accelerator shown at the right of the item.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Qt>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

// Command numbers of the shell and of the File menu's pack, unpack and precache commands.
// The map commands (32772, 32802-32827) are the view's and keep their numbers there.
enum ShellCommand : int32_t {
    // "All of Zoom 6" ... "All of Zoom 17" of map tiles: zoom = command - 32767.
    ID_PRECACHE_MAP_FIRST = 32773,
    ID_PRECACHE_MAP_LAST = 32784,
    // The same levels of satellite tiles (no menu items): zoom = command - 32779.
    ID_PRECACHE_SAT_FIRST = 32785,
    ID_PRECACHE_SAT_LAST = 32796,
    ID_PRECACHE_SELECTALL = 32797,   // everything under a tile, down to zoom 0
    ID_PRECACHE_SELECTTO2 = 32798,   // everything under a tile, down to zoom 2
    ID_PRECACHE_STATUSIMAGE = 32799,
    ID_PRECACHE_AREA = 32835,        // the dialog of an area over a range of zooms
    ID_FILE_PACKCACHEFOLDER = 32800,
    ID_FILE_UNPACKMAPPACKFILE = 32801,
    ID_FILE_EXPORTMBTILES = 32828,
    ID_FILE_EXPORTPMTILES = 32831,
    ID_FILE_EXPORTGEOPACKAGE = 32832,
    ID_FILE_SERVETILES = 32830,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
};

inline constexpr int32_t kPrecacheMapZoomBase = 32767;
inline constexpr int32_t kPrecacheSatelliteZoomBase = 32779;

struct MenuEntry {
    enum Kind { Item, Separator, Submenu };
    Kind kind = Item;
    std::string text;
    int32_t command = 0;             // Item only
    std::vector<MenuEntry> children; // Submenu only
};

// The menu bar: one Submenu entry per menu, left to right.
const std::vector<MenuEntry>& MenuBarTable();

// Ctrl + key, matched by the key itself (Qt key code).
struct Accelerator {
    int key;
    int32_t command;
};
const std::vector<Accelerator>& AcceleratorTable();

// One toolbar entry, left to right; command 0 is a separator.
struct ToolbarEntry {
    int32_t command;
    std::string tooltip;
};
const std::vector<ToolbarEntry>& ToolbarTable();

// Makes the menus of the table in the menu bar. Every item's action is handed to bind with
// its command number; every menu and submenu made is handed to watch.
void BuildMenuBar(QMenuBar* bar, const std::function<void(QAction*, int32_t)>& bind,
                  const std::function<void(QMenu*)>& watch);

// Makes one window-wide action per accelerator on window; triggering it hands its command
// to fire. The actions are returned in the table's order.
std::vector<QAction*> BuildAccelerators(QWidget* window, const std::function<void(int32_t)>& fire);
