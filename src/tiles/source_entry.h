#pragma once
// The groups of a sources file turned into tile sources: every field checked, a bad group
// left out with one message that names the file, the group and the field.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tiles/tile_source.h"

// One group of a sources file as read: its name and its fields in the file's order, with the
// lines they were read from (0 and none where it did not come from a file).
struct SourceEntry {
    SourceEntry() = default;
    SourceEntry(std::string group, std::vector<std::pair<std::string, std::string>> fields)
        : group(std::move(group)), fields(std::move(fields))
    {
    }

    std::string group;
    std::vector<std::pair<std::string, std::string>> fields;
    size_t line = 0;
    std::vector<size_t> fieldLines;
};

// Letters, digits, '-' and '_' only, at least one: the group names a folder of its own.
bool IsPlainGroupName(const std::string& group);

// The folders of a source's tiles and packs: "sources/<group>/cache" and "sources/<group>".
CacheLayout SourceLayout(const std::string& group);

// The program's version, "1.4.1".
const char* ProgramVersion();

// What a configured source sends as its user agent unless the file names one:
// "Tilestash/<version>", followed by " (+<contact>)" when a contact is given.
std::string DefaultUserAgent(const std::string& contact);

// Appends to sources the source of each good entry of the file; a group already in sources
// (from a file read earlier) is kept as it is. For each entry left out, one message naming
// the file, the line where known, the group and the field goes to problems.
void AddSources(const std::string& file, const std::vector<SourceEntry>& entries, std::vector<TileSource>& sources,
                std::vector<std::string>& problems);
