// The wind's audio rate: Capsule, Air, Leaves and Wires rendered sample by sample from the
// coefficients and ramps of the control update, and the wind's reset, silence and panning.

#include "WindModel.h"
#include "DoublePair.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kivara
{

namespace
{
    constexpr double pi = 3.141592653589793;

    // Harmonic weights of a wire's second and third partials: 0.25 / 1.4142 and 0.126 / 1.7321.
    constexpr double secondHarmonic = 0.1767783906095319;
    constexpr double thirdHarmonic = 0.07274406789446337;

    // The render's independent filters and its two channels run side by side, two lanes in one
    // DoublePair; every lane computes exactly what the one-filter form would, in the same order.

    /** Two SVF ticks side by side, each lane the same as svfTick; gives bp and lp per lane. */
    inline void svfTickPair (const SvfCoefs& c0, SvfState& s0, const SvfCoefs& c1, SvfState& s1,
                             DoublePair x, DoublePair& bp, DoublePair& lp) noexcept
    {
        const DoublePair a1 = makePair (c0.a1, c1.a1);
        const DoublePair a2 = makePair (c0.a2, c1.a2);
        const DoublePair a3 = makePair (c0.a3, c1.a3);
        const DoublePair ic1 = makePair (s0.ic1, s1.ic1);
        const DoublePair ic2 = makePair (s0.ic2, s1.ic2);
        const DoublePair d = x - ic2;
        bp = a1 * ic1 + a2 * d;
        lp = ic2 + a2 * ic1 + a3 * d;
        store (splat (2.0) * bp - ic1, s0.ic1, s1.ic1);
        store (splat (2.0) * lp - ic2, s0.ic2, s1.ic2);
    }

    /** Band outputs k * bp of two SVF ticks. */
    inline DoublePair svfBandPair (const SvfCoefs& c0, SvfState& s0, const SvfCoefs& c1, SvfState& s1, DoublePair x) noexcept
    {
        DoublePair bp, lp;
        svfTickPair (c0, s0, c1, s1, x, bp, lp);
        return makePair (c0.k, c1.k) * bp;
    }

    /** Advances two ramps by their steps and gives their new values. */
    inline DoublePair advanceRamps (Ramp& r0, Ramp& r1) noexcept
    {
        const DoublePair current = makePair (r0.current, r1.current) + makePair (r0.step, r1.step);
        store (current, r0.current, r1.current);
        return current;
    }
}

void WindModel::process (double& left, double& right)
{
    WindSample sample;

    if (! renderSample (sample))
        return;

    const DoublePair out = finishSample (sample);
    left += first (out);
    right += second (out);
}

bool WindModel::renderSample (WindSample& sample)
{
    sample.capsule = sample.lowPassed = sample.wireA = sample.wireB = splat (0.0);
    smoothedSpeed += (targetSpeed - smoothedSpeed) * speedCoef;

    if (smoothedSpeed < 0.05 && targetSpeed == 0.0)
    {
        if (! silent)
            silence();

        return false;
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
    const bool cardioid = listenerCardioid;

    // Capsule noise: a slow stage, then three low-pass stages; left and right side by side.
    DoublePair capsule;

    if (cardioid)
    {
        double* s = capsuleNoise[0];
        const double u = windNoise (rngA);
        s[0] += (u - s[0]) * capsuleSlowCoef;
        s[1] += (0.25 * u + s[0] - s[1]) * capsuleCoef;
        s[2] += (s[1] - s[2]) * capsuleCoef;
        s[3] += (s[2] - s[3]) * capsuleCoef;
        capsule = splat (s[3]);
    }
    else
    {
        const double u0 = windNoise (rngA);
        const DoublePair u = makePair (u0, windNoise (rngA));
        const DoublePair slowCoef = splat (capsuleSlowCoef);
        const DoublePair coef = splat (capsuleCoef);
        DoublePair s0 = makePair (capsuleNoise[0][0], capsuleNoise[1][0]);
        DoublePair s1 = makePair (capsuleNoise[0][1], capsuleNoise[1][1]);
        DoublePair s2 = makePair (capsuleNoise[0][2], capsuleNoise[1][2]);
        DoublePair s3 = makePair (capsuleNoise[0][3], capsuleNoise[1][3]);
        s0 = s0 + (u - s0) * slowCoef;
        s1 = s1 + (splat (0.25) * u + s0 - s1) * coef;
        s2 = s2 + (s1 - s2) * coef;
        s3 = s3 + (s2 - s3) * coef;
        store (s0, capsuleNoise[0][0], capsuleNoise[1][0]);
        store (s1, capsuleNoise[0][1], capsuleNoise[1][1]);
        store (s2, capsuleNoise[0][2], capsuleNoise[1][2]);
        store (s3, capsuleNoise[0][3], capsuleNoise[1][3]);
        capsule = s3;
    }

    // Air resonators, two cells at a time, each cell's air draw followed by its leaves draw.
    // The leaves resonators (cells 0, 2 and 4 once panning has run) are ticked afterwards.
    DoublePair airSum = splat (0.0);
    const DoublePair airGain = splat (layerGain[1]);
    int leavesCell[6];
    double leavesDraw[6];
    int leavesCount = 0;

    for (int i = 0; i < 6; i += 2)
    {
        WindCell& a = cells[i];
        WindCell& b = cells[i + 1];

        const double airDrawA = windNoise (rngA);

        if (a.hasLeaves)
        {
            leavesCell[leavesCount] = i;
            leavesDraw[leavesCount++] = windNoise (rngA);
        }

        const double airDrawB = windNoise (rngA);

        if (b.hasLeaves)
        {
            leavesCell[leavesCount] = i + 1;
            leavesDraw[leavesCount++] = windNoise (rngA);
        }

        const DoublePair current = advanceRamps (a.airRamp, b.airRamp);
        const DoublePair air = svfBandPair (a.airCoefs, a.airState, b.airCoefs, b.airState, makePair (airDrawA, airDrawB)) * current;

        // Panned in table order: cell a, then cell b, each into left and right.
        airSum = airSum + splat (first (air)) * makePair (a.panL, a.panR) * airGain;
        airSum = airSum + splat (second (air)) * makePair (b.panL, b.panR) * airGain;
    }

    DoublePair leavesSum = splat (0.0);
    const DoublePair leavesGain = splat (layerGain[2]);
    int n = 0;

    for (; n + 1 < leavesCount; n += 2)
    {
        WindCell& a = cells[leavesCell[n]];
        WindCell& b = cells[leavesCell[n + 1]];
        const DoublePair current = advanceRamps (a.leavesRamp, b.leavesRamp);
        const DoublePair leaves = svfBandPair (a.leavesCoefs, a.leavesState, b.leavesCoefs, b.leavesState,
                                               makePair (leavesDraw[n], leavesDraw[n + 1])) * current * leavesGain;
        leavesSum = leavesSum + splat (first (leaves)) * makePair (a.panL, a.panR);
        leavesSum = leavesSum + splat (second (leaves)) * makePair (b.panL, b.panR);
    }

    if (n < leavesCount)
    {
        WindCell& a = cells[leavesCell[n]];
        a.leavesRamp.current += a.leavesRamp.step;
        const double leaves = svfBand (a.leavesCoefs, a.leavesState, leavesDraw[n]) * a.leavesRamp.current * layerGain[2];
        leavesSum = leavesSum + splat (leaves) * makePair (a.panL, a.panR);
    }

    // Low-passes of the panned sums: per channel, or only the left one for the cardioid.
    DoublePair lowPassed;

    if (cardioid)
    {
        DoublePair bp, lp;
        svfTickPair (airLowCoefs, airLowState[0], leavesLowCoefs, leavesLowState[0],
                     makePair (first (airSum), first (leavesSum)), bp, lp);
        lowPassed = splat (first (lp) + second (lp));
    }
    else
    {
        DoublePair bp, airLow, leavesLow;
        svfTickPair (airLowCoefs, airLowState[0], airLowCoefs, airLowState[1], airSum, bp, airLow);
        svfTickPair (leavesLowCoefs, leavesLowState[0], leavesLowCoefs, leavesLowState[1], leavesSum, bp, leavesLow);
        lowPassed = airLow + leavesLow;
    }

    // Wires: wire A's three partials take their draws first, then wire B's; the two wires'
    // partials run side by side, wire A in the first lane.
    const double drawA1 = windNoise (rngA);
    const double drawA2 = windNoise (rngA);
    const double drawA3 = windNoise (rngA);
    const double drawB1 = windNoise (rngA);
    const double drawB2 = windNoise (rngA);
    const double drawB3 = windNoise (rngA);
    const DoublePair partial1 = svfBandPair (wireCoefs[0], wireStates[0], wireCoefs[1], wireStates[1], makePair (drawA1, drawB1));
    const DoublePair partial2 = svfBandPair (wireCoefs[2], wireStates[2], wireCoefs[3], wireStates[3], makePair (drawA2, drawB2));
    const DoublePair partial3 = svfBandPair (wireCoefs[4], wireStates[4], wireCoefs[5], wireStates[5], makePair (drawA3, drawB3));
    const DoublePair wires = (partial1 + splat (secondHarmonic) * partial2 + splat (thirdHarmonic) * partial3)
                             * makePair (wireRampA.current, wireRampB.current) * splat (layerGain[3]);
    const DoublePair wireA = splat (first (wires));
    const DoublePair wireB = splat (second (wires));

    // Capsule: two 20 Hz high-pass stages and a soft clip, on both channels.
    const DoublePair highCoef = splat (capsuleHighCoef);
    DoublePair t0 = makePair (capsuleHighState[0][0], capsuleHighState[1][0]);
    DoublePair t1 = makePair (capsuleHighState[0][1], capsuleHighState[1][1]);
    const DoublePair x = capsule * splat (capsuleRamp.current) * splat (layerGain[0]);
    const DoublePair r1 = x - t0;
    t0 = t0 + r1 * highCoef;
    const DoublePair r2 = r1 - t1;
    t1 = t1 + r2 * highCoef;
    store (t0, capsuleHighState[0][0], capsuleHighState[1][0]);
    store (t1, capsuleHighState[0][1], capsuleHighState[1][1]);

    // Head: wire A leans left and wire B right; the cardioid hears both alike.
    const DoublePair weightA = cardioid ? splat (0.7) : makePair (0.8, 0.6);
    const DoublePair weightB = cardioid ? splat (0.7) : makePair (0.6, 0.8);
    sample.capsule = windSoftClip (r2);
    sample.lowPassed = lowPassed;
    sample.wireA = weightA * wireA;
    sample.wireB = weightB * wireB;
    return true;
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
