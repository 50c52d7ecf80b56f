// Cost of the chime's two hot paths: one chain step (about 6000 per second) and the per-sample
// bell-mode bank as the driver runs it.

#include "ChimeModel.h"
#include "ChimeTestSupport.h"
#include "EngineTypes.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>
#include <xmmintrin.h>

namespace
{

using kivara::ChimeModel;

/** A minute of gusty wind at the step rate, m/s. */
std::vector<double> makeGustyWind (double baseSpeed)
{
    std::vector<double> wind (6000 * 60);
    std::uint32_t state = 808;

    for (std::size_t n = 0; n < wind.size(); ++n)
    {
        const double t = (double) n / 6000.0;
        const double noise = (double) kivara::xorshift32 (state) * 2.3283064365386963e-10 - 0.5;
        const double u = baseSpeed + 0.6 * baseSpeed * std::sin (6.283185307179586 * 0.21 * t)
                         + 2.0 * std::sin (6.283185307179586 * 1.3 * t) + 1.5 * noise;
        wind[n] = u > 0.0 ? u : 0.0;
    }

    return wind;
}

void BM_ChimeStepPhysics (benchmark::State& state)
{
    const std::vector<double> wind = makeGustyWind ((double) state.range (0));
    ChimeModel chime;
    chime.prepare (48000.0);

    // Start from a chain already swinging in this wind.
    for (std::size_t n = 0; n < 6000; ++n)
        chime.stepPhysics (wind[n]);

    std::size_t n = 0;

    for (auto _ : state)
    {
        chime.stepPhysics (wind[n]);
        n = n + 1 < wind.size() ? n + 1 : 0;
        benchmark::DoNotOptimize (chime.linkAngle);
    }

    state.SetItemsProcessed (state.iterations());
    state.counters["knocks"] = chime.knockCount;
}

BENCHMARK (BM_ChimeStepPhysics)->Arg (0)->Arg (4)->Arg (9);

void BM_ChimeModeBank (benchmark::State& state)
{
    // The driver runs with flush-to-zero and denormals-are-zero set.
    const unsigned int savedCsr = _mm_getcsr();
    _mm_setcsr (savedCsr | 0x8040);

    ChimeModel chime;
    chime.prepare (48000.0);
    chime.strike (0.5);
    int sinceStrike = 0;

    for (auto _ : state)
    {
        const double modeSum = kivara::test::advanceBellModes (chime);

        // Knock again four times a second so the bell keeps ringing.
        if (++sinceStrike == 12000)
        {
            sinceStrike = 0;
            chime.strike (0.5);
        }

        benchmark::DoNotOptimize (modeSum);
    }

    _mm_setcsr (savedCsr);
    state.SetItemsProcessed (state.iterations());
}

BENCHMARK (BM_ChimeModeBank);

} // namespace
