#pragma once
// The text of a sources file as people write it, read group by group: a broken line, a group
// given twice or a field given twice leaves out only its own group, with a message naming the
// file and the line; everything else is kept in the file's order. Every size is bounded before
// anything is parsed, so that any file is read or refused in a moment.

#include <cstddef>
#include <string>
#include <vector>

#include "tiles/source_entry.h"

// A larger file is refused whole; the file of a hundred sources is a few kilobytes.
inline constexpr size_t kMaxSourcesFileBytes = size_t(1) << 20;
// Groups read from one file; those after are left out with one message.
inline constexpr size_t kMaxSourceGroups = 1000;
// A longer line (so every field) leaves out its group without being looked at further.
inline constexpr size_t kMaxSourceLineBytes = 4096;
// Messages kept for one file; the rest are counted in one last message.
inline constexpr size_t kMaxFileProblems = 200;

// The groups of the text of file, in the file's order, each with the line of its heading and
// of each field. Each group left out adds one message naming the file and the line to problems.
std::vector<SourceEntry> ParseSourcesText(const std::string& file, const std::string& text,
                                          std::vector<std::string>& problems);

// Whether the bytes are UTF-8 text: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsUtf8(const std::string& text);
