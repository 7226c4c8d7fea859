// The program's command line, run as a user runs it: the real binary, copied into a folder of
// its own so that it works there, its output read from files.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <pty.h>
#include <csignal>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pack/tile_pack.h"
#include "support/child_program.h"
#include "support/local_state.h"
#include "support/wait.h"
#include "support/loopback_service.h"
#include "support/pack_builder.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/tile_fixtures.h"
#include "ui_test_env.h"

namespace {

// A program folder holding a copy of the program.
struct ProgramFolder {
    // Declared before program, because members are initialised in that order and program takes its
    // path from it. Making it also makes it the working folder, which is why the tests use
    // relative names such as "cache" right after creating a ProgramFolder.
    TempFolder folder;
    const std::string program = folder.Path() + "/tilestash";

    // When not 0, the limit of open descriptors, soft and hard, that the program runs under,
    // as after "ulimit -n" in its shell.
    int descriptorLimit = 0;

    // The copy throws if the binary cannot be copied, so a test never goes on with an empty
    // folder.
    ProgramFolder() { std::filesystem::copy_file(TILESTASH_PROGRAM, program); }

    // How one run ended. The status is what WaitForExit gives, or -1 with a message in err when
    // the folder to start in could not be entered and nothing was started.
    struct Result {
        int status;
        std::string out, err;
    };
    // Output goes beside the folder so that it is not among the files the jobs see. The
    // program starts in the folder from, when given, as from a shell there.
    Result Run(const std::vector<std::string>& options, const std::string& from = {}) const
    {
        const std::string out = folder.Path() + ".out", err = folder.Path() + ".err";
        // The working folder belongs to the whole test process and the child inherits it at its
        // start, so it is changed before the program starts and changed back right after.
        if (!from.empty() && chdir(from.c_str()) != 0)
            return {-1, {}, "cannot enter " + from};
        // The shell takes the first word after the script as $0, here the program, and the rest as
        // "$@". With a limit of 256 the script is: ulimit -n 256 && exec "$0" "$@". The exec puts
        // the program in the shell's place, so the pid waited for is the program's own, and
        // options with spaces need no quoting.
        std::vector<std::string> limited = {"-c", "ulimit -n " + std::to_string(descriptorLimit) + R"( && exec "$0" "$@")",
                                            program};
        limited.insert(limited.end(), options.begin(), options.end());
        // Without a limit the program is started directly, with no shell in between.
        const pid_t pid = descriptorLimit ? StartProgram("/bin/sh", limited, out, err)
                                          : StartProgram(program, options, out, err);
        // The child already has its own working folder, so this does not disturb it. If the way
        // back fails, every relative path in the rest of the test would mean another place, so the
        // process stops at once.
        if (!from.empty() && chdir(folder.Path().c_str()) != 0)
            std::abort();
        // The files are read only after the program has ended, when its output is complete.
        const int status = WaitForExit(pid, 120);
        Result result{status, ReadBytes(out), ReadBytes(err)};
        // Each run uses the same two names, so they are removed for the next one to start clean.
        std::remove(out.c_str());
        std::remove(err.c_str());
        return result;
    }
};

// The absolute path with symbolic links resolved, for comparing with the paths the program prints.
// The path must exist: canonical throws otherwise, so folders are created before this is asked.
std::string RealPath(const std::string& path)
{
    return std::filesystem::canonical(path).string();
}

// The number of rows, or -1 when the file cannot be opened or the query fails, which equals no
// expected count. The table text is pasted into the query as it is, so it can carry a condition,
// as in "metadata WHERE name = 'attribution'".
int CountRows(const std::string& path, const char* table)
{
    // Opened for reading only, so that a missing file is a failure and is not created by the check
    // itself.
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int(stmt, 0);
        // Finalising a null statement does nothing, so this also serves when the query could not
        // be prepared. It comes before the close, which refuses while a statement is still open.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

} // namespace

// Runs each command line in turn in one shared folder. Status 2 stands for a command line that is
// refused, and the last check counts the folder's entries: 1, the program itself, shows that no
// refused job left a file behind.
TEST(CommandLine, HelpVersionAndWrongArguments)
{
    ProgramFolder p;
    struct Case {
        std::vector<std::string> options;
        int status;
        // They are looked for with find, which finds an empty part in any text. An empty part
        // therefore demands nothing by itself, and the checks of the loop below say which stream
        // must be empty.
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
        {{"--type", "map"}, 2, "", "tilestash: --type goes with a job"},
        {{"-platform", "offscreen", "--source=builtin"}, 2, "", "tilestash: --source goes with a job"},
        {{"--frobnicate"}, 2, "", "tilestash: unknown option '--frobnicate'"},
        {{"pack.tsp"}, 2, "", "unexpected argument 'pack.tsp'"},
        {{"--pack"}, 2, "", "--pack needs a file name"},
        {{"--pack", "a.tsp", "--unpack", "a.tsp"}, 2, "", "one job at a time"},
        {{"--export-mbtiles", "a.mbtiles"}, 2, "", "--export-mbtiles needs --type"},
        {{"--export-mbtiles", "a.mbtiles", "--type", "terrain"}, 2, "", "--type needs map, satellite or overlay"},
        {{"--status-image", "5", "--type", "map"}, 2, "", "--status-image needs a zoom level from 6 to 17"},
        {{"--precache-zoom", "18", "--type", "map"}, 2, "", "from -2 to 17, not '18'"},
        {{"--precache-zoom", "-3", "--type", "map"}, 2, "", "from -2 to 17, not '-3'"},
        // The ends of the zoom ranges are taken: the job is refused only for its source.
        {{"--precache-zoom", "-2", "--type", "map", "--source", "none"}, 2, "", "no tile source of the group 'none'"},
        {{"--precache-zoom", "17", "--type", "map", "--source", "none"}, 2, "", "no tile source of the group 'none'"},
        {{"--status-image", "6", "--type", "map", "--source", "none"}, 2, "", "no tile source of the group 'none'"},
        {{"--precache-zoom", "1x", "--type", "map"}, 2, "", "not '1x'"},
        {{"--pack", "a.tsp", "--source"}, 2, "", "--source needs the group of a tile source"},
    };
    // No display and no tiles are prepared, so these command lines must be answered before any
    // window or job begins.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        const auto result = p.Run(c.options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        // A refusal is told in exactly one line on standard error and leaves standard output
        // empty, so that a script reading the output never takes an error for a result.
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

// Every option --help lists, as "--name" with its dashes, heads a paragraph of the manual page
// (where a dash is written "\-") and is in the README's section on the command line.
TEST(CommandLine, EveryOptionIsInTheManualPageAndTheReadme)
{
    ProgramFolder p;
    // The help text is the list of options the test goes by, so an option added there has to be
    // documented before this passes.
    const std::string help = p.Run({"--help"}).out;
    std::string manual = ReadBytes(TILESTASH_SOURCE_DIR "/docs/man/tilestash.1");
    // Takes out the backslash of each "\-", so "\-\-pack" becomes "--pack" and can be compared
    // with the help text. The search starts again from the beginning each time and ends when none
    // is left.
    for (size_t at; (at = manual.find("\\-")) != std::string::npos;)
        manual.erase(at, 1);
    std::vector<std::string> headings; // the line after each ".TP"
    // Adding 4 steps over ".TP" and its line end to the start of the heading, which runs up to the
    // next line end.
    for (size_t at = 0; (at = manual.find(".TP\n", at)) != std::string::npos;) {
        at += 4;
        headings.push_back(manual.substr(at, manual.find('\n', at) - at));
    }
    const std::string readme = ReadBytes(TILESTASH_SOURCE_DIR "/README.md");
    // If the heading is missing, find gives npos and substr throws, which fails the test. Only the
    // text from the heading on counts, so a mention of an option earlier in the README is not
    // enough.
    const std::string section = readme.substr(readme.find("## The command line"));
    int options = 0;
    // Every line indented by at least two spaces is a candidate; at stands on the line end before
    // it.
    for (size_t at = 0; (at = help.find("\n  ", at)) != std::string::npos; ++at) {
        // Two layouts count as an option: six spaces and a long name, or two spaces and a short
        // name that the long one follows. Other indented lines, such as continued descriptions,
        // are passed over.
        if (help.compare(at + 1, 8, "      --") != 0 && help.compare(at + 1, 3, "  -") != 0)
            continue;
        // Searching for two dashes passes over a short name. From a line such as "  -h, --help"
        // the name is cut out as "--help", and from one such as "--name=VALUE" as "--name", since
        // it ends at the first "=", space or line end.
        const size_t name = help.find("--", at);
        const std::string option = help.substr(name, help.find_first_of("= \n", name) - name);
        ++options;
        EXPECT_TRUE(std::any_of(headings.begin(), headings.end(),
                                [&](const std::string& line) { return line.find(option) != std::string::npos; }))
            << "document " << option << " in docs/man/tilestash.1";
        EXPECT_TRUE(std::any_of(std::begin("=` "), std::end("=` ") - 1,
                                [&](char after) { return section.find("`" + option + after) != std::string::npos; }))
            << "document " << option << " in README.md";
    }
    // Guards the test itself: if the layout of the help text changed and the loop recognised
    // nothing, the checks inside it would never run and the test would pass for nothing.
    EXPECT_GE(options, 9);
}

// The steps build on each other: the pack made first is the only source of tiles once the cache is
// removed, and unpacking it brings back the cache that the status image is then drawn from.
TEST(CommandLine, PackUnpackExportAndStatusImageInTheProgramFolder)
{
    ProgramFolder p;
    const std::string png = PatternPng(), jpeg = PatternJpeg();
    // Level 17 is the single tile of the whole world and each level below doubles the width, so
    // level 16 is 2 by 2 tiles and its x and y are 0 or 1.
    PutTile({0, 0, 17, Map}, png);
    // The extra byte makes this tile differ from the first, so a mix-up of the two shows when it
    // is read back after unpacking.
    PutTile({1, 1, 16, Map}, png + "x");
    PutTile({1, 0, 16, Satellite}, jpeg);
    PutMarker({0, 1, 16, Map});

    auto result = p.Run({"--pack", "all.tsp"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Here the output is a file, not a terminal, so the result has to be the very first thing in
    // it.
    EXPECT_EQ(result.out.rfind("Done packing cache folder! ", 0), 0u) << result.out; // no progress
    auto pack = OpenPack("all.tsp");
    ASSERT_TRUE(pack);
    EXPECT_TRUE(PackHasTile(*pack, {1, 1, 16, Map}));
    EXPECT_TRUE(PackHasMissingMarker(*pack, {0, 1, 16, Map}));
    pack.reset();

    std::filesystem::remove_all("cache");
    result = p.Run({"--export-mbtiles=sat.mbtiles", "--type=satellite"}); // from the pack alone
    EXPECT_EQ(result.status, 0) << result.err;
    // The pack holds three tiles but only one of the satellite layer, so 1 also shows that the map
    // tiles were left out.
    EXPECT_EQ(CountRows("sat.mbtiles", "tiles"), 1);

    result = p.Run({"--unpack", "all.tsp"});
    EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ReadBytes(TilePath({1, 1, 16, Map})), png + "x");
    // The marker of a missing tile has to survive packing and unpacking just as the tiles do.
    EXPECT_TRUE(FileExists(MarkerPath({0, 1, 16, Map})));

    result = p.Run({"--status-image", "16", "--type", "map"});
    EXPECT_EQ(result.status, 0) << result.err;
        Picture status(DecodeBytes(ReadBytes("Status.png"), FIF_PNG));
    ASSERT_TRUE(status);
    // Level 16 is two tiles across, and the picture is as many pixels wide.
    EXPECT_EQ(FreeImage_GetWidth(status.get()), 2u);
}

// Everything the program writes to a terminal, and its exit status. started, when given, is
// called with the program's pid and the terminal before anything is read from it.
std::pair<std::string, int> RunOnTerminal(const std::string& program, const std::vector<std::string>& options,
                                          const std::function<void(pid_t, int)>& started = {})
{
    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error and as its
    // controlling terminal; the parent gets the other end in terminal.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // execv wants pointers to non-const characters but does not change them. The strings
        // belong to the caller and stay valid in the child, which has a copy of the whole process.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& option : options)
            argv.push_back(const_cast<char*>(option.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and the unflushed output
        // that the child shares with the test process; 127 is the shell's status for a command
        // that cannot be run.
        _exit(127);
    }
    // Called only in the parent and before the reading loop, so a test can stop the output or send
    // a signal while the program is still at work.
    if (pid > 0 && started)
        started(pid, terminal);
    std::string output;
    char buffer[4096];
    ssize_t n;
    // The terminal reports an error once the program has gone and everything is read.
    while (pid > 0 && (n = read(terminal, buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    // Stays -1 when there was no child to wait for, which does not count as a normal exit, so -1
    // is returned. A program killed by a signal gives -1 too, and only one that exits by itself
    // gives its own status.
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    close(terminal);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CommandLine, OnATerminalAProgressLineComesBeforeTheResult)
{
    ProgramFolder p;
    // Level 10 is 128 tiles across, so x from 0 to 99 gives a hundred different tiles, enough for
    // a progress line to appear before the last one.
    for (int x = 0; x < 100; ++x)
        PutTile({x, 0, 10, Map}, PatternPng());
    const auto [output, status] = RunOnTerminal(p.program, {"--pack", "all.tsp"});
    EXPECT_EQ(status, 0);
    // The terminal turns each line end into a carriage return and a line feed.
    EXPECT_NE(output.find("\rTiles packed: 64 of 100"), std::string::npos) << output;
    // Each progress line begins with a carriage return and so overwrites the one before. The last
    // one must be ended by a line end, or the result would be written over it.
    EXPECT_NE(output.find("\rTiles packed: 100 of 100\r\nDone packing cache folder! 100 tiles"), std::string::npos)
        << output;
}

TEST(CommandLine, SourceNamesTheSourceOfTheJob)
{
    ProgramFolder p;
    // The group in brackets is the name that --source takes. The address is only there to make the
    // source complete: the exports read cached tiles and the precache is refused.
    WriteBytes("sources.ini", "[atlas]\nname=Streets & Roads\nattribution=Map data: the contributors\n"
                              "map=http://127.0.0.1:9/{z}/{x}/{y}.png\n");
    // One tile for the built-in source and two for the atlas, so the row counts alone tell which
    // source a job has read.
    PutTile({0, 0, 17, Map}, PatternPng());
    // Tile files lie under level, then y, then x, so this is x 1, y 1 of level 16.
    WriteBytes("sources/atlas/cache/map/16/1/1.png", PatternPng() + "atlas");
    WriteBytes("sources/atlas/cache/map/16/1/0.png", PatternPng() + "atlas");

    // Written beside the source's packs, where only that source reads it.
    auto result = p.Run({"--export-mbtiles", "sources/atlas/atlas.mbtiles", "--type", "map", "--source", "atlas"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(CountRows("sources/atlas/atlas.mbtiles", "tiles"), 2);
    // The attribution from sources.ini has to reach the exported file, as exactly one metadata
    // row.
    EXPECT_EQ(CountRows("sources/atlas/atlas.mbtiles", "metadata WHERE name = 'attribution'"), 1);
    EXPECT_EQ(result.out, "Done exporting to MBTiles! 2 map tiles of Streets & Roads (atlas) in " + RealPath(".") +
                              "/sources/atlas/atlas.mbtiles\n");
    // Without it, the built-in source the window shows at first; "builtin" names it too.
    result = p.Run({"--export-mbtiles", "builtin.mbtiles", "--type", "map"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(CountRows("builtin.mbtiles", "tiles"), 1);
    result = p.Run({"--export-mbtiles", "named.mbtiles", "--type", "map", "--source=builtin"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Done exporting to MBTiles! 1 map tile of Tilestash map service (builtin) in " +
                              RealPath(".") + "/named.mbtiles\n");
    EXPECT_EQ(CountRows("named.mbtiles", "tiles"), 1);

    // A source that does not say it permits bulk downloading is never precached.
    result = p.Run({"--precache-zoom", "16", "--type", "map", "--source", "atlas"});
    // A job that was understood but could not be done ends with 1; the unknown source further down
    // is a wrong command line and ends with 2.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tilestash: The tile source does not permit bulk downloading\n");
    EXPECT_FALSE(FileExists("sources/atlas/cache/map/16/0/0.png"));
    EXPECT_FALSE(FileExists("sources/atlas/cache/map/16/0/0.404"));

    // The source is checked before the output is made, so no empty export file is left.
    result = p.Run({"--export-mbtiles", "none.mbtiles", "--type", "map", "--source", "nowhere"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "tilestash: no tile source of the group 'nowhere'\n");
    EXPECT_FALSE(FileExists("none.mbtiles"));
}

TEST(CommandLine, PrecacheRunsUntilTheQueueIsEmpty)
{
    ProgramFolder p;
    LoopbackService service;
    // Creates the folder "served" itself, as the parent of a name that is never written.
    MakeParents("served/x");
    // Level 15 is two below the single tile of level 17, so it is 4 by 4, 16 tiles in all.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            WriteBytes("served/map/15/" + std::to_string(y) + "/" + std::to_string(x) + ".png", PatternPng());
    service.ServeFolder("served");
    // The program inherits the environment, and this variable sends the built-in source's map
    // requests to the local service.
    setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    // Its bytes are no picture and differ from what the service would send, so the check below
    // shows that an existing tile is neither fetched again nor overwritten.
    PutTile({2, 2, 15, Map}, "already here");

    const auto result = p.Run({"--precache-zoom", "15", "--type", "map"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Done precaching zoom level 15! map tiles of Tilestash map service (builtin) in " +
                              RealPath(".") + "/cache\n");
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_TRUE(FileExists(TilePath({x, y, 15, Map}))) << x << ", " << y;
    EXPECT_EQ(ReadBytes(TilePath({2, 2, 15, Map})), "already here");
    // Of the 16 tiles one was there already, so 15 requests mean that each missing tile was asked
    // for exactly once.
    EXPECT_EQ(service.RequestCount(), 15);

    // A service that has none of them: every tile is marked missing, and that is done too.
    setenv("TILESTASH_SATELLITE_HOST", service.Host().c_str(), 1);
    const auto again = p.Run({"--precache-zoom", "14", "--type", "satellite"});
    EXPECT_EQ(again.status, 0) << again.err;
    // Level 14 is 8 by 8, so x 7, y 7 is its far corner.
    EXPECT_TRUE(FileExists(MarkerPath({7, 7, 14, Satellite})));
    // Where nothing answers, the tiles that could not be fetched are told.
    setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 1);
    setenv("TILESTASH_SATELLITE_HOST", "127.0.0.1:9", 1);
    // Level 16 has 2 by 2 tiles, so the message has to count all 4 as failed. Both hosts are
    // pointed at an address without a service beforehand, so that the overlay cannot reach the one
    // above.
    const auto failed = p.Run({"--precache-zoom", "16", "--type", "overlay"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "tilestash: 4 tiles of zoom level 16 could not be fetched!\n");
}

// Far more packs than the limit of open descriptors lets the program hold open: every tile of
// every pack is exported, and a download job works beside them.
TEST(CommandLine, JobsWorkWithMorePacksThanDescriptors)
{
    ProgramFolder p;
    p.descriptorLimit = 256;
    constexpr int kPacks = 1500;
    // Level 11 is 64 tiles across, so the packs fill it row by row: pack 0 holds x 0, y 0 and the
    // last, 1499, holds x 27, y 23. No tile is in two packs, so one that cannot be read is one row
    // too few.
    for (int i = 0; i < kPacks; ++i)
        PackBuilder().Data({i % 64, i / 64, 11, Map}, PatternPng()).Write("p" + std::to_string(i) + ".tsp");
    const auto exported = p.Run({"--export-mbtiles", "all.mbtiles", "--type", "map"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
    EXPECT_EQ(CountRows("all.mbtiles", "tiles"), kPacks);

    LoopbackService service;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            WriteBytes("served/map/15/" + std::to_string(y) + "/" + std::to_string(x) + ".png", PatternPng());
    service.ServeFolder("served");
    setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    const auto fetched = p.Run({"--precache-zoom", "15", "--type", "map"});
    // Taken back because the service goes away at the end of this test, and programs started later
    // would inherit its address.
    unsetenv("TILESTASH_MAP_HOST");
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    // No pack holds a tile of level 15, so all 16 have to be requested.
    EXPECT_EQ(service.RequestCount(), 16);
}

// Tiles of the built-in source for the jobs of the tables below: two map tiles, a missing
// marker and a satellite tile.
void PutJobTiles()
{
    // Together they make the "3 tiles and 1 marker of a missing tile" that the packing jobs
    // report, and the 2 map tiles and 1 satellite tile of the exports.
    PutTile({0, 0, 16, Map}, PatternPng());
    PutTile({1, 1, 16, Map}, PatternPng() + "x");
    PutMarker({0, 1, 16, Map});
    PutTile({1, 0, 16, Satellite}, PatternJpeg());
}

// text with "{start}" and "{work}" replaced by those folders.
std::string WithFolders(std::string text, const std::string& start, const std::string& work)
{
    // Replaces one occurrence at a time and searches again until none is left, so
    // "{start}/rel.tsp" becomes the path of rel.tsp in the start folder. A folder whose own path
    // held the placeholder would keep this going for ever.
    for (const auto& [name, folder] : {std::pair{"{start}", start}, std::pair{"{work}", work}})
        for (size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, std::string(name).size(), folder);
    return text;
}

// The program is started in the folder "shell" while its tiles and cache are in the folder above,
// so a file written to the wrong one of the two is noticed by the lists of files that must and
// must not exist.
TEST(CommandLine, EachJobFromAShellFolderTellsItsOutcomeInOneLine)
{
    ProgramFolder p;
    PutJobTiles();
    // A folder with the name of a pack, for the job that tries to write over it.
    std::filesystem::create_directories("shell/folder.tsp");
    WriteBytes("shell/old.mbtiles", "old");
    const std::string work = RealPath("."), start = RealPath("shell");
    const std::string source = " of Tilestash map service (builtin)";
    // The cases run in order in the same folders and some need earlier ones: unpacking reads the
    // rel.tsp of the first case. The second leaves up.tsp in the working folder with the same
    // tiles as the cache, and the later exports must still count each tile once.
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string line;               // on standard output for 0, else on standard error
        std::vector<std::string> there; // files there afterwards
        std::vector<std::string> absent; // files not there afterwards
    } cases[] = {
        // File names are the shell's, wherever the program works.
        {{"--pack", "rel.tsp"},
         0,
         "Done packing cache folder! 3 tiles and 1 marker of a missing tile" + source + " in {start}/rel.tsp",
         {"{start}/rel.tsp"},
         {"{work}/rel.tsp"}},
        {{"--pack=../up.tsp"},
         0,
         "Done packing cache folder! 3 tiles and 1 marker of a missing tile" + source + " in {start}/../up.tsp",
         {"{work}/up.tsp"},
         {}},
        {{"--unpack", "rel.tsp"},
         0,
         "Done unpacking map pack! 3 tiles and 1 marker of a missing tile of {start}/rel.tsp in {work}/cache, for "
         "Tilestash map service (builtin)",
         {"{work}/cache/map/16/1/1.png"},
         {}},
        {{"--export-mbtiles", "map.mbtiles", "--type=map"},
         0,
         "Done exporting to MBTiles! 2 map tiles" + source + " in {start}/map.mbtiles",
         {"{start}/map.mbtiles"},
         {"{work}/map.mbtiles"}},
        {{"--export-mbtiles", "{start}/sat.mbtiles", "--type", "satellite", "--source", "builtin"},
         0,
         "Done exporting to MBTiles! 1 satellite tile" + source + " in {start}/sat.mbtiles",
         {"{start}/sat.mbtiles"},
         {}},
        {{"--export-pmtiles", "map.pmtiles", "--type=map"},
         0,
         "Done exporting to PMTiles! 2 map tiles" + source + " in {start}/map.pmtiles",
         {"{start}/map.pmtiles"},
         {"{work}/map.pmtiles"}},
        {{"--export-geopackage", "sat.gpkg", "--type", "satellite"},
         0,
         "Done exporting to GeoPackage! 1 satellite tile" + source + " in {start}/sat.gpkg",
         {"{start}/sat.gpkg"},
         {}},
        // The status image is the working folder's, as in the window.
        {{"--status-image", "16", "--type", "map"},
         0,
         "Done writing Status.png! 2 cached map tiles of zoom level 16" + source + " in {work}/Status.png",
         {"{work}/Status.png"},
         {"{start}/Status.png"}},
        // Failures name the file as it was given, and the cause; the old file stays, nothing
        // else is left.
        {{"--pack", "folder.tsp"}, 1, "tilestash: folder.tsp: Is a directory", {"{start}/folder.tsp"}, {}},
        {{"--unpack", "none.tsp"}, 1, "tilestash: none.tsp: No such file or directory", {}, {}},
        {{"--unpack=."}, 1, "tilestash: .: Is a directory", {}, {}},
        {{"--unpack", "old.mbtiles"}, 1, "tilestash: old.mbtiles: not a map pack", {}, {}},
        {{"--export-mbtiles", "no/such/folder.mbtiles", "--type", "map"},
         1,
         "tilestash: no/such/folder.mbtiles: No such file or directory",
         {},
         {"{start}/no"}},
        {{"--export-mbtiles", "old.mbtiles/x.mbtiles", "--type", "map"},
         1,
         "tilestash: old.mbtiles/x.mbtiles: Not a directory",
         {},
         {}},
        {{"--export-pmtiles", "overlay.pmtiles", "--type", "overlay"},
         1,
         "tilestash: overlay.pmtiles: there are no tiles of that layer to export",
         {},
         {"{start}/overlay.pmtiles"}},
        {{"--export-mbtiles", "overlay.mbtiles", "--type", "overlay"},
         1,
         "tilestash: overlay.mbtiles: there are no tiles of that layer to export",
         {},
         {"{start}/overlay.mbtiles"}},
        {{"--export-geopackage", "overlay.gpkg", "--type", "overlay"},
         1,
         "tilestash: overlay.gpkg: there are no tiles of that layer to export",
         {},
         {"{start}/overlay.gpkg"}},
        {{"--export-pmtiles", "disk/full.pmtiles", "--type", "map"},
         1,
         "tilestash: disk/full.pmtiles: No space left on device",
         {},
         {"{start}/disk/full.pmtiles"}},
        {{"--pack", "disk/full.tsp"}, 1, "tilestash: disk/full.tsp: No space left on device", {}, {"{start}/disk/full.tsp"}},
        {{"--export-mbtiles", "disk/full.mbtiles", "--type", "map"},
         1,
         "tilestash: disk/full.mbtiles: No space left on device",
         {},
         {"{start}/disk/full.mbtiles"}},
    };
    // Mounted inside the start folder, so that the jobs reach it with the relative names beginning
    // with "disk/".
    FullDisk disk("shell/disk");
    // Filled before the jobs run, so that they fail while writing and have to remove what they
    // began.
    disk.Fill();
    for (const Case& c : cases) {
        if (!disk.Mounted() && c.options[1].rfind("disk/", 0) == 0) {
            std::printf("No full disk where no file system can be mounted: %s left out\n", c.options[1].c_str());
            continue;
        }
        std::vector<std::string> options;
        // Placeholders are allowed in the options as well as in the expected texts, since the real
        // paths are known only at run time.
        for (const std::string& option : c.options)
            options.push_back(WithFolders(option, start, work));
        SCOPED_TRACE(testing::PrintToString(options));
        const auto result = p.Run(options, start);
        EXPECT_EQ(result.status, c.status) << result.err;
        // The whole stream is compared, not a part of it, so any extra line or warning fails the
        // case.
        EXPECT_EQ(c.status == 0 ? result.out : result.err, WithFolders(c.line, start, work) + "\n");
        EXPECT_EQ(c.status == 0 ? result.err : result.out, "");
        for (const std::string& file : c.there)
            EXPECT_TRUE(std::filesystem::exists(WithFolders(file, start, work))) << file;
        for (const std::string& file : c.absent)
            EXPECT_FALSE(std::filesystem::exists(WithFolders(file, start, work))) << file;
    }
    // Nothing was written aside and left.
    for (const auto& entry : std::filesystem::recursive_directory_iterator("."))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
    // Cases above tried to unpack this file and to use it as a folder; neither may have changed
    // it.
    EXPECT_EQ(ReadBytes("shell/old.mbtiles"), "old");
    disk.Free();
}

// Whether the program, past its start, catches the signal (its handler is in place). A child
// not yet started holds the handlers of the process that made it.
bool CatchesSignal(pid_t pid, int number)
{
    // The kernel sets this name when the program file is executed. Until then the child still
    // carries the name of the test, and its signal mask would describe the test's handlers.
    if (ReadBytes("/proc/" + std::to_string(pid) + "/comm") != "tilestash\n")
        return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The line holds a hexadecimal mask in which bit n - 1 stands for signal n. SIGTERM is 15, so
    // its bit is 14, the value 4000. The 7 characters of "SigCgt:" are cut off, and stoull skips
    // the blank after them.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    // Also the answer when the process has gone and its status file cannot be read.
    return false;
}

TEST(CommandLine, ATerminalSignalCancelsTheJobAndKeepsTheOldFile)
{
    ProgramFolder p;
    // Enough tiles that each job reaches a progress line and is held there while the output is
    // stopped.
    for (int x = 0; x < 200; ++x)
        PutTile({x, 0, 10, Map}, PatternPng());
    // Nothing answers there, so the precache cannot finish or store a tile before it is cancelled.
    setenv("TILESTASH_MAP_HOST", "127.0.0.1:9", 1);
    struct Case {
        int signal;
        std::vector<std::string> options;
        std::string kept; // the file the job would have replaced, which keeps its old bytes
        std::string line;
    } cases[] = {
        {SIGINT, {"--pack", "all.tsp"}, "all.tsp", "tilestash: Interrupt: the job was cancelled, all.tsp left as it was"},
        {SIGTERM,
         {"--export-mbtiles", "all.mbtiles", "--type", "map"},
         "all.mbtiles",
         "tilestash: Terminated: the job was cancelled, all.mbtiles left as it was"},
        {SIGHUP,
         {"--status-image", "10", "--type", "map"},
         "Status.png",
         "tilestash: Hangup: the job was cancelled, Status.png left as it was"},
        {SIGINT, {"--precache-zoom", "10", "--type", "map"}, "", "tilestash: Interrupt: the job was cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        if (!c.kept.empty())
            WriteBytes(c.kept, "old");
        // The terminal's output is stopped (Ctrl+S) before the program writes anything, so the
        // job waits at its first progress line until the signal has come.
        const auto [output, status] = RunOnTerminal(p.program, c.options, [&](pid_t pid, int terminal) {
            // This has to come first: were the output running, a quick job could be done before
            // the signal arrives.
            ASSERT_EQ(write(terminal, "\x13", 1), 1);
            // Waits up to 6000 times 10 ms, a minute, for the handler. A signal sent earlier would
            // have its default effect and kill the program, which RunOnTerminal reports as -1 and
            // not as the status expected below.
            for (int i = 0; i < 6000 && !CatchesSignal(pid, c.signal); ++i)
                usleep(10000);
            kill(pid, c.signal);
            // Without this the program would stay blocked on its output and the reading loop would
            // never end.
            ASSERT_EQ(write(terminal, "\x11", 1), 1); // Ctrl+Q: the output goes on
        });
        // The program catches the signal and exits by itself with the status a shell gives for it:
        // 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP.
        EXPECT_EQ(status, 128 + c.signal);
        EXPECT_NE(output.find(c.line + "\r\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("Done"), std::string::npos) << output;
        if (!c.kept.empty()) {
            // The old bytes show that the new file takes its place only once it is complete.
            EXPECT_EQ(ReadBytes(c.kept), "old");
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator("."))
            EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
    }
    // The tiles put there at first all have y 0, so a file at y 1 could only have come from the
    // cancelled precache.
    EXPECT_FALSE(FileExists("cache/map/10/1/1.png"));
}

TEST(CommandLine, QtOptionsReachQt)
{
    ProgramFolder p;
    // Taken by the window's toolkit, whose platform it names, over the environment's.
    const auto result = p.Run({"-platform", "nowhere"});
    EXPECT_NE(result.status, 0);
    // The quotes are part of the toolkit's own message about the platform it could not load, so
    // finding them shows that the value has reached it. The program's own messages quote with
    // single marks.
    EXPECT_NE(result.err.find("\"nowhere\""), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("unexpected argument"), std::string::npos) << result.err;
}

TEST(CommandLine, ServesEverySourceUntilInterrupted)
{
    ProgramFolder p;
    WriteBytes("sources.ini", "[atlas]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\n");
    PutTile({0, 0, 17, Map}, PatternPng());
    // A picture of another colour than the built-in source's, so that an answer from the wrong
    // source is noticed.
    WriteBytes("sources/atlas/cache/map/16/1/0.png", SolidPng(1, 2, 3));
    const std::string out = p.folder.Path() + ".out", err = p.folder.Path() + ".err";
    // Port 0 lets the system choose a free one, so tests do not collide on a fixed port; the real
    // number has to be read from the program's first line.
    const pid_t pid = StartProgram(p.program, {"--serve", "0"}, out, err);
    ASSERT_GT(pid, 0);
    std::string line;
    // Waits for the line end and not just for some text, so that the port is not read from a line
    // only half written.
    ASSERT_TRUE(WaitFor([&] { return (line = ReadBytes(out)).find('\n') != std::string::npos; })) << ReadBytes(err);
    const size_t at = line.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line;
    // The built-in source counts for three layers, map, satellite and overlay, and the atlas for
    // its one.
    EXPECT_EQ(line.substr(0, at), "Serving 4 layers at ");
    // The text searched for is 17 characters long, so the port begins there, and atoi stops at the
    // first character that is no digit.
    httplib::Client client("127.0.0.1", std::atoi(line.c_str() + at + 17));
    // The addresses count zoom from the whole world upwards, the other way round from the tile
    // files: zoom 0 is level 17 and zoom 1 is level 16.
    const httplib::Result builtIn = client.Get("/tilestash/map/0/0/0.png");
    ASSERT_TRUE(builtIn);
    EXPECT_TRUE(builtIn->body == PatternPng());
    // Zoom, then x, then y: 1/0/1 is the file of level 16, y 1, x 0 written above.
    const httplib::Result atlas = client.Get("/atlas/map/1/0/1.png");
    ASSERT_TRUE(atlas);
    EXPECT_TRUE(atlas->body == SolidPng(1, 2, 3));
    kill(pid, SIGTERM);
    // For a server the signal is the normal way to end, so the status is 0 and not 128 plus the
    // signal as for a cancelled job.
    EXPECT_EQ(WaitForExit(pid), 0);
    // Apart from its first and last lines the server writes nothing to standard output, whatever
    // has been requested.
    EXPECT_EQ(ReadBytes(out), line + "Stopped serving\n");
    // A result without a response: nobody listens on the port any more.
    EXPECT_FALSE(client.Get("/tilestash/map/0/0/0.png"));

    // A bad address or port is a wrong command line and ends with 2. An address that is well
    // formed but cannot be listened on is found out only by trying, and ends with 1.
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string err;
    } cases[] = {
        {{"--serve"}, 2, "tilestash: --serve needs [ADDRESS:]PORT"},
        {{"--serve", "70000"}, 2, "--serve needs [ADDRESS:]PORT, not '70000': not a port number from 0 to 65535"},
        {{"--serve=tiles.example:80"}, 2, "not an IPv4 address (an IPv6 one goes in brackets): tiles.example"},
        {{"--serve", "0", "--pack", "a.tsp"}, 2, "one job at a time"},
        {{"--serve", "192.0.2.1:8080"}, 1, "tilestash: cannot listen on 192.0.2.1:8080"},
    };
    for (const Case& c : cases) {
        const auto result = p.Run(c.options);
        EXPECT_EQ(result.status, c.status) << c.options[0];
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

TEST(CommandLine, ServesOnlyTheSourceAndTheMapTypeNamed)
{
    ProgramFolder p;
    WriteBytes("sources.ini", "[atlas]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\n");
    // Hybrid is the type that the command line and the addresses call overlay. All three layers
    // have the same picture, since here only the status of an answer counts.
    for (int32_t type : {Map, Satellite, Hybrid})
        PutTile({0, 0, 17, type}, PatternPng());
    WriteBytes("sources/atlas/cache/map/16/1/0.png", SolidPng(1, 2, 3));
    // One path for each layer there is, in the order in which the cases list what they expect.
    const std::vector<std::string> paths = {"/tilestash/map/0/0/0.png", "/tilestash/satellite/0/0/0.jpg",
                                            "/tilestash/overlay/0/0/0.png", "/atlas/map/1/0/1.png"};
    struct Case {
        std::vector<std::string> options;
        std::string line;             // the first line, up to the address
        std::vector<bool> served;     // each of paths
    } cases[] = {
        {{"--type", "map"}, "Serving 2 layers at ", {true, false, false, true}},
        {{"--type", "overlay"}, "Serving 1 layer at ", {false, false, true, false}},
        {{"--source", "atlas"}, "Serving 1 layer at ", {false, false, false, true}},
        {{"--source", "builtin", "--type", "satellite"}, "Serving 1 layer at ", {false, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1]);
        std::vector<std::string> options = {"--serve", "0"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const std::string out = p.folder.Path() + ".out", err = p.folder.Path() + ".err";
        // The name is used again for each case. An old file would satisfy the wait below at once
        // and give the port of a server that has already stopped.
        std::remove(out.c_str());
        const pid_t pid = StartProgram(p.program, options, out, err);
        ASSERT_GT(pid, 0);
        std::string line;
        ASSERT_TRUE(WaitFor([&] { return (line = ReadBytes(out)).find('\n') != std::string::npos; })) << ReadBytes(err);
        const size_t at = line.find("http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(line.substr(0, at), c.line);
        httplib::Client client("127.0.0.1", std::atoi(line.c_str() + at + 17));
        // The documents name only what is served.
        const httplib::Result capabilities = client.Get("/wmts/1.0.0/WMTSCapabilities.xml");
        ASSERT_TRUE(capabilities);
        for (size_t i = 0; i < paths.size(); ++i) {
            const httplib::Result answer = client.Get(paths[i]);
            ASSERT_TRUE(answer) << paths[i];
            EXPECT_EQ(answer->status, c.served[i] ? 200 : 404) << paths[i];
            // Cuts the first two parts out of the path: in "/tilestash/map/0/0/0.png" the second
            // and third slashes are at 10 and 14, so 13 characters from 1 on give "tilestash/map".
            const std::string layer = paths[i].substr(1, paths[i].find('/', paths[i].find('/', 1) + 1) - 1);
            // The document and the answers must agree: a layer is listed exactly when its tile is
            // served.
            EXPECT_EQ(capabilities->body.find("<ows:Identifier>" + layer + "</ows:Identifier>") != std::string::npos,
                      c.served[i])
                << layer;
        }
        kill(pid, SIGTERM);
        // Waited for so that the next server does not start in this folder while the old one is
        // still stopping.
        EXPECT_EQ(WaitForExit(pid), 0);
    }
    // A source without the layer named has nothing to serve.
    const auto result = p.Run({"--serve", "0", "--source", "atlas", "--type", "satellite"});
    // Ends with 1 and not 2, as each option is right by itself and only the source lacks the
    // layer.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tilestash: nothing to serve: the source has no tiles of this map type\n");
}

// Servers that fail every tile, each in its own way, all at once: a job on each ends by itself,
// counting the tiles it could not fetch, or done when the server says it has none of them.
TEST(CommandLine, APrecacheOnAFailingServerEndsByItself)
{
    // Gives the same answer, after which the service closes the connection, so the program has to
    // connect again for the next tile.
    const auto closing = [](Answer answer) {
        answer.close = true;
        return answer;
    };
    // Level 16 has 4 tiles and every one of them fails.
    const std::string failed = "tilestash: 4 tiles of zoom level 16 could not be fetched!\n";
    struct Case {
        const char* name;
        Answer answer;
        int status;
        std::string out, err;
    };
    // Only the last case succeeds: a 404 is an answer, the tile is marked missing and the job has
    // done its work. The others tell nothing about whether the tile exists, so their tiles count
    // as failed.
    const Case cases[] = {
        {"500, then a close", closing(Answer::Status(500)), 1, "", failed},
        {"reset mid-body", Answer::ResetMidBody(std::string(6000, 't')), 1, "", failed},
        {"block page, then a close", closing(Answer::Html()), 1, "", failed},
        {"404, then a close", closing(Answer::NotFound()), 0, "Done precaching zoom level 16! map tiles of Tilestash map service (builtin) in {work}/cache\n", ""},
    };
    // Each job has a service of its own, so requests are counted per case, and a folder of its
    // own, so caches are not shared. They are held by pointers, so a Job can be moved without
    // moving what it owns.
    struct Job {
        std::unique_ptr<LoopbackService> service = std::make_unique<LoopbackService>();
        std::unique_ptr<ProgramFolder> folder = std::make_unique<ProgramFolder>();
        pid_t pid = -1;
    };
    std::vector<Job> jobs(std::size(cases));
    // All programs are started before any is waited for, so the slow retries run side by side.
    // Each child takes a copy of the environment at its start, so changing the variable for the
    // next job does not redirect the ones already running.
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        job.service->SetFallback(cases[i].answer);
        setenv("TILESTASH_MAP_HOST", job.service->Host().c_str(), 1);
        // The output files carry the name of the job's own folder, which keeps the outputs of
        // programs running at the same time apart.
        const std::string output = job.folder->folder.Path();
        job.pid = StartProgram(job.folder->program, {"--precache-zoom", "16", "--type", "map"}, output + ".out",
                               output + ".err");
    }
    // Waiting in order costs nothing extra, as the others go on meanwhile. The limit on requests,
    // 4 tiles times 5, catches a job that retries without end and happens to stop in time.
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string output = jobs[i].folder->folder.Path();
        EXPECT_EQ(WaitForExit(jobs[i].pid, 120), cases[i].status);
        EXPECT_EQ(ReadBytes(output + ".out"), WithFolders(cases[i].out, "", RealPath(output)));
        EXPECT_EQ(ReadBytes(output + ".err"), cases[i].err);
        std::remove((output + ".out").c_str());
        std::remove((output + ".err").c_str());
        // Each tile was asked for a bounded number of times.
        EXPECT_LE(jobs[i].service->RequestCount(), 4 * 5);
    }
    // The folders go in the order they were made, each back to the working folder before it.
    while (!jobs.empty())
        jobs.pop_back();
}

// Jobs whose tiles cannot be kept, or that have nothing to fetch: none of them is done.
TEST(CommandLine, APrecacheThatCannotStoreItsTilesOrHasNoneToFetchSaysSo)
{
    // One service for all cases, so its count grows from one to the next and each case looks only
    // at the difference.
    LoopbackService service;
    service.SetFallback(Answer::Tile(PatternPng()));
    setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    struct Case {
        const char* name;
        // Called once the case's own program folder is the working folder, so the files it writes
        // by relative name land there.
        std::function<void()> prepare;
        std::vector<std::string> options;
        std::string err;   // the whole line, or its start when ending in "..."
        bool disk = false; // the cache on a full disk
    } cases[] = {
        {"a file named cache", [] { WriteBytes("cache", "x"); }, {"--precache-zoom", "16", "--type", "map"},
         "tilestash: 4 tiles of zoom level 16 could not be stored: Not a directory\n"},
        {"a full disk", [] {}, {"--precache-zoom", "13", "--type", "map"}, "tilestash: ...", true},
        {"a zoom the service does not cover", [] {}, {"--precache-zoom", "0", "--type", "map"},
         "tilestash: nothing to fetch: the source's area holds no tile of zoom level 0\n"},
        {"a zoom outside the source's zooms", [] {
             // maxzoom counts from the whole world upwards, so 0 to 3 are the levels 17 down to
             // 14, and level 10 is outside. Bulk downloading is permitted here, as the refusal for
             // lack of it would otherwise be the answer.
             WriteBytes("sources.ini", "[atlas]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\nmaxzoom=3\nbulk=yes\n");
         },
         {"--precache-zoom", "10", "--source", "atlas", "--type", "map"},
         "tilestash: nothing to fetch: zoom level 10 is outside the source's zoom levels 14 to 17\n"},
        {"a layer the source has not", [] {
             // Bulk downloading is permitted so that the missing satellite layer is the only
             // reason to refuse.
             WriteBytes("sources.ini", "[atlas]\nmap=http://127.0.0.1:9/{z}/{x}/{y}.png\nbulk=yes\n");
         },
         {"--precache-zoom", "16", "--source", "atlas", "--type", "satellite"},
         "tilestash: nothing to fetch: the source has no tiles of this map type\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so that neither a cache nor a sources.ini is carried over.
        ProgramFolder p;
        c.prepare();
        // Declared after the folder and so destroyed before it: the disk is released before the
        // folder that contains it is removed.
        std::unique_ptr<FullDisk> disk;
        if (c.disk) {
            // Stands in the place of the cache folder, so that it is the tiles themselves that
            // find no room.
            disk = std::make_unique<FullDisk>("cache");
            disk->Fill();
        }
        const int before = service.RequestCount();
        const auto result = p.Run(c.options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        if (c.err.ends_with("...")) {
            // Cuts off the three dots and asks for the rest at the very start of the output, since
            // how many tiles had failed when the job stopped is not fixed.
            EXPECT_EQ(result.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << result.err;
        } else {
            EXPECT_EQ(result.err, c.err);
        }
        if (c.disk) {
            // Stopped at the first tile that did not fit, not after all 256 of the level.
            const std::string cause = disk->Mounted() ? "No space left on device" : "File too large";
            // The cause depends on how the full disk could be made: a real mounted one reports no
            // space, and where none can be mounted the error is that of a file grown too large.
            EXPECT_TRUE(result.err.ends_with(" could not be stored: " + cause + "; the job stopped\n")) << result.err;
            // Level 13 is 16 by 16, 256 tiles. Some requests may be under way when the first tile
            // fails, so the check asks for fewer than 128 and not for an exact number.
            EXPECT_LT(service.RequestCount() - before, 256 / 2);
        }
    }
}

int main(int argc, char** argv)
{
    // Done once, before any test runs, because the tests that make a FullDisk need it when they
    // mount.
    EnterPrivateMounts(); // for the full disk
    return RunWindowTests(argc, argv);
}
