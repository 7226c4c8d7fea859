// Area precaches from the command line, run as a user runs them: the real program in a folder
// of its own against a loopback map service, killed with SIGKILL at random moments and resumed.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "area/area_rows.h"
#include "download/area_job.h"
#include "support/child_program.h"
#include "support/loopback_service.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/wait.h"

#include <map>
#include <sys/wait.h>

namespace {

// What one finished run left behind: its exit status and the full text of both output streams.
struct Result {
    int status;
    std::string out, err;
};

// A program folder holding a copy of the program.
struct ProgramFolder {
    // Declared first because the paths below are built from it, and members are initialised in
    // order of declaration.
    TempFolder folder;
    const std::string program = folder.Path() + "/tilestash";
    // These lie beside the folder, not in it, so the program never finds them among its own files
    // and the destructor has to remove them itself.
    const std::string out = folder.Path() + ".out", err = folder.Path() + ".err";

    ProgramFolder() { std::filesystem::copy_file(TILESTASH_PROGRAM, program); }
    ~ProgramFolder()
    {
        std::remove(out.c_str());
        std::remove(err.c_str());
    }
    // Returns while the program is still running; the caller has to wait for the pid.
    pid_t Start(const std::vector<std::string>& options) const { return StartProgram(program, options, out, err); }
    Result Run(const std::vector<std::string>& options) const
    {
        const int status = WaitForExit(Start(options), 300);
        // The streams are read only after the exit, when nothing more can be added to them.
        return {status, ReadBytes(out), ReadBytes(err)};
    }
};

using Tile = std::tuple<int32_t, int32_t, int32_t>; // zoom, row, column

// Every map tile file of the cache tree.
std::set<Tile> StoredTiles()
{
    std::set<Tile> tiles;
    // Before the first tile is stored there is no such folder, and the iterator would throw on it.
    if (!std::filesystem::exists("cache/map"))
        return tiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("cache/map")) {
        // Skips folders and whatever else lies in the tree, such as the .404 markers.
        if (!entry.is_regular_file() || entry.path().extension() != ".png")
            continue;
        const std::filesystem::path& path = entry.path();
        // The key is read back from the path: cache/map/14/3/5.png gives zoom 14, row 3, column 5.
        // A name that is not a number would make stoi throw.
        tiles.emplace(std::stoi(path.parent_path().parent_path().filename().string()),
                      std::stoi(path.parent_path().filename().string()), std::stoi(path.stem().string()));
    }
    return tiles;
}

// West, south, east, north in degrees.
constexpr const char* kBox = "-20,-10,40,50";
// Has to agree with the 2 and 7 passed to CountAreaTiles in AreaTiles.
constexpr const char* kZooms = "2-7";

// The expected total, counted inside the test and not taken from the program's output.
int64_t AreaTiles()
{
    GeoArea area;
    std::string error;
    EXPECT_TRUE(ParseBoxArea(kBox, area, error));
    return CountAreaTiles(area, 2, 7);
}

} // namespace

// Each round starts or resumes the job, kills it and notes which tiles were on disk by then. A
// last run is left to finish, and the service's list of requests is then checked against those
// notes.
TEST(AreaCommandLine, AJobKilledAtRandomMomentsResumesWithoutAskingAgainForAStoredTile)
{
    ProgramFolder p;
    LoopbackService service;
    const std::string tile = PatternPng();
    // Slow enough that a kill lands in the middle of the job.
    service.SetHandler([tile](const ServiceRequest& request) -> std::optional<Answer> {
        Answer answer = Answer::Tile(tile);
        answer.delayMs = request.isTile ? 8 : 0;
        return answer;
    });
    // Set before the first Start, since a child gets its environment when it is started.
    setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    const std::vector<std::string> job{"--precache-area", kBox, "--zooms", kZooms, "--type", "map", "--source", "builtin"};
    std::vector<std::string> resume = job;
    resume.push_back("--resume");
    // Seeded afresh, so the kills fall at different moments in each run of the test.
    std::mt19937 random(std::random_device{}());
    // For each tile stored before a kill, how many requests the service had had by then: no
    // later request may ask for it.
    std::map<Tile, size_t> storedBy;
    int kills = 0;
    // The first round starts the job and later ones resume it, for as long as a journal shows that
    // it is unfinished.
    for (int round = 0; round < 4 && (round == 0 || FileExists(kAreaJournal)); ++round) {
        const pid_t pid = p.Start(round == 0 ? job : resume);
        ASSERT_GT(pid, 0);
        // Once the job has written its journal, at a random moment of its run.
        bool ended = false;
        // In a resumed round the journal is already there, so the wait ends at once and the kill
        // is timed from the start of the program. If the program exits first, waitpid reaps it
        // here and sets ended.
        ASSERT_TRUE(WaitFor([&] { return FileExists(kAreaJournal) || (ended = waitpid(pid, nullptr, WNOHANG) == pid); }))
            << "the job never began";
        // The pid has been reaped, so it must not be signalled or waited for again.
        if (ended)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random)));
        kill(pid, SIGKILL);
        // The process has to be gone before its journal and tiles are read, or they could still
        // change.
        WaitForExit(pid, 60);
        if (!FileExists(kAreaJournal))
            break; // it was done before the kill
        ++kills;
        AreaJobRecord record;
        std::string error;
        // The kill may land at any point of a write, yet the journal must still parse.
        ASSERT_TRUE(ReadAreaJournal(kAreaJournal, record, error)) << "a journal cut short: " << error;
        EXPECT_EQ(record.total, AreaTiles());
        // Requests are numbered from 0, so those made up to now have indices below this count.
        const size_t before = service.Requests().size();
        for (const Tile& tile : StoredTiles())
            storedBy.emplace(tile, before);
    }
    // Without a kill the checks below would prove nothing about resuming.
    EXPECT_GT(kills, 0) << "no kill landed in the middle of the job";
    RecordProperty("kills", kills);
    if (FileExists(kAreaJournal)) {
        const Result result = p.Run(resume);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("Done precaching the area!"), std::string::npos) << result.out;
    }
    const std::vector<ServiceRequest> requests = service.Requests();
    for (size_t i = 0; i < requests.size(); ++i) {
        // The fields go in the order of Tile: zoom, row, column.
        const auto stored = storedBy.find({requests[i].key.zoom, requests[i].key.y, requests[i].key.x});
        EXPECT_TRUE(!requests[i].isTile || stored == storedBy.end() || i < stored->second)
            << "asked again for a tile stored before a kill: " << requests[i].target;
    }
    EXPECT_FALSE(FileExists(kAreaJournal));
    EXPECT_EQ(static_cast<int64_t>(StoredTiles().size()), AreaTiles());
    // Every tile was asked for, and none more than twice (once more only if in flight at a kill).
    std::map<Tile, int> asked;
    for (const ServiceRequest& request : requests)
        if (request.isTile)
            ++asked[{request.key.zoom, request.key.y, request.key.x}];
    EXPECT_EQ(static_cast<int64_t>(asked.size()), AreaTiles());
    // Each kill can lose a tile that was asked for but not yet stored, so the limit is one request
    // per kill and one that succeeds.
    for (const auto& [key, times] : asked)
        EXPECT_LE(times, 1 + kills);
}

TEST(AreaCommandLine, EachKindOfAreaCountsAndTheRulesOfTheSourceHold)
{
    ProgramFolder p;
    LoopbackService service;
    service.SetHandler([tile = PatternPng()](const ServiceRequest&) { return std::optional<Answer>(Answer::Tile(tile)); });
    setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    const std::string url = service.Url("/{z}/{x}/{y}.png");
    // Both sources point at the loopback service, so a refusal can only come from the bulk and
    // maxtiles rules.
    WriteBytes("sources.ini", "[closed]\nmap=" + url + "\nbulk=false\n\n[capped]\nmap=" + url +
                                  "\nbulk=true\nmaxtiles=10\n");
    // The outer square touches 4 by 4 tiles at zoom 5. One of them, from 11.25 to 22.5 degrees
    // east, lies wholly inside the hole, which leaves 15.
    WriteBytes("area.geojson", R"({"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [
        [[0, 0], [40, 0], [40, 40], [0, 40], [0, 0]], [[10, 10], [30, 10], [30, 30], [10, 30], [10, 10]]]}})");
    WriteBytes("ride.gpx", "<gpx><trk><trkseg><trkpt lat=\"45\" lon=\"5\"/><trkpt lat=\"47\" lon=\"9\"/></trkseg>"
                           "</trk></gpx>");
    WriteBytes("bad.geojson", "{\"type\": \"Polygon\", \"coordinates\": [[[0, 0], [1, 0], [0, 0]]]}");

    // Dry runs: the counts and no request.
    const struct {
        // The first box crosses the 180 degree meridian: one tile at zoom 0, then 2 columns by 2
        // rows at zooms 1, 2 and 3, so 1 + 4 + 4 + 4 = 13.
        std::vector<std::string> options;
        std::string line;
    } dry[] = {
        {{"--precache-area", "170,-10,-170,10", "--zooms", "0-3"}, "The area holds 13 map tiles at zooms 0-3, 13 of"},
        {{"--precache-geojson", "area.geojson", "--zooms", "5-5"}, "The area holds 15 map tiles at zoom 5, 15 of"},
        {{"--precache-gpx", "ride.gpx", "--width", "2000", "--zooms", "4-5"}, "The area holds "},
    };
    for (const auto& d : dry) {
        std::vector<std::string> options = d.options;
        options.insert(options.end(), {"--type", "map", "--source", "builtin", "--dry-run"});
        const Result result = p.Run(options);
        EXPECT_EQ(result.status, 0) << result.err;
        // rfind from position 0 matches only at the start, so this tests for a prefix.
        EXPECT_EQ(result.out.rfind(d.line, 0), 0u) << result.out;
        EXPECT_NE(result.out.find("no size estimate is possible"), std::string::npos) << result.out;
    }
    EXPECT_EQ(service.RequestCount(), 0);

    // Status 2 marks a command line that is itself wrong, status 1 a well-formed request that is
    // refused. The 22 tiles of the capped case are 1 + 1 + 4 + 16 over zooms 2 to 5.
    const struct {
        std::vector<std::string> options;
        int status;
        std::string err;
    } refused[] = {
        {{"--precache-area", "0,0,10,10", "--zooms", "2-4", "--source", "closed"}, 1,
         "tilestash: The tile source does not permit bulk downloading\n"},
        {{"--precache-area", "0,0,40,40", "--zooms", "2-5", "--source", "capped"}, 1,
         "tilestash: The area holds 22 tiles, more than the 10 that the tile source allows in one job (maxtiles)\n"},
        {{"--precache-geojson", "bad.geojson", "--zooms", "2-4"}, 1,
         "tilestash: bad.geojson: at coordinates[0]: a ring is an array of at least four positions\n"},
        {{"--precache-gpx", "ride.gpx", "--zooms", "2-4"}, 2,
         "tilestash: --precache-gpx needs --width METRES (see tilestash --help)\n"},
        {{"--precache-area", "0,0,10,10", "--zooms", "4-2"}, 2,
         "tilestash: --zooms needs a range of zooms A-B from 0 to 19, not '4-2' (see tilestash --help)\n"},
        {{"--precache-area", "0,0,10,10", "--zooms", "2-4", "--resume", "--source", "builtin"}, 1,
         "tilestash: no interrupted area job to resume (precache-area.journal cannot be read)\n"},
    };
    for (const auto& r : refused) {
        std::vector<std::string> options = r.options;
        options.insert(options.end(), {"--type", "map"});
        const Result result = p.Run(options);
        EXPECT_EQ(result.status, r.status) << result.out << result.err;
        EXPECT_EQ(result.err, r.err);
    }
    // The count runs on from the dry runs, so neither group has asked for anything.
    EXPECT_EQ(service.RequestCount(), 0);

    // Within the cap the job runs.
    const Result ran = p.Run({"--precache-area", "0,0,40,40", "--zooms", "2-4", "--type", "map", "--source", "capped"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("Done precaching the area! 6 map tiles at zooms 2-4"), std::string::npos) << ran.out;
    // Zooms 2 to 4 hold 1 + 1 + 4 = 6 tiles, under the cap of 10. As nothing was requested
    // earlier, the total is this job's alone.
    EXPECT_EQ(service.RequestCount(), 6);
    // Counted again, nothing is left to fetch.
    const Result again = p.Run({"--precache-area", "0,0,40,40", "--zooms", "2-4", "--type", "map", "--source", "capped",
                                "--dry-run"});
    EXPECT_NE(again.out.find(", 0 of them not cached yet"), std::string::npos) << again.out;
}

TEST(AreaCommandLine, AnAreaWhoseTilesCannotBeStoredEndsAndSaysSo)
{
    LoopbackService service;
    service.SetHandler([tile = PatternPng()](const ServiceRequest&) { return std::optional<Answer>(Answer::Tile(tile)); });
    setenv("TILESTASH_MAP_HOST", service.Host().c_str(), 1);
    // Longer than the 255 bytes that common Linux file systems allow in one name.
    const std::string longGroup(300, 'g');
    const struct {
        const char* name;
        std::string sources; // of sources.ini
        std::vector<std::string> source;
        std::string cause;
        bool cacheFile; // a file named cache where the built-in source keeps its tiles
    } cases[] = {
        {"a file named cache", "", {"--source", "builtin"}, "Not a directory", true},
        {"a source group name too long for a folder",
         "[" + longGroup + "]\nmap=" + service.Url("/{z}/{x}/{y}.png") + "\nbulk=true\n", {"--source", longGroup},
         "File name too long", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the file named cache does not carry over to the next.
        ProgramFolder p;
        if (c.cacheFile)
            WriteBytes("cache", "not a folder");
        WriteBytes("sources.ini", c.sources);
        std::vector<std::string> options = {"--precache-area", kBox, "--zooms", "2-3", "--type", "map"};
        options.insert(options.end(), c.source.begin(), c.source.end());
        // The service is shared by the cases and its count keeps growing, so each case measures
        // the difference.
        const int before = service.RequestCount();
        const Result result = p.Run(options);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        // The box spans 2 by 2 tiles at zoom 2 and 2 columns by 3 rows at zoom 3, 10 in all. The
        // failures are summed up in one line with their cause.
        EXPECT_EQ(result.err, "tilestash: 10 tiles of the area could not be stored: " + c.cause + "\n");
        EXPECT_EQ(result.out.find("Done"), std::string::npos) << result.out;
        // Each tile asked for once, none stored, nothing left to resume.
        EXPECT_EQ(service.RequestCount() - before, 10);
        if (c.cacheFile) {
            // The file in the way must be left as it was, not replaced by a folder.
            EXPECT_EQ(ReadBytes("cache"), "not a folder");
        }
        EXPECT_FALSE(FileExists(kAreaJournal));
    }
}
