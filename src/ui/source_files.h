#pragma once
// The sources files: "sources.ini" in the settings folder and, for a portable copy, beside the
// executable, each read as INI groups, one group a tile source.

#include <cstddef>
#include <string>
#include <vector>

#include "tiles/tile_source.h"

// Sources the Source menu offers, the built-in one included.
inline constexpr size_t kMaxTileSources = 100;

// The sources files in the order they are read; a group of the first wins over the same
// group in the second.
std::vector<std::string> SourceFilePaths();

// The built-in source first, then every good source of the sources files. Each source left
// out adds one message, naming the file, the group and the field, to problems.
std::vector<TileSource> ReadTileSources(std::vector<std::string>& problems);

// The index of the source of that group; sources.size() when there is none.
size_t FindTileSource(const std::vector<TileSource>& sources, const std::string& group);

// Each message on its own line of the standard error.
void PrintSourceProblems(const std::vector<std::string>& problems);

// The problems a message box shows, so that it fits the screen however many there are: the
// first few, each cut to a length, and how many more there are.
inline constexpr size_t kShownSourceProblems = 8;
inline constexpr size_t kShownProblemLength = 160;
std::string SourceProblemsText(const std::vector<std::string>& problems);

// Each message on its own line of the standard error and, when there are any, in one message
// box: the first of them, and all of them under its details.
void ReportSourceProblems(const std::vector<std::string>& problems);
