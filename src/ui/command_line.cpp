#include "ui/command_line.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

#include <FreeImage.h>

#include "download/download_worker.h"
#include "archive/mbtiles_export.h"
#include "download/precache.h"
#include "platform/working_folder.h"
#include "store/tile_store.h"
#include "ui/long_jobs.h"
#include "ui/map_view.h"
#include "ui/source_files.h"

namespace {

constexpr char kUsage[] =
    "Usage: tilestash [OPTION]\n"
    "Without an option, opens the map window.\n"
    "\n"
    "  --help                          show this text\n"
    "  --version                       show the program's version\n"
    "  --pack FILE                     pack the cache folder into FILE\n"
    "  --unpack FILE                   unpack the pack FILE into the cache folder\n"
    "  --export-mbtiles FILE --type T  write the tiles of map type T into the MBTiles FILE\n"
    "  --status-image ZOOM --type T    write Status.png for zoom level ZOOM (6 to 17)\n"
    "  --precache-zoom ZOOM --type T   download every missing tile of zoom level ZOOM\n"
    "                                  (-2 to 17) and wait until the queue is empty;\n"
    "                                  only for a source that permits bulk downloading\n"
    "  --source GROUP                  run the job on the tile source of that group of\n"
    "                                  sources.ini rather than the one the window shows\n"
    "\n"
    "T is map, satellite or overlay. The jobs work in the folder the window uses.\n";

int32_t TypeNamed(const std::string& name)
{
    if (name == "map")
        return Map;
    if (name == "satellite")
        return Satellite;
    if (name == "overlay")
        return Hybrid;
    return -1;
}

bool ReadZoom(const std::string& text, int32_t& zoom)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < kMinZoom || value > kMaxZoom)
        return false;
    zoom = static_cast<int32_t>(value);
    return true;
}

struct JobOption {
    const char* name;
    CommandJob job;
    bool takesFile; // else a zoom
    bool needsType;
};
constexpr JobOption kJobs[] = {
    {"--pack", CommandJob::Pack, true, false},
    {"--unpack", CommandJob::Unpack, true, false},
    {"--export-mbtiles", CommandJob::ExportMbtiles, true, true},
    {"--status-image", CommandJob::StatusImage, false, true},
    {"--precache-zoom", CommandJob::PrecacheZoom, false, true},
};

// One progress line, rewritten in place, while standard output is a terminal.
class TerminalProgress {
public:
    explicit TerminalProgress(const char* what) : what(what), shown(isatty(STDOUT_FILENO) == 1) {}
    ~TerminalProgress()
    {
        if (printed)
            std::printf("\n");
    }
    void Show(int64_t done, int64_t total)
    {
        if (!shown)
            return;
        if (total > 0)
            std::printf("\r%s: %lld of %lld", what, static_cast<long long>(done), static_cast<long long>(total));
        else
            std::printf("\r%s: %lld   ", what, static_cast<long long>(done));
        std::fflush(stdout);
        printed = true;
    }
    JobProgressFn Callable()
    {
        return [this](int64_t done, int64_t total) {
            Show(done, total);
            return true;
        };
    }

private:
    const char* what;
    bool shown;
    bool printed = false;
};

int Report(bool ok, const std::string& done, const std::string& failed)
{
    if (ok) {
        std::printf("%s\n", done.c_str());
        return 0;
    }
    std::fprintf(stderr, "tilestash: %s\n", failed.c_str());
    return 1;
}

// Runs a job with its progress line, and reports its outcome on a line of its own.
int RunWithProgress(const char* what, const std::function<bool(const JobProgressFn&)>& job, const std::string& done,
                    const std::string& failed)
{
    bool ok;
    {
        TerminalProgress progress(what);
        ok = job(progress.Callable());
    }
    return Report(ok, done, failed);
}

// The zoom-level walk of the menu's command, on this thread, with the view's eight workers
// fetching meanwhile; returns once the walk is over, the queue empty and no worker holds a key.
int PrecacheZoom(CTileStore& store, int32_t zoom, int32_t type)
{
    CDownloadWorkers workers;
    workers.Start(store, {}, ReadServiceEndpoints());
    auto progress = std::make_unique<TerminalProgress>("Tiles to fetch");
    const auto show = [&] { progress->Show(store.downloadQueue.GetDisplayCount(), 0); };
    PrecacheThread(MakeZoomLevelJob(store, show, zoom, type));
    // The queue empty with no worker busy, twice in a row: a worker that has just taken the
    // last key counts itself busy at once after.
    int idle = 0;
    while (idle < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool quiet = store.downloadQueue.IsEmpty() && workers.Context()->busy.load() == 0;
        idle = quiet ? idle + 1 : 0;
        show();
    }
    workers.Stop();
    progress.reset(); // the result goes below the progress line
    TileKey key;
    int64_t failed = 0;
    while (store.retrySet.PopFirst(key))
        ++failed;
    return Report(failed == 0, "Done precaching zoom level " + std::to_string(zoom) + "!",
                  std::to_string(failed) + " tiles of zoom level " + std::to_string(zoom) + " could not be fetched!");
}

int RunJob(const CommandLine& command)
{
    EnterWorkingFolder();
    // The source the window would show, unless another is named; its packs are opened.
    std::vector<std::string> problems;
    const std::vector<TileSource> sources = ReadTileSources(problems);
    PrintSourceProblems(problems);
    const size_t index = FindTileSource(sources, command.hasSource ? command.source : GetProfileString("source", ""));
    if (command.hasSource && index == sources.size()) {
        std::fprintf(stderr, "tilestash: no tile source of the group '%s'\n", command.source.c_str());
        return 2;
    }
    CTileStore store;
    store.UseSource(sources[index < sources.size() ? index : 0]);
    switch (command.job) {
    case CommandJob::Pack: {
        return RunWithProgress(
            "Tiles packed", [&](const JobProgressFn& progress) { return PackJob(store, command.file, progress); },
            kPackDone, kPackFailed);
    }
    case CommandJob::Unpack: {
        return RunWithProgress(
            "Tiles unpacked", [&](const JobProgressFn& progress) { return UnpackJob(store, command.file, progress); },
            kUnpackDone, kUnpackFailed);
    }
    default:
        break;
    }
    switch (command.job) {
    case CommandJob::ExportMbtiles: {
        return RunWithProgress(
            "Tiles exported",
            [&](const JobProgressFn& progress) { return ExportMbtiles(store, command.type, command.file, progress); },
            kExportDone, kExportFailed);
    }
    case CommandJob::StatusImage: {
        return RunWithProgress(
            "Rows looked at",
            [&](const JobProgressFn& progress) { return store.WriteStatusImage(command.zoom, command.type, progress); },
            "Done writing Status.png!", "Failed to write Status.png!");
    }
    default:
        // As the menu's precache commands are greyed out for it.
        if (!store.Source()->bulk) {
            std::fprintf(stderr, "tilestash: %s\n", kNoBulkDownloading);
            return 1;
        }
        return PrecacheZoom(store, command.zoom, command.type);
    }
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    CommandLine command;
    auto fail = [&](const std::string& error) {
        command.error = error;
        return command;
    };
    bool hasJob = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            return fail("unexpected argument '" + arg + "'");
        if (arg[1] != '-')
            continue; // the window system's
        if (arg == "--help" || arg == "--version") {
            if (hasJob)
                return fail(arg + " goes alone");
            command.job = arg == "--help" ? CommandJob::Help : CommandJob::Version;
            hasJob = true;
            continue;
        }
        if (arg == "--source") {
            if (i + 1 == args.size())
                return fail("--source needs the group of a tile source");
            command.hasSource = true;
            command.source = args[++i];
            continue;
        }
        if (arg == "--type") {
            if (i + 1 == args.size() || (command.type = TypeNamed(args[i + 1])) < 0)
                return fail("--type needs map, satellite or overlay");
            ++i;
            continue;
        }
        const JobOption* option = nullptr;
        for (const JobOption& o : kJobs)
            if (arg == o.name)
                option = &o;
        if (!option)
            return fail("unknown option '" + arg + "'");
        if (hasJob)
            return fail("one job at a time: " + arg + " after another");
        hasJob = true;
        command.job = option->job;
        if (i + 1 == args.size())
            return fail(arg + (option->takesFile ? " needs a file name" : " needs a zoom level"));
        const std::string& value = args[++i];
        if (option->takesFile)
            command.file = value;
        else if (!ReadZoom(value, command.zoom))
            return fail(arg + " needs a zoom level from -2 to 17, not '" + value + "'");
    }
    for (const JobOption& o : kJobs)
        if (o.job == command.job && o.needsType && command.type < 0)
            return fail(std::string(o.name) + " needs --type map, satellite or overlay");
    if (command.job == CommandJob::StatusImage && command.zoom < 6)
        return fail("--status-image needs a zoom level from 6 to 17");
    return command;
}

int RunCommandLine(const CommandLine& command)
{
    if (!command.error.empty()) {
        std::fprintf(stderr, "tilestash: %s (see tilestash --help)\n", command.error.c_str());
        return 2;
    }
    if (command.job == CommandJob::Help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command.job == CommandJob::Version) {
        std::printf("Tilestash %s\n", TILESTASH_VERSION);
        return 0;
    }
    FreeImage_Initialise(FALSE);
    const int status = RunJob(command);
    FreeImage_DeInitialise();
    return status;
}
