#pragma once

// What every fuzz input must leave behind: each parameter finite and inside its range, and the
// engine's output finite and within the clip. A broken rule aborts, which libFuzzer reports.

#include "KivaraProcessor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kivara::fuzz
{

[[noreturn]] inline void fail (const char* what, const juce::String& detail)
{
    std::fprintf (stderr, "fuzz check failed: %s %s\n", what, detail.toRawUTF8());
    std::abort();
}

inline void checkParameters (KivaraProcessor& processor)
{
    for (auto* parameter : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

        if (ranged == nullptr)
            fail ("a parameter that is not ranged", parameter->getName (64));

        const auto id = ranged->getParameterID();
        const float normalised = ranged->getValue();

        if (! (std::isfinite (normalised) && normalised >= 0.0f && normalised <= 1.0f))
            fail ("normalised value out of 0..1 for", id + " = " + juce::String (normalised));

        const float raw = processor.apvts.getRawParameterValue (id)->load();
        const auto& range = ranged->getNormalisableRange();

        if (! (std::isfinite (raw) && raw >= range.start && raw <= range.end))
            fail ("raw value out of range for", id + " = " + juce::String (raw));
    }
}

inline void checkRender (KivaraProcessor& processor, int numSamples)
{
    juce::AudioBuffer<float> buffer (2, numSamples);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = buffer.getSample (ch, i);

            if (! std::isfinite (x) || std::abs (x) > 0.891f)
                fail ("sample out of bounds:", juce::String (x));
        }
}

} // namespace kivara::fuzz
