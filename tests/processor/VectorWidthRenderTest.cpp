// The processor's output must not depend on the vector width: the same scenes rendered with
// the AVX2 paths forbidden and allowed give the same bits in every sample and live value.

#include "KivaraProcessor.h"
#include "ProcessorTestHelpers.h"
#include "VectorWidth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using kivara::KivaraProcessor;

namespace
{

// Each WidthCase drives renderScene twice, first with the wide paths forbidden and then allowed,
// and the test compares the two word streams entry by entry, stopping at the first mismatch and
// reporting its index. renderScene sets the global width switch before it builds the processor and
// sets it back to allowed before returning, so later tests start from the allowed state. The cases
// vary sample rate and block size, including an odd block and a very short one.
struct WidthCase
{
    const char* name;
    float speed, gusts, space, listener;
    double rate;
    int block;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo (const WidthCase& c, std::ostream* os) { *os << c.name; }

/** Every output sample's bits, then the live values, of four seconds of the scene; the wind
    stops after three. */
std::vector<std::uint32_t> renderScene (const WidthCase& c, bool wide)
{
    kivara::allowWideVectors (wide);
    KivaraProcessor p;
    kivara::test::setOwnValue (p, "speed", c.speed);
    kivara::test::setOwnValue (p, "gusts", c.gusts);
    kivara::test::setOwnValue (p, "furin", 1.0f);
    kivara::test::setOwnValue (p, "space", c.space);
    kivara::test::setOwnValue (p, "listener", c.listener);
    p.prepareToPlay (c.rate, c.block);

    juce::AudioBuffer<float> buffer (2, c.block);
    juce::MidiBuffer midi;
    std::vector<std::uint32_t> bits;
    // The division truncates: at 44100 Hz with 333-sample blocks, 176400 / 333 gives 529 blocks,
    // just under four seconds.
    const auto blocks = (int) (4.0 * c.rate / c.block);

    for (int b = 0; b < blocks; ++b)
    {
        // With 529 blocks, "on" goes to zero at block 396, so the comparison also covers the wind
        // stopping.
        if (b == (blocks * 3) / 4)
            kivara::test::setOwnValue (p, "on", 0.0f);

        buffer.clear();
        p.processBlock (buffer, midi);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.block; ++i)
            {
                std::uint32_t x;
                const float sample = buffer.getSample (ch, i);
                // Comparing bit patterns instead of floats makes signed zeros and NaNs count as
                // differences.
                std::memcpy (&x, &sample, sizeof x);
                bits.push_back (x);
            }

        // One live value follows each block's samples.
        bits.push_back ((std::uint32_t) p.displayKnocks.load());
    }

    kivara::allowWideVectors (true);
    return bits;
}

class VectorWidth : public testing::TestWithParam<WidthCase> {};

TEST_P (VectorWidth, WideAndNarrowPathsGiveTheSameBits)
{
    // A false return from allowWideVectors is treated as meaning AVX2 is unavailable.
    if (! kivara::allowWideVectors (true))
        GTEST_SKIP() << "this processor has no AVX2: only the SSE2 paths run";

    const std::vector<std::uint32_t> narrow = renderScene (GetParam(), false);
    const std::vector<std::uint32_t> wide = renderScene (GetParam(), true);
    // Checking sizes first keeps the loop's indexing inside both vectors.
    ASSERT_EQ (narrow.size(), wide.size());

    for (size_t i = 0; i < narrow.size(); ++i)
        ASSERT_EQ (narrow[i], wide[i]) << "value " << i;
}

INSTANTIATE_TEST_SUITE_P (Scenes, VectorWidth, testing::Values (
    WidthCase { "HeavyCourtyardHead48k", 20.0f, 0.8f, 2.0f, 0.0f, 48000.0, 512 },
    WidthCase { "PorchCardioid44kOddBlock", 9.0f, 0.5f, 1.0f, 1.0f, 44100.0, 333 },
    WidthCase { "OpenHead96kBlock31", 12.0f, 0.3f, 0.0f, 0.0f, 96000.0, 31 }),
    [] (const testing::TestParamInfo<WidthCase>& info) { return std::string (info.param.name); });

} // namespace
