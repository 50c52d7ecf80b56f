// The wind's render: the order and count of its noise draws, the layers' independence from
// each other's gains, panning, the cardioid's identical channels, the output bound, the
// stop/start lifecycle, reset, and a bit-exactness guard.

#include "WindTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace kivara::windtest
{
namespace
{

// Builds the rate part of a test name by truncating to an integer, so 44100.0 becomes "44100Hz".
// gtest parameter names may hold only letters, digits and underscores, so no decimal point may
// appear.
std::string rateName (double sampleRate)
{
    return std::to_string ((int) sampleRate) + "Hz";
}

//==============================================================================
// The first running sample: the control update's 12 draws, then the render's, each draw
// into its own filter. A first tick from a zero state leaves ic1 = 2 a2 x and ic2 = 2 a3 x,
// so every state names the draw that fed it.

struct FirstSampleCase
{
    // Selects the cardioid listener. Per the checks below, it spends one capsule draw per sample
    // instead of two, so a sample costs 16 draws instead of 17.
    bool cardioid;
    double sampleRate;
};

class WindFirstSample : public testing::TestWithParam<FirstSampleCase> {};

TEST_P (WindFirstSample, EachFilterGetsItsDrawInOrder)
{
    const FirstSampleCase& c = GetParam();
    WindInputs in;
    in.cardioid = c.cardioid;
    // makeWind returns a model already prepared at the given rate with these inputs written.
    // Nothing has been processed yet, so every filter state starts at zero.
    auto wind = makeWind (c.sampleRate, in);

    // process adds into its two arguments, so they start at zero to read the model's contribution
    // alone.
    double left = 0.0, right = 0.0;
    wind->process (left, right);

    // k indexes the seedA stream, so noiseDraw(seedA, k) is the expected k-th draw. The render's
    // first draw is therefore draw 12 counting from zero.
    std::uint64_t k = 12; // the control update's draws come first

    // Exact comparison, so the model must form this as the draw times capsuleSlowCoef with the
    // same rounding.
    EXPECT_EQ (wind->capsuleNoise[0][0], noiseDraw (seedA, k++) * wind->capsuleSlowCoef);

    if (c.cardioid)
    {
        // Every element of the second capsule channel must stay at its zero start. The cardioid
        // spends no draw here and k is not advanced.
        for (double s : wind->capsuleNoise[1])
            EXPECT_EQ (s, 0.0) << "the cardioid computes one capsule channel";
    }
    else
    {
        EXPECT_EQ (wind->capsuleNoise[1][0], noiseDraw (seedA, k++) * wind->capsuleSlowCoef);
    }

    // Draws alternate per cell: air, then leaves only if the cell has them. All air draws are not
    // taken first, so reordering the model's cell loop would shift every later draw.
    for (int i = 0; i < 6; ++i)
    {
        const WindCell& cell = wind->cells[i];
        const double air = noiseDraw (seedA, k++);
        // From a zero state one tick stores 2·a2·x. The test writes it as 2.0 * (a2 * x) to match
        // the model's rounding bit for bit.
        EXPECT_EQ (cell.airState.ic1, 2.0 * (cell.airCoefs.a2 * air)) << "air of cell " << i;
        EXPECT_EQ (cell.airState.ic2, 2.0 * (cell.airCoefs.a3 * air)) << "air of cell " << i;

        if (windCellTable[i].hasLeaves)
        {
            const double leaves = noiseDraw (seedA, k++);
            EXPECT_EQ (cell.leavesState.ic1, 2.0 * (cell.leavesCoefs.a2 * leaves)) << "leaves of cell " << i;
            EXPECT_EQ (cell.leavesState.ic2, 2.0 * (cell.leavesCoefs.a3 * leaves)) << "leaves of cell " << i;
        }
        else
        {
            // A leafless cell's leaves filter and ramp are never touched, which is why no draw is
            // spent on them.
            EXPECT_EQ (cell.leavesState.ic1, 0.0) << "cell " << i << " has no leaves";
            EXPECT_EQ (cell.leavesState.ic2, 0.0) << "cell " << i << " has no leaves";
            EXPECT_EQ (cell.leavesRamp.current, 0.0) << "cell " << i << " has no leaves";
        }
    }

    // Wire A's fundamental and harmonics first, then wire B's.
    for (int j : { 0, 2, 4, 1, 3, 5 })
    {
        const double x = noiseDraw (seedA, k++);
        // Only ic1 is checked per wire resonator; it is enough to show which draw fed which
        // filter.
        EXPECT_EQ (wind->wireStates[j].ic1, 2.0 * (wind->wireCoefs[j].a2 * x)) << "wire resonator " << j;
    }

    // Head: 2 capsule + 6 air + 3 leaves (cells 0, 2, 4) + 6 wires = 17. Cardioid: 16 with one
    // capsule. So k ends at 29 or 28.
    EXPECT_EQ (k, 12u + (c.cardioid ? 16u : 17u));
    // The generator must sit exactly k draws past the seed. This proves no hidden draw happened
    // before, between or after the ones checked.
    EXPECT_EQ (wind->rngA, advanceNoise (seedA, k));

    // The update set the step before the render advanced the ramp once from 0.
    EXPECT_GT (wind->capsuleRamp.step, 0.0);
    // The ramp started at 0 and advanced once, so current = 0 + step exactly.
    EXPECT_EQ (wind->capsuleRamp.current, wind->capsuleRamp.step);
}

// Both listeners at three rates, named like "Head48000Hz" or "Cardioid96000Hz".
INSTANTIATE_TEST_SUITE_P (ListenersAndRates, WindFirstSample, testing::Values (
    FirstSampleCase { false, 44100.0 }, FirstSampleCase { false, 48000.0 }, FirstSampleCase { false, 96000.0 },
    FirstSampleCase { true, 44100.0 }, FirstSampleCase { true, 48000.0 }, FirstSampleCase { true, 96000.0 }),
    [] (const testing::TestParamInfo<FirstSampleCase>& info)
    { return std::string (info.param.cardioid ? "Cardioid" : "Head") + rateName (info.param.sampleRate); });

//==============================================================================
// Over a long run: 17 draws per Head sample, 16 per Cardioid sample, 12 rngA and 6 rngB
// per update, whatever the layer gains.

struct DrawCountCase
{
    const char* name;
    bool cardioid;
    // Indexed as capsule, air, leaves, wires, the same order layerName uses.
    double gains[4];
    int cardioidFrom;  // sample from which the listener is the cardioid, -1 never
};

class WindDrawCount : public testing::TestWithParam<DrawCountCase> {};

TEST_P (WindDrawCount, MatchesTheReplayedGenerators)
{
    const DrawCountCase& c = GetParam();
    WindInputs in;
    in.cardioid = c.cardioid;
    std::copy (std::begin (c.gains), std::end (c.gains), std::begin (in.gains));
    auto wind = makeWind (48000.0, in);

    constexpr int samples = 12000;
    std::uint64_t renderDraws = 0;
    double left = 0.0, right = 0.0;

    for (int n = 0; n < samples; ++n)
    {
        // Switching through writeBlockInputs mid-run checks that the draw count follows the
        // listener in force rather than the one set at construction.
        if (n == c.cardioidFrom)
        {
            in.cardioid = true;
            writeBlockInputs (*wind, in);
        }

        wind->process (left, right);
        // Reads the model's own listenerCardioid after each call rather than trusting
        // cardioidFrom. The expected total follows whichever sample the model actually takes the
        // switch on.
        renderDraws += wind->listenerCardioid ? 16 : 17;
    }

    // Expected number of control updates in 12000 samples with a 240-sample period at 48 kHz. The
    // first sample already runs one, as the first-sample test shows.
    const std::uint64_t updates = updatesAfter (samples, 240);
    ASSERT_EQ (wind->historyCount, updates);
    // Zero gains must not skip draws: HeadAllOff and HeadAllOn consume the same rngA count. rngB
    // is drawn only by updates, six each.
    EXPECT_EQ (wind->rngA, advanceNoise (seedA, renderDraws + 12 * updates));
    EXPECT_EQ (wind->rngB, advanceNoise (seedB, 6 * updates));
}

INSTANTIATE_TEST_SUITE_P (GainsAndListeners, WindDrawCount, testing::Values (
    DrawCountCase { "HeadAllOn", false, { 1.0, 1.0, 1.0, 1.0 }, -1 },
    DrawCountCase { "HeadAllOff", false, { 0.0, 0.0, 0.0, 0.0 }, -1 },
    DrawCountCase { "HeadAirOff", false, { 1.0, 0.0, 1.0, 1.0 }, -1 },
    DrawCountCase { "HeadMaxLevels", false, { maxLayerGain, maxLayerGain, maxLayerGain, maxLayerGain }, -1 },
    DrawCountCase { "CardioidAllOn", true, { 1.0, 1.0, 1.0, 1.0 }, -1 },
    DrawCountCase { "CardioidAllOff", true, { 0.0, 0.0, 0.0, 0.0 }, -1 },
    DrawCountCase { "HeadThenCardioid", false, { 1.0, 1.0, 1.0, 1.0 }, 5000 }),
    [] (const testing::TestParamInfo<DrawCountCase>& info) { return std::string (info.param.name); });

//==============================================================================
// Silencing one layer changes only that layer's own output stages.

class WindLayerIndependence : public testing::TestWithParam<int> {};

TEST_P (WindLayerIndependence, OtherLayersKeepTheirNoiseAndStates)
{
    // Index into gains: 0 capsule, 1 air, 2 leaves, 3 wires.
    const int silenced = GetParam();
    WindInputs in;
    // A speed of 12 passes both the 2 and 4 m/s thresholds, so all four layers are audible within
    // the run.
    in.speed = 12.0;
    auto full = makeWind (48000.0, in);
    // The two models differ only in this one gain; everything else, including seeds, is identical.
    in.gains[silenced] = 0.0;
    auto muted = makeWind (48000.0, in);

    int outputDiffers = 0;

    for (int n = 0; n < 24000; ++n)
    {
        double l1 = 0.0, r1 = 0.0, l2 = 0.0, r2 = 0.0;
        full->process (l1, r1);
        muted->process (l2, r2);
        outputDiffers += (l1 != l2 || r1 != r2) ? 1 : 0;
    }

    // Leaves and wires stay silent until the wind has risen past 2 and 4 m/s (0.2 s).
    EXPECT_GT (outputDiffers, 12000) << "the layer's gain must reach the output";
    // Identical generator positions show that a zero gain leaves draw consumption unchanged.
    EXPECT_EQ (full->rngA, muted->rngA);
    EXPECT_EQ (full->rngB, muted->rngB);

    for (int ch = 0; ch < 2; ++ch)
    {
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ (full->capsuleNoise[ch][s], muted->capsuleNoise[ch][s]);

        // Each output stage is compared only when its own layer is not the silenced one. The
        // silenced layer's stage is allowed to diverge.
        if (silenced != 0)
        {
            EXPECT_EQ (full->capsuleHighState[ch][0], muted->capsuleHighState[ch][0]);
            EXPECT_EQ (full->capsuleHighState[ch][1], muted->capsuleHighState[ch][1]);
        }

        if (silenced != 1)
            EXPECT_EQ (full->airLowState[ch].ic1, muted->airLowState[ch].ic1);

        if (silenced != 2)
            EXPECT_EQ (full->leavesLowState[ch].ic1, muted->leavesLowState[ch].ic1);
    }

    // The cell and wire filters sit ahead of the gains, so all must match regardless of which
    // layer is off.
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (full->cells[i].airState.ic1, muted->cells[i].airState.ic1);
        EXPECT_EQ (full->cells[i].leavesState.ic1, muted->cells[i].leavesState.ic1);
    }

    for (int j = 0; j < 6; ++j)
        EXPECT_EQ (full->wireStates[j].ic1, muted->wireStates[j].ic1);
}

std::string layerName (const testing::TestParamInfo<int>& info)
{
    // Order must match the gains indices.
    static const char* const names[] { "Capsule", "Air", "Leaves", "Wires" };
    return std::string (names[info.param]) + "Off";
}

INSTANTIATE_TEST_SUITE_P (Layers, WindLayerIndependence, testing::Values (0, 1, 2, 3), layerName);

//==============================================================================

struct PanCase
{
    int cell;
    double headLeft;
    double headRight;
};

class WindPanning : public testing::TestWithParam<PanCase> {};

TEST_P (WindPanning, HeadPansByAzimuthCardioidIsCentred)
{
    const PanCase& c = GetParam();
    // Default inputs give the head listener.
    auto wind = makeWind (48000.0, WindInputs {});
    const WindCell& cell = wind->cells[c.cell];

    // The 0.00005 tolerance matches the four decimals of the table.
    EXPECT_NEAR (cell.panL, c.headLeft, 0.00005);
    EXPECT_NEAR (cell.panR, c.headRight, 0.00005);
    // The head pan keeps unit power per cell, to within 1e-12.
    EXPECT_NEAR (cell.panL * cell.panL + cell.panR * cell.panR, 1.0, 1e-12);
    // Leaves belong to the even cells 0, 2 and 4.
    EXPECT_EQ (cell.hasLeaves, c.cell % 2 == 0);

    WindInputs cardioid;
    cardioid.cardioid = true;
    // cell is a reference into the model, so it sees the re-pan done by writeBlockInputs alone,
    // without a reset.
    writeBlockInputs (*wind, cardioid);
    // Exact equality: the cardioid sets the constant 0.7071 on both sides, not sqrt(0.5) =
    // 0.70710678….
    EXPECT_EQ (cell.panL, 0.7071);
    EXPECT_EQ (cell.panR, 0.7071);
    EXPECT_EQ (cell.hasLeaves, c.cell % 2 == 0);

    // A reset pans for the listener in force.
    prepareWind (*wind, 48000.0);
    EXPECT_EQ (cell.panL, 0.7071);

    // Writing head inputs back restores the azimuth pan without a reset.
    writeBlockInputs (*wind, WindInputs {});
    EXPECT_NEAR (cell.panL, c.headLeft, 0.00005);
}

// Cell 0 is nearly hard left and cell 3 nearly hard right.
INSTANTIATE_TEST_SUITE_P (Cells, WindPanning, testing::Values (
    PanCase { 0, 0.9989, 0.0478 }, PanCase { 1, 0.8698, 0.4935 }, PanCase { 2, 0.3292, 0.9443 },
    PanCase { 3, 0.0032, 1.0000 }, PanCase { 4, 0.3839, 0.9234 }, PanCase { 5, 0.9615, 0.2749 }),
    [] (const testing::TestParamInfo<PanCase>& info) { return "Cell" + std::to_string (info.param.cell); });

//==============================================================================
// With the cardioid since the last reset, both channels are the same signal, bit for bit.

struct ChannelCase
{
    bool cardioid;
    double sampleRate;
    double speed;
};

class WindChannels : public testing::TestWithParam<ChannelCase> {};

TEST_P (WindChannels, CardioidChannelsAreIdenticalHeadChannelsDiffer)
{
    const ChannelCase& c = GetParam();
    WindInputs in;
    in.cardioid = c.cardioid;
    in.speed = c.speed;
    // Strong gusts give the channels as much variation as possible to differ by.
    in.gusts = 0.8;
    auto wind = makeWind (c.sampleRate, in);

    // Two seconds of audio at each rate, e.g. 96000 samples at 48 kHz.
    const int samples = (int) (2.0 * c.sampleRate);
    int identical = 0, nonZero = 0;

    for (int n = 0; n < samples; ++n)
    {
        double left = 0.0, right = 0.0;
        wind->process (left, right);
        identical += left == right ? 1 : 0;
        nonZero += left != 0.0 ? 1 : 0;
    }

    // Allows up to nine zero left samples, such as the first ones after start, whose values are
    // tiny but may round to zero.
    EXPECT_GT (nonZero, samples - 10);

    // The cardioid must give left == right on every sample. The head may coincide on fewer than
    // ten.
    if (c.cardioid)
        EXPECT_EQ (identical, samples);
    else
        EXPECT_LT (identical, 10);
}

INSTANTIATE_TEST_SUITE_P (ListenersRatesSpeeds, WindChannels, testing::Values (
    ChannelCase { true, 44100.0, 4.0 }, ChannelCase { true, 48000.0, 20.0 }, ChannelCase { true, 96000.0, 9.0 },
    ChannelCase { false, 44100.0, 4.0 }, ChannelCase { false, 48000.0, 20.0 }),
    [] (const testing::TestParamInfo<ChannelCase>& info)
    {
        return std::string (info.param.cardioid ? "Cardioid" : "Head") + rateName (info.param.sampleRate)
             + "Speed" + std::to_string ((int) info.param.speed);
    });

//==============================================================================
// Each call adds less than 0.25 in magnitude to each accumulator, at every corner.

struct BoundCase
{
    const char* name;
    bool cardioid;
    double sampleRate;
    double speed;
    double gain;
    double minimumPeak;  // the run must come this close to the bound, so the clip is exercised
};

class WindOutputBound : public testing::TestWithParam<BoundCase> {};

TEST_P (WindOutputBound, EveryCallAddsLessThanAQuarter)
{
    const BoundCase& c = GetParam();
    WindInputs in;
    in.cardioid = c.cardioid;
    in.speed = c.speed;
    in.gusts = 0.8;
    // An arbitrary direction in radians, so the bound is checked off the default direction.
    in.direction = -2.0;
    std::fill (std::begin (in.gains), std::end (in.gains), c.gain);
    auto wind = makeWind (c.sampleRate, in);

    // Ten seconds, e.g. 480000 samples at 48 kHz, long enough for gusts to reach their peaks.
    const int samples = (int) (10.0 * c.sampleRate);
    double peak = 0.0;

    for (int n = 0; n < samples; ++n)
    {
        double left = 0.0, right = 0.0;
        wind->process (left, right);
        // ASSERT stops at the first breach and reports its sample index.
        ASSERT_LT (std::abs (left), 0.25) << "sample " << n;
        ASSERT_LT (std::abs (right), 0.25) << "sample " << n;
        peak = std::max ({ peak, std::abs (left), std::abs (right) });
    }

    // Proves the run got near the bound: within 0.01 of 0.25 at maximum gain and full speed. At
    // 0.1 m/s only that the output is not silent.
    EXPECT_GT (peak, c.minimumPeak);
}

INSTANTIATE_TEST_SUITE_P (Corners, WindOutputBound, testing::Values (
    BoundCase { "HeadMax22k", false, 22050.0, 20.0, maxLayerGain, 0.24 },
    BoundCase { "HeadMax48k", false, 48000.0, 20.0, maxLayerGain, 0.24 },
    BoundCase { "HeadMax96k", false, 96000.0, 20.0, maxLayerGain, 0.24 },
    BoundCase { "CardioidMax44k", true, 44100.0, 20.0, maxLayerGain, 0.24 },
    BoundCase { "CardioidMax96k", true, 96000.0, 20.0, maxLayerGain, 0.24 },
    BoundCase { "HeadFullSpeedUnity", false, 48000.0, 20.0, 1.0, 0.2 },
    BoundCase { "CardioidLowSpeedMax", true, 48000.0, 0.1, maxLayerGain, 1e-4 }),
    [] (const testing::TestParamInfo<BoundCase>& info) { return std::string (info.param.name); });

//==============================================================================
// Stop and start: silence runs once per stop, nothing renders while stopped, and the first
// running sample after it updates at once with the gusts unsmoothed.

class WindStopStart : public testing::TestWithParam<double> {};

TEST_P (WindStopStart, SilenceOncePerStopThenRestartUpdatesAtOnce)
{
    const double sampleRate = GetParam();
    WindInputs in;
    in.speed = 4.0;
    in.gusts = 0.3;
    auto wind = makeWind (sampleRate, in);

    double left = 0.0, right = 0.0;

    // Six seconds lets the smoothed speed settle near 4 before the switch-off.
    for (int n = 0; n < (int) (6.0 * sampleRate); ++n)
        wind->process (left, right);

    ASSERT_FALSE (wind->silent);

    // Switched off: the wind renders while the speed decays, then stops.
    in.speed = 0.0;
    // Only the stored inputs change; no reset follows.
    writeBlockInputs (*wind, in);
    int decaySamples = 0;
    std::uint32_t rngBeforeStop = 0;
    std::uint64_t historyBeforeStop = 0;

    for (;;)
    {
        // Taken before each call, so after the loop breaks they hold the values from just before
        // the stopping call.
        rngBeforeStop = wind->rngA;
        historyBeforeStop = wind->historyCount;
        left = right = 0.0;
        wind->process (left, right);

        if (wind->silent)
            break;

        ++decaySamples;
        // Every call until the stop must draw noise.
        ASSERT_NE (wind->rngA, rngBeforeStop) << "a decaying wind still renders";
        // The 3 s cap keeps the loop finite if the model never stops.
        ASSERT_LT (decaySamples, (int) (3.0 * sampleRate));
    }

    // The stop comes 0.5 ln(4 / 0.05) s = 2.19 s after the switch.
    EXPECT_NEAR (decaySamples / sampleRate, 2.191, 0.005);

    // The stopping call: silence ran, nothing was added, nothing drawn.
    EXPECT_EQ (left, 0.0);
    EXPECT_EQ (right, 0.0);
    EXPECT_EQ (wind->rngA, rngBeforeStop);
    EXPECT_EQ (wind->historyCount, historyBeforeStop);
    EXPECT_EQ (wind->gustSpeed, 0.0);
    EXPECT_EQ (wind->controlCountdown, 0);
    // The test expects the stop to arm firstUpdate so the next running call updates at once, and
    // to clear firstModeUpdate.
    EXPECT_TRUE (wind->firstUpdate);
    EXPECT_FALSE (wind->firstModeUpdate);
    EXPECT_EQ (wind->capsuleRamp.current, 0.0);
    EXPECT_EQ (wind->wireRampA.step, 0.0);
    EXPECT_EQ (wind->capsuleNoise[0][3], 0.0);
    EXPECT_EQ (wind->capsuleHighState[1][1], 0.0);
    EXPECT_EQ (wind->wireStates[5].ic2, 0.0);
    EXPECT_EQ (wind->airLowState[0].ic1, 0.0);

    for (const auto& cell : wind->cells)
    {
        EXPECT_EQ (cell.localSpeed, 0.0);
        EXPECT_EQ (cell.airRamp.current, 0.0);
        EXPECT_EQ (cell.airState.ic1, 0.0);
        // Silence clears filters, ramps and speeds but keeps each cell's turbulence.
        EXPECT_NE (cell.turbulence, 0.0) << "silence keeps the cells' noises";
    }

    // Later stopped calls leave state and accumulators alone: silence does not run again.
    wind->capsuleNoise[0][0] = 0.125;
    wind->cells[2].airState.ic1 = 0.25;
    const std::uint32_t rngStopped = wind->rngA;

    for (int n = 0; n < 1000; ++n)
    {
        // Non-zero accumulators show that a stopped call neither adds nor assigns.
        left = 0.3;
        right = -0.3;
        wind->process (left, right);
        ASSERT_EQ (left, 0.3);
        ASSERT_EQ (right, -0.3);
    }

    EXPECT_EQ (wind->capsuleNoise[0][0], 0.125);
    EXPECT_EQ (wind->cells[2].airState.ic1, 0.25);
    EXPECT_EQ (wind->rngA, rngStopped);
    EXPECT_TRUE (wind->silent);

    // Restart: the first running call runs the update, with the new gusts taken unsmoothed.
    wind->capsuleNoise[0][0] = 0.0;
    wind->cells[2].airState.ic1 = 0.0;
    in.speed = 4.0;
    in.gusts = 0.8;
    writeBlockInputs (*wind, in);
    left = right = 0.0;
    wind->process (left, right);

    EXPECT_FALSE (wind->silent);
    // One more update is recorded, with the count capped at 8192.
    EXPECT_EQ (wind->historyCount, std::min<std::uint64_t> (historyBeforeStop + 1, 8192));
    EXPECT_EQ (wind->controlCountdown, wind->controlPeriod);
    EXPECT_FALSE (wind->firstUpdate);
    // Exact 0.8: the new gusts are taken directly, with no glide from 0.3.
    EXPECT_EQ (wind->gustsSmoothed, 0.8);
    // One update's 12 draws plus one head sample's 17, counted from where the stopped generator
    // sat.
    EXPECT_EQ (wind->rngA, advanceNoise (rngStopped, 12 + 17));
    EXPECT_GT (wind->gustSpeed, 0.0);
    EXPECT_EQ (wind->capsuleRamp.current, wind->capsuleRamp.step) << "layers fade in from nothing";
}

INSTANTIATE_TEST_SUITE_P (Rates, WindStopStart, testing::Values (44100.0, 48000.0, 96000.0),
    [] (const testing::TestParamInfo<double>& info) { return rateName (info.param); });

TEST (WindLifecycle, StoppedAfterResetAddsNothingDrawsNothingAndSkipsSilence)
{
    WindInputs in;
    in.speed = 0.0;
    auto wind = makeWind (48000.0, in);
    // A model built with zero speed is silent straight after reset, without ever having rendered.
    ASSERT_TRUE (wind->silent);
    wind->capsuleNoise[0][0] = 0.125;

    for (int n = 0; n < 1000; ++n)
    {
        double left = 0.3, right = -0.3;
        wind->process (left, right);
        ASSERT_EQ (left, 0.3);
        ASSERT_EQ (right, -0.3);
    }

    // Both generators are still at their seeds: no draw and, next, no update ran.
    EXPECT_EQ (wind->rngA, seedA);
    EXPECT_EQ (wind->rngB, seedB);
    EXPECT_EQ (wind->historyCount, 0u);
    EXPECT_EQ (wind->capsuleNoise[0][0], 0.125) << "silence must not run when already silent";
}

TEST (WindLifecycle, ResetOfARunningWindKeepsGustAndSilencesOnTheFirstStoppedCall)
{
    auto wind = makeWind (48000.0, WindInputs {});
    double left = 0.0, right = 0.0;

    for (int n = 0; n < 4800; ++n)
        wind->process (left, right);

    // The gust speed reached after 0.1 s of running.
    const double gust = wind->gustSpeed;
    ASSERT_GT (gust, 0.0);

    WindInputs off;
    off.speed = 0.0;
    writeBlockInputs (*wind, off);
    // The reset happens while the stored speed is zero. The test expects the reset to keep
    // gustSpeed and not mark the model silent.
    prepareWind (*wind, 48000.0);
    EXPECT_EQ (wind->gustSpeed, gust);
    EXPECT_FALSE (wind->silent);

    // The first call after that reset is the stopping call, and it zeroes the gust.
    wind->process (left, right);
    EXPECT_TRUE (wind->silent);
    EXPECT_EQ (wind->gustSpeed, 0.0);
}

TEST (WindLifecycle, TargetOfOneHundredthKeepsRendering)
{
    WindInputs in;
    // A target of 0.01 lies below the 0.05 stop level of the decay. The test requires that the
    // wind still keeps rendering.
    in.speed = 0.01;
    auto wind = makeWind (48000.0, in);
    double peak = 0.0;

    for (int n = 0; n < 48000; ++n)
    {
        double left = 0.0, right = 0.0;
        wind->process (left, right);
        peak = std::max (peak, std::abs (left));
    }

    EXPECT_LT (wind->smoothedSpeed, 0.05);
    EXPECT_FALSE (wind->silent);
    EXPECT_GT (peak, 0.0);
    // 17 draws on every one of the 48000 samples, so no sample stopped.
    EXPECT_EQ (wind->rngA, advanceNoise (seedA, 17 * 48000 + 12 * updatesAfter (48000, 240)));
}

TEST (WindLifecycle, AddsIntoTheAccumulatorsWithoutAssigning)
{
    auto a = makeWind (48000.0, WindInputs {});
    auto b = makeWind (48000.0, WindInputs {});

    for (int n = 0; n < 2000; ++n)
    {
        // a starts from offsets and b from zero. a's results must equal the offset plus b's, bit
        // for bit, which holds only if process adds once and never assigns.
        double la = 0.5, ra = -0.5, lb = 0.0, rb = 0.0;
        a->process (la, ra);
        b->process (lb, rb);
        ASSERT_EQ (la, 0.5 + lb);
        ASSERT_EQ (ra, -0.5 + rb);
    }
}

//==============================================================================
// A reset (the processor's prepare) restarts the wind exactly as a new model, whatever
// rate and listener it ran at before.

struct ResetCase
{
    const char* name;
    double firstRate;
    double secondRate;
    bool cardioid;
};

class WindReset : public testing::TestWithParam<ResetCase> {};

TEST_P (WindReset, RendersExactlyAsANewModel)
{
    const ResetCase& c = GetParam();
    WindInputs before;
    before.speed = 15.0;
    before.gusts = 0.7;
    before.direction = -1.0;
    // The run before the reset uses the opposite listener, so the reset must also undo the
    // listener.
    before.cardioid = ! c.cardioid;
    WindInputs after;
    after.speed = 6.0;
    after.gusts = 0.4;
    after.direction = 2.5;
    after.cardioid = c.cardioid;
    // Non-default gains check that the reset starts them at the stored targets rather than at
    // defaults.
    after.gains[1] = 0.5;
    after.gains[3] = 2.0;

    auto used = makeWind (c.firstRate, before);
    double left = 0.0, right = 0.0;

    for (int n = 0; n < 30000; ++n)
        used->process (left, right);

    // The last block's inputs stay in the model; then the processor prepares again.
    writeBlockInputs (*used, after);
    prepareWind (*used, c.secondRate);

    // The direction smoothers start on the stored direction, the gains at the stored targets.
    EXPECT_EQ (used->dirCos, std::cos (after.direction));
    EXPECT_EQ (used->dirSin, std::sin (after.direction));
    EXPECT_EQ (used->layerGain[1], 0.5);
    EXPECT_EQ (used->layerGain[3], 2.0);

    auto fresh = std::make_unique<WindModel>();
    // Same call order as for used: inputs written, then prepare.
    writeBlockInputs (*fresh, after);
    prepareWind (*fresh, c.secondRate);

    for (int n = 0; n < 30000; ++n)
    {
        double l1 = 0.0, r1 = 0.0, l2 = 0.0, r2 = 0.0;
        used->process (l1, r1);
        fresh->process (l2, r2);
        ASSERT_EQ (l1, l2) << "sample " << n;
        ASSERT_EQ (r1, r2) << "sample " << n;
        // gustSpeed is compared too, so a difference in gust state is caught at once, even before
        // it reaches the output.
        ASSERT_EQ (used->gustSpeed, fresh->gustSpeed) << "sample " << n;
    }
}

// Rate changes in both directions, plus a same-rate case, each ending on a different listener.
INSTANTIATE_TEST_SUITE_P (RatesAndListeners, WindReset, testing::Values (
    ResetCase { "SameRateHead", 48000.0, 48000.0, false },
    ResetCase { "44kTo96kCardioid", 44100.0, 96000.0, true },
    ResetCase { "96kTo44kHead", 96000.0, 44100.0, false }),
    [] (const testing::TestParamInfo<ResetCase>& info) { return std::string (info.param.name); });

//==============================================================================
// Bit-exactness guard: any change to the order of operations, a constant or a draw changes
// these values. They were taken from the implementation once it was checked, sample for
// sample, against an independent evaluation of the same formulas.

TEST (WindBitExactness, TwoSecondsAt48kHeadMatchTheRecordedSamples)
{
    auto wind = std::make_unique<WindModel>();
    // Prepared before the inputs are written, so the pinned values depend on this order.
    prepareWind (*wind, 48000.0);
    WindInputs in;
    in.speed = 9.0;
    in.gusts = 0.5;
    in.direction = 0.7;
    writeBlockInputs (*wind, in);

    constexpr int samples = 96000;
    std::vector<double> left (samples), right (samples);
    double sumLeft = 0.0, sumRight = 0.0;

    for (int n = 0; n < samples; ++n)
    {
        double l = 0.0, r = 0.0;
        wind->process (l, r);
        left[(size_t) n] = l;
        right[(size_t) n] = r;
        // Energy sums over all 96000 samples catch a change anywhere, not only at the pinned
        // indices.
        sumLeft += l * l;
        sumRight += r * r;
    }

    struct Pinned { int index; double left; double right; };
    // Pinned at the first two samples, sample 240, 4801, the one-second mark and the last sample.
    const Pinned pinned[] {
        { 0, 6.5301559349602594e-19, 2.076797647746186e-19 },
        { 1, 5.4405232957701275e-18, 9.7685084076589101e-19 },
        { 240, 9.6630456125675381e-10, 3.9860237181379885e-10 },
        { 4801, -5.2404808713233987e-06, 2.6930576766637859e-05 },
        { 48000, -0.0028686123388883848, -0.023324789779093767 },
        { 95999, 0.035038186993929236, -0.0026405143770033752 },
    };

    for (const auto& p : pinned)
    {
        EXPECT_EQ (left[(size_t) p.index], p.left) << "left sample " << p.index;
        EXPECT_EQ (right[(size_t) p.index], p.right) << "right sample " << p.index;
    }

    // Exact equality on sums, so even one last-bit difference in any sample fails.
    EXPECT_EQ (sumLeft, 11.4282860864306);
    EXPECT_EQ (sumRight, 9.6393990902689186);
    EXPECT_EQ (wind->gustSpeed, 8.4631008964213823);

    // On failure, the current values are printed with %.17g. Seventeen significant digits
    // reproduce any double exactly, so the printout can be compared bit for bit.
    if (HasFailure())
    {
        std::printf ("recorded now:\n");

        for (const auto& p : pinned)
            std::printf ("  %d %.17g %.17g\n", p.index, left[(size_t) p.index], right[(size_t) p.index]);

        std::printf ("  sums %.17g %.17g gust %.17g\n", sumLeft, sumRight, wind->gustSpeed);
    }
}

} // namespace
} // namespace kivara::windtest
