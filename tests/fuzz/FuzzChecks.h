#pragma once

// What every fuzz input must leave behind: each parameter finite and inside its range, and the
// engine's output finite and within the clip. A broken rule aborts, which libFuzzer reports.

#include "KivaraProcessor.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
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

/** Text that a host hands over as typed by the user (valid UTF-8, as the wrapper converts it):
    every parameter reads a normalised value within 0..1 from it and shows a text for that. */
inline void checkTextToValue (KivaraProcessor& processor, const std::uint8_t* data, std::size_t size)
{
    const auto* utf8 = reinterpret_cast<const char*> (data);

    if (! juce::CharPointer_UTF8::isValidString (utf8, (int) size))
        return;

    const auto text = juce::String::fromUTF8 (utf8, (int) size);

    for (auto* parameter : processor.getParameters())
    {
        const float normalised = parameter->getValueForText (text);

        if (! (std::isfinite (normalised) && normalised >= 0.0f && normalised <= 1.0f))
            fail ("text read outside 0..1:", text + " = " + juce::String (normalised));

        if (parameter->getText (normalised, 100).isEmpty())
            fail ("no text for the value read from", text);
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
