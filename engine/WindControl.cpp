// The wind's control rate: turbulence bands, gust factor and history, the gust front over
// the six cells, the wind at the listener and every coefficient and ramp of the layers.

#include "WindModel.h"

#include <algorithm>
#include <cmath>

namespace kivara
{

const WindCellRow windCellTable[6] {
    { -1.22,  6.0, 1.25, true },
    { -0.35, 18.0, 0.8,  false },
    {  0.61, 10.0, 1.0,  true },
    {  1.48, 28.0, 0.65, false },
    {  2.62, 14.0, 0.9,  true },
    { -2.44, 35.0, 0.6,  false },
};

namespace
{
    constexpr double pi = 3.141592653589793;
    constexpr double twoPi = 6.283185307179586;

    // Amplitude weights 4^(-5i/6) of the turbulence bands: band power falls as f^(-5/3).
    constexpr double bandWeights[5] { 1.0, 0.3149802624737183, 0.09921256574801246, 0.03125, 0.009843133202303695 };
    // Signs of the twin gust factor's alternating sum.
    constexpr double bandSigns[5] { 1.0, -1.0, 1.0, -1.0, 1.0 };

    // Mean and standard deviation of exp(0.25 z) for a standard normal z.
    constexpr double lognormalMean = 1.0317434074991028;
    constexpr double lognormalDeviation = 0.2620190721092016;

    // Damping 1/0.7071 of the two Butterworth-like low-passes.
    constexpr double lowPassDamping = 1.4142271248762552;

    /** One-pole coefficient of a smoother running at the fixed 200 Hz control rate. */
    double controlCoef (double frequency)
    {
        return 1.0 - std::exp (-twoPi * frequency / 200.0);
    }

    /** Stationary standard deviation of uniform (-1, 1) noise through a one-pole of coefficient a. */
    double noiseSigma (double a)
    {
        return std::sqrt (a / (2.0 - a) / 3.0);
    }

    /** One-pole coefficient at audio rate, the corner capped at 0.4 x sampleRate. */
    double onePoleCoef (double frequency, double sampleRate)
    {
        return 1.0 - std::exp (-twoPi * std::min (0.4 * sampleRate, frequency) / sampleRate);
    }

    /** Trapezoidal SVF coefficients, the corner capped at 0.45 x sampleRate. */
    SvfCoefs svfCoefs (double frequency, double damping, double sampleRate)
    {
        const double g = std::tan (pi * std::min (0.45 * sampleRate, frequency) / sampleRate);
        SvfCoefs c;
        c.a1 = 1.0 / (1.0 + g * (g + damping));
        c.a2 = g * c.a1;
        c.a3 = g * c.a2;
        c.k = damping;
        return c;
    }

    double clampTo (double x, double low, double high)
    {
        return std::min (std::max (x, low), high);
    }

    /** Aims a ramp at target, to arrive after one control period of rendered samples. */
    void aimRamp (Ramp& ramp, double target, double period)
    {
        ramp.step = (target - ramp.current) / period;
    }
}

WindModel::WindModel() = default;

double WindModel::readGustHistory (double secondsAgo) const
{
    const std::uint64_t maxIndex = historyCount > 1 ? historyCount - 1 : 0;
    // Entries are 5 ms apart; a read never reaches past the oldest valid entry.
    const double t = std::max (0.0, std::min ((double) maxIndex, secondsAgo / 0.005));
    const std::uint64_t i = (std::uint64_t) t;
    const double h0 = gustHistory[(historyWrite - i - 1) & 8191];
    const double h1 = i + 1 < historyCount ? gustHistory[(historyWrite - i - 2) & 8191] : h0;
    return h0 + (t - (double) i) * (h1 - h0);
}

void WindModel::updateControl()
{
    controlCountdown = controlPeriod;
    const double U = smoothedSpeed;
    const double U1 = std::max (1.0, U);
    const double period = (double) controlPeriod;
    // Keeps white-noise-fed resonators at the same level whatever the sample rate.
    const double noiseNorm = 1.0 / std::sqrt (1000.0 / sampleRate);
    const double c03 = controlCoef (0.3);

    // Five turbulence bands, corners a factor of 4 apart.
    double sum1 = 0.0, sum2 = 0.0, variance = 0.0;

    for (int i = 0; i < 5; ++i)
    {
        const double corner = std::min (80.0, std::pow (4.0, (double) i) * U1 / 125.66370614359172);
        const double b = controlCoef (corner);
        const double u = windNoise (rngB);
        bands[i] += (u - bands[i]) * b;
        const double w = bandWeights[i];
        sum1 += w * bands[i];
        sum2 += bandSigns[i] * w * bands[i];
        variance += w * w * b / (2.0 - b) / 3.0;
    }

    // Lognormal gust factors of zero mean and unit variance.
    const double deviation = std::sqrt (std::max (1e-12, variance));
    gustFactor = (std::exp (0.25 * sum1 / deviation) - lognormalMean) / lognormalDeviation;
    gustFactor2 = (std::exp (0.25 * sum2 / deviation) - lognormalMean) / lognormalDeviation;

    gustHistory[historyWrite & 8191] = gustFactor;
    historyWrite = (historyWrite + 1) & 8191;
    historyCount = std::min<std::uint64_t> (historyCount + 1, 8192);

    if (firstUpdate)
        gustsSmoothed = gustsAmount;
    else
        gustsSmoothed += (gustsAmount - gustsSmoothed) * c03;

    // The direction wanders with a deviation of gustsSmoothed x pi/4 rad.
    const double wanderCoef = controlCoef (std::min (80.0, U1 / 50.26548245743669));
    const double wanderDraw = windNoise (rngB);
    wander += (wanderDraw - wander) * wanderCoef;
    const double angle = windDirection + gustsSmoothed * (pi / 4.0) * wander / noiseSigma (wanderCoef);
    dirCos += (std::cos (angle) - dirCos) * c03;
    dirSin += (std::sin (angle) - dirSin) * c03;

    const double advection = std::max (3.0, U);

    if (firstUpdate)
        advectionSpeed = advection;
    else
        advectionSpeed += (advection - advectionSpeed) * c03;

    // The gust front: each place hears the gust (front - projection) / advection seconds late.
    double projection[6];
    double front = 0.0;

    for (int i = 0; i < 6; ++i)
    {
        const WindCellRow& row = windCellTable[i];
        projection[i] = row.distance * (std::sin (row.azimuth) * dirSin + std::cos (row.azimuth) * dirCos);
        front = std::max (front, projection[i]);
    }

    frontDistance = front;

    const double G = U * std::max (0.05, 1.0 + gustsSmoothed * readGustHistory (front / advectionSpeed));
    gustSpeed = G;
    const double U2 = U * std::max (0.05, 1.0 + gustsSmoothed * gustFactor2);

    // Listener row: Head 0 dB, 30 ms, air 1.0; Cardioid +12 dB, 20 ms, air 0.7.
    const bool cardioidRow = listenerMode == 2;
    const double rowLevel = cardioidRow ? 3.9810717055349722 : 1.0;
    const double rowTau = cardioidRow ? 0.02 : 0.03;
    const double rowAir = cardioidRow ? 0.7 : 1.0;

    if (firstModeUpdate)
    {
        modeLevel = rowLevel;
        capsuleTau = rowTau;
        airFactor = rowAir;
        firstModeUpdate = false;
    }
    else
    {
        const double c3 = controlCoef (3.0);
        modeLevel += (rowLevel - modeLevel) * c3;
        capsuleTau += (rowTau - capsuleTau) * c3;
        airFactor += (rowAir - airFactor) * c3;
    }

    // Capsule: the buffeting of the microphone or ear, faster with more wind.
    const double capsuleCorner = clampTo (0.3 * G / capsuleTau, 12.0, 300.0);
    capsuleCoef = onePoleCoef (capsuleCorner, sampleRate);
    capsuleSlowCoef = onePoleCoef (capsuleCorner / 6.0, sampleRate);
    capsuleHighCoef = onePoleCoef (20.0, sampleRate);
    const double capsuleTarget = std::pow (G / 10.0, 1.5) * (modeLevel * 1.7) * std::sqrt (capsuleTau / 0.02);

    // Cells: the recorded gust, delayed, mixed with local turbulence by cross-wind coherence.
    const double b1 = controlCoef (std::min (80.0, 4.0 * U1 / 125.66370614359172));
    const double s1 = noiseSigma (b1);
    const double c1 = controlCoef (1.0);
    const double c01 = controlCoef (0.1);
    const double detuneSigma = noiseSigma (c01);
    double averageSpeed = 0.0;

    for (int i = 0; i < 6; ++i)
    {
        const WindCellRow& row = windCellTable[i];
        WindCell& cell = cells[i];

        const double turbulenceDraw = windNoise (rngA);
        cell.turbulence += (turbulenceDraw - cell.turbulence) * b1;
        const double n = cell.turbulence / s1;

        const double crossWind = row.distance * (std::sin (row.azimuth) * dirCos - std::cos (row.azimuth) * dirSin);
        const double rho = std::exp (-std::abs (crossWind) / 6.6000000000000005);
        const double h = readGustHistory ((front - projection[i]) / advectionSpeed);
        const double V = U * std::max (0.05, 1.0 + gustsSmoothed * (rho * h + std::sqrt (1.0 - rho * rho) * n));

        if (firstUpdate)
            cell.localSpeed = V;
        else
            cell.localSpeed += (V - cell.localSpeed) * c1;

        averageSpeed += cell.localSpeed / 6.0;

        // One standard deviation of detune is a sixth of an octave.
        const double detuneDraw = windNoise (rngA);
        cell.detuneNoise += (detuneDraw - cell.detuneNoise) * c01;
        const double detune = std::pow (2.0, cell.detuneNoise / detuneSigma / 6.0);

        const double fAir = clampTo ((20.0 * cell.localSpeed + 110.0) * row.frequencyMultiplier * detune, 50.0, 2000.0);
        cell.airCoefs = svfCoefs (fAir, 1.1111111111111112, sampleRate);
        const double airTarget = std::pow (cell.localSpeed / 10.0, 2.5) * (airFactor * 0.0053)
                                 * std::sqrt (10.0 / row.distance) * std::sqrt (270.0 / fAir) * noiseNorm;
        aimRamp (cell.airRamp, airTarget, period);

        if (row.hasLeaves)
        {
            // Leaves are silent up to 2 m/s and full from 6 m/s.
            const double fLeaves = row.frequencyMultiplier * 2400.0;
            cell.leavesCoefs = svfCoefs (fLeaves, 1.25, sampleRate);
            const double sL = clampTo ((cell.localSpeed - 2.0) * 0.25, 0.0, 1.0);
            const double x = cell.localSpeed / 10.0;
            const double leavesTarget = x * x * (airFactor * 0.00045) * (sL * sL) * (3.0 - 2.0 * sL)
                                        * std::sqrt (10.0 / row.distance) * std::sqrt (2700.0 / fLeaves) * noiseNorm;
            aimRamp (cell.leavesRamp, leavesTarget, period);
        }
    }

    firstUpdate = false;

    airLowCoefs = svfCoefs ((20.0 * averageSpeed + 110.0) * 2.8, lowPassDamping, sampleRate);
    leavesLowCoefs = svfCoefs (6000.0, lowPassDamping, sampleRate);

    // Aeolian tones: Strouhal number 0.2 on wires of 8 mm and 2.2 mm.
    const double fA = 0.2 * G / 0.008;
    const double fB = 0.2 * U2 / 0.0022;
    wireCoefs[0] = svfCoefs (fA, 0.1, sampleRate);
    wireCoefs[1] = svfCoefs (fB, 0.1, sampleRate);
    wireCoefs[2] = svfCoefs (2.0 * fA, 0.1, sampleRate);
    wireCoefs[3] = svfCoefs (2.0 * fB, 0.1, sampleRate);
    wireCoefs[4] = svfCoefs (3.0 * fA, 0.1, sampleRate);
    wireCoefs[5] = svfCoefs (3.0 * fB, 0.1, sampleRate);
    // Each wire is silent up to 4 m/s and full from 7 m/s.
    const double sA = clampTo ((G - 4.0) / 3.0, 0.0, 1.0);
    const double sB = clampTo ((U2 - 4.0) / 3.0, 0.0, 1.0);

    aimRamp (capsuleRamp, capsuleTarget, period);

    const double gA = G / 10.0;
    const double wireTargetA = gA * gA * gA * (airFactor * 0.0004) * (3.0 - 2.0 * sA) * (sA * sA)
                               * std::sqrt (10.0) * noiseNorm * std::sqrt (300.0 / fA);
    aimRamp (wireRampA, wireTargetA, period);

    const double gB = U2 / 10.0;
    const double wireTargetB = gB * gB * gB * (airFactor * 0.00025) * (3.0 - 2.0 * sB) * (sB * sB)
                               * std::sqrt (10.0) * noiseNorm * std::sqrt (1000.0 / fB);
    aimRamp (wireRampB, wireTargetB, period);
}

} // namespace kivara
