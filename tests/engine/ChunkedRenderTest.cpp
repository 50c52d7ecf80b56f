// The chunked renders must give exactly what one sample at a time gives: the wind's renderChunk
// (its draws made ahead for a run, its state in locals) at any chunk size, through control
// updates, a stop and a restart; the space's processChunk against process, through every line
// index's wrap and the late network going idle; and the AVX2 paths against the SSE2 ones.

#include "SpaceModel.h"
#include "VectorWidth.h"
#include "WindTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kivara
{
namespace
{

std::uint64_t bitsOf (double x)
{
    std::uint64_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return bits;
}

/** Forbids or allows the AVX2 paths for one scope; gives back the default afterwards. */
struct WidthScope
{
    explicit WidthScope (bool wide) : inUse (allowWideVectors (wide)) {}
    ~WidthScope() { allowWideVectors (true); }
    const bool inUse;
};

//==============================================================================
// Wind

struct WindRunCase
{
    const char* name;
    bool cardioid;
    double sampleRate;
    int chunk;          // samples per renderChunk call
    bool wide;          // the candidate may use AVX2
    bool allLeaves;     // every cell given leaves by hand: more draws per sample than the table's
};

void PrintTo (const WindRunCase& c, std::ostream* os) { *os << c.name; }

/** Everything a render gives, sample by sample, and the state it ends in. */
struct WindRender
{
    std::vector<std::uint64_t> bits;

    void add (const WindSample& s, double speed)
    {
        for (DoublePair p : { s.capsule, s.lowPassed, s.wireA, s.wireB })
        {
            bits.push_back (bitsOf (first (p)));
            bits.push_back (bitsOf (second (p)));
        }

        bits.push_back (bitsOf (speed));
    }

    void addState (const WindModel& w)
    {
        bits.push_back (w.rngA);
        bits.push_back (w.silent ? 1u : 0u);
        bits.push_back ((std::uint64_t) w.controlCountdown);
        bits.push_back (bitsOf (w.smoothedSpeed));

        for (const auto& cell : w.cells)
            for (double x : { cell.airState.ic1, cell.airState.ic2, cell.leavesState.ic1, cell.leavesState.ic2,
                              cell.airRamp.current, cell.leavesRamp.current })
                bits.push_back (bitsOf (x));

        for (const auto& state : w.wireStates)
            for (double x : { state.ic1, state.ic2 })
                bits.push_back (bitsOf (x));

        for (const auto& channel : w.capsuleNoise)
            for (double x : channel)
                bits.push_back (bitsOf (x));
    }
};

/** Half a second of wind, a stop long enough to fall silent, then a restart; blocks of 512
    samples with the processor's inputs written at each block start. */
WindRender renderWind (const WindRunCase& c, int chunk)
{
    windtest::WindInputs in;
    in.cardioid = c.cardioid;
    auto wind = windtest::makeWind (c.sampleRate, in);

    if (c.allLeaves)
        for (auto& cell : wind->cells)
            cell.hasLeaves = true;

    const int halfSecond = (int) (c.sampleRate * 0.5);
    const int segments[3] { halfSecond, 6 * halfSecond, halfSecond };
    const double speeds[3] { 9.0, 0.0, 6.0 };
    WindRender out;
    std::vector<WindSample> samples ((size_t) chunk);
    std::vector<double> windSpeeds ((size_t) chunk);

    for (int segment = 0; segment < 3; ++segment)
    {
        in.speed = speeds[segment];

        for (int done = 0; done < segments[segment];)
        {
            windtest::writeBlockInputs (*wind, in);
            const int block = std::min (512, segments[segment] - done);

            for (int at = 0; at < block; at += chunk)
            {
                const int n = std::min (chunk, block - at);
                wind->renderChunk (samples.data(), windSpeeds.data(), n);

                for (int i = 0; i < n; ++i)
                    out.add (samples[(size_t) i], windSpeeds[(size_t) i]);
            }

            done += block;
        }

        out.addState (*wind);
    }

    return out;
}

class WindChunks : public testing::TestWithParam<WindRunCase> {};

TEST_P (WindChunks, GiveTheSampleBySampleBits)
{
    const WindRunCase& c = GetParam();
    WindRender reference;

    {
        WidthScope narrow (false);
        reference = renderWind (c, 1);
    }

    WidthScope width (c.wide);

    if (c.wide && ! width.inUse)
        GTEST_SKIP() << "this processor has no AVX2";

    const WindRender got = renderWind (c, c.chunk);
    ASSERT_EQ (got.bits.size(), reference.bits.size());

    for (size_t i = 0; i < got.bits.size(); ++i)
        ASSERT_EQ (got.bits[i], reference.bits[i]) << "value " << i << " (" << i / 9 << " samples in)";
}

INSTANTIATE_TEST_SUITE_P (SizesRatesAndWidths, WindChunks, testing::Values (
    WindRunCase { "Head48kChunk64", false, 48000.0, 64, false, false },
    WindRunCase { "Head48kChunk64Wide", false, 48000.0, 64, true, false },
    WindRunCase { "Cardioid48kChunk37Wide", true, 48000.0, 37, true, false },
    WindRunCase { "Cardioid44kChunk64", true, 44100.0, 64, false, false },
    WindRunCase { "Head96kChunk200Wide", false, 96000.0, 200, true, false },
    WindRunCase { "Head1WideMatchesNarrow", false, 48000.0, 1, true, false },
    // Control periods of 40 and 5 samples: several updates inside one run of draws.
    WindRunCase { "Head8kChunk64Wide", false, 8000.0, 64, true, false },
    WindRunCase { "Cardioid1kChunk64", true, 1000.0, 64, false, false },
    WindRunCase { "Head1kChunk64Wide", false, 1000.0, 64, true, false },
    WindRunCase { "AllLeavesHeadChunk64Wide", false, 48000.0, 64, true, true },
    WindRunCase { "AllLeavesCardioidChunk29", true, 48000.0, 29, false, true }),
    [] (const testing::TestParamInfo<WindRunCase>& info) { return std::string (info.param.name); });

//==============================================================================
// Space

struct SpaceRunCase
{
    const char* name;
    std::int32_t space;
    bool cardioid;
    double sampleRate;
    int chunk;
    std::int32_t laterSpace;   // the space after a third of the input, e.g. Open to let the tail go idle
};

void PrintTo (const SpaceRunCase& c, std::ostream* os) { *os << c.name; }

/** An impulse, then noise, then silence: long enough for every line to wrap several times. */
std::vector<double> spaceInput (size_t length)
{
    std::vector<double> x (length, 0.0);
    std::uint32_t state = 999;
    x[0] = 1.0;

    for (size_t i = 1; i < (length * 2) / 3; ++i)
        x[i] = 0.3 * windNoise (state);

    return x;
}

SpaceModel preparedSpace (const SpaceRunCase& c)
{
    SpaceModel model;
    model.spaceType = c.space;
    model.listenerCardioid = c.cardioid;
    model.prepare (c.sampleRate);
    return model;
}

class SpaceChunks : public testing::TestWithParam<SpaceRunCase> {};

TEST_P (SpaceChunks, GiveTheSampleBySampleBits)
{
    const SpaceRunCase& c = GetParam();
    const std::vector<double> input = spaceInput ((size_t) (c.sampleRate * 1.5));
    const size_t switchAt = input.size() / 3;

    SpaceModel single = preparedSpace (c);
    SpaceModel chunked = preparedSpace (c);
    std::vector<double> expectedL (input.size(), 0.0), expectedR (input.size(), 0.0);
    std::vector<double> gotL (input.size(), 0.0), gotR (input.size(), 0.0);

    for (size_t i = 0; i < input.size(); ++i)
    {
        if (i == switchAt)
        {
            single.spaceType = c.laterSpace;
            single.configure();
        }

        single.process (input[i], expectedL[i], expectedR[i]);
    }

    for (size_t at = 0; at < input.size();)
    {
        // Chunks never straddle the switch, as the processor switches only at a block start.
        const size_t end = std::min (at + (size_t) c.chunk, at < switchAt ? switchAt : input.size());

        if (at == switchAt)
        {
            chunked.spaceType = c.laterSpace;
            chunked.configure();
        }

        chunked.processChunk (input.data() + at, gotL.data() + at, gotR.data() + at, (int) (end - at));
        at = end;
    }

    for (size_t i = 0; i < input.size(); ++i)
    {
        ASSERT_EQ (bitsOf (gotL[i]), bitsOf (expectedL[i])) << "left sample " << i;
        ASSERT_EQ (bitsOf (gotR[i]), bitsOf (expectedR[i])) << "right sample " << i;
    }

    for (int j = 0; j < 4; ++j)
    {
        EXPECT_EQ (chunked.lateLines[j].writeIndex, single.lateLines[j].writeIndex) << "line " << j;
        EXPECT_EQ (bitsOf (chunked.lateLines[j].lpState), bitsOf (single.lateLines[j].lpState)) << "line " << j;
    }

    EXPECT_EQ (chunked.earlyWrite, single.earlyWrite);
    EXPECT_EQ (bitsOf (chunked.lateSendSmoothed), bitsOf (single.lateSendSmoothed));
}

INSTANTIATE_TEST_SUITE_P (SpacesListenersAndRates, SpaceChunks, testing::Values (
    SpaceRunCase { "CourtyardHead48k", Courtyard, false, 48000.0, 64, Courtyard },
    SpaceRunCase { "CourtyardCardioid44kChunk37", Courtyard, true, 44100.0, 37, Courtyard },
    SpaceRunCase { "PorchHead96kChunk1000", Porch, false, 96000.0, 1000, Porch },
    SpaceRunCase { "OpenCardioid48k", Open, true, 48000.0, 64, Open },
    // The tail fades after the switch to Open and freezes part way through a chunk.
    SpaceRunCase { "CourtyardThenOpenHead48k", Courtyard, false, 48000.0, 64, Open },
    SpaceRunCase { "PorchThenOpenCardioid8k", Porch, true, 8000.0, 23, Open },
    // Lines of a few samples: runs of one or two samples between wraps.
    SpaceRunCase { "CourtyardHead200Hz", Courtyard, false, 200.0, 64, Courtyard }),
    [] (const testing::TestParamInfo<SpaceRunCase>& info) { return std::string (info.param.name); });

} // namespace
} // namespace kivara
