#include "ui/command_line.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

#include <FreeImage.h>

#include "download/area_job.h"
#include "download/download_worker.h"
#include "archive/mbtiles_export.h"
#include "area/area_files.h"
#include "archive/mbtiles_reader.h"
#include "download/precache.h"
#include "pack/tile_pack.h"
#include "platform/failure_note.h"
#include "platform/working_folder.h"
#include "serve/tile_server.h"
#include "store/tile_store.h"
#include "ui/long_jobs.h"
#include "ui/map_view.h"
#include "ui/source_files.h"
#include "ui/terminal_signals.h"

namespace {

constexpr char kBuiltInGroup[] = "builtin"; // --source's name for the built-in map service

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

// One progress line, rewritten in place, while standard output is a terminal. A terminal
// signal cancels the job at its next step.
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
        if (total > 0)
            ShowLine(std::to_string(done) + " of " + std::to_string(total));
        else
            ShowLine(std::to_string(done) + "   ");
    }
    void ShowLine(const std::string& text)
    {
        if (!shown)
            return;
        std::printf("\r%s: %s", what, text.c_str());
        std::fflush(stdout);
        printed = true;
    }
    JobProgressFn Callable()
    {
        return [this](int64_t done, int64_t total) {
            Show(done, total);
            return TerminalSignalNoted() == 0;
        };
    }

private:
    const char* what;
    bool shown;
    bool printed = false;
};

// The exit status of a job a terminal signal stopped, with the line that says so.
int ReportSignal(const std::string& kept)
{
    const int number = TerminalSignalNoted();
    std::fprintf(stderr, "tilestash: %s: the job was cancelled%s\n", strsignal(number), kept.c_str());
    return 128 + number;
}

// A relative path of the working folder as a whole path.
std::string InWorkingFolder(const std::string& path)
{
    char folder[PATH_MAX];
    return getcwd(folder, sizeof folder) ? std::string(folder) + "/" + path : path;
}

// The failure as "FILE: cause" where the job noted one, the file named as the command line
// named it or, inside the working folder, whole; else the text the window shows.
std::string FailureLine(const CommandLine& command, const std::string& failed)
{
    const FailureNote& note = FirstFailureNote();
    if (note.path.empty())
        return failed;
    const std::string& file = note.path == command.file ? command.fileAsGiven
                              : note.path[0] == '/'     ? note.path
                                                        : InWorkingFolder(note.path);
    return file + ": " + note.reason;
}

int Report(bool ok, const std::string& done, const std::string& failed)
{
    if (ok) {
        std::printf("%s\n", done.c_str());
        return 0;
    }
    std::fprintf(stderr, "tilestash: %s\n", failed.c_str());
    return 1;
}

// Runs a job with its progress line, and reports its outcome on a line of its own: done()
// once it is done, the failure, or the signal that cancelled it and the file kept as it was.
int RunWithProgress(const CommandLine& command, const char* what, const std::function<bool(const JobProgressFn&)>& job,
                    const std::function<std::string()>& done, const std::string& failed, const std::string& kept)
{
    bool ok;
    ClearFailureNote();
    {
        TerminalProgress progress(what);
        ok = job(progress.Callable());
    }
    if (!ok && TerminalSignalNoted())
        return ReportSignal(kept.empty() ? std::string() : ", " + kept + " left as it was");
    return Report(ok, ok ? done() : std::string(), ok ? std::string() : FailureLine(command, failed));
}

// Names the source a job worked on: its name, with what --source calls it.
std::string SourceTitle(const TileSource& source)
{
    return source.name + " (" + (source.IsBuiltIn() ? kBuiltInGroup : source.group) + ")";
}

// The tiles and missing markers of a pack file's index, all map types together.
std::string PackTileCount(const std::string& path)
{
    const std::unique_ptr<TilePack> pack = OpenPack(path);
    int64_t tiles = 0, markers = 0;
    for (int32_t type = 0; pack && type < kMapTypeCount; ++type)
        for (const PackIndex::Tile& tile : pack->index[type].tiles)
            ++(tile.entry.length == kMissingEntry ? markers : tiles);
    return TileCount(tiles, "", markers);
}

// Watches for a terminal signal from its making until Finish: the signal stops the download
// queue, which ends a precache walk, its waits and the workers' waits.
class QueueStopOnSignal {
public:
    explicit QueueStopOnSignal(CTileQueue& queue) : queue(queue), watcher([this] { Watch(); }) {}
    ~QueueStopOnSignal() { Finish(); }
    void Finish()
    {
        over = true;
        if (watcher.joinable())
            watcher.join();
    }

private:
    // The watcher's life: from the making until Finish, or until a signal stops the queue.
    void Watch()
    {
        while (!over.load() && TerminalSignalNoted() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!over.load())
            queue.Stop();
    }

    CTileQueue& queue;
    std::atomic<bool> over{false};
    std::thread watcher;
};

// The zoom-level walk of the menu's command, on this thread, with the view's eight workers
// fetching meanwhile; returns once the walk is over, the queue empty and no worker holds a key,
// or once a full disk stopped the precache. A terminal signal stops the walk, the queue and the
// workers.
int PrecacheZoom(CTileStore& store, int32_t zoom, int32_t type)
{
    CDownloadWorkers workers;
    // A job ends: a tile that keeps failing is given up after its last attempt.
    workers.boundedRetries = true;
    workers.queueCompleted = false; // no view redraws what was fetched
    workers.Start(store, {}, ReadServiceEndpoints());
    auto progress = std::make_unique<TerminalProgress>("Tiles to fetch");
    const auto show = [&] { progress->Show(store.downloadQueue.GetDisplayCount(), 0); };
    // From the walk's start until the wait below is over.
    QueueStopOnSignal watcher(store.downloadQueue);
    PrecacheThread(MakeZoomLevelJob(store, show, zoom, type));
    // The queue empty with no worker busy and no retry waiting, twice in a row: a worker that
    // has just taken the last key counts itself busy at once after.
    int idle = 0;
    while (idle < 2 && TerminalSignalNoted() == 0 && !store.downloadQueue.WalkStopped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool quiet = store.downloadQueue.IsEmpty() && workers.Context()->busy.load() == 0 &&
                           store.retries.Waiting() == 0;
        idle = quiet ? idle + 1 : 0;
        show();
    }
    watcher.Finish();
    workers.Stop();
    progress.reset(); // the result goes below the progress line
    if (TerminalSignalNoted())
        return ReportSignal({});
    const std::string failure = PrecacheFailure(store, " of zoom level " + std::to_string(zoom));
    return Report(failure.empty(),
                  "Done precaching zoom level " + std::to_string(zoom) + "! " + TypeWord(type) + " tiles of " +
                      SourceTitle(*store.Source()) + " in " + InWorkingFolder(store.Source()->layout.cacheRoot),
                  failure);
}

int RunPack(const CommandLine& command, CTileStore& store)
{
    return RunWithProgress(
        command, "Tiles packed", [&](const JobProgressFn& progress) { return PackJob(store, command.file, progress); },
        [&] {
            return std::string(kPackDone) + " " + PackTileCount(command.file) + " of " + SourceTitle(*store.Source()) +
                   " in " + command.file;
        },
        kPackFailed, command.fileAsGiven);
}

int RunUnpack(const CommandLine& command, CTileStore& store)
{
    return RunWithProgress(
        command, "Tiles unpacked", [&](const JobProgressFn& progress) { return UnpackJob(store, command.file, progress); },
        [&] {
            return std::string(kUnpackDone) + " " + PackTileCount(command.file) + " of " + command.file + " in " +
                   InWorkingFolder(store.Source()->layout.cacheRoot) + ", for " + SourceTitle(*store.Source());
        },
        kUnpackFailed, {});
}

// The one layer of --type, in the format's file.
int RunExport(const CommandLine& command, CTileStore& store, ArchiveFormat format)
{
    const ArchiveKind& kind = KindOf(format);
    return RunWithProgress(
        command, "Tiles exported",
        [&](const JobProgressFn& progress) {
            return ExportLayerJob(store, command.type, command.file, progress, format);
        },
        [&] {
            return std::string(kind.done) + " " + TileCount(kind.count(command.file), TypeWord(command.type)) + " of " +
                   SourceTitle(*store.Source()) + " in " + command.file;
        },
        kind.failed, command.fileAsGiven);
}

int RunExportMbtiles(const CommandLine& command, CTileStore& store)
{
    return RunExport(command, store, ArchiveFormat::Mbtiles);
}

int RunExportPmtiles(const CommandLine& command, CTileStore& store)
{
    return RunExport(command, store, ArchiveFormat::Pmtiles);
}

int RunExportGeoPackage(const CommandLine& command, CTileStore& store)
{
    return RunExport(command, store, ArchiveFormat::GeoPackage);
}

int RunStatusImage(const CommandLine& command, CTileStore& store)
{
    int64_t cached = 0;
    return RunWithProgress(
        command, "Rows looked at",
        [&](const JobProgressFn& progress) {
            return store.WriteStatusImage(command.zoom, command.type, progress, &cached);
        },
        [&] {
            return "Done writing Status.png! " + std::to_string(cached) + " cached " + TypeWord(command.type) +
                   (cached == 1 ? " tile" : " tiles") + " of zoom level " + std::to_string(command.zoom) + " of " +
                   SourceTitle(*store.Source()) + " in " + InWorkingFolder("Status.png");
        },
        "Failed to write Status.png!", "Status.png");
}

int RunPrecacheZoom(const CommandLine& command, CTileStore& store)
{
    // As the menu's precache commands are greyed out for it.
    if (!store.Source()->bulk) {
        std::fprintf(stderr, "tilestash: %s\n", kNoBulkDownloading);
        return 1;
    }
    const std::string nothing = NothingToFetch(*store.Source(), command.zoom, command.type);
    if (!nothing.empty()) {
        std::fprintf(stderr, "tilestash: nothing to fetch: %s\n", nothing.c_str());
        return 1;
    }
    return PrecacheZoom(store, command.zoom, command.type);
}

// An area precache: the area read, its tiles counted against the cache and the cap, then,
// unless it is a dry run, walked with the view's eight workers fetching, from the journal's
// place when resumed. A terminal signal stops it with the journal kept.
int RunPrecacheArea(const CommandLine& command, CTileStore& store, AreaKind kind)
{
    AreaJobRecord record;
    record.spec.kind = kind;
    record.spec.text = record.spec.kind == AreaKind::Box ? command.area : command.file;
    record.spec.widthMetres = record.spec.kind == AreaKind::Gpx ? command.widthMetres : 0;
    GeoArea area;
    std::string error;
    if (!LoadArea(record.spec, area, error)) {
        // The file as the command line named it.
        if (!command.file.empty() && error.rfind(command.file, 0) == 0)
            error = command.fileAsGiven + error.substr(command.file.size());
        std::fprintf(stderr, "tilestash: %s\n", error.c_str());
        return 1;
    }
    const std::shared_ptr<const TileSource> source = store.Source();
    record = NewAreaJob(*source, record.spec, area, command.type, command.firstZoom, command.lastZoom);
    if (!AreaJobAllowed(*source, record.total, error)) {
        std::fprintf(stderr, "tilestash: %s\n", error.c_str());
        return 1;
    }
    const AreaCensus census = TakeAreaCensus(store, area, record.firstZoom, record.lastZoom, record.type);
    std::printf("%s\n", AreaCensusLine(census, record.firstZoom, record.lastZoom, TypeWord(record.type)).c_str());
    std::fflush(stdout);
    if (command.dryRun)
        return 0;
    if (command.resume) {
        AreaJobRecord saved;
        if (!ReadAreaJournal(kAreaJournal, saved, error)) {
            std::fprintf(stderr, "tilestash: %s\n", error.c_str());
            return 1;
        }
        if (!SameAreaJob(saved, record)) {
            std::fprintf(stderr, "tilestash: the interrupted area job of %s is another one (its area is %s at zooms %d-%d)\n",
                         InWorkingFolder(kAreaJournal).c_str(), saved.spec.text.c_str(), saved.firstZoom, saved.lastZoom);
            return 1;
        }
        record.done = saved.done;
        record.counts = saved.counts;
    }
    AreaJob job{store, {}, record, std::move(area)};
    CDownloadWorkers workers;
    // A job ends: a tile that keeps failing is given up after its last attempt.
    workers.boundedRetries = true;
    workers.queueCompleted = false; // no view redraws what was fetched
    workers.Start(store, {}, ReadServiceEndpoints());
    auto progress = std::make_unique<TerminalProgress>("Area");
    const auto show = [&] {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - job.progress->started).count();
        progress->ShowLine(AreaProgressLine(*job.progress, seconds));
    };
    job.window = show;
    // From the walk's start until the job, its wait for the last tiles included, is over.
    QueueStopOnSignal watcher(store.downloadQueue);
    RunAreaJob(job);
    watcher.Finish();
    workers.Stop();
    show();
    progress.reset(); // the result goes below the progress line
    if (TerminalSignalNoted())
        return ReportSignal(std::string(", ") + InWorkingFolder(kAreaJournal) + " kept for --resume");
    std::string failure = PrecacheFailure(store, " of the area");
    if (failure.empty() && job.progress->state != 2)
        failure = "the job stopped before its end";
    return Report(failure.empty(),
                  "Done precaching the area! " + TileCount(record.total, TypeWord(record.type)) + " at zooms " +
                      std::to_string(record.firstZoom) + "-" + std::to_string(record.lastZoom) + " of " +
                      SourceTitle(*source) + " in " + InWorkingFolder(source->layout.cacheRoot),
                  failure + (job.progress->state == 2 ? "" : "; --resume goes on with it"));
}

int RunPrecacheBox(const CommandLine& command, CTileStore& store)
{
    return RunPrecacheArea(command, store, AreaKind::Box);
}

int RunPrecacheGeoJson(const CommandLine& command, CTileStore& store)
{
    return RunPrecacheArea(command, store, AreaKind::GeoJson);
}

int RunPrecacheGpx(const CommandLine& command, CTileStore& store)
{
    return RunPrecacheArea(command, store, AreaKind::Gpx);
}

// Serves every source, or the one of --source, with every layer or the one of --type, until
// SIGINT, SIGTERM or SIGHUP.
int RunServe(const CommandLine& command, CTileStore& store)
{
    // Blocked before the server's threads start, so that they inherit the mask and the
    // signal is taken here alone.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, number);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::vector<std::string> problems; // printed when the sources were read for the job
    const std::vector<TileSource> sources =
        command.hasSource ? std::vector<TileSource>{*store.Source()} : ReadTileSources(problems);
    problems.clear();
    const CServedCatalog catalog(sources, problems, command.type);
    PrintSourceProblems(problems);
    if (catalog.Layers().empty()) {
        // Only a source named by --source can lack the layer: the built-in one has them all.
        std::fprintf(stderr, "tilestash: nothing to serve: %s\n", kNoTilesOfType);
        return 1;
    }
    CTileServer server(catalog);
    ServeOptions options;
    options.address = command.serve;
    std::string error;
    if (!server.Start(options, error)) {
        std::fprintf(stderr, "tilestash: %s\n", error.c_str());
        return 1;
    }
    const size_t layers = catalog.Layers().size();
    std::printf("Serving %zu %s at %s/ until interrupted\n", layers, layers == 1 ? "layer" : "layers",
                server.BaseUrl().c_str());
    std::fflush(stdout);
    // One noted before the mask was set has been taken already.
    int number = TerminalSignalNoted();
    if (number == 0)
        sigwait(&stopSignals, &number);
    server.Stop();
    std::printf("Stopped serving\n");
    return 0;
}

// What reading an option's value gives: empty when it is taken, else the error line.
using ValueReader = std::string (*)(CommandLine& command, const CommandOption& option, const char* value);

} // namespace

struct CommandOption {
    const char* name;  // the long form, after its "--"
    char letter;       // the short form, after its "-", or 0
    const char* value; // the value's name in --help; null for an option without a value
    const char* help;  // its lines in --help, separated by '\n'
    ValueReader read;  // stores the option (and its value; null when it has none) in the command
    // A job's option: runs the job on the store of the source it works on; null for the
    // options that only say how a job runs.
    int (*run)(const CommandLine& command, CTileStore& store) = nullptr;
    bool needsType = false;  // the job needs --type
    int32_t lowestZoom = kMinZoom; // the lowest zoom level of a ZOOM value
};

namespace {

std::string Needs(const CommandOption& option, const std::string& what, const char* value)
{
    std::string error = std::string("--") + option.name + " needs " + what;
    if (value && *value)
        error += std::string(", not '") + value + "'";
    return error;
}

std::string ReadHelp(CommandLine& command, const CommandOption&, const char*)
{
    command.info = CommandLine::Info::Help;
    return {};
}

std::string ReadVersion(CommandLine& command, const CommandOption&, const char*)
{
    command.info = CommandLine::Info::Version;
    return {};
}

std::string ReadFile(CommandLine& command, const CommandOption& option, const char* value)
{
    if (!value || !*value)
        return Needs(option, "a file name", value);
    command.file = value;
    return {};
}

std::string ReadZoom(CommandLine& command, const CommandOption& option, const char* value)
{
    char* end = nullptr;
    const long zoom = value ? std::strtol(value, &end, 10) : 0;
    if (!value || !*value || *end != '\0' || zoom < option.lowestZoom || zoom > kMaxZoom)
        return Needs(option,
                     "a zoom level from " + std::to_string(option.lowestZoom) + " to " + std::to_string(kMaxZoom),
                     value);
    command.zoom = static_cast<int32_t>(zoom);
    return {};
}

std::string ReadType(CommandLine& command, const CommandOption& option, const char* value)
{
    if (!value || (command.type = TypeNamed(value)) < 0)
        return Needs(option, "map, satellite or overlay", value);
    return {};
}

std::string ReadServeAddress(CommandLine& command, const CommandOption& option, const char* value)
{
    std::string error;
    if (!value || !*value)
        return Needs(option, "[ADDRESS:]PORT", value);
    if (!ParseServeAddress(value, command.serve, error))
        return Needs(option, "[ADDRESS:]PORT", value) + ": " + error;
    return {};
}

std::string ReadSource(CommandLine& command, const CommandOption& option, const char* value)
{
    if (!value)
        return Needs(option, "the group of a tile source", value);
    command.hasSource = true;
    command.source = value;
    return {};
}

std::string ReadBox(CommandLine& command, const CommandOption& option, const char* value)
{
    GeoArea area;
    std::string error;
    if (!value)
        return Needs(option, "WEST,SOUTH,EAST,NORTH in degrees", value);
    if (!ParseBoxArea(value, area, error))
        return std::string("--") + option.name + ": " + error;
    command.area = value;
    return {};
}

std::string ReadZooms(CommandLine& command, const CommandOption& option, const char* value)
{
    int first = -1, last = -1, length = 0;
    const std::string range = "a range of zooms A-B from 0 to " + std::to_string(kAreaMaxZoom);
    if (!value || std::sscanf(value, "%d-%d%n", &first, &last, &length) != 2 || value[length] != '\0' ||
        !std::isdigit(static_cast<unsigned char>(value[0])) || first < 0 || first > last || last > kAreaMaxZoom)
        return Needs(option, range, value);
    command.firstZoom = first;
    command.lastZoom = last;
    return {};
}

std::string ReadWidth(CommandLine& command, const CommandOption& option, const char* value)
{
    char* end = nullptr;
    const double width = value ? std::strtod(value, &end) : 0;
    if (!value || !*value || *end != '\0' || !(width > 0 && width <= kMaxCorridorMetres))
        return Needs(option, "a width in metres, more than 0 and at most 1000000", value);
    command.widthMetres = width;
    return {};
}

std::string ReadDryRun(CommandLine& command, const CommandOption&, const char*)
{
    command.dryRun = true;
    return {};
}

std::string ReadResume(CommandLine& command, const CommandOption&, const char*)
{
    command.resume = true;
    return {};
}

// Every option of the program, in the order --help lists them.
const CommandOption kOptions[] = {
    {"pack", 0, "FILE", "pack the cache folder into FILE", ReadFile, RunPack},
    {"unpack", 0, "FILE", "unpack the map pack FILE into the cache folder", ReadFile, RunUnpack},
    {"export-mbtiles", 0, "FILE", "write the tiles of the map type of --type into the\nMBTiles FILE", ReadFile,
     RunExportMbtiles, true},
    {"export-pmtiles", 0, "FILE", "write the tiles of the map type of --type into the\nPMTiles archive FILE", ReadFile,
     RunExportPmtiles, true},
    {"export-geopackage", 0, "FILE", "write the tiles of the map type of --type into the\nGeoPackage FILE", ReadFile,
     RunExportGeoPackage, true},
    {"status-image", 0, "ZOOM", "write Status.png, the state of every tile of zoom\nlevel ZOOM (6 to 17)", ReadZoom,
     RunStatusImage, true, 6},
    {"precache-zoom", 0, "ZOOM",
     "download every missing tile of zoom level ZOOM\n(-2 to 17) and wait until the queue is empty;\nonly for a "
     "source that permits bulk downloading",
     ReadZoom, RunPrecacheZoom, true},
    {"precache-area", 0, "WEST,SOUTH,EAST,NORTH",
     "download every missing tile of the box, in degrees\n(west beyond east crosses the antimeridian), at\nthe zooms "
     "of --zooms; only for a source that\npermits bulk downloading, up to its maxtiles",
     ReadBox, RunPrecacheBox, true},
    {"precache-geojson", 0, "FILE", "the same for the Polygons and MultiPolygons of the\nGeoJSON FILE", ReadFile,
     RunPrecacheGeoJson, true},
    {"precache-gpx", 0, "FILE", "the same for everything within --width of the\ntracks and routes of the GPX FILE",
     ReadFile, RunPrecacheGpx, true},
    {"serve", 0, "[ADDRESS:]PORT",
     "serve the tiles of every source to other programs\nover HTTP on PORT (0: any free one) of ADDRESS\n(by default "
     "127.0.0.1, this machine alone) until\ninterrupted; the paths are listed at /; with\n--source, --type only that "
     "source, that map type",
     ReadServeAddress, RunServe},
    {"type", 0, "TYPE", "the map type of the job: map, satellite or overlay", ReadType},
    {"zooms", 0, "A-B", "the zooms of an area precache, counted the usual\nway: 0 is the whole world in one tile", ReadZooms},
    {"width", 0, "METRES", "how far the area of --precache-gpx reaches from\nthe tracks and routes", ReadWidth},
    {"dry-run", 0, nullptr, "count an area precache's tiles, how many are not\ncached yet and what they may weigh; "
     "fetch nothing", ReadDryRun},
    {"resume", 0, nullptr, "go on with the same area precache where it was\ninterrupted, as its journal "
     "precache-area.journal\nin the working folder says", ReadResume},
    {"source", 0, "GROUP",
     "run the job on the tile source of that group of\nsources.ini, or on the built-in map service for\n\"builtin\"; "
     "without it, on the source the window\nshowed last",
     ReadSource},
    {"help", 'h', nullptr, "show this text and exit", ReadHelp},
    {"version", 'V', nullptr, "show the program's version and exit", ReadVersion},
};

constexpr char kUsageHead[] = "Usage: tilestash [OPTION]...\n"
                              "Without a job, opens the map window; with one, runs it without a window.\n";
constexpr char kUsageTail[] =
    "\n"
    "Each option's value may also follow it after '=' (--pack=FILE).\n"
    "ZOOM counts the program's way: 17 shows the whole world in one tile, and each\n"
    "level below it doubles the tiles across, down to -2. The minzoom and maxzoom\n"
    "of sources.ini count the usual web-map way, 0 being the whole world: zoom z\n"
    "there is zoom 17 - z here.\n"
    "FILE is taken relative to the folder the command is started in; the jobs work\n"
    "on the cache in the folder the window uses. Every line a job writes names the\n"
    "tile source it worked on.\n"
    "Qt's own options (-platform NAME, -style NAME, -display HOST:N...) are passed\n"
    "to Qt.\n"
    "\n"
    "Exit status: 0 when the job is done, 1 when it failed, 2 for a wrong command\n"
    "line, 128 + N when signal N (SIGINT, SIGTERM, SIGHUP) cancelled the job\n"
    "(--serve, which runs until a signal, ends with 0).\n";

std::string UsageText()
{
    constexpr size_t kHelpColumn = 30;
    std::string text = kUsageHead;
    for (const CommandOption& option : kOptions) {
        if (&option == kOptions || !option.run != !(&option - 1)->run)
            text += option.run ? "\nJobs, one at a time:\n" : "\nOptions:\n";
        std::string line = option.letter ? std::string("  -") + option.letter + ", " : std::string(6, ' ');
        line += std::string("--") + option.name;
        if (option.value)
            line += std::string("=") + option.value;
        line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ')
                                               : "\n" + std::string(kHelpColumn, ' ');
        for (const char* c = option.help; *c; ++c)
            line += *c == '\n' ? "\n" + std::string(kHelpColumn, ' ') : std::string(1, *c);
        text += line + "\n";
    }
    return text + kUsageTail;
}

// Qt's options for a program with widgets under X11 or Wayland; those in the second list take
// the argument after them as their value. Qt reads them with one dash or two.
constexpr const char* kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
constexpr const char* kQtOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",     "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "geometry",       "title",         "icon",       "session",         "display",
    "name",     "visual",             "style",         "stylesheet", "qmljsdebugger",
};

// How many arguments, from args[i] on, are one of Qt's options: 0 when args[i] is none, -1
// when it is one that lacks its value.
int QtArguments(const std::vector<std::string>& args, size_t i)
{
    std::string name = args[i].substr(args[i][1] == '-' ? 2 : 1);
    // "-style=Fusion" and "-qmljsdebugger=port:..." carry their value.
    const bool hasValue = name.find('=') != std::string::npos;
    name = name.substr(0, name.find('='));
    for (const char* flag : kQtFlags)
        if (name == flag && !hasValue)
            return 1;
    for (const char* option : kQtOptionsWithValue)
        if (name == option)
            return hasValue ? 1 : i + 1 < args.size() ? 2 : -1;
    return 0;
}

const CommandOption* OptionNamed(const std::string& name, char letter)
{
    for (const CommandOption& option : kOptions)
        if (letter ? option.letter == letter : name == option.name)
            return &option;
    return nullptr;
}

// What is wrong with the options of area precaches: missing where the job needs them, given
// without it, or at odds. Empty when nothing is.
std::string AreaOptionsProblem(const CommandLine& command)
{
    const auto run = command.job ? command.job->run : nullptr;
    const bool gpx = run == RunPrecacheGpx, areaJob = gpx || run == RunPrecacheBox || run == RunPrecacheGeoJson;
    if (areaJob && command.firstZoom < 0)
        return std::string("--") + command.job->name + " needs --zooms A-B";
    if (gpx && command.widthMetres < 0)
        return "--precache-gpx needs --width METRES";
    if (!gpx && command.widthMetres >= 0)
        return "--width goes with --precache-gpx";
    const std::pair<const char*, bool> given[] = {
        {"--zooms", command.firstZoom >= 0}, {"--dry-run", command.dryRun}, {"--resume", command.resume}};
    for (const auto& [option, isGiven] : given)
        if (isGiven && !areaJob)
            return std::string(option) + " goes with --precache-area, --precache-geojson or --precache-gpx";
    if (command.dryRun && command.resume)
        return "--dry-run and --resume go one at a time";
    return {};
}

int RunJob(CommandLine command)
{
    // File names are the shell's: relative to the folder the command was started in.
    command.fileAsGiven = command.file;
    if (!command.file.empty() && command.file[0] != '/') {
        char folder[PATH_MAX];
        if (!getcwd(folder, sizeof folder)) {
            std::fprintf(stderr, "tilestash: the current folder: %s\n", std::strerror(errno));
            return 1;
        }
        command.file = std::string(folder) + "/" + command.file;
    }
    EnterWorkingFolder();
    // The source the window would show, unless another is named; its packs are opened.
    std::vector<std::string> problems;
    const std::vector<TileSource> sources = ReadTileSources(problems);
    PrintSourceProblems(problems);
    const std::string group = !command.hasSource           ? GetProfileString("source", "")
                              : command.source == kBuiltInGroup ? std::string()
                                                                : command.source;
    const size_t index = FindTileSource(sources, group);
    if (command.hasSource && index == sources.size()) {
        std::fprintf(stderr, "tilestash: no tile source of the group '%s'\n", command.source.c_str());
        return 2;
    }
    CTileStore store;
    store.UseSource(sources[index < sources.size() ? index : 0]);
    return command.job->run(command, store);
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    CommandLine command;
    const CommandOption* setting = nullptr; // the first option given that is not a job
    for (size_t i = 0; i < args.size() && command.error.empty() && command.info == CommandLine::Info::None; ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            command.error = "unexpected argument '" + arg + "'";
            break;
        }
        const bool isLong = arg[1] == '-';
        const size_t equals = isLong ? arg.find('=') : std::string::npos;
        const CommandOption* option =
            isLong ? OptionNamed(arg.substr(2, equals - 2), 0) : arg.size() == 2 ? OptionNamed({}, arg[1]) : nullptr;
        if (!option) {
            const int qt = QtArguments(args, i);
            if (qt > 0) {
                i += size_t(qt) - 1;
                continue;
            }
            command.error = qt < 0 ? arg + " needs a value" : "unknown option '" + arg.substr(0, equals) + "'";
            break;
        }
        const char* value = nullptr;
        if (equals != std::string::npos) {
            if (!option->value) {
                command.error = std::string("--") + option->name + " takes no value";
                break;
            }
            value = arg.c_str() + equals + 1;
        } else if (option->value && i + 1 < args.size()) {
            value = args[++i].c_str();
        }
        if (option->run) {
            if (command.job) {
                command.error = "one job at a time: --" + std::string(option->name) + " after --" + command.job->name;
                break;
            }
            command.job = option;
        }
        if (!option->run && !setting)
            setting = option;
        command.error = option->read(command, *option, value);
    }
    if (!command.error.empty() || command.info != CommandLine::Info::None)
        return command;
    if (command.job && command.job->needsType && command.type < 0)
        command.error = std::string("--") + command.job->name + " needs --type map, satellite or overlay";
    // The window takes none of them: without a job they would be ignored unseen.
    if (!command.job && setting)
        command.error = std::string("--") + setting->name + " goes with a job";
    if (command.error.empty())
        command.error = AreaOptionsProblem(command);
    return command;
}

int RunCommandLine(const CommandLine& command)
{
    if (!command.error.empty()) {
        std::fprintf(stderr, "tilestash: %s (see tilestash --help)\n", command.error.c_str());
        return 2;
    }
    if (command.info == CommandLine::Info::Help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (command.info == CommandLine::Info::Version) {
        std::printf("Tilestash %s\n", TILESTASH_VERSION);
        return 0;
    }
    NoteTerminalSignals();
    FreeImage_Initialise(FALSE);
    const int status = RunJob(command);
    FreeImage_DeInitialise();
    return status;
}
