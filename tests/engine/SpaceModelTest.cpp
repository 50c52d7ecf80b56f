/*
 * Tests the space model's direct and reflection taps and its four-line late network against fixed
 * numbers, arrival times, bit-exact outputs and storage behaviour. Every test builds a model by
 * setting spaceType and listenerCardioid and then calling prepare with a rate. It then feeds the
 * model an impulse or the deterministic noise through process, one sample at a time. Tests read
 * the model's fields directly and often copy a model so that a twin starts from the identical
 * state. A change of space or listener after prepare goes through configure, while prepare also
 * rebuilds the lines for the rate.
 */
#include "SpaceModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kivara
{
namespace
{

// The space and listener are set before prepare because prepare builds the taps and late network
// from them. SpacePrepareAgain shows that prepare keeps both fields as they are.
SpaceModel preparedModel (std::int32_t space, bool cardioid, double rate)
{
    SpaceModel model;
    model.spaceType = space;
    model.listenerCardioid = cardioid;
    model.prepare (rate);
    return model;
}

/** A fixed noise signal in (-amplitude, amplitude), the engine's own generator. */
std::vector<double> noise (std::size_t length, double amplitude, std::uint32_t seed = 12345)
{
    // The seed is advanced once before the first sample, so the seed value itself never becomes a
    // sample.
    std::vector<double> signal (length);
    std::uint32_t state = seed;

    for (auto& sample : signal)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Xorshift maps any nonzero state to a nonzero state, so the draw lies in 1..2^32-1. Times
        // 2^-31, minus one, that gives a value just above -1 and below 1, which the amplitude then
        // scales.
        sample = amplitude * ((double) state * 4.656612873077393e-10 - 1.0);
    }

    return signal;
}

struct Stereo
{
    std::vector<double> left, right;
};

Stereo render (SpaceModel& model, const std::vector<double>& input)
{
    Stereo out;
    out.left.reserve (input.size());
    out.right.reserve (input.size());

    for (double x : input)
    {
        // Each sample starts from zeroed accumulators, because process adds into them; the
        // recorded output is therefore the model's contribution alone.
        double left = 0.0, right = 0.0;
        model.process (x, left, right);
        out.left.push_back (left);
        out.right.push_back (right);
    }

    return out;
}

std::vector<double> impulse (std::size_t length)
{
    // The unit sample at index 0 makes each first nonzero index an arrival time in samples.
    std::vector<double> signal (length, 0.0);
    signal[0] = 1.0;
    return signal;
}

/** First index holding a value other than 0, or -1. */
long firstNonZero (const std::vector<double>& signal)
{
    for (std::size_t i = 0; i < signal.size(); ++i)
        if (signal[i] != 0.0)
            return (long) i;

    return -1;
}

/** First index at which the two signals differ, or -1. */
long firstDifference (const std::vector<double>& a, const std::vector<double>& b)
{
    // Only the common prefix is compared, so signals of different lengths that agree on it count
    // as equal.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            return (long) i;

    return -1;
}

const char* spaceName (std::int32_t space)
{
    // Any value other than Porch or Courtyard is named Open.
    return space == Porch ? "Porch" : (space == Courtyard ? "Courtyard" : "Open");
}

struct Setup
{
    std::int32_t space;
    bool cardioid;
};

std::string setupName (const testing::TestParamInfo<Setup>& info)
{
    // Produces parameter names such as "CourtyardHead" or "OpenCardioid", which are unique across
    // allSetups.
    return std::string (spaceName (info.param.space)) + (info.param.cardioid ? "Cardioid" : "Head");
}

// All six combinations of the three spaces and the two listeners.
const Setup allSetups[] {
    { Open, false }, { Porch, false }, { Courtyard, false },
    { Open, true }, { Porch, true }, { Courtyard, true },
};

// ---------------------------------------------------------------------------------------------
// Line lengths follow the rate: 0.12 s and 0.2 s plus four samples of room.

struct LineLengthCase
{
    // Expected lengths come from the section rule at 48 kHz: 0.12 × 48000 + 4 = 5764 for the early
    // line, and 0.2 × 48000 + 4 = 9604 for each late line.
    double rate;
    std::size_t early;
    std::size_t late;
};

class SpaceLineLengths : public testing::TestWithParam<LineLengthCase> {};

TEST_P (SpaceLineLengths, FollowTheRate)
{
    const auto& c = GetParam();
    const SpaceModel model = preparedModel (Courtyard, false, c.rate);

    EXPECT_EQ (model.earlyLine.size(), c.early);

    for (const auto& line : model.lateLines)
        EXPECT_EQ (line.buffer.size(), c.late);
}

TEST_P (SpaceLineLengths, FollowTheRateAfterAnotherRate)
{
    const auto& c = GetParam();
    // A larger and a smaller rate are prepared first, so the lengths must follow the last rate and
    // not keep an earlier, longer size.
    SpaceModel model = preparedModel (Courtyard, false, 96000.0);
    model.prepare (44100.0);
    model.prepare (c.rate);

    EXPECT_EQ (model.earlyLine.size(), c.early);

    for (const auto& line : model.lateLines)
        EXPECT_EQ (line.buffer.size(), c.late);
}

// At 44.1 kHz the rule gives 5292 + 4 = 5296 and 8820 + 4 = 8824, and at 96 kHz it gives 11520 + 4
// = 11524 and 19200 + 4 = 19204.
INSTANTIATE_TEST_SUITE_P (Rates, SpaceLineLengths,
    testing::Values (LineLengthCase { 44100.0, 5296, 8824 },
                     LineLengthCase { 48000.0, 5764, 9604 },
                     LineLengthCase { 96000.0, 11524, 19204 }));

// ---------------------------------------------------------------------------------------------
// The head's direct tap: the source is to the right, so the left ear is later, quieter, duller.

class SpaceHeadDirectTap : public testing::TestWithParam<std::int32_t> {};

TEST_P (SpaceHeadDirectTap, HasTheSphericalHeadsEarValues)
{
    const SpaceModel model = preparedModel (GetParam(), false, 48000.0);
    // Tap 0 is the direct path. Its values do not depend on the space, so every space is expected
    // to give the same ear values.
    const ReflectionTap& direct = model.taps[0];

    EXPECT_EQ (direct.delayL, 8u);
    EXPECT_EQ (direct.delayR, 0u);
    EXPECT_NEAR (direct.gainL, 0.599549, 5e-7);
    // The near-ear gain is compared exactly, not within a tolerance.
    EXPECT_EQ (direct.gainR, 0.7071);
    EXPECT_NEAR (direct.coefL, 0.430478, 5e-7);
    EXPECT_NEAR (direct.coefR, 0.927051, 5e-7);
}

INSTANTIATE_TEST_SUITE_P (Spaces, SpaceHeadDirectTap, testing::Values (Open, Porch, Courtyard),
    [] (const testing::TestParamInfo<std::int32_t>& space) { return std::string (spaceName (space.param)); });

// ---------------------------------------------------------------------------------------------
// Which ear is the far one: a source to the left must reach the right ear later and quieter.

struct EarSideCase
{
    std::uint64_t tap;
    bool sourceOnTheRight;
};

class SpaceHeadEarSide : public testing::TestWithParam<EarSideCase> {};

TEST_P (SpaceHeadEarSide, FarEarIsLaterQuieterAndDuller)
{
    const auto& c = GetParam();
    const SpaceModel model = preparedModel (Courtyard, false, 48000.0);
    const ReflectionTap& tap = model.taps[c.tap];

    // The far ear is the left one when the source is on the right, and the reverse otherwise.
    // "Duller" means a smaller filter coefficient.
    const auto farDelay = c.sourceOnTheRight ? tap.delayL : tap.delayR;
    const auto nearDelay = c.sourceOnTheRight ? tap.delayR : tap.delayL;
    const double farGain = c.sourceOnTheRight ? tap.gainL : tap.gainR;
    const double nearGain = c.sourceOnTheRight ? tap.gainR : tap.gainL;
    const double farCoef = c.sourceOnTheRight ? tap.coefL : tap.coefR;
    const double nearCoef = c.sourceOnTheRight ? tap.coefR : tap.coefL;

    EXPECT_GT (farDelay, nearDelay);
    EXPECT_LT (farGain, nearGain);
    EXPECT_LT (farCoef, nearCoef);
}

// Tap 4 is the wall at x = 5 m (right), tap 5 the wall at x = -5 m (left).
INSTANTIATE_TEST_SUITE_P (CourtyardSideWalls, SpaceHeadEarSide,
    testing::Values (EarSideCase { 4, true }, EarSideCase { 5, false }));

// ---------------------------------------------------------------------------------------------
// The cardioid hears both channels alike, weighted by its forward-facing pattern.

struct CardioidTapCase
{
    std::int32_t space;
    std::uint64_t tap;
    double gain;
};

class SpaceCardioidTap : public testing::TestWithParam<CardioidTapCase> {};

TEST_P (SpaceCardioidTap, HasThePatternsGainInBothChannels)
{
    const auto& c = GetParam();
    const SpaceModel model = preparedModel (c.space, true, 48000.0);
    // For the cardioid the two channels must be bitwise equal in gain, delay and coefficient.
    const ReflectionTap& tap = model.taps[c.tap];

    EXPECT_NEAR (tap.gainL, c.gain, 5e-7);
    EXPECT_EQ (tap.gainL, tap.gainR);
    EXPECT_EQ (tap.delayL, tap.delayR);
    EXPECT_EQ (tap.coefL, tap.coefR);

    // Only the direct tap is known to arrive without delay; the other taps are checked for equal
    // channels only.
    if (c.tap == 0)
    {
        EXPECT_EQ (tap.delayL, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P (Taps, SpaceCardioidTap,
    testing::Values (CardioidTapCase { Open, 0, 0.650896 },
                     CardioidTapCase { Porch, 0, 0.650896 },
                     CardioidTapCase { Courtyard, 0, 0.650896 },
                     CardioidTapCase { Porch, 3, 0.000975 },      // rear wall, behind the microphone
                     CardioidTapCase { Courtyard, 3, 0.000090 })); // rear wall, behind the microphone

// ---------------------------------------------------------------------------------------------
// The late network: delays in samples, loop gains from the times, damping and send.

struct LateCase
{
    std::int32_t space;
    // Four entries each, matching the four late lines indexed in the loop below.
    std::uint64_t delays[4];
    double feedbacks[4];
    double damping;
    double send;
    std::uint64_t tapCount;
};

class SpaceLateNetwork : public testing::TestWithParam<LateCase> {};

TEST_P (SpaceLateNetwork, HasTheSpacesDelaysFeedbacksAndDamping)
{
    const auto& c = GetParam();

    for (bool cardioid : { false, true })
    {
        SCOPED_TRACE (cardioid ? "cardioid" : "head");
        // The late network must not depend on the listener, so each case is checked for both.
        const SpaceModel model = preparedModel (c.space, cardioid, 48000.0);

        EXPECT_EQ (model.tapCount, c.tapCount);

        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ (model.lateLines[j].delay, c.delays[j]) << "line " << j;
            EXPECT_NEAR (model.lateLines[j].feedback, c.feedbacks[j], 5e-7) << "line " << j;
        }

        EXPECT_NEAR (model.lateDamping, c.damping, 5e-7);
        EXPECT_EQ (model.lateSend, c.send);
        // Exact equality means prepare sets the smoothed send straight to its target, so no
        // fade-in follows a prepare.
        EXPECT_EQ (model.lateSendSmoothed, c.send); // snapped by prepare, no glide
    }
}

// Open has zero feedback, zero send and only two taps: the direct path and the ground image. It
// shares the Porch delays and damping.
INSTANTIATE_TEST_SUITE_P (Spaces, SpaceLateNetwork,
    testing::Values (LateCase { Open, { 998, 1247, 1381, 1468 }, { 0, 0, 0, 0 }, 0.445145, 0.0, 2 },
                     LateCase { Porch, { 998, 1247, 1381, 1468 },
                                { 0.619584, 0.549921, 0.515585, 0.494425 }, 0.445145, 0.12, 5 },
                     LateCase { Courtyard, { 2281, 2849, 3156, 3356 },
                                { 0.663437, 0.598963, 0.566761, 0.546764 }, 0.544062, 0.16, 6 }),
    [] (const testing::TestParamInfo<LateCase>& late) { return std::string (spaceName (late.param.space)); });

// ---------------------------------------------------------------------------------------------
// Arrival times of one impulse, head in the Courtyard at 48 kHz.

TEST (SpaceCourtyardImpulse, ArrivesAtEachEarAndInTheTailOnTime)
{
    constexpr std::size_t length = 4000;
    // Length 4000 covers the latest expected event, the right tail at 380 + 2849 = 3229 samples.
    SpaceModel model = preparedModel (Courtyard, false, 48000.0);

    // The same model with its late network held idle: the difference is the tail alone.
    SpaceModel withoutTail = model;
    // Both the target and the smoothed value are zeroed so that the send has no glide back up. The
    // copy is made before any processing, so both models start from identical state.
    withoutTail.lateSend = withoutTail.lateSendSmoothed = 0.0;

    std::vector<double> groundL, groundR;
    Stereo out;

    for (double x : impulse (length))
    {
        double left = 0.0, right = 0.0;
        model.process (x, left, right);
        out.left.push_back (left);
        out.right.push_back (right);
        // Tap 1's filter states record when the ground reflection reaches each ear, separately
        // from the mixed output.
        groundL.push_back (model.taps[1].stateL);
        groundR.push_back (model.taps[1].stateR);
    }

    // The idle-tail twin gives the early-only output that the full output is compared against.
    const Stereo early = render (withoutTail, impulse (length));

    // The direct sound: the right ear in the same sample, the left 8 samples later.
    EXPECT_EQ (firstNonZero (out.right), 0);
    EXPECT_EQ (firstNonZero (out.left), 8);

    // The ground image.
    EXPECT_EQ (firstNonZero (groundR), 380);
    // The ground image reaches the left ear two samples after the right ear.
    EXPECT_EQ (firstNonZero (groundL), 382);

    // The tail: line 0 (2281 samples) to the left first, line 1 (2849) to the right.
    EXPECT_EQ (firstDifference (out.left, early.left), 380 + 2281);
    // The expected indices add each line's delay to the 380-sample ground arrival: 2661 on the
    // left and 3229 on the right.
    EXPECT_EQ (firstDifference (out.right, early.right), 380 + 2849);
}

// ---------------------------------------------------------------------------------------------
// process adds into the driver's accumulators, for every space and listener.

class SpaceAccumulators : public testing::TestWithParam<Setup> {};

TEST_P (SpaceAccumulators, AreAddedToNotReplaced)
{
    SpaceModel fromZero = preparedModel (GetParam().space, GetParam().cardioid, 48000.0);
    // The copy gives both models identical state, so the only difference between the two runs is
    // the starting accumulator values.
    SpaceModel fromValue = fromZero;

    for (double x : noise (3000, 0.3))
    {
        double zeroL = 0.0, zeroR = 0.0;
        fromZero.process (x, zeroL, zeroR);

        double valueL = 0.25, valueR = -0.5;
        fromValue.process (x, valueL, valueR);

        // The comparison is exact, so each channel's contribution must reach the accumulator as a
        // single sum. Adding partial terms to 0.25 one by one could round differently.
        ASSERT_EQ (valueL, 0.25 + zeroL);
        ASSERT_EQ (valueR, -0.5 + zeroR);
    }
}

INSTANTIATE_TEST_SUITE_P (Setups, SpaceAccumulators, testing::ValuesIn (allSetups), setupName);

// ---------------------------------------------------------------------------------------------
// A second prepare clears every sound in flight and keeps the space and the listener.

class SpacePrepareAgain : public testing::TestWithParam<Setup> {};

TEST_P (SpacePrepareAgain, ClearsAudioStateAndKeepsTheChoice)
{
    const auto& setup = GetParam();
    SpaceModel used = preparedModel (setup.space, setup.cardioid, 48000.0);
    // Ten thousand noise samples fill the lines and filters before the second prepare.
    render (used, noise (10000, 0.5));
    used.prepare (48000.0);

    EXPECT_EQ (used.spaceType, setup.space);
    EXPECT_EQ (used.listenerCardioid, setup.cardioid);

    SpaceModel fresh = preparedModel (setup.space, setup.cardioid, 48000.0);
    // Each model receives the same impulse; any state left over from the noise would make the
    // responses differ.
    const Stereo expected = render (fresh, impulse (6000));
    const Stereo actual = render (used, impulse (6000));

    EXPECT_EQ (firstDifference (actual.left, expected.left), -1);
    EXPECT_EQ (firstDifference (actual.right, expected.right), -1);
}

INSTANTIATE_TEST_SUITE_P (Setups, SpacePrepareAgain, testing::ValuesIn (allSetups), setupName);

// ---------------------------------------------------------------------------------------------
// Open has no tail: after prepare its network never runs.

TEST (SpaceOpen, DoesNoLateWorkAfterPrepare)
{
    for (bool cardioid : { false, true })
    {
        SCOPED_TRACE (cardioid ? "cardioid" : "head");
        SpaceModel model = preparedModel (Open, cardioid, 48000.0);
        // Twenty thousand samples of noise at 48 kHz, enough to wrap any line if the network ran.
        render (model, noise (20000, 0.5));

        EXPECT_EQ (model.tapCount, 2u);
        EXPECT_EQ (model.lateSendSmoothed, 0.0);

        for (const auto& line : model.lateLines)
        {
            // The write index never moving shows the network was skipped entirely, not just fed
            // silence.
            EXPECT_EQ (line.writeIndex, 0u);
            EXPECT_EQ (line.lpState, 0.0);
            EXPECT_EQ (line.feedback, 0.0);

            for (double sample : line.buffer)
                ASSERT_EQ (sample, 0.0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Porch to Open and back: the tail fades with the send's glide, then the network idles frozen
// and resumes from its frozen lines.

TEST (SpacePorchOpenPorch, TailFadesIdlesFrozenAndResumes)
{
    SpaceModel model = preparedModel (Porch, false, 48000.0);
    // 200000 samples cover every step below: about 4800 + 23400 + 48000, plus the 2000 rendered at
    // the end.
    const auto input = noise (200000, 0.5);
    std::size_t at = 0;

    const auto step = [&]
    {
        double left = 0.0, right = 0.0;
        model.process (input[at++], left, right);
    };

    // A tenth of a second at 48 kHz puts sound into the lines before the switch.
    for (int i = 0; i < 4800; ++i)
        step();

    model.spaceType = Open;
    // Configure applies the new space without a prepare, so the lines and write indices keep their
    // contents.
    model.configure();

    // Reflections switch at once, restarting their filters, the tail stops recirculating
    // and the send glides.
    EXPECT_EQ (model.tapCount, 2u);

    for (std::uint64_t i = 0; i < model.tapCount; ++i)
    {
        EXPECT_EQ (model.taps[i].stateL, 0.0) << "tap " << i;
        EXPECT_EQ (model.taps[i].stateR, 0.0) << "tap " << i;
    }

    EXPECT_EQ (model.lateSend, 0.0);
    // The smoothed send stays at the Porch value until the next sample, and then moves toward 0.
    EXPECT_EQ (model.lateSendSmoothed, 0.12);

    for (const auto& line : model.lateLines)
        EXPECT_EQ (line.feedback, 0.0);

    step();
    // One glide step moves by 0.0005 of the remaining distance: 0.12 − 0.12 × 0.0005 = 0.11994.
    EXPECT_EQ (model.lateSendSmoothed, 0.12 + (0.0 - 0.12) * 0.0005);

    // The network keeps running, without feedback, until the send has glided to 1e-6:
    // about 23,400 samples (ln(0.12 / 1e-6) / 0.0005) from 0.12.
    std::size_t runningSamples = 1;

    for (;;)
    {
        // A write index that stops advancing is the sign that the network went idle.
        const std::uint64_t index = model.lateLines[0].writeIndex;
        step();

        if (model.lateLines[0].writeIndex == index)
            break;

        ++runningSamples;
        ASSERT_GT (model.lateSendSmoothed, 1e-6);
        // This bound stops the loop if the network never goes idle.
        ASSERT_LT (runningSamples, 30000u);
    }

    EXPECT_LE (model.lateSendSmoothed, 1e-6);
    EXPECT_GT (runningSamples, 23000u);
    EXPECT_LT (runningSamples, 24000u);

    // The snapshot is taken at the moment the network goes idle, so the next second of input must
    // leave every line bitwise unchanged.
    const SpaceModel frozen = model;
    const std::uint64_t indexWhenIdle = model.lateLines[0].writeIndex;

    for (int i = 0; i < 48000; ++i)
        step();

    for (int j = 0; j < 4; ++j)
    {
        EXPECT_EQ (model.lateLines[j].writeIndex, frozen.lateLines[j].writeIndex);
        EXPECT_EQ (model.lateLines[j].lpState, frozen.lateLines[j].lpState);
        EXPECT_TRUE (model.lateLines[j].buffer == frozen.lateLines[j].buffer) << "line " << j;
    }

    // Back to the Porch: the network resumes where it stopped, the send glides up again.
    model.spaceType = Porch;
    model.configure();
    EXPECT_EQ (model.tapCount, 5u);

    // The twin differs only in having empty lines and filter states. Its write indices and
    // smoothed send match the resumed model, so any output difference comes from the frozen
    // contents.
    SpaceModel cleared = model;

    for (auto& line : cleared.lateLines)
    {
        std::fill (line.buffer.begin(), line.buffer.end(), 0.0);
        line.lpState = 0.0;
    }

    const double smoothedBefore = model.lateSendSmoothed;
    // The next 2000 input samples continue the same noise from where the stepping stopped.
    const std::vector<double> rest (input.begin() + (long) at, input.begin() + (long) at + 2000);
    const Stereo resumed = render (model, rest);
    const Stereo fromSilence = render (cleared, rest);

    // The index advances on every one of the 2000 samples, counting from where it froze.
    EXPECT_EQ (model.lateLines[0].writeIndex, (indexWhenIdle + 2000) % model.lateLines[0].buffer.size());
    // Gliding up from about 1e-6 at 0.0005 per sample for 2000 samples reaches about 0.12 × (1 −
    // e^-1) ≈ 0.076, below the 0.084 bound.
    EXPECT_LT (model.lateSendSmoothed, 0.12 * 0.7);
    EXPECT_GT (model.lateSendSmoothed, smoothedBefore);

    // The frozen lines are heard from the first sample on.
    EXPECT_EQ (firstDifference (resumed.left, fromSilence.left), 0);
}

// ---------------------------------------------------------------------------------------------
// Storage: prepare grows the lines only when they are too short, and nothing else allocates.

struct LineStorage
{
    const double* data;
    std::size_t capacity;
};

std::vector<LineStorage> storageOf (const SpaceModel& model)
{
    // Entry 0 is the early line, followed by the late lines in order.
    std::vector<LineStorage> storage { { model.earlyLine.data(), model.earlyLine.capacity() } };

    for (const auto& line : model.lateLines)
        storage.push_back ({ line.buffer.data(), line.buffer.capacity() });

    return storage;
}

void expectSameStorage (const std::vector<LineStorage>& before, const std::vector<LineStorage>& after)
{
    ASSERT_EQ (before.size(), after.size());

    for (std::size_t i = 0; i < before.size(); ++i)
    {
        // An unchanged data pointer and capacity together show that the vector was not
        // reallocated.
        EXPECT_EQ (after[i].data, before[i].data) << "line " << i;
        EXPECT_EQ (after[i].capacity, before[i].capacity) << "line " << i;
    }
}

TEST (SpaceStorage, PreparingAtALowerRateReusesTheLines)
{
    SpaceModel model = preparedModel (Courtyard, false, 96000.0);
    const auto atHighRate = storageOf (model);

    // Shrinking to the lower rate must keep the capacity, so that the later prepare at 96 kHz fits
    // in it again.
    model.prepare (44100.0);
    expectSameStorage (atHighRate, storageOf (model));
    EXPECT_EQ (model.earlyLine.size(), 5296u);

    model.prepare (96000.0);
    expectSameStorage (atHighRate, storageOf (model));
    EXPECT_EQ (model.earlyLine.size(), 11524u);
}

TEST (SpaceStorage, ProcessAndConfigureKeepTheLines)
{
    SpaceModel model = preparedModel (Courtyard, true, 48000.0);
    const auto prepared = storageOf (model);
    const auto input = noise (2000, 0.5);

    // All six space and listener combinations are configured and rendered, so both paths of
    // configure and process run on the same storage.
    for (std::int32_t space : { Open, Porch, Courtyard })
    {
        for (bool cardioid : { false, true })
        {
            model.spaceType = space;
            model.listenerCardioid = cardioid;
            model.configure();
            render (model, input);
        }
    }

    expectSameStorage (prepared, storageOf (model));
    // The early line keeps the 48 kHz length, 5764; configure does not resize it.
    EXPECT_EQ (model.earlyLine.size(), 5764u);
}

// ---------------------------------------------------------------------------------------------
// Out-of-contract use never reads or writes outside the lines.

TEST (SpaceRobustness, ProcessBeforePrepareAddsNothing)
{
    // No prepare has run, so the lines are empty and process must leave the accumulators
    // unchanged.
    SpaceModel model;
    double left = 0.5, right = -0.5;
    model.process (1.0, left, right);

    EXPECT_EQ (left, 0.5);
    EXPECT_EQ (right, -0.5);
}

class SpaceBadRate : public testing::TestWithParam<double> {};

TEST_P (SpaceBadRate, KeepsEveryDelayInsideItsLine)
{
    SpaceModel model = preparedModel (Courtyard, false, GetParam());

    // Zero, negative and NaN rates fall back to the four samples of room alone, and every delay
    // must still index inside those four slots.
    EXPECT_EQ (model.earlyLine.size(), 4u);

    for (std::uint64_t i = 0; i < model.tapCount; ++i)
    {
        EXPECT_LT (model.taps[i].delayL, model.earlyLine.size());
        EXPECT_LT (model.taps[i].delayR, model.earlyLine.size());
    }

    for (const auto& line : model.lateLines)
    {
        EXPECT_EQ (line.buffer.size(), 4u);
        EXPECT_GE (line.delay, 1u);
        EXPECT_LT (line.delay, line.buffer.size());
    }

    // Rendering confirms that processing at these lengths runs without going outside the lines.
    render (model, noise (100, 0.5));
}

// Each of these rates makes the rate-dependent part of every line length unusable.
INSTANTIATE_TEST_SUITE_P (Rates, SpaceBadRate,
    testing::Values (0.0, -48000.0, std::numeric_limits<double>::quiet_NaN()));

// ---------------------------------------------------------------------------------------------
// Guards bit-exactness: a checksum of every output bit for an impulse followed by noise.

std::uint64_t checksum (const Stereo& out)
{
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a, 64 bits

    // Each output's eight bytes are hashed lowest byte first, so the hash changes if any single
    // bit of any output changes.
    const auto addBits = [&hash] (double value)
    {
        std::uint64_t bits;
        std::memcpy (&bits, &value, sizeof bits);

        for (int b = 0; b < 8; ++b)
        {
            hash ^= (bits >> (8 * b)) & 0xff;
            hash *= 1099511628211ull;
        }
    };

    // Left and right are interleaved per sample, so swapping the channels also changes the hash.
    for (std::size_t i = 0; i < out.left.size(); ++i)
    {
        addBits (out.left[i]);
        addBits (out.right[i]);
    }

    return hash;
}

struct GoldenCase
{
    Setup setup;
    std::uint64_t hash;
};

class SpaceGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P (SpaceGolden, ImpulseAndNoiseResponseIsBitExact)
{
    const auto& c = GetParam();
    SpaceModel model = preparedModel (c.setup.space, c.setup.cardioid, 48000.0);

    auto input = noise (24000, 0.25);
    // The first 6000 samples are silence apart from the impulse at index 0, so the impulse
    // response is heard before the noise starts.
    std::fill (input.begin(), input.begin() + 6000, 0.0);
    input[0] = 1.0;

    EXPECT_EQ (checksum (render (model, input)), c.hash);
}

// The expected hashes are tied to the exact arithmetic of process. Any change that moves an output
// bit in any setup breaks the matching case.
INSTANTIATE_TEST_SUITE_P (Setups, SpaceGolden,
    testing::Values (GoldenCase { { Open, false }, 0x28ae743e57348292ull },
                     GoldenCase { { Porch, false }, 0xdd3cab53b9726eb0ull },
                     GoldenCase { { Courtyard, false }, 0x2c4b6bb5b6935d74ull },
                     GoldenCase { { Open, true }, 0xc04228c04569d795ull },
                     GoldenCase { { Porch, true }, 0xfb1818c7ab0f07a1ull },
                     GoldenCase { { Courtyard, true }, 0x0c140004911c4dc5ull }),
    [] (const testing::TestParamInfo<GoldenCase>& golden)
    {
        return std::string (spaceName (golden.param.setup.space)) + (golden.param.setup.cardioid ? "Cardioid" : "Head");
    });

} // namespace
} // namespace kivara
