// Cost of the space model per second of audio at 48 kHz, for each space and listener.

#include "SpaceModel.h"

#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK (spaceProcessOneSecond)
    ->ArgNames ({ "space", "cardioid" })
    ->ArgsProduct ({ { kivara::Open, kivara::Porch, kivara::Courtyard }, { 0, 1 } })
    ->Unit (benchmark::kMicrosecond);
