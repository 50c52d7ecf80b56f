// The chime's state, the card's twist about the string, clapper strikes and the glass modes.

#include "ChimeModel.h"
#include "EngineTypes.h"

#include <algorithm>
#include <cmath>

namespace kivara
{

const BellModeRow bellModeTable[7] {
    {  1957.0,  -3.0, 3.7,  0 },
    {  1923.0,  -8.0, 3.7,  1 },
    {  5258.0,   0.0, 1.4, -1 },
    {  9833.0,  -8.0, 1.0, -1 },
    { 15600.0, -21.0, 1.0, -1 },
    { 16920.0, -22.0, 1.1,  0 },
    { 17260.0, -22.0, 1.1,  1 },
};

namespace
{
    constexpr double pi = 3.141592653589793;
    constexpr double twoPi = 6.283185307179586;
    constexpr double halfPi = 1.5707963267948966;

    constexpr double twistInertia = 8.639999999999998e-07;    // kg*m^2
    constexpr double twistStiffness = 6.81769239060285e-05;   // N*m/rad

    /** One draw of the chime's generator mapped into (0, 1). */
    inline double drawUnit (std::uint32_t& state) noexcept
    {
        return (double) xorshift32 (state) * 2.3283064365386963e-10;
    }
}

double bellSpectralShape (double x)
{
    const double oneMinusSquare = 1.0 - x * x;

    // The formula's limit at x = 1, where its denominator vanishes.
    if (std::abs (oneMinusSquare) < 0.001)
        return 0.5;

    const double piX = pi * x;
    return std::abs (std::sin (piX) / (piX * oneMinusSquare));
}

void ChimeModel::prepare (double sampleRate)
{
    // A rate that is not positive and finite keeps the step and mode coefficients it had.
    if (sampleRate > 0.0 && std::isfinite (sampleRate))
    {
        const double ratio = sampleRate / 6000.0;
        const long period = ratio < 2147483647.0 ? std::lround (ratio) : 2147483647L;
        physicsPeriod = (std::int32_t) std::max (1L, period);
        dt = (double) physicsPeriod / sampleRate;

        for (int k = 0; k < 7; ++k)
        {
            const BellModeRow& row = bellModeTable[k];
            const double w = (twoPi * row.frequency) / sampleRate;
            // Modes too close to Nyquist stay silent.
            const double r = 0.45 * sampleRate > row.frequency
                               ? std::pow (10.0, -3.0 / (sampleRate * row.t60))
                               : 0.0;
            modes[k].c = r * std::cos (w);
            modes[k].s = r * std::sin (w);
        }
    }

    for (auto& mode : modes)
        mode.x = mode.y = 0.0;

    for (int k = 0; k < 5; ++k)
        linkAngle[k] = linkRate[k] = 0.0;

    twistAngle = 0.0;
    twistRate = 0.0;
    twistNoise1 = 0.0;
    twistNoise2 = 0.0;
    flutterPhase = 0.0;
    physicsCountdown = 0;
    knockCount = 0;
    rng = 77777;
}

void ChimeModel::stepTwist (double U, double N)
{
    stepTwist (U, N, std::cos (twistAngle));
}

void ChimeModel::stepTwist (double U, double N, double cosTwist)
{
    const double psi = twistAngle;
    const double omega = twistRate;

    // r = 0 is the orientation in which the card takes the full normal force. The remainder is
    // exact, and within half a turn (ties going to the even quotient 0) it is psi itself.
    const double r = std::abs (psi) <= halfPi ? psi : std::remainder (psi, pi);

    // Turbulence low-pass: 2.5 Hz per m/s of wind, at least 0.2 Hz.
    if (! (U == twistCacheU && dt == twistCacheDt))
    {
        twistCacheA = 1.0 - std::exp (-twoPi * std::max (0.2, 2.5 * U) * dt);
        twistCacheScale = std::sqrt (3.0 / twistCacheA);
        twistCacheU = U;
        twistCacheDt = dt;
    }

    const double a = twistCacheA;
    const double u = drawUnit (rng);
    twistNoise1 += (twistCacheScale * (2.0 * u - 1.0) - twistNoise1) * a;
    twistNoise2 += (twistNoise1 - twistNoise2) * a;

    const double turbulent = N * 0.05 / std::max (0.2, std::abs (cosTwist)) * 0.06 * twistNoise2 * 0.5;
    const double sigma = r > 0.0 ? -1.0 : 1.0;
    const double alignment = (1.0 - (halfPi - std::abs (r)) / halfPi) * 0.015 * sigma * N;
    const double spring = -twistStiffness * psi;
    const double quadraticDamping = -(((0.06 * 0.06) * 0.06) * 0.06) * 0.441 * 0.015625 * omega * std::abs (omega);
    const double linearDamping = -0.04 * std::sqrt (5.89048622548086e-11) * omega;
    const double torque = turbulent + alignment + spring + quadraticDamping + linearDamping;

    twistRate = omega + torque / twistInertia * dt;

    if (! std::isfinite (twistRate))
        twistRate = 0.0;

    twistAngle = psi + twistRate * dt;
}

void ChimeModel::strike (double v)
{
    // Wraps instead of overflowing after 2^31 knocks.
    knockCount = (std::int32_t) ((std::uint32_t) knockCount + 1u);

    // Contact time in s: a faster impact is shorter and excites the high modes more.
    const double tau = 4.2e-5 * std::pow (std::max (0.01, v), -0.2);
    const double tauRef = 4.2e-5 * std::pow (0.3, -0.2);

    const double phi = twoPi * drawUnit (rng);
    const double root2 = std::sqrt (2.0);

    for (int k = 0; k < 7; ++k)
    {
        const BellModeRow& row = bellModeTable[k];
        double o = 1.0;

        if (row.orientation != -1)
        {
            const double m = row.frequency < 3000.0 ? 2.0 : 5.0;
            const double h = std::cos (m * phi);
            o = row.orientation == 0 ? root2 * std::abs (h) : root2 * std::sqrt (1.0 - h * h);
        }

        const double kick = std::pow (10.0, row.levelDb / 20.0) * 0.05 * (v / 0.3) * o
                            * bellSpectralShape (row.frequency * tau) / bellSpectralShape (row.frequency * tauRef);
        modes[k].y -= kick;
    }
}

} // namespace kivara
