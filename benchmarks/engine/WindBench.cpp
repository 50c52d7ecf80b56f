// Cost of the wind per second of audio at 48 kHz, for each listener, with the wind running.

#include "WindModel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace
{

using kivara::WindModel;

// The render rate in Hz; every coefficient set in makeRunningWind is derived from it.
constexpr double sampleRate = 48000.0;
constexpr int samplesPerSecond = 48000;

// Builds a wind model by hand, then renders five untimed seconds so that both benchmarks time a
// wind whose speed has already settled near its target.
std::unique_ptr<WindModel> makeRunningWind (bool cardioid)
{
    auto wind = std::make_unique<WindModel>();
    wind->sampleRate = sampleRate;
    // One control update every 5 ms, so 240 samples at 48 kHz; the max keeps the period at one
    // sample or more for very low rates.
    wind->controlPeriod = std::max<std::int32_t> (1, (std::int32_t) std::lround (sampleRate * 0.005));
    wind->speedCoef = 1.0 / (sampleRate * 0.5);
    // A one-pole smoothing coefficient with a 20 ms time constant: 1 - exp(-1/960), about 0.00104
    // per sample at 48 kHz.
    wind->layerGainCoef = 1.0 - std::exp (-1.0 / (sampleRate * 0.02));
    // Called after the rate-derived fields are set and before the listener and speed settings
    // below.
    wind->reset();

    wind->listenerMode = cardioid ? 2 : 0;
    wind->targetSpeed = 9.0;
    wind->listenerCardioid = cardioid;
    wind->updatePanning();
    wind->gustsAmount = 0.5;
    wind->windDirection = 0.7;

    // Let the speed settle so that every layer sounds.
    double left = 0.0, right = 0.0;

    // 5 × 48000 = 240,000 samples, rendered before any timing starts.
    for (int n = 0; n < 5 * samplesPerSecond; ++n)
        wind->process (left, right);

    return wind;
}

void windOneSecond (benchmark::State& state)
{
    const bool cardioid = state.range (0) != 0;
    auto wind = makeRunningWind (cardioid);

    for (auto _ : state)
    {
        // Each benchmark iteration renders exactly one second of audio, so the iteration count
        // equals seconds rendered.
        for (int n = 0; n < samplesPerSecond; ++n)
        {
            double left = 0.0, right = 0.0;
            wind->process (left, right);
            benchmark::DoNotOptimize (left);
            benchmark::DoNotOptimize (right);
        }
    }

    const auto seconds = (double) state.iterations();
    // Seconds of audio per second of wall time, and wall time per sample.
    state.counters["realtime_x"] = benchmark::Counter (seconds, benchmark::Counter::kIsRate);
    // Inverting the sample rate gives time per sample: 10 iterations in 0.5 s is 480,000 samples
    // at 960,000 per second, so about 1.04 µs each.
    state.counters["s_per_sample"] = benchmark::Counter (seconds * samplesPerSecond,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel (cardioid ? "Cardioid" : "Head");
}

BENCHMARK (windOneSecond)->ArgName ("cardioid")->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);

/** The same second in chunks of 64 samples and finished, as the processor renders it. */
void windChunksOneSecond (benchmark::State& state)
{
    const bool cardioid = state.range (0) != 0;
    auto wind = makeRunningWind (cardioid);
    constexpr int chunk = 64;
    kivara::WindSample samples[chunk];
    double speeds[chunk];

    for (auto _ : state)
    {
        // 48000 divides evenly into 750 chunks of 64, so no partial chunk is left over.
        for (int n = 0; n < samplesPerSecond; n += chunk)
        {
            wind->renderChunk (samples, speeds, chunk);

            for (const auto& sample : samples)
            {
                const kivara::DoublePair out = WindModel::finishSample (sample);
                benchmark::DoNotOptimize (out);
            }
        }
    }

    const auto seconds = (double) state.iterations();
    state.counters["realtime_x"] = benchmark::Counter (seconds, benchmark::Counter::kIsRate);
    state.counters["s_per_sample"] = benchmark::Counter (seconds * samplesPerSecond,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel (cardioid ? "Cardioid" : "Head");
}

BENCHMARK (windChunksOneSecond)->ArgName ("cardioid")->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);

} // namespace
