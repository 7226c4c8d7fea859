#pragma once
// Readers nobody here wrote, run as programs: the npm registry's PMTiles reader under Node.js
// and GDAL's tools. scripts/install-deps.sh installs them. Where one is missing a test is
// skipped with the reason, unless TILESTASH_REQUIRE_CHECKERS is set (./test.sh sets it), when
// it fails.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Runs a shell command, its standard output returned and its exit status in status.
std::string RunCommand(const std::string& command, int& status);

// Why the checker cannot run here, or empty when it can.
std::string PmtilesReaderMissing();
std::string GdalMissing();

// Skips (or, where checkers are required, fails) the test when the reason is not empty.
#define SKIP_WITHOUT_CHECKER(reason)                                                                  \
    do {                                                                                              \
        const std::string missing_ = (reason);                                                        \
        if (!missing_.empty()) {                                                                      \
            if (CheckersRequired())                                                                   \
                FAIL() << missing_;                                                                   \
            GTEST_SKIP() << missing_ << " (scripts/install-deps.sh installs it)";                     \
        }                                                                                             \
    } while (0)
bool CheckersRequired();

// What the npm reader reads of an archive.
struct OutsidePmtiles {
    bool read = false; // false when the reader refused the file
    std::string error;
    std::map<std::string, std::string> header; // field name -> value as the reader prints it
    std::string metadata;                      // the metadata as JSON
    std::map<std::string, std::string> tiles;  // "z/x/y" -> bytes, absent where it has none
    std::map<std::string, uint64_t> ids;       // "z/x/y" -> the reader's tile id
};
// The tiles are asked by "z/x/y" in the usual numbering.
OutsidePmtiles ReadWithPmtilesPackage(const std::string& file, const std::vector<std::string>& tiles);

// The "z/x/y" name of a program key.
std::string StandardAddress(int32_t zoom, int32_t x, int32_t y);
