#pragma once

#include "KivaraProcessor.h"
#include "Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivara::test
{

/** The seventeen parameter IDs in host order. */
inline const char* const hostOrderIds[17] { "on",       "speed",        "gusts",  "direction",   "listener", "furin",
                                            "space",    "output",       "capsule", "capsuleLevel", "air",     "airLevel",
                                            "leaves",   "leavesLevel",  "wires",   "wiresLevel",   "furinLevel" };

inline juce::RangedAudioParameter& parameter (KivaraProcessor& processor, const juce::String& id)
{
    auto* p = processor.apvts.getParameter (id);

    if (p == nullptr)
        throw std::runtime_error ("no parameter " + id.toStdString());

    return *p;
}

/** Sets a parameter as a host would: in its own units, through its normalised value. */
inline void setOwnValue (KivaraProcessor& processor, const juce::String& id, float value)
{
    auto& p = parameter (processor, id);
    p.setValueNotifyingHost (p.convertTo0to1 (value));
}

/** The heavy scene the speed target is set for: strong gusty wind with every layer, the chime
    on in the Courtyard, heard by the Head. */
inline void setHeavyScene (KivaraProcessor& processor)
{
    setOwnValue (processor, "speed", 20.0f);
    setOwnValue (processor, "gusts", 0.8f);
    setOwnValue (processor, "furin", 1.0f);
    setOwnValue (processor, "space", 2.0f);
    setOwnValue (processor, "listener", 0.0f);
}

inline float rawValue (KivaraProcessor& processor, const juce::String& id)
{
    return processor.apvts.getRawParameterValue (id)->load();
}

inline std::vector<float> rawValues (KivaraProcessor& processor)
{
    std::vector<float> values;

    for (auto* id : hostOrderIds)
        values.push_back (rawValue (processor, id));

    return values;
}

/** Moves every parameter away from its default, so that "unchanged" and "reset" differ. */
inline void setNonDefaultValues (KivaraProcessor& processor)
{
    const std::pair<const char*, float> values[] {
        { "on", 0.0f },           { "speed", 12.5f },      { "gusts", 0.55f },       { "direction", -90.0f },
        { "listener", 1.0f },     { "furin", 1.0f },       { "space", 2.0f },        { "output", -6.5f },
        { "capsule", 0.0f },      { "capsuleLevel", 3.0f }, { "air", 0.0f },         { "airLevel", -12.0f },
        { "leaves", 0.0f },       { "leavesLevel", 7.5f }, { "wires", 0.0f },        { "wiresLevel", -30.0f },
        { "furinLevel", 20.0f },
    };

    for (const auto& [id, value] : values)
        setOwnValue (processor, id, value);
}

inline juce::MemoryBlock saveState (KivaraProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

inline void restoreState (KivaraProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

/** A state block written by hand: magic, little-endian length, text, zero byte. */
inline juce::MemoryBlock makeBlock (const std::string& text, std::int64_t lengthField = -1, const char* magic = "VC2!")
{
    const auto length = (std::uint32_t) (lengthField < 0 ? (std::int64_t) text.size() : lengthField);
    juce::MemoryBlock block;
    block.append (magic, 4);

    for (int i = 0; i < 4; ++i)
    {
        const auto byte = (std::uint8_t) ((length >> (8 * i)) & 0xff);
        block.append (&byte, 1);
    }

    block.append (text.data(), text.size());
    const char zero = 0;
    block.append (&zero, 1);
    return block;
}

/** The XML text of a block (between the length field and the trailing zero). */
inline juce::String blockText (const juce::MemoryBlock& block)
{
    if (block.getSize() < 9)
        return {};

    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
}

inline std::unique_ptr<juce::XmlElement> blockXml (const juce::MemoryBlock& block)
{
    return juce::parseXML (blockText (block));
}

inline juce::MemoryBlock loadFixture (const char* name)
{
    juce::MemoryBlock block;
    const auto file = juce::File (KIVARA_SOURCE_DIR).getChildFile ("tests/processor/fixtures").getChildFile (name);

    if (! file.loadFileAsData (block))
        throw std::runtime_error ("missing fixture " + file.getFullPathName().toStdString());

    return block;
}

} // namespace kivara::test
