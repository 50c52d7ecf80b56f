#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace kivara
{

/** Layer order 0..4: the switch and the level of each layer. The chime's switch is "furin". */
inline const char* const layerIds[5] { "capsule", "air", "leaves", "wires", "furin" };
inline const char* const layerLevelIds[5] { "capsuleLevel", "airLevel", "leavesLevel", "wiresLevel", "furinLevel" };

juce::String speedToText (float value, int maximumLength);
juce::String gustsToText (float value, int maximumLength);
float gustsFromText (const juce::String& text);
juce::String directionToText (float value, int maximumLength);
float directionFromText (const juce::String& text);
juce::String decibelsToText (float value, int maximumLength);

} // namespace kivara
