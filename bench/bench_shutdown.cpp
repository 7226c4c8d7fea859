// The real program closed by SIGTERM (the way its Exit command closes it): the time from the
// signal to the end of the process, once with every download worker idle and once with every
// worker that has a tile waiting on a loopback service that never answers. The baseline is the
// same program ended by SIGKILL in the same state: what the system itself takes to end it.
// Each start gets a fresh program folder (a copy of the executable) and its own settings.
//
//   bench_shutdown                              the program of this build
//   BENCH_TILESTASH=/path/tilestash bench_shutdown   another build's, for a before and after

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include "bench_ratios.h"
#include "support/loopback_service.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

enum class Workers { Idle, Busy };

// The build's own program, or another build's named by BENCH_TILESTASH (to compare two builds
// on the same machine at the same time).
std::string Program()
{
    const char* other = std::getenv("BENCH_TILESTASH");
    return other && *other ? other : TILESTASH_PROGRAM;
}

// One start of the program in a folder of its own, talking to service.
class ProgramRun {
public:
    explicit ProgramRun(const LoopbackService& service)
    {
        char pattern[] = "/tmp/bench_shutdown.XXXXXX";
        folder = mkdtemp(pattern);
        fs::copy_file(Program(), folder + "/tilestash");
        fs::create_directory(folder + "/config");
        std::vector<std::string> environment = {
            "QT_QPA_PLATFORM=offscreen",          "XDG_CONFIG_HOME=" + folder + "/config",
            "TILESTASH_MAP_HOST=" + service.Host(), "TILESTASH_SATELLITE_HOST=" + service.Host(),
            "HOME=" + folder,
        };
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = folder + "/tilestash";
        char* argv[] = {program.data(), nullptr};
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execve(program.c_str(), argv, envp.data());
            _exit(127);
        }
    }
    ~ProgramRun()
    {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Sends the signal and waits for the process to end; the seconds in between.
    double EndWith(int signal)
    {
        auto start = Clock::now();
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        ended = true;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    bool Running() { return waitpid(pid, nullptr, WNOHANG) == 0; }

private:
    std::string folder;
    pid_t pid = -1;
    bool ended = false;
};

// Waits until the program has asked for the tiles of its first view and, for idle workers,
// has had every answer: no request for a while. False when it never asked or ended.
bool WaitUntilSettled(ProgramRun& run, const LoopbackService& service, int before, Workers workers)
{
    const auto limit = Clock::now() + std::chrono::seconds(20);
    int seen = before;
    auto lastChange = Clock::now();
    while (Clock::now() < limit && run.Running()) {
        int now = service.RequestCount();
        if (now != seen) {
            seen = now;
            lastChange = Clock::now();
        }
        // Every worker with a tile is held; idle ones have had their 404 at once.
        auto quiet = Clock::now() - lastChange;
        if (seen > before && quiet > std::chrono::milliseconds(workers == Workers::Busy ? 300 : 500))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void Measure(benchmark::State& state, Workers workers, int signal)
{
    LoopbackService service;
    if (workers == Workers::Busy)
        service.SetFallback(Answer::Silent());
    double longest = 0;
    int iteration = 0;
    for (auto _ : state) {
        ProgramRun run(service);
        if (!WaitUntilSettled(run, service, service.RequestCount(), workers)) {
            state.SkipWithError("the program did not start or asked for nothing");
            return;
        }
        // The signal falls at another moment of the idle workers' waits each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(iteration++ * 125));
        double seconds = run.EndWith(signal);
        longest = std::max(longest, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["longest_ms"] = longest * 1000;
}

void BM_SigtermIdleWorkers(benchmark::State& state)
{
    Measure(state, Workers::Idle, SIGTERM);
}

void BM_SigtermBusyWorkers(benchmark::State& state)
{
    Measure(state, Workers::Busy, SIGTERM);
}

void BM_SigkillBusyWorkers(benchmark::State& state)
{
    Measure(state, Workers::Busy, SIGKILL);
}

BENCHMARK(BM_SigtermIdleWorkers)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigtermBusyWorkers)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigkillBusyWorkers)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string idle = "BM_SigtermIdleWorkers/iterations:8/manual_time";
    const std::string busy = "BM_SigtermBusyWorkers/iterations:8/manual_time";
    const std::string killed = "BM_SigkillBusyWorkers/iterations:8/manual_time";
    return RunBenchmarksWithRatios(argc, argv, {{idle, killed, 0}, {busy, killed, 0}, {busy, idle, 0}});
}
