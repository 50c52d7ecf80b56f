#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace kivara
{

/** Layer order 0..4: the switch and the level of each layer. The chime's switch is "furin". */
inline const char* const layerIds[5] { "capsule", "air", "leaves", "wires", "furin" };
inline const char* const layerLevelIds[5] { "capsuleLevel", "airLevel", "leavesLevel", "wiresLevel", "furinLevel" };

/** The framework's parameter classes, except that a non-finite normalised value (NaN or +-Inf,
    as a host may send) is ignored: the parameter keeps its value and nothing reaches the engine. */
class FiniteFloatParameter : public juce::AudioParameterFloat
{
public:
    using juce::AudioParameterFloat::AudioParameterFloat;

private:
    void setValue (float newValue) override;
};

class FiniteBoolParameter : public juce::AudioParameterBool
{
public:
    using juce::AudioParameterBool::AudioParameterBool;

private:
    void setValue (float newValue) override;
};

class FiniteChoiceParameter : public juce::AudioParameterChoice
{
public:
    using juce::AudioParameterChoice::AudioParameterChoice;

private:
    void setValue (float newValue) override;
};

/** The value of a text typed into a host for a float parameter: its leading number, read without
    regard to the host's locale, or 0 when it has no number or NaN. Numbers beyond a float ("inf",
    "-inf", "1e999") become the largest float with their sign; the parameter then limits them to
    its range and snaps them like any other. */
float numberFromText (const juce::String& text);

/** A switch's typed text as the framework reads it: on, yes or true (off, no, false) in any
    case, or else a whole number that is not 0 (modulo 2^32). */
bool switchFromText (const juce::String& text);

juce::String speedToText (float value, int maximumLength);
juce::String gustsToText (float value, int maximumLength);
float gustsFromText (const juce::String& text);
juce::String directionToText (float value, int maximumLength);
float directionFromText (const juce::String& text);
juce::String decibelsToText (float value, int maximumLength);

} // namespace kivara
