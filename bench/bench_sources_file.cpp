// Reading the largest sources file the bounds let through, of the kinds that cost most: the
// most groups, each with every field, and a file of nothing but broken lines. Each is timed
// against splitting the same bytes into lines and copying each line, the least any reader does.
//
// ratio = time of parsing and checking the text / time of the line copy alone.

#include <benchmark/benchmark.h>

#include "bench_ratios.h"
#include "tiles/source_entry.h"
#include "tiles/sources_file.h"

namespace {

// As many full groups as are read, then padding comments up to the size bound.
std::string ManyGroups()
{
    std::string text;
    for (size_t i = 0; i < kMaxSourceGroups; ++i)
        text += "[g" + std::to_string(i) +
                "]\nname=Source\nmap=https://{s}.tiles.example.org/{z}/{x}/{y}.png\n"
                "satellite=https://tiles.example.org/q/{q}.jpg\nsubdomains=a,b,c\nminzoom=2\nmaxzoom=18\n"
                "bounds=-10,35,30,60\nattribution=\"Map data: contributors, 2026\"\ncontact=mailto:a@example.org\n"
                "connections=2\nrate=2\nbulk=false\nmaxage=7\n";
    while (text.size() + 64 <= kMaxSourcesFileBytes)
        text += "; " + std::string(61, 'c') + "\n";
    return text;
}

// Broken headings, one a line, up to the size bound.
std::string BrokenLines()
{
    std::string text;
    while (text.size() + 8 <= kMaxSourcesFileBytes)
        text += "[bad\nx\n";
    return text;
}

size_t CopyLines(const std::string& text)
{
    size_t total = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        benchmark::DoNotOptimize(line);
        total += line.size();
        start = end + 1;
    }
    return total;
}

void Parse(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        std::vector<std::string> problems;
        std::vector<TileSource> sources;
        AddSources("s.ini", ParseSourcesText("s.ini", text, problems), sources, problems);
        benchmark::DoNotOptimize(sources.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void Baseline(benchmark::State& state, const std::string& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(CopyLines(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_ManyGroups(benchmark::State& state)
{
    static const std::string text = ManyGroups();
    Parse(state, text);
}

void BM_ManyGroupsLineCopy(benchmark::State& state)
{
    static const std::string text = ManyGroups();
    Baseline(state, text);
}

void BM_BrokenLines(benchmark::State& state)
{
    static const std::string text = BrokenLines();
    Parse(state, text);
}

void BM_BrokenLinesLineCopy(benchmark::State& state)
{
    static const std::string text = BrokenLines();
    Baseline(state, text);
}

} // namespace

BENCHMARK(BM_ManyGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyGroupsLineCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokenLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokenLinesLineCopy)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return RunBenchmarksWithRatios(argc, argv,
                                   {{"BM_ManyGroups", "BM_ManyGroupsLineCopy", 0},
                                    {"BM_BrokenLines", "BM_BrokenLinesLineCopy", 0}});
}
