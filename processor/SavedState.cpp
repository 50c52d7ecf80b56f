#include "KivaraProcessor.h"
#include "NumberText.h"
#include "StateReader.h"

#include <optional>
#include <utility>
#include <vector>

namespace kivara
{

namespace
{
    const juce::Identifier idKey ("id"), valueKey ("value");

    /** The framework writes a number property through its variant, whose text follows the
        global C++ locale; written as text here first, it comes out the same in every locale. */
    void writeNumbersAsText (juce::ValueTree& tree)
    {
        for (int i = 0; i < tree.getNumProperties(); ++i)
        {
            const auto name = tree.getPropertyName (i);

            if (const auto& value = tree.getProperty (name); value.isDouble())
                tree.setProperty (name, toStateText ((double) value), nullptr);
        }

        for (auto child : tree)
            writeNumbersAsText (child);
    }

    /** The XML text of a state block: magic "VC2!", a positive length, the text cut to the
        data. */
    std::optional<std::pair<const char*, std::size_t>> blockText (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != 0x21324356)
            return {};

        const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

        if (length <= 0)
            return {};

        return std::pair { static_cast<const char*> (data) + 8, (std::size_t) juce::jmin (sizeInBytes - 8, length) };
    }
} // namespace

void KivaraProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = apvts.copyState();
    writeNumbersAsText (state);

    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void KivaraProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto text = blockText (data, sizeInBytes);

    if (! text)
        return;

    std::vector<juce::String> ids;

    for (auto* parameter : getParameters())
        if (const auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            ids.push_back (ranged->paramID);

    auto newState = readStateXml (text->first, text->second, ids);

    if (! newState.isValid() || ! newState.getType().toString().equalsIgnoreCase (apvts.state.getType().toString()))
        return;

    // Each value becomes a number here, so the framework never reads one from text.
    for (auto* parameter : getParameters())
    {
        const auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

        if (ranged == nullptr)
            continue;

        const auto& id = ranged->paramID;
        const float current = apvts.getRawParameterValue (id)->load();
        auto child = newState.getChildWithProperty (idKey, id);

        // The framework resets a parameter that the block does not name to its default.
        if (! child.isValid())
        {
            newState.appendChild (juce::ValueTree ("PARAM", { { idKey, id }, { valueKey, current } }), nullptr);
            continue;
        }

        const auto& range = ranged->getNormalisableRange();

        if (! child.hasProperty (valueKey))
        {
            child.setProperty (valueKey, ranged->convertFrom0to1 (ranged->getDefaultValue()), nullptr);
            continue;
        }

        // A finite number is limited to the range and snapped, as the parameter will hold it, so
        // the next save writes what the parameter holds whatever it held before; a value that is
        // no finite number keeps the parameter's current value.
        const auto number = readLeadingNumber (child.getProperty (valueKey).toString()).value;
        const auto limited = number ? (float) juce::jlimit ((double) range.start, (double) range.end, *number) : current;
        child.setProperty (valueKey, ranged->convertFrom0to1 (ranged->convertTo0to1 (limited)), nullptr);
    }

    apvts.replaceState (newState);
}

} // namespace kivara
