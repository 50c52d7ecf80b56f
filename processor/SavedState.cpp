#include "KivaraProcessor.h"
#include "NumberText.h"
#include "StateReader.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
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

    /** The value a parameter holds after an element that names it, as the framework sets it:
        without a "value", the parameter's default; a value that is no number reads as 0, and a
        finite number is limited to the range and snapped as the parameter holds it. A value that
        is not finite (NaN, an infinity, a number beyond a double) is ignored: the parameter keeps
        the value it had. */
    float restoredValue (const juce::RangedAudioParameter& parameter, const std::optional<std::string>& text, float before)
    {
        if (! text)
            return parameter.convertFrom0to1 (parameter.getDefaultValue());

        const auto number = readLeadingNumber (text->data(), text->size()).value.value_or (0.0);

        if (! std::isfinite (number))
            return before;

        const auto& range = parameter.getNormalisableRange();
        const auto limited = (float) juce::jlimit ((double) range.start, (double) range.end, number);
        return parameter.convertFrom0to1 (parameter.convertTo0to1 (limited));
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

    std::vector<juce::RangedAudioParameter*> parameters;
    std::vector<juce::String> ids;

    for (auto* parameter : getParameters())
    {
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            parameters.push_back (ranged);
            ids.push_back (ranged->paramID);
        }
    }

    // The framework applies every element that names a parameter, in document order, so the last
    // one that gives a value sets it. Each one's value becomes here the number the parameter holds
    // after it, so the framework never reads a value from text; whichever elements are kept, the
    // last kept one of a parameter then holds where all of them lead.
    std::vector<float> values;
    std::vector<juce::ValueTree> lastKept (parameters.size());

    for (const auto& id : ids)
        values.push_back (apvts.getRawParameterValue (id)->load());

    auto newState = readStateXml (text->first, text->second, ids, [&] (const ParameterElement& e)
    {
        const auto i = (size_t) e.parameter;
        values[i] = restoredValue (*parameters[i], e.value, values[i]);

        if (e.element.isValid())
        {
            auto element = e.element;
            element.setProperty (valueKey, values[i], nullptr);
            lastKept[i] = element;
        }
    });

    if (! newState.isValid() || ! newState.getType().toString().equalsIgnoreCase (apvts.state.getType().toString()))
        return;

    // Parameters whose elements were all dropped, and those the block does not name, get an
    // element at the end, in the framework's order (by ID); the latter keep their values.
    std::vector<size_t> byId (parameters.size());
    std::iota (byId.begin(), byId.end(), size_t { 0 });
    std::sort (byId.begin(), byId.end(), [&] (size_t a, size_t b) { return ids[a].compare (ids[b]) < 0; });

    for (const auto i : byId)
    {
        if (lastKept[i].isValid())
            lastKept[i].setProperty (valueKey, values[i], nullptr);
        else
            newState.appendChild (juce::ValueTree ("PARAM", { { idKey, ids[i] }, { valueKey, values[i] } }), nullptr);
    }

    apvts.replaceState (newState);
}

} // namespace kivara
