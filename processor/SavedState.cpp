#include "KivaraProcessor.h"

#include <cmath>

namespace kivara
{

namespace
{
    // The XML parser recurses once per nesting level, so a crafted block could exhaust a host
    // thread's stack; our blocks hold 18 elements, and no block with more than this is read.
    constexpr int maximumStateElements = 256;

    int countElementStarts (const juce::String& text)
    {
        int count = 0;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
            if (p.getAndAdvance() == '<' && *p != '/')
                ++count;

        return count;
    }

    /** The framework's reading of a state block (magic "VC2!", positive length, XML cut to the
        data), refusing blocks with more elements than any state of ours holds. */
    std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != 0x21324356)
            return {};

        const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

        if (length <= 0)
            return {};

        const auto text = juce::String::fromUTF8 (static_cast<const char*> (data) + 8, juce::jmin (sizeInBytes - 8, length));

        if (countElementStarts (text) > maximumStateElements)
            return {};

        return juce::parseXML (text);
    }
} // namespace

void KivaraProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = apvts.copyState();

    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void KivaraProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateXml (data, sizeInBytes);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        return;

    auto newState = juce::ValueTree::fromXml (*xml);
    const juce::Identifier idKey ("id"), valueKey ("value");

    for (auto* parameter : getParameters())
    {
        const auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

        if (ranged == nullptr)
            continue;

        const auto& id = ranged->paramID;
        const float current = apvts.getRawParameterValue (id)->load();
        bool named = false;

        // The tree connects every child whose "id" names the parameter, whatever its tag.
        for (auto child : newState)
        {
            if (child.getProperty (idKey).toString() != id)
                continue;

            named = true;

            // "nan", "inf", "1e999" and the like keep the current value; the framework would
            // otherwise turn an infinity into an end of the range.
            if (const auto* value = child.getPropertyPointer (valueKey))
                if (! std::isfinite ((double) *value))
                    child.setProperty (valueKey, current, nullptr);
        }

        // The framework resets a parameter that the block does not name to its default.
        if (! named)
            newState.appendChild (juce::ValueTree (juce::Identifier ("PARAM"), { { idKey, id }, { valueKey, current } }),
                                  nullptr);
    }

    apvts.replaceState (newState);
}

} // namespace kivara
