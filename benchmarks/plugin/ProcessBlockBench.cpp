// Cost of the whole processBlock as a host sees it: every rate and block size a host is likely
// to use, for the default settings and for the heaviest one, the slowest block of a long run,
// and a long quiet tail in which a denormal slowdown would show as blocks far above the median.

#include "KivaraProcessor.h"
#include "ProcessorTestHelpers.h"
#include "VectorWidth.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace
{

using kivara::KivaraProcessor;

enum Scene
{
    defaultScene = 0,
    heavyScene = 1
};

/** Processes whole blocks; the buffer is allocated once, outside the timed part. */
struct Host
{
    Host (int scene, double rate, int blockSize)
        : processor (std::make_unique<KivaraProcessor>()), buffer (2, blockSize), sampleRate (rate), block (blockSize)
    {
        if (scene == heavyScene)
            kivara::test::setHeavyScene (*processor);

        processor->prepareToPlay (rate, blockSize);
    }

    void processOne() { processor->processBlock (buffer, midi); }

    /** Renders seconds of audio untimed, so the wind runs and the chime swings. */
    void warmUp (double seconds)
    {
        const auto blocks = (long) (seconds * sampleRate / block);

        for (long i = 0; i < blocks; ++i)
            processOne();
    }

    std::unique_ptr<KivaraProcessor> processor;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    double sampleRate;
    int block;
};

/** Time per sample (shown with its SI prefix, e.g. 95n for 95 ns) and seconds of audio per second of one core. */
void setSpeedCounters (benchmark::State& state, double samples, double sampleRate)
{
    state.counters["time_per_sample"] = benchmark::Counter (samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_x"] = benchmark::Counter (samples / sampleRate, benchmark::Counter::kIsRate);
}

void processBlock (benchmark::State& state)
{
    const auto scene = (int) state.range (0);
    const auto rate = (double) state.range (1);
    const auto blockSize = (int) state.range (2);

    Host host (scene, rate, blockSize);
    host.warmUp (2.0);

    for (auto _ : state)
    {
        host.processOne();
        benchmark::ClobberMemory();
    }

    setSpeedCounters (state, (double) state.iterations() * blockSize, rate);
    state.SetLabel (scene == heavyScene ? "heavy" : "default");
}

BENCHMARK (processBlock)
    ->ArgNames ({ "heavy", "rate", "block" })
    ->ArgsProduct ({ { defaultScene, heavyScene }, { 44100, 48000, 96000 }, { 32, 256, 512, 1024 } })
    ->Unit (benchmark::kMicrosecond);

/** The heavy scene at 48 kHz in blocks of 512 on the SSE2 paths alone, as on a processor
    without AVX2. */
void processBlockSse2 (benchmark::State& state)
{
    kivara::allowWideVectors (false);
    Host host (heavyScene, 48000.0, 512);
    host.warmUp (2.0);

    for (auto _ : state)
    {
        host.processOne();
        benchmark::ClobberMemory();
    }

    kivara::allowWideVectors (true);
    setSpeedCounters (state, (double) state.iterations() * 512, 48000.0);
    state.SetLabel ("heavy");
}

BENCHMARK (processBlockSse2)->Unit (benchmark::kMicrosecond);

/** Times every block of a render; reports the slowest against the median. */
struct BlockTimes
{
    std::vector<double> seconds;
    double total = 0.0;

    template <typename Fn>
    void time (Fn&& fn)
    {
        const auto start = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds.push_back (took.count());
        total += took.count();
    }

    void report (benchmark::State& state, double blockSeconds) const
    {
        auto sorted = seconds;
        std::sort (sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        const double slowestPercent = sorted[(sorted.size() * 99) / 100];
        const double worst = sorted.back();
        state.counters["median_block_us"] = median * 1e6;
        // The slowest one percent shows a slowdown that lasts (denormals in a tail); the single
        // slowest block also catches the machine's own interruptions.
        state.counters["p99_block_us"] = slowestPercent * 1e6;
        state.counters["p99_over_median"] = slowestPercent / median;
        state.counters["worst_block_us"] = worst * 1e6;
        state.counters["worst_over_median"] = worst / median;
        // How many times the slowest block fits into the time the block lasts.
        state.counters["worst_block_realtime_x"] = blockSeconds / worst;
    }
};

/** A minute of audio at 48 kHz in blocks of 512, every block timed. */
void processBlockLongRun (benchmark::State& state)
{
    const auto scene = (int) state.range (0);
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    constexpr long blocks = (long) (60.0 * rate / blockSize);

    BlockTimes times;

    for (auto _ : state)
    {
        Host host (scene, rate, blockSize);

        for (long i = 0; i < blocks; ++i)
            times.time ([&] { host.processOne(); });

        state.SetIterationTime (times.total);
        times.total = 0.0;
    }

    times.report (state, blockSize / rate);
    setSpeedCounters (state, (double) state.iterations() * blocks * blockSize, rate);
    state.SetLabel (scene == heavyScene ? "heavy" : "default");
}

BENCHMARK (processBlockLongRun)
    ->ArgName ("heavy")
    ->Arg (defaultScene)
    ->Arg (heavyScene)
    ->UseManualTime()
    ->Iterations (3)
    ->Unit (benchmark::kMillisecond);

/** The heavy scene rings the chime and the Courtyard, then the wind is switched off and two
    minutes of tail ring down to silence: no block may be much slower than the median. */
void quietTail (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    constexpr long blocks = (long) (120.0 * rate / blockSize);

    BlockTimes times;
    float lastPeak = 0.0f;

    for (auto _ : state)
    {
        Host host (heavyScene, rate, blockSize);
        host.warmUp (10.0);
        kivara::test::setOwnValue (*host.processor, "on", 0.0f);

        for (long i = 0; i < blocks; ++i)
            times.time ([&] { host.processOne(); });

        state.SetIterationTime (times.total);
        times.total = 0.0;
        lastPeak = host.processor->displayPeak.load();
    }

    times.report (state, blockSize / rate);
    setSpeedCounters (state, (double) state.iterations() * blocks * blockSize, rate);
    // The published peak at the end of the tail: the chime and the Courtyard have died away.
    state.counters["final_peak"] = lastPeak;
}

BENCHMARK (quietTail)->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);

} // namespace

// The parameter tree needs JUCE's message manager for the whole run.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
