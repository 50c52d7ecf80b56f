/*
 * Checks kivara's own number reading and writing, both against fixed expectations and against the
 * framework's locale-dependent routines. readLeadingNumber gets a table of texts, each with the
 * value it must give and the number of characters it must consume. It is then compared with the
 * framework's reader on random printf texts and on the state text of every parameter step.
 * toStateText is pinned to juce::var's text and toFixedText to the one-decimal juce::String
 * constructor. The last test runs under the comma locale fixture, where the framework's texts
 * change and kivara's must not.
 */
#include "CommaLocale.h"
#include "NumberText.h"
#include "ProcessorTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

using kivara::KivaraProcessor;
using namespace kivara::test;

namespace
{
// Copies the double's bytes into an integer so results can be compared bit for bit. EXPECT_EQ on
// doubles treats -0.0 and 0.0 as equal, but their bits differ in the sign bit, and the
// negative-zero rows need to see that difference.
std::uint64_t bitsOf (double value)
{
    std::uint64_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

// One row of the reading table; name becomes the gtest test name, so it must be unique and a valid
// identifier.
struct ReadCase
{
    const char* name;
    std::string text;
    std::optional<double> expected; // empty: no number
    // Characters consumed from the start of text, leading white space and sign included: 6 for a
    // space, a tab and "12.5" ahead of " m/s".
    std::size_t length;
};

std::ostream& operator<< (std::ostream& out, const ReadCase& c) { return out << c.name; }

class LeadingNumbers : public testing::TestWithParam<ReadCase>
{
};

// Builds the long digit runs of the overlong rows, such as an exponent of 100000 nines.
std::string repeated (char c, std::size_t count) { return std::string (count, c); }

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
} // namespace

// Finite values must match to the last bit, so the rounding of long mantissas and the sign of zero
// are checked too.
TEST_P (LeadingNumbers, ReadAsTheOneRuleSays)
{
    const auto& c = GetParam();
    // Text and size are passed separately, so the reader is bounded by size rather than by a
    // terminator; the Empty row passes size 0.
    const auto number = kivara::readLeadingNumber (c.text.data(), c.text.size());

    // ASSERT stops the test before an empty value could be dereferenced below.
    ASSERT_EQ (number.value.has_value(), c.expected.has_value());
    EXPECT_EQ (number.length, c.length);

    // NaN never equals itself and its sign may vary (the -nan rows), so any NaN passes; on failure
    // only the first 40 characters are shown, which keeps overlong rows readable.
    if (c.expected && std::isnan (*c.expected))
        EXPECT_TRUE (std::isnan (*number.value)) << *number.value;
    else if (c.expected)
        EXPECT_EQ (bitsOf (*number.value), bitsOf (*c.expected)) << *number.value << " for " << c.text.substr (0, 40);
}

// The rows set the reader's rules: white space, one optional sign, and digits with at most one
// point. An exponent counts only when digits follow it, so "5e+" gives 5 with length 1. A comma or
// an x ends the number. Ties round to even. Too large gives a signed infinity and too small a
// signed zero, even with exponents beyond 64-bit integers. nan, inf and infinity are read in any
// case, and "infinit" takes only three letters.
INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    LeadingNumbers,
    testing::Values (
        ReadCase { "Plain", "12.5", 12.5, 4 },
        ReadCase { "WhiteSpaceAndUnit", " \t12.5 m/s", 12.5, 6 },
        ReadCase { "PlusSign", "+18.0 dB", 18.0, 5 },
        ReadCase { "MinusSign", "-3.5 dB", -3.5, 4 },
        ReadCase { "NoIntegerDigits", ".5", 0.5, 2 },
        ReadCase { "NoFractionDigits", "5.", 5.0, 2 },
        ReadCase { "NegativeWithoutIntegerDigits", "-.5", -0.5, 3 },
        ReadCase { "Exponent", "1e3", 1000.0, 3 },
        ReadCase { "UpperCaseSignedExponent", "1E+3x", 1000.0, 4 },
        ReadCase { "NegativeExponent", "2.5e-1", 0.25, 6 },
        ReadCase { "ExponentWithoutDigits", "5e", 5.0, 1 },
        ReadCase { "ExponentSignWithoutDigits", "5e+", 5.0, 1 },
        ReadCase { "SecondPointEndsTheNumber", "1.5.3", 1.5, 3 },
        ReadCase { "CommaIsNoDecimalPoint", "12,5", 12.0, 2 },
        ReadCase { "HexIsNotRead", "0x10", 0.0, 1 },
        ReadCase { "FiniteBeyondAFloat", "1e39", 1e39, 4 },
        ReadCase { "LargestDouble", "1.7976931348623157e308", DBL_MAX, 22 },
        ReadCase { "TooSmallIsZero", "1e-400", 0.0, 6 },
        ReadCase { "TooSmallNegativeIsNegativeZero", "-1e-400", -0.0, 7 },
        ReadCase { "OverlongNegativeExponentIsZero", "1e-" + repeated ('9', 100000), 0.0, 100003 },
        ReadCase { "LongMantissaWithExponent", "0." + repeated ('0', 1000) + "1e1001", 1.0, 1008 },
        ReadCase { "LongIntegerWithNegativeExponent", "1" + repeated ('0', 1000) + "e-1000", 1.0, 1007 },
        ReadCase { "HalfwayRoundsToEven", "9007199254740993", 9007199254740992.0, 16 },
        ReadCase { "JustAboveHalfwayRoundsUp", "1.00000000000000011102230246251565404236316680908203126",
                   std::nextafter (1.0, 2.0), 55 },
        ReadCase { "ExactlyHalfwayRoundsToEven", "1.00000000000000011102230246251565404236316680908203125", 1.0, 55 },
        ReadCase { "Empty", "", std::nullopt, 0 },
        ReadCase { "Word", "strong", std::nullopt, 0 },
        ReadCase { "SignAlone", "-", std::nullopt, 0 },
        ReadCase { "PointAlone", ".", std::nullopt, 0 },
        ReadCase { "TwoSigns", "+-5", std::nullopt, 0 },
        ReadCase { "SpaceAfterSign", "- 5", std::nullopt, 0 },
        ReadCase { "ExponentAlone", "e5", std::nullopt, 0 },
        ReadCase { "Nan", "nan", notANumber, 3 },
        ReadCase { "NanMixedCase", "NaN", notANumber, 3 },
        ReadCase { "NegativeNan", "-nan", notANumber, 4 },
        ReadCase { "PlusNanUpperCase", "+NAN", notANumber, 4 },
        ReadCase { "NanBeforeMoreLetters", " nanx", notANumber, 4 },
        ReadCase { "Inf", "inf", infinity, 3 },
        ReadCase { "NegativeInf", "-inf", -infinity, 4 },
        ReadCase { "Infinity", "Infinity", infinity, 8 },
        ReadCase { "NegativeInfinityWithUnit", " -INFINITY dB", -infinity, 10 },
        ReadCase { "InfinityCutShort", "infinit", infinity, 3 },
        ReadCase { "BeyondADouble", "1e999", infinity, 5 },
        ReadCase { "NegativeBeyondADouble", "-1e400", -infinity, 6 },
        ReadCase { "JustBeyondTheLargestDouble", "1.8e308", infinity, 7 },
        ReadCase { "ExponentBeyondInt", "1e2147483648", infinity, 12 },
        ReadCase { "NegativeExponentBeyondUnsigned", "-1e4294967297", -infinity, 13 },
        ReadCase { "ExponentBeyondLongLong", "1e99999999999999999999999", infinity, 25 },
        ReadCase { "OverlongPositiveExponent", "1e" + repeated ('9', 100000), infinity, 100002 }),
    [] (const testing::TestParamInfo<ReadCase>& row) { return std::string (row.param.name); });

TEST (LeadingNumbersAgainstTheFramework, OrdinaryTextsReadAsTheFrameworksReaderReadsThem)
{
    // Texts as hosts, users and earlier states spell numbers: up to 17 significant digits,
    // modest exponents, signs, white space and units. Old projects must read the same.
    std::mt19937 random (61113);
    // Text after the number, from none to letters; the reader must stop where the number ends.
    const char* const units[] { "", " m/s", " dB", "%", "\xc2\xb0 L", "abc" };
    // Precision is random() % 17, so 0 to 16; %f of a large value can then print far more than 18
    // digits, which the filter below drops.
    const char* const formats[] { "%.*g", "%.*f", "%.*e", "%.*E" };
    int compared = 0;

    for (int i = 0; i < 20000; ++i)
    {
        // Ten raised to a uniform exponent in [-12, 12], so each decade from 1e-12 to 1e12 is
        // about equally likely.
        const double magnitude = std::pow (10.0, std::uniform_real_distribution<double> (-12.0, 12.0) (random));
        const double value = (random() & 1) != 0 ? -magnitude : magnitude;
        char buffer[128];
        std::snprintf (buffer, sizeof (buffer), formats[random() % 4], (int) (random() % 17), value);

        // Beyond 18 digits, zeros after the point included, the framework's reader drops digits
        // instead of rounding; ours rounds, so such texts are left out here.
        const std::string mantissa (buffer, std::strcspn (buffer, "eE"));
        // Counts digits before any exponent and removes one for the zero of a leading "0.", found
        // at index 1 after a minus. "-0.00123" counts 5; %.16f of 5e11 counts 28 and is skipped.
        const auto digits = std::count_if (mantissa.begin(), mantissa.end(), [] (char c) { return c >= '0' && c <= '9'; })
                            - (mantissa.find ("0.") == (value < 0 ? 1u : 0u) ? 1 : 0);

        if (digits > 18)
            continue;

        // Up to two blanks, a '+' only on positive values when random() % 5 is 0, the printed
        // number, then one unit.
        std::string text = std::string (random() % 3, ' ') + ((random() % 5) == 0 && value > 0 ? "+" : "") + buffer
                           + units[random() % 6];
        const auto framework = juce::String (text).getDoubleValue();
        const auto ours = kivara::readLeadingNumber (text.data(), text.size());

        // Compared as numbers: the framework reads "-0" as +0, which is the same value.
        ASSERT_TRUE (ours.value.has_value()) << text;
        ASSERT_EQ (*ours.value, framework) << text;
        ++compared;
    }

    // Most texts must pass the digit filter, or the comparison would prove little.
    EXPECT_GT (compared, 15000);
}

// The state text of every parameter step must read back exactly, through kivara's reader and
// through the framework's.
TEST (LeadingNumbersAgainstTheFramework, EveryStateValueOfEveryParameterReadsBackToItsFloat)
{
    KivaraProcessor processor;

    for (auto* id : hostOrderIds)
    {
        auto& p = parameter (processor, id);
        const auto& range = p.getNormalisableRange();

        // v accumulates interval in float and drifts slightly from exact multiples; the conversion
        // pair below passes each v through the range's normalising and back.
        for (float v = range.start; v <= range.end; v += range.interval)
        {
            const float stored = p.convertFrom0to1 (p.convertTo0to1 (v));
            const auto text = kivara::toStateText (stored);
            const auto number = kivara::readLeadingNumber (text);

            ASSERT_TRUE (number.value.has_value()) << id << " " << text;
            // The text must keep enough digits that narrowing its double to float returns the same
            // float; the framework's reader must then give the same double.
            ASSERT_EQ ((float) *number.value, stored) << id << " " << text;
            ASSERT_EQ (*number.value, text.getDoubleValue()) << id << " " << text;
        }
    }
}

//==============================================================================
namespace
{
// A positive value and its expected text; the test derives the negative case from it.
struct StateTextCase
{
    double value;
    const char* expected;
};

std::ostream& operator<< (std::ostream& out, const StateTextCase& c) { return out << c.expected; }

class StateTexts : public testing::TestWithParam<StateTextCase>
{
};
} // namespace

// Checks kivara's text, the negated value as "-" plus the same text, and agreement with juce::var,
// so the table cannot drift from the framework.
TEST_P (StateTexts, SpellNumbersAsTheFrameworkWritesThem)
{
    const auto& c = GetParam();
    EXPECT_EQ (kivara::toStateText (c.value), c.expected);
    EXPECT_EQ (kivara::toStateText (-c.value), juce::String ("-") + c.expected);
    EXPECT_EQ (kivara::toStateText (c.value), juce::var (c.value).toString());
}

// The framework's own examples of its number writer, and values of our parameters.
INSTANTIATE_TEST_SUITE_P (KivaraProcessor,
                          StateTexts,
                          testing::Values (StateTextCase { 364, "364.0" },
                                           StateTextCase { 1e7, "1.0e7" },
                                           StateTextCase { 12345678901, "1.2345678901e10" },
                                           StateTextCase { 1234567890123456.7, "1.234567890123457e15" },
                                           StateTextCase { 1234567.8901234567, "1.234567890123457e6" },
                                           StateTextCase { 123456.78901234567, "123456.7890123457" },
                                           StateTextCase { 12.345678901234567, "12.34567890123457" },
                                           StateTextCase { 0.12345678901234567, "0.1234567890123457" },
                                           StateTextCase { 0.00012345678901234567, "0.0001234567890123457" },
                                           StateTextCase { 0.000012345678901234567, "0.00001234567890123457" },
                                           StateTextCase { 0.0000012345678901234567, "1.234567890123457e-6" },
                                           StateTextCase { 0.00001, "1.0e-5" },
                                           StateTextCase { 1e-300, "1.0e-300" },
                                           StateTextCase { DBL_MAX, "1.797693134862316e308" },
                                           StateTextCase { 12.5, "12.5" },
                                           StateTextCase { 3.0, "3.0" },
                                           StateTextCase { (double) 12.3f, "12.30000019073486" },
                                           StateTextCase { (double) 0.55f, "0.550000011920929" },
                                           StateTextCase { (double) 0.29999998f, "0.2999999821186066" }));

// Both zeros end in ".0", and the negative one keeps its sign, as juce::var writes them.
TEST (StateTexts, ZeroAndNegativeZero)
{
    EXPECT_EQ (kivara::toStateText (0.0), "0.0");
    EXPECT_EQ (kivara::toStateText (-0.0), "-0.0");
    EXPECT_EQ (kivara::toStateText (0.0), juce::var (0.0).toString());
    EXPECT_EQ (kivara::toStateText (-0.0), juce::var (-0.0).toString());
}

TEST (StateTexts, EqualTheFrameworksForEveryParameterValueAndRandomNumbers)
{
    KivaraProcessor processor;

    for (auto* id : hostOrderIds)
    {
        auto& p = parameter (processor, id);
        const auto& range = p.getNormalisableRange();

        for (float v = range.start; v <= range.end; v += range.interval)
        {
            const double stored = p.convertFrom0to1 (p.convertTo0to1 (v));
            ASSERT_EQ (kivara::toStateText (stored), juce::var (stored).toString()) << id;
        }
    }

    // Every exponent of a float and of a double, with random digits.
    std::mt19937_64 random (42);

    for (int i = 0; i < 200000; ++i)
    {
        double value;

        // Odd rounds widen 32 random bits read as a float, even rounds read 64 bits as a double,
        // so the exponents of both types are covered.
        if ((i & 1) != 0)
        {
            const auto bits = (std::uint32_t) random();
            float f;
            std::memcpy (&f, &bits, sizeof (f));
            value = f;
        }
        else
        {
            const auto bits = random();
            std::memcpy (&value, &bits, sizeof (value));
        }

        // Random bits can form NaN or infinity; those are skipped.
        if (! std::isfinite (value))
            continue;

        ASSERT_EQ (kivara::toStateText (value), juce::var (value).toString()) << value;
    }
}

TEST (FixedTexts, EqualTheFrameworksOneDecimalText)
{
    std::mt19937_64 random (7);

    for (int i = 0; i < 200000; ++i)
    {
        // A third are integers in [-1000000, 1000000] scaled by 2^-10, within about ±977. These
        // are exact in binary and include ties such as 0.25, where the rounding direction shows;
        // the rest are uniform in ±1e7.
        const double value = (i % 3 == 0) ? std::ldexp ((double) (random() % 2000001) - 1000000.0, -10)
                                          : std::uniform_real_distribution<double> (-1e7, 1e7) (random);
        ASSERT_EQ (kivara::toFixedText (value, 1), juce::String (value, 1)) << value;
        ASSERT_EQ (kivara::toFixedText ((float) value, 1), juce::String ((float) value, 1)) << value;
    }

    // Decimal ties that are inexact in binary, a negative value rounding to zero, both zeros, a
    // value just below a million, and whole numbers.
    for (double value : { 0.05, 0.15, 0.25, -0.05, -0.04, -0.0, 0.0, 999999.95, 20.0, 4.0 })
        EXPECT_EQ (kivara::toFixedText (value, 1), juce::String (value, 1)) << value;
}

//==============================================================================
TEST_F (CommaLocaleTest, TheFrameworksNumberTextFollowsTheLocaleAndOursDoesNot)
{
    // What the fault looked like: the framework's variant writes a comma under this locale.
    EXPECT_TRUE (juce::var (0.55f).toString().containsChar (','));
    // Here the framework's one-decimal text takes a comma. Kivara's writers below must still write
    // points, and its reader still stops "12,3" at the comma, giving 12.
    EXPECT_EQ (juce::String (12.3f, 1), "12,3");

    EXPECT_EQ (kivara::toStateText (0.55f), "0.550000011920929");
    EXPECT_EQ (kivara::toStateText (12.3f), "12.30000019073486");
    EXPECT_EQ (kivara::toStateText (0.0), "0.0");
    EXPECT_EQ (kivara::toStateText (1e7), "1.0e7");
    EXPECT_EQ (kivara::toFixedText (12.3f, 1), "12.3");
    EXPECT_EQ (kivara::toFixedText (12345.5, 1), "12345.5");

    EXPECT_EQ (kivara::readLeadingNumber (juce::String ("12.30000019073486")).value, 12.30000019073486);
    EXPECT_EQ (kivara::readLeadingNumber (juce::String ("1.0e7")).value, 1e7);
    EXPECT_EQ (kivara::readLeadingNumber (juce::String ("12,3")).value, 12.0);
}
