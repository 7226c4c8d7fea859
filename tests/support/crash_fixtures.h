#pragma once
// Crash tests: the test program starts itself as a child that runs some work, kills it with
// SIGKILL at a random moment, and checks what the work left in the program folder.

#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tiles/tile_key.h"

// The first argument that makes a test program a crash child.
inline constexpr const char* kCrashChildFlag = "--crash-child";

// Tells the parent that the child has begun its work.
void CrashChildReady();

// A crash test program's main: as a child (kCrashChildFlag, role, argument) runs child, which
// does not return; otherwise runs the tests, with temporary folders in memory where the
// machine has a place for them.
int RunCrashTests(int argc, char** argv, void (*child)(const std::string& role, const std::string& argument));

// Starts this program as a child in the working folder, waits until it has begun its work,
// lets it run for delay and kills it. True when it was killed (and had not ended by itself).
bool StartAndKill(const std::string& role, const std::string& argument, std::chrono::microseconds delay);

// Runs this program as a child in the working folder under strace, tracing the calls that
// sync files and give them names, and waits for it to end: the trace's lines, each call with
// the paths of its descriptors. Empty when strace cannot run here.
std::vector<std::string> TraceChild(const std::string& role, const std::string& argument);

std::chrono::microseconds RandomDelay(std::mt19937& random, std::chrono::microseconds most);

// Real pictures for the trees and the service: per key one of several kinds, small and large,
// in two versions (version 0 and 1) that differ.
const std::string& TilePicture(const TileKey& key, int version);

struct TreeCheck {
    size_t tiles = 0;
    size_t markers = 0;
    size_t leftovers = 0; // temporaries of writes cut off: no reader takes them for tiles
};

// Every file of the cache tree: a tile decodes with its type's decoder and is one of the
// versions allowed for it; a marker is empty; there is nothing else but cut-off temporaries.
TreeCheck CheckTree(const std::function<std::vector<std::string>(const TileKey&)>& versionsOf);

// The next start: every "*.tsp" of the working folder opens, and the pack set holds them all.
// Returns how many there are.
size_t CheckPacksOpen();
