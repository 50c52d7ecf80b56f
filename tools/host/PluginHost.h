#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <vector>

namespace kivara::host
{

/** What a host's scan of a VST3 bundle finds, through JUCE's VST3 hosting. */
juce::OwnedArray<juce::PluginDescription> scanBundle (const juce::File& bundle);

/** Loads the bundle's first plug-in, stereo output, prepared at this rate and block size. */
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize,
                                                      juce::String& error);

/** The host-side ID of a parameter: JUCE's VST3 wrapper publishes the hash of its string ID. */
juce::String hostParameterId (const juce::String& parameterId);

/** Finds a hosted parameter by its string ID ("speed"), or by its host-side ID. */
juce::HostedAudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& parameterId);

/** The normalised value (0..1) of a KIVARA parameter set in its own units: switches 0 or 1,
    choices their index, speed in m/s, gusts as a fraction, direction in degrees, levels in dB.
    Values outside the range are limited to it; an unknown ID gives nothing. */
std::optional<float> normalisedValue (const juce::String& parameterId, float ownValue);

/** The parameter IDs normalisedValue knows, in host order. */
juce::StringArray knownParameterIds();

/** Sets a parameter in its own units; false when the ID is unknown to either side. */
bool setParameter (juce::AudioPluginInstance& instance, const juce::String& parameterId, float ownValue);

/** Hands values set on the host side to the plug-in, then prepares it afresh so that the
    render starts from them rather than gliding from what was there before. */
void applyParametersAndRestart (juce::AudioPluginInstance& instance);

/** Renders numSamples of output in blocks of blockSize (the last one shorter). */
juce::AudioBuffer<float> render (juce::AudioPluginInstance& instance, int numSamples, int blockSize);

struct ChannelLevels
{
    double peak = 0.0;
    double rms = 0.0;
};

std::vector<ChannelLevels> measure (const juce::AudioBuffer<float>& audio);

/** Writes a WAV file: 24-bit integer, or 32-bit float when floatingPoint is set. */
bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, bool floatingPoint,
               juce::String& error);

} // namespace kivara::host
