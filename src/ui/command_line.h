#pragma once
// The program's command line: help, version, and the long jobs of the File menu run without
// a window, in the folder the window would use.
//
// Every option is one row of the table in command_line.cpp: its long and short names, its
// value, its lines of --help, how its value is read and, for a job, how the job runs.

#include <cstdint>
#include <string>
#include <vector>

#include "serve/serve_address.h"

struct CommandOption; // a row of the option table

struct CommandLine {
    enum class Info { None, Help, Version };
    Info info = Info::None;              // --help or --version: shown, and nothing else done
    const CommandOption* job = nullptr;  // the job's option; null for the window
    std::string file;   // the pack or MBTiles file; a whole path once the job runs
    std::string fileAsGiven; // the file as the command line gave it, for messages
    int32_t zoom = 0;   // the status image's or the precache's zoom level
    int32_t type = -1;  // the map type of --type, or -1
    bool hasSource = false;
    std::string source; // the group of --source
    ServeAddress serve; // where --serve listens
    std::string area;   // the box of --precache-area, "WEST,SOUTH,EAST,NORTH"
    int32_t firstZoom = -1, lastZoom = -1; // --zooms, the usual way; -1 when not given
    double widthMetres = -1; // --width of a GPX corridor; -1 when not given
    bool dryRun = false;     // --dry-run: count and estimate only
    bool resume = false;     // --resume: go on with the interrupted area job
    std::string error;  // not empty: the one line that says what is wrong

    bool OpensWindow() const { return info == Info::None && !job && error.empty(); }
};

// Reads the arguments after the program's name. Qt's own options (-platform NAME, -style
// NAME, -display HOST:N...) are accepted and left to Qt; they do nothing for a job.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Runs a job other than the window's: the exit status (0 done, 1 failed, 2 a wrong command
// line), with the result on standard output and a failure as one line on standard error.
// Progress goes to standard output only when it is a terminal.
int RunCommandLine(const CommandLine& command);
