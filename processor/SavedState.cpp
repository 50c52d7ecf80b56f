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

    /** Whether a reference after an ampersand is one the framework's parser reads safely: a
        named one (amp, quot, apos, lt, gt) or a closed numeric one with the digits it takes. */
    bool isSafeReference (const juce::String& rest)
    {
        for (const char* name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
            if (rest.startsWithIgnoreCase (name))
                return true;

        if (rest[0] != '#')
            return false;

        const bool hex = rest[1] == 'x' || rest[1] == 'X';
        const int first = hex ? 2 : 1;
        const int maximumDigits = hex ? 8 : 12;
        int digits = 0;

        while (digits < maximumDigits
               && (hex ? juce::CharacterFunctions::getHexDigitValue (rest[first + digits]) >= 0
                       : juce::CharacterFunctions::isDigit (rest[first + digits])))
            ++digits;

        return digits > 0 && rest[first + digits] == ';';
    }

    /** Whether the framework's XML parser reads the text safely. After a character reference
        that is not closed ("&#x" at the end, or more digits than it takes) it reads past the end
        of the text, it expands a document type's entities without bound, recursion included,
        and it loops on a processing instruction inside an element. Our own blocks hold none of
        these; blocks that do are refused. */
    bool isSafeToParse (const juce::String& text)
    {
        if (text.containsIgnoreCase ("<!DOCTYPE"))
            return false;

        // A processing instruction followed by text inside an element sends the parser round
        // in a loop for ever; only the declaration that opens the document is taken.
        const auto body = text.trimStart();
        const int declarationEnd = body.startsWith ("<?") ? body.indexOf ("?>") : 0;

        if (declarationEnd < 0 || body.indexOf (declarationEnd, "<?") >= 0)
            return false;

        for (int i = text.indexOfChar ('&'); i >= 0; i = text.indexOfChar (i + 1, '&'))
            if (! isSafeReference (text.substring (i + 1, i + 16)))
                return false;

        return true;
    }

    /** The framework's reading of a state block (magic "VC2!", positive length, XML cut to the
        data), refusing blocks with more elements than any state of ours holds and blocks the
        parser cannot read safely. */
    std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != 0x21324356)
            return {};

        const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

        if (length <= 0)
            return {};

        const auto* const utf8 = static_cast<const char*> (data) + 8;
        const auto utf8Size = juce::jmin (sizeInBytes - 8, length);

        // The framework's text walks over a multi-byte sequence without checking its bytes, so
        // a broken one just before the end would take the parser past it: such text is no XML.
        if (! juce::CharPointer_UTF8::isValidString (utf8, utf8Size))
            return {};

        const auto text = juce::String::fromUTF8 (utf8, utf8Size);

        if (countElementStarts (text) > maximumStateElements || ! isSafeToParse (text))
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
