// A 16-pane video wall rendered through the managed API from a host thread every
// 20 ms: the pictures the slowest pane showed against those its camera sent, and
// the render times live against the same surface before its streams started. A Mono
// program measures it with two device simulators; this reports what it printed.
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"

namespace {

// The name=value pairs of the program's one line of output.
std::map<std::string, double> runMonoBench(double seconds) {
    const std::string command = std::string(TARVO_MONO) + " " + TARVO_SURFACE_BENCH + " " +
                                std::to_string(seconds) + " " + TARVO_DEVICE_SIMULATOR;
    std::FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) {
        throw std::runtime_error("cannot start mono");
    }
    std::string text;
    char piece[512];
    while (std::fgets(piece, sizeof piece, output) != nullptr) {
        text += piece;
    }
    const int status = ::pclose(output);
    std::map<std::string, double> values;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) {
            values[word.substr(0, equals)] = std::stod(word.substr(equals + 1));
        }
    }
    if (status != 0 || values.count("render_p99_ms") == 0) {
        throw std::runtime_error("the managed surface benchmark failed: " + text);
    }
    return values;
}

void BM_SixteenLivePanesThroughTheManagedApi(benchmark::State& state) {
    std::map<std::string, double> values;
    for (auto _ : state) {
        try {
            values = runMonoBench(static_cast<double>(state.range(0)) / 1000.0);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    for (const auto& [name, value] : values) {
        state.counters[name] = value;
    }
    // The pictures the slowest pane showed a second against those its camera sends.
    quorvel::bench::reportRates(state, values["shown_per_pane_per_s_min"], values["camera_per_s"]);
}

}  // namespace

// One run of the program per benchmark, for the given milliseconds of live measuring.
BENCHMARK(BM_SixteenLivePanesThroughTheManagedApi)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
