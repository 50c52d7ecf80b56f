#pragma once

#include "ChimeModel.h"
#include "EngineTypes.h"

#include <cmath>
#include <cstdint>

namespace kivara::test
{

/** A gusty wind in m/s for step or sample n at rate sr: a slow swell, faster gusts and
    turbulence from its own generator, never below 0. Deterministic for a given state. */
inline double gustyWind (std::uint32_t& noiseState, long n, double sr)
{
    const double t = (double) n / sr;
    const double noise = (double) xorshift32 (noiseState) * 2.3283064365386963e-10 - 0.5;
    const double swell = 4.5 + 3.0 * std::sin (6.283185307179586 * 0.21 * t);
    const double gust = 2.5 * std::sin (6.283185307179586 * 1.3 * t) * std::sin (6.283185307179586 * 0.37 * t);
    const double u = swell + gust + 1.5 * noise;
    return u > 0.0 ? u : 0.0;
}

/** The seven bell-mode rotations and the near-silence flush, in the driver's order (the
    flush after the sum). Returns the sum of the modes. */
inline double advanceBellModes (ChimeModel& chime)
{
    double modeSum = 0.0;

    for (auto& mode : chime.modes)
    {
        const double x = mode.c * mode.x - mode.s * mode.y;
        const double y = mode.c * mode.y + mode.s * mode.x;
        mode.x = x;
        mode.y = y;
        modeSum += x;
    }

    if (--chime.flushCountdown <= 0)
    {
        chime.flushCountdown = 4096;

        for (auto& mode : chime.modes)
            if (std::abs (mode.x) + std::abs (mode.y) < 1e-20)
                mode.x = mode.y = 0.0;
    }

    return modeSum;
}

/** The chime's share of one driver sample: the physics countdown, then the bell modes.
    Returns the sum of the modes. */
inline double renderChimeSample (ChimeModel& chime, double windSpeed)
{
    if (--chime.physicsCountdown <= 0)
    {
        chime.physicsCountdown = chime.physicsPeriod;
        chime.stepPhysics (windSpeed > 0.0 ? windSpeed : 0.0);
    }

    return advanceBellModes (chime);
}

} // namespace kivara::test
