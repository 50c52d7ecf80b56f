// The wind's audio rate: Capsule, Air, Leaves and Wires rendered sample by sample from the
// coefficients and ramps of the control update, and the wind's reset, silence and panning.

#include "WindModel.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kivara
{

namespace
{
    constexpr double pi = 3.141592653589793;

    /** Soft clip y / sqrt(1 + 16 y^2): linear for small y, magnitude always below 0.25. */
    inline double softClip (double y) noexcept
    {
        return y / std::sqrt (1.0 + 16.0 * (y * y));
    }

    // Harmonic weights of a wire's second and third partials: 0.25 / 1.4142 and 0.126 / 1.7321.
    constexpr double secondHarmonic = 0.1767783906095319;
    constexpr double thirdHarmonic = 0.07274406789446337;
}

void WindModel::process (double& left, double& right)
{
    smoothedSpeed += (targetSpeed - smoothedSpeed) * speedCoef;

    if (smoothedSpeed < 0.05 && targetSpeed == 0.0)
    {
        if (! silent)
            silence();

        return;
    }

    controlCountdown -= 1;
    silent = false;

    if (controlCountdown <= 0)
        updateControl();

    capsuleRamp.current += capsuleRamp.step;
    wireRampA.current += wireRampA.step;
    wireRampB.current += wireRampB.step;

    for (int i = 0; i < 4; ++i)
        layerGain[i] += (layerTarget[i] - layerGain[i]) * layerGainCoef;

    // The cardioid is one capsule: it computes one channel and copies it.
    const int channels = listenerCardioid ? 1 : 2;

    // Capsule noise: a slow stage, then three low-pass stages.
    double capsule[2];

    for (int ch = 0; ch < channels; ++ch)
    {
        double* s = capsuleNoise[ch];
        const double u = windNoise (rngA);
        s[0] += (u - s[0]) * capsuleSlowCoef;
        s[1] += (0.25 * u + s[0] - s[1]) * capsuleCoef;
        s[2] += (s[1] - s[2]) * capsuleCoef;
        s[3] += (s[2] - s[3]) * capsuleCoef;
        capsule[ch] = s[3];
    }

    if (listenerCardioid)
        capsule[1] = capsule[0];

    // Air and leaves resonators of the six cells, panned by each cell's direction.
    double airSum[2] { 0.0, 0.0 };
    double leavesSum[2] { 0.0, 0.0 };

    for (auto& cell : cells)
    {
        cell.airRamp.current += cell.airRamp.step;
        const double air = svfBand (cell.airCoefs, cell.airState, windNoise (rngA)) * cell.airRamp.current;
        airSum[0] += air * cell.panL * layerGain[1];
        airSum[1] += air * cell.panR * layerGain[1];

        if (cell.hasLeaves)
        {
            cell.leavesRamp.current += cell.leavesRamp.step;
            const double leaves = svfBand (cell.leavesCoefs, cell.leavesState, windNoise (rngA)) * cell.leavesRamp.current * layerGain[2];
            leavesSum[0] += leaves * cell.panL;
            leavesSum[1] += leaves * cell.panR;
        }
    }

    double lowPassed[2];

    for (int ch = 0; ch < channels; ++ch)
    {
        const double air = svfLow (airLowCoefs, airLowState[ch], airSum[ch]);
        const double leaves = svfLow (leavesLowCoefs, leavesLowState[ch], leavesSum[ch]);
        lowPassed[ch] = air + leaves;
    }

    if (listenerCardioid)
        lowPassed[1] = lowPassed[0];

    // Wires: wire A's three partials take their draws first, then wire B's.
    const double bandA1 = svfBand (wireCoefs[0], wireStates[0], windNoise (rngA));
    const double bandA2 = svfBand (wireCoefs[2], wireStates[2], windNoise (rngA));
    const double bandA3 = svfBand (wireCoefs[4], wireStates[4], windNoise (rngA));
    const double bandB1 = svfBand (wireCoefs[1], wireStates[1], windNoise (rngA));
    const double bandB2 = svfBand (wireCoefs[3], wireStates[3], windNoise (rngA));
    const double bandB3 = svfBand (wireCoefs[5], wireStates[5], windNoise (rngA));
    const double wireA = (bandA1 + secondHarmonic * bandA2 + thirdHarmonic * bandA3) * wireRampA.current * layerGain[3];
    const double wireB = (bandB1 + secondHarmonic * bandB2 + thirdHarmonic * bandB3) * wireRampB.current * layerGain[3];

    // Capsule: two 20 Hz high-pass stages and a soft clip, on both channels.
    double buffeting[2];

    for (int ch = 0; ch < 2; ++ch)
    {
        double* t = capsuleHighState[ch];
        const double x = capsule[ch] * capsuleRamp.current * layerGain[0];
        const double r1 = x - t[0];
        t[0] += r1 * capsuleHighCoef;
        const double r2 = r1 - t[1];
        t[1] += r2 * capsuleHighCoef;
        buffeting[ch] = softClip (r2);
    }

    double L, R;

    if (listenerCardioid)
    {
        L = buffeting[0] + lowPassed[0] + 0.7 * wireA + 0.7 * wireB;
        R = buffeting[1] + lowPassed[1] + 0.7 * wireA + 0.7 * wireB;
    }
    else
    {
        L = buffeting[0] + lowPassed[0] + 0.8 * wireA + 0.6 * wireB;
        R = buffeting[1] + lowPassed[1] + 0.6 * wireA + 0.8 * wireB;
    }

    left += softClip (L);
    right += softClip (R);
}

void WindModel::reset()
{
    rngA = 22222;
    rngB = 11111;
    smoothedSpeed = 0.0;
    controlCountdown = 0;
    std::fill (std::begin (bands), std::end (bands), 0.0);
    gustFactor = 0.0;
    gustFactor2 = 0.0;
    firstModeUpdate = true;
    firstUpdate = true;
    capsuleRamp = Ramp {};
    wireRampA = Ramp {};
    wireRampB = Ramp {};

    for (auto& channel : capsuleNoise)
        std::fill (std::begin (channel), std::end (channel), 0.0);

    for (int ch = 0; ch < 2; ++ch)
    {
        airLowState[ch] = SvfState {};
        leavesLowState[ch] = SvfState {};
    }

    for (auto& state : wireStates)
        state = SvfState {};

    for (auto& cell : cells)
        cell = WindCell {};

    updatePanning();

    std::fill (std::begin (gustHistory), std::end (gustHistory), 0.0);
    historyCount = 0;
    historyWrite = 0;
    wander = 0.0;
    dirCos = std::cos (windDirection);
    dirSin = std::sin (windDirection);

    for (auto& channel : capsuleHighState)
        std::fill (std::begin (channel), std::end (channel), 0.0);

    // The gains restart at the last block's targets, so the first block does not glide up from 0.
    for (int i = 0; i < 4; ++i)
        layerGain[i] = layerTarget[i];
}

void WindModel::silence()
{
    silent = true;
    controlCountdown = 0;
    capsuleRamp = Ramp {};
    wireRampA = Ramp {};
    wireRampB = Ramp {};

    for (auto& channel : capsuleNoise)
        std::fill (std::begin (channel), std::end (channel), 0.0);

    for (int ch = 0; ch < 2; ++ch)
    {
        airLowState[ch] = SvfState {};
        leavesLowState[ch] = SvfState {};
    }

    for (auto& state : wireStates)
        state = SvfState {};

    for (auto& channel : capsuleHighState)
        std::fill (std::begin (channel), std::end (channel), 0.0);

    gustSpeed = 0.0;

    for (auto& cell : cells)
    {
        cell.airRamp = Ramp {};
        cell.leavesRamp = Ramp {};
        cell.airState = SvfState {};
        cell.leavesState = SvfState {};
        cell.localSpeed = 0.0;
    }

    firstUpdate = true;
}

void WindModel::updatePanning()
{
    for (int i = 0; i < 6; ++i)
    {
        const WindCellRow& row = windCellTable[i];
        WindCell& cell = cells[i];

        if (listenerCardioid)
        {
            cell.panL = 0.7071;
            cell.panR = 0.7071;
        }
        else
        {
            // Equal-power pan: straight ahead or behind is centred, +pi/2 is hard right.
            const double theta = (std::sin (row.azimuth) + 1.0) * pi / 4.0;
            cell.panL = std::cos (theta);
            cell.panR = std::sin (theta);
        }

        cell.hasLeaves = row.hasLeaves;
    }
}

} // namespace kivara
