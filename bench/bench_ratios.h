#pragma once
// Runs the registered benchmarks and prints, for each named pair, the subject's time
// per iteration as a ratio of its baseline's, both measured in this run (with
// --benchmark_repetitions, the medians of the repetitions).
//
//   int main(int argc, char** argv) {
//       return RunBenchmarksWithRatios(argc, argv, {{"BM_Subject", "BM_Baseline", 3.0}});
//   }

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct BenchRatio {
    std::string subject;
    std::string baseline;
    double target; // the highest acceptable ratio; 0 when there is none
};

class RatioCollector : public benchmark::ConsoleReporter {
public:
    RatioCollector() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions, their median stands for the benchmark (it comes after them), so
        // that one repetition slowed by the machine's load does not move the ratio.
        for (const Run& run : runs)
            if (!run.error_occurred &&
                (run.run_type == Run::RT_Iteration || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")))
                times[run.run_name.str()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

inline int RunBenchmarksWithRatios(int argc, char** argv, const std::vector<BenchRatio>& ratios)
{
    benchmark::Initialize(&argc, argv);
    RatioCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    for (const BenchRatio& r : ratios) {
        auto s = collector.times.find(r.subject), b = collector.times.find(r.baseline);
        if (s == collector.times.end() || b == collector.times.end() || b->second <= 0)
            continue;
        double ratio = s->second / b->second;
        std::printf("ratio %s / %s = %.3f", r.subject.c_str(), r.baseline.c_str(), ratio);
        if (r.target > 0)
            std::printf("  (target <= %.2f: %s)", r.target, ratio <= r.target ? "met" : "NOT met");
        std::printf("\n");
    }
    return 0;
}
