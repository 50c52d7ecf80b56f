// Cost of the space model per second of audio at 48 kHz, for each space and listener.

#include "SpaceModel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{

constexpr double rate = 48000.0; // Hz
constexpr std::size_t oneSecond = 48000;

/** A second of chime-level noise from the engine's own generator. */
std::vector<double> noiseSecond()
{
    std::vector<double> signal (oneSecond);
    std::uint32_t state = 12345;

    for (auto& sample : signal)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        sample = 0.25 * ((double) state * 4.656612873077393e-10 - 1.0);
    }

    return signal;
}

void spaceProcessOneSecond (benchmark::State& state)
{
    kivara::SpaceModel model;
    model.spaceType = (std::int32_t) state.range (0);
    model.listenerCardioid = state.range (1) != 0;
    model.prepare (rate);

    const std::vector<double> input = noiseSecond();
    double left = 0.0, right = 0.0;

    // Fill the lines first, so the tail runs in its steady state.
    for (double x : input)
        model.process (x, left, right);

    for (auto _ : state)
    {
        for (double x : input)
        {
            model.process (x, left, right);
            benchmark::DoNotOptimize (left);
            benchmark::DoNotOptimize (right);
        }
    }

    state.SetLabel (model.listenerCardioid ? "cardioid" : "head");
    state.SetItemsProcessed ((std::int64_t) state.iterations() * (std::int64_t) oneSecond);
    // Seconds of audio rendered per second of processor time.
    state.counters["realtime"] = benchmark::Counter ((double) state.iterations(), benchmark::Counter::kIsRate);
}

/** The same second in chunks of 64 samples, as the processor renders it. */
void spaceChunksOneSecond (benchmark::State& state)
{
    kivara::SpaceModel model;
    model.spaceType = (std::int32_t) state.range (0);
    model.listenerCardioid = state.range (1) != 0;
    model.prepare (rate);

    const std::vector<double> input = noiseSecond();
    std::vector<double> left (input.size(), 0.0), right (input.size(), 0.0);

    const auto renderSecond = [&]
    {
        constexpr size_t chunk = 64;

        for (size_t at = 0; at < input.size(); at += chunk)
        {
            const int n = (int) std::min (chunk, input.size() - at);
            model.processChunk (input.data() + at, left.data() + at, right.data() + at, n);
        }

        benchmark::DoNotOptimize (left.data());
        benchmark::DoNotOptimize (right.data());
    };

    // Fill the lines first, so the tail runs in its steady state.
    renderSecond();

    for (auto _ : state)
        renderSecond();

    state.SetLabel (model.listenerCardioid ? "cardioid" : "head");
    state.SetItemsProcessed ((std::int64_t) state.iterations() * (std::int64_t) oneSecond);
    state.counters["realtime"] = benchmark::Counter ((double) state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK (spaceChunksOneSecond)
    ->ArgNames ({ "space", "cardioid" })
    ->ArgsProduct ({ { kivara::Open, kivara::Porch, kivara::Courtyard }, { 0, 1 } })
    ->Unit (benchmark::kMicrosecond);

BENCHMARK (spaceProcessOneSecond)
    ->ArgNames ({ "space", "cardioid" })
    ->ArgsProduct ({ { kivara::Open, kivara::Porch, kivara::Courtyard }, { 0, 1 } })
    ->Unit (benchmark::kMicrosecond);
