#include "Parameters.h"
#include "KivaraProcessor.h"
#include "NumberText.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kivara
{

namespace
{
    // An explicit instantiation may name a private member as a template argument (access checks
    // do not apply there); the friend function it defines hands that member pointer out.
    template <typename Tag, typename Tag::Member member>
    struct ExposeMember
    {
        friend typename Tag::Member memberOf (Tag) { return member; }
    };

    struct FloatValue
    {
        using Member = std::atomic<float> juce::AudioParameterFloat::*;
        friend Member memberOf (FloatValue);
    };

    struct BoolValue
    {
        using Member = std::atomic<float> juce::AudioParameterBool::*;
        friend Member memberOf (BoolValue);
    };

    struct ChoiceValue
    {
        using Member = std::atomic<float> juce::AudioParameterChoice::*;
        friend Member memberOf (ChoiceValue);
    };

    // Inside the template's own namespace, as clang requires of an explicit instantiation.
    template struct ExposeMember<FloatValue, &juce::AudioParameterFloat::value>;
    template struct ExposeMember<BoolValue, &juce::AudioParameterBool::value>;
    template struct ExposeMember<ChoiceValue, &juce::AudioParameterChoice::value>;
}

// The base's setValue is private: an override may replace it but not call it, and every public
// setter leads back to the override, so each override below stores into the base's own value
// member exactly as the base's setValue does, after dropping a non-finite host value.
void FiniteFloatParameter::setValue (float newValue)
{
    if (! std::isfinite (newValue))
        return;

    this->*memberOf (FloatValue {}) = convertFrom0to1 (newValue);
    valueChanged (get());
}

void FiniteBoolParameter::setValue (float newValue)
{
    if (! std::isfinite (newValue))
        return;

    this->*memberOf (BoolValue {}) = newValue;
    valueChanged (get());
}

void FiniteChoiceParameter::setValue (float newValue)
{
    if (! std::isfinite (newValue))
        return;

    this->*memberOf (ChoiceValue {}) = convertFrom0to1 (newValue);
    valueChanged (getIndex());
}

float numberFromText (const juce::String& text)
{
    // A text without a number, or with NaN, reads as 0. A number too large for a float, infinities
    // included, becomes the largest float with its sign, which the parameter then limits to its
    // range like any other value.
    const auto number = readLeadingNumber (text).value.value_or (0.0);

    if (std::isnan (number))
        return 0.0f;

    const auto largest = (double) std::numeric_limits<float>::max();
    return (float) juce::jlimit (-largest, largest, number);
}

bool switchFromText (const juce::String& text)
{
    static const juce::StringArray onWords { TRANS ("on"), TRANS ("yes"), TRANS ("true") };
    static const juce::StringArray offWords { TRANS ("off"), TRANS ("no"), TRANS ("false") };
    const auto lowerCase = text.toLowerCase();

    if (onWords.contains (lowerCase))
        return true;

    if (offWords.contains (lowerCase))
        return false;

    // A whole number is on when it is not 0, taken modulo 2^32 as the framework takes it, but
    // without its signed overflow on "-2147483648".
    const auto* p = text.toRawUTF8();

    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;

    if (*p == '-')
        ++p;

    std::uint32_t number = 0;

    for (; *p >= '0' && *p <= '9'; ++p)
        number = number * 10u + (std::uint32_t) (*p - '0');

    return number != 0;
}

juce::String speedToText (float value, int)
{
    return toFixedText (value, 1) + " m/s";
}

juce::String gustsToText (float value, int)
{
    const float percent = value * 100.0f;
    return juce::String (juce::roundToInt (percent)) + " %";
}

float gustsFromText (const juce::String& text)
{
    return numberFromText (text) / 100.0f;
}

juce::String directionToText (float value, int)
{
    const int r = juce::roundToInt (value);

    if (r == 0)
        return juce::CharPointer_UTF8 ("0\xc2\xb0 front");

    if (std::abs (r) == 180)
        return juce::CharPointer_UTF8 ("180\xc2\xb0 back");

    return juce::String (std::abs (r)) + juce::String (juce::CharPointer_UTF8 ("\xc2\xb0 ")) + (r > 0 ? "R" : "L");
}

float directionFromText (const juce::String& text)
{
    // The side word after the number decides the sign, so a direction's own text reads back as
    // itself ("45° L" is -45, "45° R" is 45); anything else keeps the number's own sign.
    const auto number = readLeadingNumber (text);
    const float value = numberFromText (text);

    if (! number.value)
        return value;

    auto side = juce::String::fromUTF8 (text.toRawUTF8() + number.length,
                                        (int) (text.getNumBytesAsUTF8() - number.length)).trimStart();

    if (side.startsWithChar (0xb0))
        side = side.substring (1);

    side = side.trim();

    if (side.equalsIgnoreCase ("L"))
        return -std::abs (value);

    if (side.equalsIgnoreCase ("R"))
        return std::abs (value);

    return value;
}

juce::String decibelsToText (float value, int)
{
    return (value > 0.0f ? "+" : "") + toFixedText (value, 1) + " dB";
}

juce::AudioProcessorValueTreeState::ParameterLayout KivaraProcessor::createParameterLayout()
{
    using AudioParameterBool = FiniteBoolParameter;
    using AudioParameterChoice = FiniteChoiceParameter;
    using AudioParameterFloat = FiniteFloatParameter;
    using juce::AudioParameterFloatAttributes;
    using juce::NormalisableRange;
    using juce::ParameterID;

    const char* const layerNames[5] { "Capsule", "Air", "Leaves", "Wires", "Furin" };

    const auto decibels = AudioParameterFloatAttributes().withLabel ("dB")
                                                         .withStringFromValueFunction (decibelsToText)
                                                         .withValueFromStringFunction (numberFromText);

    const auto switches = juce::AudioParameterBoolAttributes().withValueFromStringFunction (switchFromText);

    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (std::make_unique<AudioParameterBool> (ParameterID { "on", 1 }, "On", true, switches));
    layout.add (std::make_unique<AudioParameterFloat> (ParameterID { "speed", 1 }, "Speed",
                                                       NormalisableRange<float> (0.0f, 20.0f, 0.1f, 0.6f), 4.0f,
                                                       AudioParameterFloatAttributes().withLabel ("m/s")
                                                                                      .withStringFromValueFunction (speedToText)
                                                                                      .withValueFromStringFunction (numberFromText)));
    layout.add (std::make_unique<AudioParameterFloat> (ParameterID { "gusts", 1 }, "Gusts",
                                                       NormalisableRange<float> (0.0f, 0.8f, 0.01f, 1.0f), 0.3f,
                                                       AudioParameterFloatAttributes().withLabel ("%")
                                                                                      .withStringFromValueFunction (gustsToText)
                                                                                      .withValueFromStringFunction (gustsFromText)));
    layout.add (std::make_unique<AudioParameterFloat> (ParameterID { "direction", 1 }, "Direction",
                                                       NormalisableRange<float> (-180.0f, 180.0f, 1.0f, 1.0f), 120.0f,
                                                       AudioParameterFloatAttributes().withLabel ("deg")
                                                                                      .withStringFromValueFunction (directionToText)
                                                                                      .withValueFromStringFunction (directionFromText)));
    layout.add (std::make_unique<AudioParameterChoice> (ParameterID { "listener", 1 }, "Listener",
                                                        juce::StringArray { "Head", "Cardioid" }, 0));
    layout.add (std::make_unique<AudioParameterBool> (ParameterID { "furin", 1 }, "Furin", false, switches));
    layout.add (std::make_unique<AudioParameterChoice> (ParameterID { "space", 1 }, "Space",
                                                        juce::StringArray { "Open", "Porch", "Courtyard" }, 0));
    layout.add (std::make_unique<AudioParameterFloat> (ParameterID { "output", 1 }, "Output",
                                                       NormalisableRange<float> (-24.0f, 36.0f, 0.1f, 1.0f), 18.0f, decibels));

    for (int i = 0; i < 5; ++i)
    {
        if (i < 4)
            layout.add (std::make_unique<AudioParameterBool> (ParameterID { layerIds[i], 1 }, layerNames[i], true, switches));

        layout.add (std::make_unique<AudioParameterFloat> (ParameterID { layerLevelIds[i], 1 },
                                                           juce::String (layerNames[i]) + " Level",
                                                           NormalisableRange<float> (-36.0f, 24.0f, 0.1f, 1.0f), 0.0f,
                                                           decibels));
    }

    return layout;
}

} // namespace kivara
