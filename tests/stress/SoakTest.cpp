// An hour of audio rendered offline: parameter changes every few blocks, random block sizes and
// preparations at rates from 8 kHz to 192 kHz. Every sample must be finite and within the
// clip's +-0.891, and the live state must stay finite.

#include "KivaraProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using kivara::KivaraProcessor;

TEST (Soak, AnHourOfAudioStaysFiniteAndWithinTheClip)
{
    // Ten minutes of audio at each rate, in an order that moves up and down.
    const double rates[] { 48000.0, 8000.0, 192000.0, 44100.0, 96000.0, 22050.0 };
    constexpr double secondsPerRate = 600.0;

    KivaraProcessor processor;
    const auto parameters = processor.getParameters();
    std::mt19937 random (20240611);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    std::uniform_int_distribution<int> blockSize (0, 2048);
    std::uniform_int_distribution<int> blocksUntilChange (1, 8);
    std::uniform_int_distribution<int> changeCount (1, 3);
    std::uniform_int_distribution<size_t> anyParameter (0, parameters.size() - 1);

    juce::AudioBuffer<float> buffer (2, 2048);
    juce::MidiBuffer midi;
    long long samples = 0, badSamples = 0;
    int nextChange = 1;

    for (const double rate : rates)
    {
        processor.prepareToPlay (rate, 2048);
        const auto total = (long long) (secondsPerRate * rate);

        for (long long done = 0; done < total;)
        {
            if (--nextChange <= 0)
            {
                for (int c = changeCount (random); c > 0; --c)
                    parameters[(int) anyParameter (random)]->setValueNotifyingHost (unit (random));

                nextChange = blocksUntilChange (random);
            }

            const int n = (int) std::min<long long> (blockSize (random), total - done);
            buffer.setSize (2, n, false, false, true);
            processor.processBlock (buffer, midi);

            for (int ch = 0; ch < 2; ++ch)
            {
                const float* x = buffer.getReadPointer (ch);

                for (int i = 0; i < n; ++i)
                    if (! (std::abs (x[i]) <= 0.891f))
                    {
                        if (badSamples++ == 0)
                            ADD_FAILURE() << "sample " << x[i] << " at " << rate << " Hz, " << done + i << " samples in";
                    }
            }

            done += n;
            samples += n;
        }

        EXPECT_TRUE (std::isfinite (processor.displayPeak.load()));
        EXPECT_TRUE (std::isfinite (processor.displayTwist.load()));
        EXPECT_TRUE (std::isfinite (processor.displayGust.load()));
    }

    EXPECT_EQ (badSamples, 0) << "of " << samples << " samples";
}
} // namespace
