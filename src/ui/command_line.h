#pragma once
// The program's command line: help, version, and the long jobs of the File menu run without
// a window, in the folder the window would use.

#include <cstdint>
#include <string>
#include <vector>

enum class CommandJob { Window, Help, Version, Pack, Unpack, ExportMbtiles, StatusImage, PrecacheZoom };

struct CommandLine {
    CommandJob job = CommandJob::Window;
    std::string file;   // the pack or MBTiles file
    int32_t zoom = 0;   // the status image's or the precache's zoom level
    int32_t type = -1;  // the map type of --type, or -1
    bool hasSource = false;
    std::string source; // the group of --source
    std::string error;  // not empty: the one line that says what is wrong
};

// Reads the arguments after the program's name. Arguments of a single dash belong to the
// window system and leave the window's job alone.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Runs a job other than the window's: the exit status (0 done, 1 failed, 2 a wrong command
// line), with the result on standard output and a failure as one line on standard error.
// Progress goes to standard output only when it is a terminal.
int RunCommandLine(const CommandLine& command);
