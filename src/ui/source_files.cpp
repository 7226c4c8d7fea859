/*
 * Gathers the tile sources from up to two INI files and reports what was wrong with them.
 * ReadTileSources asks SourceFilePaths where to look, reads each file through ReadEntries and
 * merges the groups into one list. Trouble on the way doesn't stop the reading: it is appended as
 * text to the caller's problems vector, which the reporting functions then print or show.
 */
#include "ui/source_files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include "platform/filesystem.h"
#include "platform/working_folder.h"
#include "tiles/source_entry.h"
#include "tiles/sources_file.h"
#include "ui/framework.h"

namespace {

// The groups of one file; nothing but a regular file of bounded size is read, so that a pipe,
// a device or a huge file costs nothing.
std::vector<SourceEntry> ReadEntries(const std::string& path, std::vector<std::string>& problems)
{
    struct stat info {};
    // A sources file is optional, so one that isn't there gives no groups and no message.
    if (stat(path.c_str(), &info) != 0)
        return {};
    // Tested before the file is opened, because opening a pipe can block until something writes to
    // it. stat follows links, so a link to a regular file passes.
    if (!S_ISREG(info.st_mode)) {
        problems.push_back(path + ": not a regular file; no source of it is used");
        return {};
    }
    if (uint64_t(info.st_size) > kMaxSourcesFileBytes) {
        problems.push_back(path + ": the file is larger than " + std::to_string(kMaxSourcesFileBytes >> 20) +
                           " MB; no source of it is used");
        return {};
    }
    std::string text;
    // The limit is passed again because the file may have grown since stat.
    if (!ReadFileWhole(path, text, kMaxSourcesFileBytes)) {
        problems.push_back(path + ": the file cannot be read; no source of it is used");
        return {};
    }
    return ParseSourcesText(path, text, problems);
}

} // namespace

std::vector<std::string> SourceFilePaths()
{
    const std::string inSettings = SettingsFolder() + "/sources.ini";
    // Joined without a slash, so the folder has to come with its own at the end.
    const std::string beside = WorkingFolderOf(ExecutablePath()) + "sources.ini";
    // A program kept in the settings folder has one sources file, read once.
    std::error_code error;
    // Compares the files themselves, not the spelling of the paths, so links are seen through. If
    // either file is missing the answer is false, both paths are returned, and ReadEntries skips
    // the missing one.
    if (std::filesystem::equivalent(beside, inSettings, error))
        return {inSettings};
    return {inSettings, beside};
}

std::vector<TileSource> ReadTileSources(std::vector<std::string>& problems)
{
    std::vector<TileSource> sources = {TileSource{}};
    for (const std::string& path : SourceFilePaths())
        AddSources(path, ReadEntries(path, problems), sources, problems);
    // The limit counts the built-in source at index 0, so 100 entries are 99 configured ones,
    // hence the minus one in the message. The cut is made at the end of the list.
    if (sources.size() > kMaxTileSources) {
        problems.push_back("only the first " + std::to_string(kMaxTileSources - 1) +
                           " configured sources are offered; the others are left out");
        sources.resize(kMaxTileSources);
    }
    return sources;
}

void PrintSourceProblems(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems)
        std::fprintf(stderr, "tilestash: %s\n", problem.c_str());
}

namespace {

// A message as the box shows it: cut to a length on a character's boundary.
std::string ShownProblem(const std::string& problem)
{
    if (problem.size() <= kShownProblemLength)
        return problem;
    size_t end = kShownProblemLength;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character lies at bytes
    // 159 and 160, byte 160 is such a one, so end moves back to 159 and the whole character is
    // dropped.
    while (end > 0 && (static_cast<unsigned char>(problem[end]) & 0xC0) == 0x80)
        --end;
    return problem.substr(0, end) + "...";
}

} // namespace

std::string SourceProblemsText(const std::vector<std::string>& problems)
{
    std::string text;
    // With 10 problems, 8 are shown and the last line speaks of 2 more.
    const size_t shown = std::min(problems.size(), kShownSourceProblems);
    for (size_t i = 0; i < shown; ++i)
        text += ShownProblem(problems[i]) + "\n";
    if (problems.size() > shown)
        text += "... and " + std::to_string(problems.size() - shown) +
                " more, listed under Show Details and on the standard error.\n";
    return text;
}

void ReportSourceProblems(const std::vector<std::string>& problems)
{
    if (problems.empty())
        return;
    PrintSourceProblems(problems);
    std::string details;
    // The same condition under which SourceProblemsText points to Show Details, so the details
    // exist whenever the text mentions them.
    if (problems.size() > kShownSourceProblems)
        for (const std::string& problem : problems)
            details += problem + "\n";
    ShowMessageBox(SourceProblemsText(problems), MbOk, MbIconExclamation, details);
}

// Compares exactly, case included. Callers must check the result against sources.size() before
// using it as an index.
size_t FindTileSource(const std::vector<TileSource>& sources, const std::string& group)
{
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].group == group)
            return i;
    return sources.size();
}
