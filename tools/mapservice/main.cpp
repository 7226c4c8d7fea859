// tilestash-mapservice: the local map service the run script starts beside the program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <FreeImage.h>
#include <pthread.h>

#include "mapservice/map_service.h"

namespace {

void PrintUsage(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: tilestash-mapservice [options]\n"
                 "Serves map, satellite and overlay tiles for Tilestash over HTTP.\n"
                 "  --host ADDRESS      address to listen on (default 127.0.0.1)\n"
                 "  --port N            port to listen on, 0 for any free one (default 8017)\n"
                 "  --finest-zoom Z     most detailed zoom level drawn, 17 (whole world) down to -2;\n"
                 "                      more detailed tiles answer 404 (default 9)\n"
                 "  --picture FILE      world picture, plate carree JPEG\n"
                 "                      (default %s)\n"
                 "  --cache-mb N        memory kept for drawn tiles (default 256)\n"
                 "  --html              answer every tile request with an HTML page (for testing)\n"
                 "  --forbidden         answer every tile request with 403 (for testing)\n"
                 "  -h, --help          show this text and exit\n"
                 "  -V, --version       show the version and exit\n",
                 kBlueMarblePath);
}

// Accepts text only if the number takes up all of it: "80x" stops at the x and an empty string
// yields no digits, so both fail. Text too large for a long comes back as the largest long, which
// the range check then refuses for the limits used here. The value is written even when the result
// is false.
bool ReadNumber(const char* text, long min, long max, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= min && value <= max;
}

} // namespace

int main(int argc, char** argv)
{
    MapServiceOptions options;
    std::string picture = kBlueMarblePath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only a look ahead, null after the last argument. Options without a value leave it alone,
        // and it is then read as the next option.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long number = 0;
        // Steps past the value only once it is accepted, so the loop's own increment lands on the
        // next option. A negative number such as -2 is consumed here and never taken for an
        // option.
        const auto numberOption = [&](long min, long max) {
            if (value && ReadNumber(value, min, max, number)) {
                ++i;
                return true;
            }
            std::fprintf(stderr, "tilestash-mapservice: %s needs a number from %ld to %ld\n", arg.c_str(), min, max);
            return false;
        };
        const auto textOption = [&](std::string& out) {
            if (value) {
                out = value;
                ++i;
                return true;
            }
            std::fprintf(stderr, "tilestash-mapservice: %s needs a value\n", arg.c_str());
            return false;
        };
        bool good = true;
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        } else if (arg == "--version" || arg == "-V") {
            std::printf("tilestash-mapservice (Tilestash) %s\n", TILESTASH_VERSION);
            return 0;
        } else if (arg == "--html") {
            // This and --forbidden set the same field, so the later one on the command line wins.
            options.mode = AnswerMode::HtmlPage;
        } else if (arg == "--forbidden") {
            options.mode = AnswerMode::Forbidden;
        } else if (arg == "--host") {
            good = textOption(options.host);
        } else if (arg == "--picture") {
            good = textOption(picture);
        } else if (arg == "--port") {
            // After a failure the number is still stored below, but the check at the end of the
            // loop body leaves main before the options are used.
            good = numberOption(0, 65535);
            options.port = static_cast<int>(number);
        } else if (arg == "--finest-zoom") {
            good = numberOption(kMinZoom, kMaxZoom);
            options.finestZoom = static_cast<int32_t>(number);
        } else if (arg == "--cache-mb") {
            good = numberOption(1, 1 << 20);
            // Megabytes to bytes: 256 becomes 268435456. The cast comes before the shift so that
            // the arithmetic is done in size_t.
            options.cacheBytes = static_cast<size_t>(number) << 20;
        } else {
            std::fprintf(stderr, "tilestash-mapservice: unknown option \"%s\" (see --help)\n", arg.c_str());
            good = false;
        }
        // Status 2 means a bad command line; a service that cannot start gives 1.
        if (!good)
            return 2;
    }

    // Signals are taken by sigwait below; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Has to come before the service starts. A stop signal that arrives while the picture loads or
    // the service starts stays pending until sigwait takes it, instead of ending the process at
    // once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed would otherwise raise this signal, whose
    // default action ends the process; ignored, the write just returns an error.
    std::signal(SIGPIPE, SIG_IGN);

    FreeImage_Initialise(FALSE);
    std::shared_ptr<const CWorldPicture> world = CWorldPicture::Load(picture);
    if (!world) {
        std::fprintf(stderr,
                     "tilestash-mapservice: no world picture at %s (Debian package marble-qt-data); "
                     "drawing a plain synthetic world instead\n",
                     picture.c_str());
        world = CWorldPicture::Synthetic();
    }

    // The inner block destroys the service before FreeImage is shut down below, on the failure
    // path as well.
    int status = 0;
    {
        CMapService service(world, options);
        std::string error;
        if (!service.Start(&error)) {
            std::fprintf(stderr, "tilestash-mapservice: %s\n", error.c_str());
            status = 1;
        } else {
            const char* mode = options.mode == AnswerMode::HtmlPage  ? "; every tile answers with an HTML page"
                : options.mode == AnswerMode::Forbidden             ? "; every tile answers 403"
                                                                    : "";
            // Prints the port the service reports rather than the one asked for, since port 0 asks
            // for any free one.
            std::printf("tilestash-mapservice: serving http://%s:%d/ (zoom 17 to %d%s)\n", options.host.c_str(),
                        service.Port(), options.finestZoom, mode);
            // Output to a pipe or file is buffered, and the process now blocks, so without the
            // flush a script waiting for this line might not see it until exit.
            std::fflush(stdout);
            int received = 0;
            // Blocks the main thread until one of the three signals arrives; whichever it is, the
            // shutdown is the same and the status stays 0.
            sigwait(&stopSignals, &received);
            service.Stop();
        }
    }
    FreeImage_DeInitialise();
    return status;
}
