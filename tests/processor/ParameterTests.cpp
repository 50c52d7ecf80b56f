/*
 * Pins the processor's parameter layout and its conversions between values and texts. A table
 * fixes each parameter's position, id, name, class, range, default and default text. The
 * value-to-text functions are checked once normally and once under a comma locale, and every
 * parameter's texts must match those made under the classic locale. Text-to-value rows check
 * reading, limiting to the range and snapping to the interval. Host values that are NaN or
 * infinite must leave a parameter unchanged and notify no listener.
 */
#include "CommaLocale.h"
#include "ProcessorTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kivara::KivaraProcessor;
using namespace kivara::test;

namespace
{
// Decodes the bytes as UTF-8, so expected texts holding non-ASCII characters compare equal to the
// parameters' own texts.
juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

// Which framework parameter class a row expects; it selects the class-specific checks in the
// switch below.
enum class Kind
{
    switchParameter,
    floatParameter,
    choiceParameter
};

// One parameter's expected layout. start to skew are checked only for float rows and choices only
// for choice rows; defaultValue is in the parameter's own units.
struct LayoutRow
{
    int index;
    const char* id;
    const char* name;
    Kind kind;
    float start, end, interval, skew;
    float defaultValue;
    const char* label;
    std::vector<const char*> choices;
    const char* defaultText;
};

std::ostream& operator<< (std::ostream& out, const LayoutRow& row) { return out << row.id; }

class ParameterLayout : public testing::TestWithParam<LayoutRow>
{
};
} // namespace

// The host addresses parameters by index, so the count and each position are fixed. Parameter i
// must be ranged, carry the id at hostOrderIds[i] and report index i, so adding or reordering a
// parameter fails here.
TEST (ParameterLayoutOrder, SeventeenParametersInHostOrder)
{
    KivaraProcessor processor;
    const auto& parameters = processor.getParameters();
    ASSERT_EQ (parameters.size(), 17);

    for (int i = 0; i < 17; ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[i]);
        ASSERT_NE (ranged, nullptr) << i;
        EXPECT_EQ (ranged->paramID, hostOrderIds[i]) << i;
        EXPECT_EQ (ranged->getParameterIndex(), i);
    }
}

TEST_P (ParameterLayout, IdNameClassRangeDefaultLabelAndDefaultText)
{
    const auto& row = GetParam();
    KivaraProcessor processor;

    auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[row.index]);
    ASSERT_NE (ranged, nullptr);

    EXPECT_EQ (ranged->paramID, row.id);
    EXPECT_EQ (ranged->getVersionHint(), 1);
    // A limit of 100 leaves every name whole.
    EXPECT_EQ (ranged->getName (100), row.name);
    EXPECT_EQ (ranged->getLabel(), row.label);
    EXPECT_TRUE (ranged->isAutomatable());
    EXPECT_FALSE (ranged->isMetaParameter());
    EXPECT_FALSE (ranged->isOrientationInverted());
    EXPECT_EQ (ranged->getCategory(), juce::AudioProcessorParameter::genericParameter);

    switch (row.kind)
    {
        case Kind::switchParameter:
            EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (ranged), nullptr);
            break;

        case Kind::floatParameter:
        {
            ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (ranged), nullptr);
            const auto& range = ranged->getNormalisableRange();
            EXPECT_EQ (range.start, row.start);
            EXPECT_EQ (range.end, row.end);
            EXPECT_EQ (range.interval, row.interval);
            EXPECT_EQ (range.skew, row.skew);
            // The skew must apply from the start of the range, not around its centre.
            EXPECT_FALSE (range.symmetricSkew);
            break;
        }

        case Kind::choiceParameter:
        {
            auto* choice = dynamic_cast<juce::AudioParameterChoice*> (ranged);
            ASSERT_NE (choice, nullptr);
            // ASSERT keeps the loop below within row.choices.
            ASSERT_EQ (choice->choices.size(), (int) row.choices.size());

            for (int i = 0; i < choice->choices.size(); ++i)
                EXPECT_EQ (choice->choices[i], row.choices[(size_t) i]);

            break;
        }
    }

    // getDefaultValue is normalised and is mapped back before comparing; a new processor's raw
    // value must also equal the default.
    EXPECT_FLOAT_EQ (ranged->convertFrom0to1 (ranged->getDefaultValue()), row.defaultValue);
    EXPECT_FLOAT_EQ (rawValue (processor, row.id), row.defaultValue);
    EXPECT_EQ (ranged->getCurrentValueAsText(), utf8 (row.defaultText));
}

// Columns: host index, id, name, class, start, end, interval, skew, default, label, choices,
// default text. Switch and choice rows carry range columns that are never checked. Gusts is a
// fraction from 0 to 0.8 shown as a percentage, so 0.3 reads "30 %".
INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    ParameterLayout,
    testing::Values (
        LayoutRow { 0, "on", "On", Kind::switchParameter, 0, 1, 1, 1, 1.0f, "", {}, "On" },
        LayoutRow { 1, "speed", "Speed", Kind::floatParameter, 0, 20, 0.1f, 0.6f, 4.0f, "m/s", {}, "4.0 m/s" },
        LayoutRow { 2, "gusts", "Gusts", Kind::floatParameter, 0, 0.8f, 0.01f, 1, 0.3f, "%", {}, "30 %" },
        LayoutRow { 3, "direction", "Direction", Kind::floatParameter, -180, 180, 1, 1, 120.0f, "deg", {}, "120\xc2\xb0 R" },
        LayoutRow { 4, "listener", "Listener", Kind::choiceParameter, 0, 1, 1, 1, 0.0f, "", { "Head", "Cardioid" }, "Head" },
        LayoutRow { 5, "furin", "Furin", Kind::switchParameter, 0, 1, 1, 1, 0.0f, "", {}, "Off" },
        LayoutRow { 6, "space", "Space", Kind::choiceParameter, 0, 2, 1, 1, 0.0f, "", { "Open", "Porch", "Courtyard" }, "Open" },
        LayoutRow { 7, "output", "Output", Kind::floatParameter, -24, 36, 0.1f, 1, 18.0f, "dB", {}, "+18.0 dB" },
        LayoutRow { 8, "capsule", "Capsule", Kind::switchParameter, 0, 1, 1, 1, 1.0f, "", {}, "On" },
        LayoutRow { 9, "capsuleLevel", "Capsule Level", Kind::floatParameter, -36, 24, 0.1f, 1, 0.0f, "dB", {}, "0.0 dB" },
        LayoutRow { 10, "air", "Air", Kind::switchParameter, 0, 1, 1, 1, 1.0f, "", {}, "On" },
        LayoutRow { 11, "airLevel", "Air Level", Kind::floatParameter, -36, 24, 0.1f, 1, 0.0f, "dB", {}, "0.0 dB" },
        LayoutRow { 12, "leaves", "Leaves", Kind::switchParameter, 0, 1, 1, 1, 1.0f, "", {}, "On" },
        LayoutRow { 13, "leavesLevel", "Leaves Level", Kind::floatParameter, -36, 24, 0.1f, 1, 0.0f, "dB", {}, "0.0 dB" },
        LayoutRow { 14, "wires", "Wires", Kind::switchParameter, 0, 1, 1, 1, 1.0f, "", {}, "On" },
        LayoutRow { 15, "wiresLevel", "Wires Level", Kind::floatParameter, -36, 24, 0.1f, 1, 0.0f, "dB", {}, "0.0 dB" },
        LayoutRow { 16, "furinLevel", "Furin Level", Kind::floatParameter, -36, 24, 0.1f, 1, 0.0f, "dB", {}, "0.0 dB" }),
    [] (const testing::TestParamInfo<LayoutRow>& row) { return std::string (row.param.id); });

// A skewed range normalises as ((v - start) / (end - start)) to the power skew. Speed's default 4
// in 0..20 gives 0.2^0.6 ≈ 0.3807 and 10 gives 0.5^0.6. Gusts, with skew 1, maps 0.4 in 0..0.8 to
// 0.5.
TEST (ParameterLayoutSkew, SpeedNormalisesWithItsSkewAndGustsLinearly)
{
    KivaraProcessor processor;
    auto& speed = parameter (processor, "speed");
    auto& gusts = parameter (processor, "gusts");

    EXPECT_NEAR (speed.getDefaultValue(), std::pow (0.2, 0.6), 1e-6);
    EXPECT_NEAR (speed.getDefaultValue(), 0.3807, 1e-4);
    EXPECT_NEAR (speed.convertTo0to1 (10.0f), std::pow (0.5, 0.6), 1e-6);
    EXPECT_NEAR (gusts.convertTo0to1 (0.4f), 0.5, 1e-6);
}

//==============================================================================
namespace
{
using TextFunction = juce::String (*) (float, int);

// One value-to-text row: the function under test, its float and length arguments, and the UTF-8
// text it must return.
struct TextCase
{
    const char* name;
    TextFunction function;
    float value;
    int maximumLength;
    const char* expected;
};

std::ostream& operator<< (std::ostream& out, const TextCase& c) { return out << c.name; }

class ValueTexts : public testing::TestWithParam<TextCase>
{
};
} // namespace

// Rows named ShortLimit pass a length below the text's and still expect the whole text, so the
// limit never truncates.
TEST_P (ValueTexts, GiveTheWholeText)
{
    const auto& c = GetParam();
    EXPECT_EQ (c.function (c.value, c.maximumLength), utf8 (c.expected));
}

namespace
{
// Shared by the plain and comma-locale suites, so both check identical rows. Gusts shows the
// fraction times 100 with no decimals; the HalfToEven rows expect 2 for 0.025 and 4 for 0.035.
// Direction writes the angle's size after rounding to whole degrees: L when negative, R when
// positive, front for 0, back for ±180. So -0.4 gives front and -179.6 gives back. Decibels get
// '+' when above zero before rounding, so 0.04 gives "+0.0 dB".
const TextCase valueTextCases[] {
    TextCase { "SpeedDefault", kivara::speedToText, 4.0f, 100, "4.0 m/s" },
    TextCase { "SpeedZero", kivara::speedToText, 0.0f, 100, "0.0 m/s" },
    TextCase { "SpeedTop", kivara::speedToText, 20.0f, 100, "20.0 m/s" },
    TextCase { "SpeedOneDecimal", kivara::speedToText, 12.34f, 100, "12.3 m/s" },
    TextCase { "SpeedShortLimit", kivara::speedToText, 4.0f, 2, "4.0 m/s" },
    TextCase { "GustsDefault", kivara::gustsToText, 0.3f, 100, "30 %" },
    TextCase { "GustsSnappedDefault", kivara::gustsToText, 0.29999998f, 100, "30 %" },
    TextCase { "GustsTop", kivara::gustsToText, 0.8f, 100, "80 %" },
    TextCase { "GustsZero", kivara::gustsToText, 0.0f, 100, "0 %" },
    TextCase { "GustsHalfToEvenDown", kivara::gustsToText, 0.025f, 100, "2 %" },
    TextCase { "GustsHalfToEvenUp", kivara::gustsToText, 0.035f, 100, "4 %" },
    TextCase { "GustsShortLimit", kivara::gustsToText, 0.3f, 1, "30 %" },
    TextCase { "DirectionRight", kivara::directionToText, 120.0f, 100, "120\xc2\xb0 R" },
    TextCase { "DirectionLeft", kivara::directionToText, -45.0f, 100, "45\xc2\xb0 L" },
    TextCase { "DirectionBack", kivara::directionToText, 180.0f, 100, "180\xc2\xb0 back" },
    TextCase { "DirectionBackFromLeft", kivara::directionToText, -180.0f, 100, "180\xc2\xb0 back" },
    TextCase { "DirectionFront", kivara::directionToText, 0.0f, 100, "0\xc2\xb0 front" },
    TextCase { "DirectionOneRight", kivara::directionToText, 1.0f, 100, "1\xc2\xb0 R" },
    TextCase { "DirectionOneLeft", kivara::directionToText, -1.0f, 100, "1\xc2\xb0 L" },
    TextCase { "DirectionRoundsToFront", kivara::directionToText, -0.4f, 100, "0\xc2\xb0 front" },
    TextCase { "DirectionHalfToEven", kivara::directionToText, 0.5f, 100, "0\xc2\xb0 front" },
    TextCase { "DirectionRoundsToBack", kivara::directionToText, -179.6f, 100, "180\xc2\xb0 back" },
    TextCase { "DirectionShortLimit", kivara::directionToText, 120.0f, 2, "120\xc2\xb0 R" },
    TextCase { "DecibelsOutputDefault", kivara::decibelsToText, 18.0f, 100, "+18.0 dB" },
    TextCase { "DecibelsZero", kivara::decibelsToText, 0.0f, 100, "0.0 dB" },
    TextCase { "DecibelsNegative", kivara::decibelsToText, -3.5f, 100, "-3.5 dB" },
    TextCase { "DecibelsBottom", kivara::decibelsToText, -36.0f, 100, "-36.0 dB" },
    TextCase { "DecibelsTop", kivara::decibelsToText, 24.0f, 100, "+24.0 dB" },
    TextCase { "DecibelsTenth", kivara::decibelsToText, 0.1f, 100, "+0.1 dB" },
    TextCase { "DecibelsSignBeforeRounding", kivara::decibelsToText, 0.04f, 100, "+0.0 dB" },
    TextCase { "DecibelsNegativeRoundsToZero", kivara::decibelsToText, -0.04f, 100, "-0.0 dB" },
    TextCase { "DecibelsShortLimit", kivara::decibelsToText, 18.0f, 3, "+18.0 dB" },
};
} // namespace

INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    ValueTexts,
    testing::ValuesIn (valueTextCases),
    [] (const testing::TestParamInfo<TextCase>& row) { return std::string (row.param.name); });

namespace
{
// Same rows as ValueTexts with UnderCommaLocale as the base; the expected texts still use points.
class ValueTextsUnderACommaLocale : public UnderCommaLocale<testing::TestWithParam<TextCase>>
{
};
} // namespace

TEST_P (ValueTextsUnderACommaLocale, WriteAPoint)
{
    const auto& c = GetParam();
    EXPECT_EQ (c.function (c.value, c.maximumLength), utf8 (c.expected));
}

INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    ValueTextsUnderACommaLocale,
    testing::ValuesIn (valueTextCases),
    [] (const testing::TestParamInfo<TextCase>& row) { return std::string (row.param.name); });

namespace
{
/** Every parameter's text at every step of its interval and at 1001 normalised values. */
std::vector<juce::String> everyValueText (KivaraProcessor& processor)
{
    std::vector<juce::String> texts;

    for (auto* id : hostOrderIds)
    {
        auto& p = parameter (processor, id);
        const auto& range = p.getNormalisableRange();

        // 1001 normalised values from 0 to 1 in steps of 0.001, then every interval step; the
        // order is fixed, so two calls line up index by index.
        for (int i = 0; i <= 1000; ++i)
            texts.push_back (p.getText ((float) i / 1000.0f, 100));

        for (float v = range.start; v <= range.end; v += range.interval)
            texts.push_back (p.getText (p.convertTo0to1 (v), 100));
    }

    return texts;
}
} // namespace

// Texts made under the classic locale are the reference; each text made under the fixture's comma
// locale must equal its partner and hold no comma.
TEST_F (CommaLocaleTest, EveryValueTextIsTheClassicLocalesText)
{
    KivaraProcessor processor;
    std::vector<juce::String> classic;

    {
        // The braces end classicLocale's scope before the second pass runs.
        ScopedGlobalLocale classicLocale (std::locale::classic());
        classic = everyValueText (processor);
    }

    const auto comma = everyValueText (processor);
    ASSERT_EQ (comma.size(), classic.size());

    for (size_t i = 0; i < comma.size(); ++i)
    {
        ASSERT_EQ (comma[i], classic[i]) << i;
        ASSERT_FALSE (comma[i].containsChar (',')) << comma[i];
    }
}

// Value, text and value again must agree for every float parameter step under the comma locale;
// switches and choices are skipped.
TEST_F (CommaLocaleTest, EveryFloatParametersTextReadsBackToItsValue)
{
    KivaraProcessor processor;

    for (auto* id : hostOrderIds)
    {
        auto& p = parameter (processor, id);

        if (dynamic_cast<juce::AudioParameterFloat*> (&p) == nullptr)
            continue;

        const auto& range = p.getNormalisableRange();

        for (float v = range.start; v <= range.end; v += range.interval)
        {
            // The step passed through the range's normalising and back, as in the state text
            // tests.
            const float stored = p.convertFrom0to1 (p.convertTo0to1 (v));
            const auto text = p.getText (p.convertTo0to1 (stored), 100);
            // getValueForText returns a normalised value, mapped back here so the comparison is in
            // the parameter's units.
            const float back = p.convertFrom0to1 (p.getValueForText (text));

            // Both ends of the direction's range read "180° back", which means +180.
            const float expected = (juce::String (id) == "direction" && stored == -180.0f) ? 180.0f : stored;
            ASSERT_EQ (back, expected) << id << " " << text;
        }
    }
}

//==============================================================================
namespace
{
// One text-to-value row: the parameter that reads the text and the value expected in its units.
struct TextToValueCase
{
    const char* name;
    const char* id;
    const char* text;
    float expected;
};

std::ostream& operator<< (std::ostream& out, const TextToValueCase& c) { return out << c.name; }

class TextToValue : public testing::TestWithParam<TextToValueCase>
{
};
} // namespace

// EXPECT_FLOAT_EQ allows a few ULPs, since the normalised result is mapped back through the range.
TEST_P (TextToValue, ReadsThroughTheParameterAndIsLimitedAndSnapped)
{
    const auto& c = GetParam();
    KivaraProcessor processor;
    auto& p = parameter (processor, c.id);

    EXPECT_FLOAT_EQ (p.convertFrom0to1 (p.getValueForText (utf8 (c.text))), c.expected);
}

// The leading number is limited to the range and snapped to the interval, so 9.96 gives 10.0 and
// 44.6 L gives -45. For direction, an L in any case, with or without a space, makes the value
// negative, even after a minus sign. The exponent is read before the side, so 1e2 L gives -100.
// For gusts, "strong" and "nan %" give 0; infinities and overflow go to the range ends, and a
// comma ends the number. Switches take words and integers, and 4294967296 reads as off.
INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    TextToValue,
    testing::Values (
        TextToValueCase { "GustsPercentText", "gusts", "30 %", 0.3f },
        TextToValueCase { "GustsPlainNumber", "gusts", "30", 0.3f },
        TextToValueCase { "GustsNoSpace", "gusts", "30%", 0.3f },
        TextToValueCase { "GustsHundredLimited", "gusts", "100 %", 0.8f },
        TextToValueCase { "GustsNegativeLimited", "gusts", "-10 %", 0.0f },
        TextToValueCase { "GustsNoNumber", "gusts", "strong", 0.0f },
        TextToValueCase { "DirectionLeftWord", "direction", "45\xc2\xb0 L", -45.0f },
        TextToValueCase { "DirectionRightWord", "direction", "45\xc2\xb0 R", 45.0f },
        TextToValueCase { "DirectionDefaultText", "direction", "120\xc2\xb0 R", 120.0f },
        TextToValueCase { "DirectionFront", "direction", "0\xc2\xb0 front", 0.0f },
        TextToValueCase { "DirectionBack", "direction", "180\xc2\xb0 back", 180.0f },
        TextToValueCase { "DirectionPlainNegative", "direction", "-45", -45.0f },
        TextToValueCase { "DirectionPlainPositive", "direction", "120", 120.0f },
        TextToValueCase { "DirectionLeftWithoutSpace", "direction", "45\xc2\xb0L", -45.0f },
        TextToValueCase { "DirectionLowerCaseLeft", "direction", "45 l", -45.0f },
        TextToValueCase { "DirectionPaddedRight", "direction", "  90\xc2\xb0 R  ", 90.0f },
        TextToValueCase { "DirectionSignedLeft", "direction", "-45\xc2\xb0 L", -45.0f },
        TextToValueCase { "DirectionLimited", "direction", "500", 180.0f },
        TextToValueCase { "DirectionLimitedLeft", "direction", "500\xc2\xb0 L", -180.0f },
        TextToValueCase { "DirectionSnapped", "direction", "44.6\xc2\xb0 L", -45.0f },
        TextToValueCase { "SpeedOwnText", "speed", "4.0 m/s", 4.0f },
        TextToValueCase { "SpeedLimited", "speed", "25", 20.0f },
        TextToValueCase { "SpeedSnapped", "speed", "9.96", 10.0f },
        TextToValueCase { "OutputOwnText", "output", "+18.0 dB", 18.0f },
        TextToValueCase { "OutputLimited", "output", "-30 dB", -24.0f },
        TextToValueCase { "LevelOwnText", "capsuleLevel", "-3.5 dB", -3.5f },
        TextToValueCase { "SwitchOff", "on", "Off", 0.0f },
        TextToValueCase { "SwitchOnLowerCase", "on", "on", 1.0f },
        TextToValueCase { "SwitchNumber", "furin", "1", 1.0f },
        TextToValueCase { "SwitchWordInUpperCase", "air", "YES", 1.0f },
        TextToValueCase { "SwitchFalseWord", "air", "False", 0.0f },
        TextToValueCase { "SwitchZero", "on", " 0", 0.0f },
        TextToValueCase { "SwitchNegativeNumber", "furin", "-3", 1.0f },
        TextToValueCase { "SwitchMostNegativeNumber", "furin", "-2147483648", 1.0f },
        TextToValueCase { "SwitchNumberWrapsToZero", "on", "4294967296", 0.0f },
        TextToValueCase { "SwitchOtherWord", "on", "maybe", 0.0f },
        TextToValueCase { "ListenerName", "listener", "Cardioid", 1.0f },
        TextToValueCase { "SpaceName", "space", "Courtyard", 2.0f },
        TextToValueCase { "SpeedFiniteBeyondAFloatIsLimited", "speed", "1e39", 20.0f },
        TextToValueCase { "OutputNegativeBeyondAFloatIsLimited", "output", "-1e39 dB", -24.0f },
        TextToValueCase { "SpeedBeyondADoubleIsLimited", "speed", "1e999 m/s", 20.0f },
        TextToValueCase { "GustsNanIsNoNumber", "gusts", "nan %", 0.0f },
        TextToValueCase { "OutputInfIsLimited", "output", "inf dB", 36.0f },
        TextToValueCase { "OutputNegativeInfIsLimited", "output", "-inf dB", -24.0f },
        TextToValueCase { "LevelInfinityIsLimited", "airLevel", "+Infinity", 24.0f },
        TextToValueCase { "GustsInfIsLimited", "gusts", "INF %", 0.8f },
        TextToValueCase { "SpeedNegativeBeyondADoubleIsLimited", "speed", "-1e400", 0.0f },
        TextToValueCase { "DirectionOverlongExponentIsLimited", "direction", "1e2147483648\xc2\xb0 L", -180.0f },
        TextToValueCase { "DirectionInfOnTheRight", "direction", "inf\xc2\xb0 R", 180.0f },
        TextToValueCase { "LevelTooSmallIsZero", "airLevel", "-1e-400 dB", 0.0f },
        TextToValueCase { "SpeedCommaIsNoDecimalPoint", "speed", "12,5 m/s", 12.0f },
        TextToValueCase { "DirectionExponentBeforeTheSide", "direction", "1e2\xc2\xb0 L", -100.0f }),
    [] (const testing::TestParamInfo<TextToValueCase>& row) { return std::string (row.param.name); });

// Every whole degree from -180 to 180 must survive the trip to text and back.
TEST (TextToValueRoundTrip, EveryWholeDirectionReadsBackFromItsOwnText)
{
    KivaraProcessor processor;
    auto& direction = parameter (processor, "direction");

    for (int degrees = -180; degrees <= 180; ++degrees)
    {
        const auto text = direction.getText (direction.convertTo0to1 ((float) degrees), 100);
        const auto back = direction.convertFrom0to1 (direction.getValueForText (text));

        // Both ends of the range read "180° back", which means the back: +180.
        EXPECT_EQ (back, degrees == -180 ? 180.0f : (float) degrees) << text;
    }
}

//==============================================================================
namespace
{
class NonFiniteHostValues : public testing::TestWithParam<const char*>
{
};
} // namespace

// NaN of either sign and both infinities, sent as host values, must change neither the normalised
// nor the raw value and must call no listener; a finite value afterwards must still get through.
TEST_P (NonFiniteHostValues, AreIgnoredAndTheParameterKeepsItsValue)
{
    const juce::String id (GetParam());
    KivaraProcessor processor;
    // Moves parameters off their defaults, so setting the default at the end is a real change,
    // which the listener must report exactly once.
    setNonDefaultValues (processor);

    auto& p = parameter (processor, id);
    const float normalised = p.getValue();
    const float raw = rawValue (processor, id);

    // Counts parameterChanged calls for the one id it is added for.
    struct CountingListener : juce::AudioProcessorValueTreeState::Listener
    {
        void parameterChanged (const juce::String&, float) override { ++calls; }
        int calls = 0;
    } listener;

    processor.apvts.addParameterListener (id, &listener);

    for (float bad : { std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() })
    {
        p.setValueNotifyingHost (bad);
        EXPECT_EQ (p.getValue(), normalised) << bad;
        EXPECT_EQ (rawValue (processor, id), raw) << bad;
    }

    EXPECT_EQ (listener.calls, 0);

    // A finite value still gets through.
    p.setValueNotifyingHost (p.getDefaultValue());
    EXPECT_FLOAT_EQ (rawValue (processor, id), p.convertFrom0to1 (p.getDefaultValue()));
    EXPECT_EQ (listener.calls, 1);

    // The listener lives in this frame and is destroyed before the processor, so it is removed
    // first.
    processor.apvts.removeParameterListener (id, &listener);
}

// One instance for each parameter id in host order.
INSTANTIATE_TEST_SUITE_P (KivaraProcessor, NonFiniteHostValues, testing::ValuesIn (hostOrderIds));

//==============================================================================
namespace
{
// A text with no finite number, and the end of any range it should land on.
struct NonFiniteText
{
    const char* text;
    int end; // +1 or -1: the number lies beyond that end of every range; 0: NaN
};

std::ostream& operator<< (std::ostream& out, const NonFiniteText& c) { return out << c.text; }

class TextsWithoutAFiniteNumber : public testing::TestWithParam<NonFiniteText>
{
};
} // namespace

// For every parameter, the text must read as a finite normalised value in [0, 1] whose own text
// spells neither nan nor inf.
TEST_P (TextsWithoutAFiniteNumber, GiveNoNaNForAnyParameter)
{
    KivaraProcessor processor;

    for (auto* id : hostOrderIds)
    {
        auto& p = parameter (processor, id);
        const float normalised = p.getValueForText (GetParam().text);

        EXPECT_TRUE (std::isfinite (normalised) && normalised >= 0.0f && normalised <= 1.0f) << id << " " << normalised;
        EXPECT_FALSE (p.getText (normalised, 100).containsIgnoreCase ("nan")) << id;
        EXPECT_FALSE (p.getText (normalised, 100).containsIgnoreCase ("inf")) << id;

        // A float parameter limits an infinity to the end of its range, and reads NaN as it reads
        // text without a number (switches and choices keep the framework's own parsing of their
        // texts).
        if (dynamic_cast<juce::AudioParameterFloat*> (&p) == nullptr)
            continue;

        // NaN must read exactly as text with no number does for the same parameter; infinities
        // must land on normalised 1 or 0, following the row's end.
        if (GetParam().end == 0)
            EXPECT_EQ (normalised, p.getValueForText ("no number")) << id;
        else
            EXPECT_EQ (normalised, GetParam().end > 0 ? 1.0f : 0.0f) << id;
    }
}

// Spellings of NaN and infinity with signs, case and units, plus numbers too large for a double,
// some with exponents beyond 32-bit integers.
INSTANTIATE_TEST_SUITE_P (KivaraProcessor,
                          TextsWithoutAFiniteNumber,
                          testing::Values (NonFiniteText { "nan", 0 }, NonFiniteText { "-nan", 0 }, NonFiniteText { "NaN", 0 },
                                           NonFiniteText { "+NAN", 0 }, NonFiniteText { " nan m/s", 0 },
                                           NonFiniteText { "nan dB", 0 }, NonFiniteText { "inf", 1 },
                                           NonFiniteText { "-inf", -1 }, NonFiniteText { "Infinity", 1 },
                                           NonFiniteText { "-infinity", -1 }, NonFiniteText { "1e999", 1 },
                                           NonFiniteText { "-1e999", -1 }, NonFiniteText { "1e2147483648", 1 },
                                           NonFiniteText { "-1e4294967297", -1 }));
