/*
 * Runs outside programs through the shell and turns their output into values that tests can
 * compare. RunCommand is the base: OnPath uses it to look for a program, and
 * ReadWithPmtilesPackage uses it to run a Node.js script whose output it parses line by line. The
 * functions that report a missing checker return a reason, or an empty string when it is there.
 */
#include "support/outside_checkers.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "tiles/tile_key.h"

namespace {

std::string Quoted(const std::string& text)
{
    // Within single quotes the shell takes everything literally except the quote itself, so that
    // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool OnPath(const char* program)
{
    int status = 0;
    RunCommand(std::string("command -v ") + program + " >/dev/null 2>&1", status);
    return status == 0;
}

std::string FromHex(const std::string& hex)
{
    std::string out;
    // Two digits make one byte, so "0aff" gives the bytes 10 and 255; a last odd digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

std::string RunCommand(const std::string& command, int& status)
{
    std::string out;
    status = -1;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int raw = pclose(pipe);
    // An exit code exists only after a normal exit. Anything else leaves -1, as a failed popen
    // does, so callers need to test just for 0.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

bool CheckersRequired()
{
    const char* value = std::getenv("TILESTASH_REQUIRE_CHECKERS");
    return value && *value && std::string(value) != "0";
}

std::string PmtilesReaderMissing()
{
    if (!OnPath("node"))
        return "no Node.js (node) on the path";
    if (access(TILESTASH_NPM_PREFIX "/node_modules/pmtiles/package.json", R_OK) != 0)
        return "no npm package pmtiles in " TILESTASH_NPM_PREFIX;
    return {};
}

std::string GdalMissing()
{
    return OnPath("gdalinfo") && OnPath("gdal_translate") ? std::string() : "no GDAL tools (gdalinfo, gdal_translate)";
}

OutsidePmtiles ReadWithPmtilesPackage(const std::string& file, const std::vector<std::string>& tiles)
{
    std::string command = "node " + Quoted(TILESTASH_TEST_SUPPORT "/read_pmtiles.cjs") + " " +
                          Quoted(TILESTASH_NPM_PREFIX) + " " + Quoted(file);
    for (const std::string& t : tiles)
        command += " " + t;
    // Error output is joined to standard output so that a failing script's message ends up in
    // result.error.
    command += " 2>&1";
    int status = 0;
    const std::string out = RunCommand(command, status);
    OutsidePmtiles result;
    if (status != 0) {
        result.error = out;
        return result;
    }
    result.read = true;
    std::istringstream lines(out);
    std::string kind, name, value;
    while (lines >> kind) {
        if (kind == "metadata") {
            // JSON may contain spaces, so the metadata takes the rest of its line, while the other
            // kinds are read as a name and a value.
            std::getline(lines >> std::ws, result.metadata);
            continue;
        }
        lines >> name >> value;
        if (kind == "header")
            result.header[name] = value;
        else if (kind == "tile" && value != "-")
            result.tiles[name] = FromHex(value);
        else if (kind == "id")
            result.ids[name] = std::stoull(value);
    }
    return result;
}

std::string StandardAddress(int32_t zoom, int32_t x, int32_t y)
{
    // Program zooms count down from kMaxZoom, so kMaxZoom itself becomes 0 and kMaxZoom - 3
    // becomes 3; x and y stay as they are.
    return std::to_string(kMaxZoom - zoom) + "/" + std::to_string(x) + "/" + std::to_string(y);
}
