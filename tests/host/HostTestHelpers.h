#pragma once

#include "PluginHost.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kivara::test
{

inline juce::File bundle()
{
    // The build passes <module folder>/../..; the host wants the bundle's own name.
    return juce::File (std::filesystem::path (KIVARA_VST3_BUNDLE).lexically_normal().string());
}

inline juce::File moduleFile()
{
    return bundle().getChildFile ("Contents/x86_64-linux/KIVARA.so");
}

/** A fresh instance, stereo output, prepared; the test fails if it cannot be made. */
inline std::unique_ptr<juce::AudioPluginInstance> loadInstance (double sampleRate = 48000.0, int blockSize = 512)
{
    juce::String error;
    auto instance = host::loadPlugin (bundle(), sampleRate, blockSize, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}

/** The plug-in's own state block inside the state a host saves for the instance
    (JUCE's host keeps the component's state, base64, under "IComponent"). */
inline juce::MemoryBlock pluginBlock (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation (hostState);

    const auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

    if (head == nullptr || head->getChildByName ("IComponent") == nullptr)
        return {};

    juce::MemoryBlock component;

    if (! component.fromBase64Encoding (head->getChildByName ("IComponent")->getAllSubText()) || component.getSize() < 9)
        return {};

    // The wrapper appends its own private data behind our block: cut at the length field.
    const auto length = juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (component.getData(), 4));

    if ((size_t) length + 9 > component.getSize())
        return {};

    return { component.getData(), (size_t) length + 9 };
}

inline std::unique_ptr<juce::XmlElement> pluginStateXml (juce::AudioPluginInstance& instance)
{
    const auto block = pluginBlock (instance);

    if (block.getSize() < 9)
        return {};

    return juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9));
}

/** A parameter's value as the plug-in's saved state holds it, in its own units. */
inline float savedValue (juce::AudioPluginInstance& instance, const juce::String& id)
{
    if (const auto xml = pluginStateXml (instance))
        if (auto* element = xml->getChildByAttribute ("id", id))
            return (float) element->getDoubleAttribute ("value", std::numeric_limits<double>::quiet_NaN());

    return std::numeric_limits<float>::quiet_NaN();
}

inline void setOrFail (juce::AudioPluginInstance& instance, const char* id, float value)
{
    EXPECT_TRUE (host::setParameter (instance, id, value)) << id;
}

/** One block with no samples: carries pending host-side parameter changes to the plug-in. */
inline void deliverParameterChanges (juce::AudioPluginInstance& instance)
{
    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    instance.processBlock (empty, midi);
}

inline double rms (const juce::AudioBuffer<float>& audio, int start, int count)
{
    double sum = 0.0;

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        for (int i = start; i < start + count; ++i)
            sum += (double) audio.getSample (channel, i) * audio.getSample (channel, i);

    return std::sqrt (sum / (count * audio.getNumChannels()));
}

inline bool isSilent (const juce::AudioBuffer<float>& audio)
{
    for (const auto& levels : host::measure (audio))
        if (levels.peak != 0.0)
            return false;

    return true;
}

} // namespace kivara::test
