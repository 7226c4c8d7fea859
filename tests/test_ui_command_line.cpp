// The program's command line, run as a user runs it: the real binary, copied into a folder of
// its own so that it works there, its output read from files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <pty.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pack/tile_pack.h"
#include "support/child_program.h"
#include "support/loopback_service.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/tile_fixtures.h"
#include "ui_test_env.h"

namespace {

// A program folder holding a copy of the program.
struct ProgramFolder {
    TempFolder folder;
    const std::string program = folder.Path() + "/tilestash";

    ProgramFolder() { std::filesystem::copy_file(TILESTASH_PROGRAM, program); }

    struct Result {
        int status;
        std::string out, err;
    };
    // Output goes beside the folder so that it is not among the files the jobs see.
    Result Run(const std::vector<std::string>& options) const
    {
        const std::string out = folder.Path() + ".out", err = folder.Path() + ".err";
        const int status = WaitForExit(StartProgram(program, options, out, err), 120);
        Result result{status, ReadBytes(out), ReadBytes(err)};
        std::remove(out.c_str());
        std::remove(err.c_str());
        return result;
    }
};

int CountRows(const std::string& path, const char* table)
{
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

} // namespace

TEST(CommandLine, HelpVersionAndWrongArguments)
{
    ProgramFolder p;
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string out, err; // each a part of the output that must be there
    } cases[] = {
        {{"--help"}, 0, "Usage: tilestash", ""},
        {{"-h"}, 0, "17 shows the whole world in one tile", ""},
        {{"--version"}, 0, "Tilestash 1.4.1\n", ""},
        {{"-V"}, 0, "Tilestash 1.4.1\n", ""},
        // Qt's own options are Qt's, with their values.
        {{"-platform", "offscreen", "-style", "Fusion", "-reverse", "--version"}, 0, "Tilestash 1.4.1\n", ""},
        {{"-display", ":0", "-stylesheet=a.qss", "-h"}, 0, "Usage: tilestash", ""},
        {{"--version", "--frobnicate"}, 0, "Tilestash 1.4.1\n", ""}, // shown at once, as it is met
        {{"-platform"}, 2, "", "tilestash: -platform needs a value"},
        {{"-x"}, 2, "", "tilestash: unknown option '-x'"},
        {{"--help=all"}, 2, "", "tilestash: --help takes no value"},
        {{"--pack="}, 2, "", "--pack needs a file name"},
        {{"--status-image=18", "--type=map"}, 2, "", "needs a zoom level from 6 to 17, not '18'"},
        {{"--precache-zoom=-3", "--type=map"}, 2, "", "from -2 to 17, not '-3'"},
        {{"--type=terrain"}, 2, "", "--type needs map, satellite or overlay, not 'terrain'"},
        {{"--frobnicate=1"}, 2, "", "tilestash: unknown option '--frobnicate'"},
        {{"--frobnicate"}, 2, "", "tilestash: unknown option '--frobnicate'"},
        {{"pack.tsp"}, 2, "", "unexpected argument 'pack.tsp'"},
        {{"--pack"}, 2, "", "--pack needs a file name"},
        {{"--pack", "a.tsp", "--unpack", "a.tsp"}, 2, "", "one job at a time"},
        {{"--export-mbtiles", "a.mbtiles"}, 2, "", "--export-mbtiles needs --type"},
        {{"--export-mbtiles", "a.mbtiles", "--type", "terrain"}, 2, "", "--type needs map, satellite or overlay"},
        {{"--status-image", "5", "--type", "map"}, 2, "", "--status-image needs a zoom level from 6 to 17"},
        {{"--precache-zoom", "18", "--type", "map"}, 2, "", "from -2 to 17, not '18'"},
        {{"--precache-zoom", "1x", "--type", "map"}, 2, "", "not '1x'"},
        {{"--pack", "a.tsp", "--source"}, 2, "", "--source needs the group of a tile source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        const auto result = p.Run(c.options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        if (c.status != 0) {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
    // None of it touched the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
}

TEST(CommandLine, PackUnpackExportAndStatusImageInTheProgramFolder)
{
    ProgramFolder p;
    const std::string png = PatternPng(), jpeg = PatternJpeg();
    PutTile({0, 0, 17, Map}, png);
    PutTile({1, 1, 16, Map}, png + "x");
    PutTile({1, 0, 16, Satellite}, jpeg);
    PutMarker({0, 1, 16, Map});

    auto result = p.Run({"--pack", "all.tsp"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Done packing cache folder! Tilestash map service (builtin)\n"); // no progress
    auto pack = OpenPack("all.tsp");
    ASSERT_TRUE(pack);
    EXPECT_TRUE(PackHasTile(*pack, {1, 1, 16, Map}));
    EXPECT_TRUE(PackHasMissingMarker(*pack, {0, 1, 16, Map}));
    pack.reset();

    std::filesystem::remove_all("cache");
    result = p.Run({"--export-mbtiles=sat.mbtiles", "--type=satellite"}); // from the pack alone
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Done exporting to MBTiles! Tilestash map service (builtin)\n");
    EXPECT_EQ(CountRows("sat.mbtiles", "tiles"), 1);

    result = p.Run({"--unpack", "all.tsp"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Done unpacking map pack! Tilestash map service (builtin)\n");
    EXPECT_EQ(ReadBytes(TilePath({1, 1, 16, Map})), png + "x");
    EXPECT_TRUE(FileExists(MarkerPath({0, 1, 16, Map})));

    result = p.Run({"--status-image", "16", "--type", "map"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Done writing Status.png! Tilestash map service (builtin)\n");
    Picture status(DecodeBytes(ReadBytes("Status.png"), FIF_PNG));
    ASSERT_TRUE(status);
    EXPECT_EQ(FreeImage_GetWidth(status.get()), 2u);

    // Failures: one line on stderr and a status that says so; the old files stay.
    std::filesystem::create_directory("folder.tsp");
    struct Failure {
        std::vector<std::string> options;
        std::string err;
    } failures[] = {
        {{"--pack", "folder.tsp"}, "tilestash: Failed to pack cache folder!\n"},
        {{"--unpack", "none.tsp"}, "tilestash: Failed to unpack map pack file!\n"},
        {{"--unpack", "sat.mbtiles"}, "tilestash: Failed to unpack map pack file!\n"},
        {{"--export-mbtiles", "no/such/folder.mbtiles", "--type", "map"}, "tilestash: Failed to export to MBTiles!\n"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.options[0]);
        result = p.Run(f.options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, f.err);
    }
    EXPECT_EQ(CountRows("sat.mbtiles", "tiles"), 1);
}

// Everything the program writes to a terminal, and its exit status.
std::pair<std::string, int> RunOnTerminal(const std::string& program, const std::vector<std::string>& options)
{
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& option : options)
            argv.push_back(const_cast<char*>(option.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    std::string output;
    char buffer[4096];
    ssize_t n;
    // The terminal reports an error once the program has gone and everything is read.
    while (pid > 0 && (n = read(terminal, buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    close(terminal);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CommandLine, OnATerminalAProgressLineComesBeforeTheResult)
{
    ProgramFolder p;
    for (int x = 0; x < 100; ++x)
        PutTile({x, 0, 10, Map}, PatternPng());
    const auto [output, status] = RunOnTerminal(p.program, {"--pack", "all.tsp"});
    EXPECT_EQ(status, 0);
    // The terminal turns each line end into a carriage return and a line feed.
    EXPECT_NE(output.find("\rTiles packed: 64 of 100"), std::string::npos) << output;
    EXPECT_NE(output.find("\rTiles packed: 100 of 100\r\nDone packing cache folder! Tilestash map service (builtin)\r\n"),
              std::string::npos)
        << output;
}

TEST(CommandLine, SourceNamesTheSourceOfTheJob)
{
    ProgramFolder p;
    WriteBytes("sources.ini", "[atlas]\nname=Streets & Roads\nattribution=Map data: the contributors\n"
                              "map=http://127.0.0.1:9/{z}/{x}/{y}.png\n");
    PutTile({0, 0, 17, Map}, PatternPng());
    WriteBytes("sources/atlas/cache/map/16/1/1.png", PatternPng() + "atlas");
    WriteBytes("sources/atlas/cache/map/16/1/0.png", PatternPng() + "atlas");

    // Written beside the source's packs, where only that source reads it.
    auto result = p.Run({"--export-mbtiles", "sources/atlas/atlas.mbtiles", "--type", "map", "--source", "atlas"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(CountRows("sources/atlas/atlas.mbtiles", "tiles"), 2);
    EXPECT_EQ(CountRows("sources/atlas/atlas.mbtiles", "metadata WHERE name = 'attribution'"), 1);
    EXPECT_EQ(result.out, "Done exporting to MBTiles! Streets & Roads (atlas)\n");
    // Without it, the built-in source the window shows at first; "builtin" names it too.
    result = p.Run({"--export-mbtiles", "builtin.mbtiles", "--type", "map"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(CountRows("builtin.mbtiles", "tiles"), 1);
    result = p.Run({"--export-mbtiles", "named.mbtiles", "--type", "map", "--source=builtin"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Done exporting to MBTiles! Tilestash map service (builtin)\n");
    EXPECT_EQ(CountRows("named.mbtiles", "tiles"), 1);

    // A source that does not say it permits bulk downloading is never precached.
    result = p.Run({"--precache-zoom", "16", "--type", "map", "--source", "atlas"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tilestash: The tile source does not permit bulk downloading\n");
    EXPECT_FALSE(FileExists("sources/atlas/cache/map/16/0/0.png"));
    EXPECT_FALSE(FileExists("sources/atlas/cache/map/16/0/0.404"));

    result = p.Run({"--export-mbtiles", "none.mbtiles", "--type", "map", "--source", "nowhere"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "tilestash: no tile source of the group 'nowhere'\n");
    EXPECT_FALSE(FileExists("none.mbtiles"));
}

TEST(CommandLine, PrecacheRunsUntilTheQueueIsEmpty)
{
    ProgramFolder p;
    LoopbackService service;
    MakeParents("served/x");
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            WriteBytes("served/map/15/" + std::to_string(y) + "/" + std::to_string(x) + ".png", PatternPng());
    service.ServeFolder("served");
    setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    PutTile({2, 2, 15, Map}, "already here");

    const auto result = p.Run({"--precache-zoom", "15", "--type", "map"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Done precaching zoom level 15! Tilestash map service (builtin)\n");
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_TRUE(FileExists(TilePath({x, y, 15, Map}))) << x << ", " << y;
    EXPECT_EQ(ReadBytes(TilePath({2, 2, 15, Map})), "already here");
    EXPECT_EQ(service.RequestCount(), 15);

    // A service that has none of them: every tile is marked missing, and that is done too.
    setenv("TILESTASH_SATELLITE_HOST", service.Host().c_str(), 1);
    const auto again = p.Run({"--precache-zoom", "14", "--type", "satellite"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(FileExists(MarkerPath({7, 7, 14, Satellite})));
    // Where nothing answers, the tiles that could not be fetched are told.
    setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 1);
    setenv("TILESTASH_SATELLITE_HOST", "127.0.0.1:9", 1);
    const auto failed = p.Run({"--precache-zoom", "16", "--type", "overlay"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "tilestash: 4 tiles of zoom level 16 could not be fetched!\n");
}

int main(int argc, char** argv)
{
    return RunWindowTests(argc, argv);
}
