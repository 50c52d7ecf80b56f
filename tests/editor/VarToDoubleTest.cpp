#include "VarToDouble.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kivara::test
{
namespace
{

/** The same double, bit for bit (the sign of zero counts), or both NaN. */
bool sameDouble (double a, double b)
{
    return (std::isnan (a) && std::isnan (b)) || std::memcmp (&a, &b, sizeof a) == 0;
}

std::string describe (const std::string& text)
{
    return text.size() <= 80 ? "\"" + text + "\"" : "\"" + text.substr (0, 40) + "...\" (" + std::to_string (text.size()) + " bytes)";
}

// Texts the framework reads without overflowing: each must read exactly as it reads them.
const std::string frameworkTexts[] {
    "", "7", " \t\n\v\f\r7", "+7", "-7", "--7", "+-7", "-+7", "- 7", "-0", "-0.0", "0", "0.", ".", "-.", ".5", "-.5",
    "1.5.5", "12abc", "0x10", "1,5", "4 5", "nan", "NaN", "-nan", "nanx", "nah", "n", "inf", "-Infinity", "INF", "infx",
    "in", "i", "1e5", "1E-5", "1e", "1e+", "5e-", "5ex", "e5", ".e5", "0e5", "-0e5", "1.5e308", "1e309", "1e310",
    "-1e310", "1e-307", "1e-308", "1e-309", "10e-309", "0.0001e309", "1e0000000000000000005",
    "123456789012345678901234567890", "12345678901234567890e-2", "0.000000000000000000001",
    "0.1234567890123456789012345", "1234567890123456789.5e-3", "00000000000000000000000000000000000000001.5",
    std::string (63, '0') + "7", std::string (64, '0') + "7", std::string (1000, '0') + "7",
    "1" + std::string (5000, '0') + "e-5000", "0." + std::string (400, '0') + "1", "  " + std::string (300, ' ') + "12",
    std::string (400, '9'), std::string (1000, '9'), std::string (1017, '9'),
    // Past 999 extra whole digits the framework's exponent is no number, and it reads 18 digits alone.
    std::string (1018, '9'), std::string (1200, '1') + ".5", "-" + std::string (2000, '3'), std::string (25620, '7'),
    "\xd9\xa1", "\xe3\x80\x80" "7", "7\xc2\xa0", "1e\xd9\xa1",
};

class FrameworkText : public testing::TestWithParam<std::string>
{
};

TEST_P (FrameworkText, ReadsAsTheFrameworkReadsIt)
{
    const auto text = juce::String::fromUTF8 (GetParam().data(), (int) GetParam().size());
    EXPECT_PRED2 (sameDouble, textToDouble (text), text.getDoubleValue()) << describe (GetParam());
    EXPECT_PRED2 (sameDouble, varToDouble (juce::var (text)), static_cast<double> (juce::var (text))) << describe (GetParam());
}

INSTANTIATE_TEST_SUITE_P (Texts, FrameworkText, testing::ValuesIn (frameworkTexts));

// Random texts of the characters that matter, without the runs of ten digits or more that make
// the framework overflow.
TEST (FrameworkTexts, RandomOnesReadAsTheFrameworkReadsThem)
{
    std::mt19937 random (20240519);
    const std::string alphabet = "0123456789000...eE++--  \tnaifNAIF";
    int compared = 0;

    for (int i = 0; i < 50000; ++i)
    {
        std::string text ((size_t) (random() % 32), ' ');

        for (auto& c : text)
            c = alphabet[random() % alphabet.size()];

        int run = 0, longestRun = 0;

        for (const auto c : text)
            longestRun = std::max (longestRun, run = (c >= '0' && c <= '9') ? run + 1 : 0);

        if (longestRun >= 10)
            continue;

        const juce::String juceText (text);
        ASSERT_PRED2 (sameDouble, textToDouble (juceText), juceText.getDoubleValue()) << describe (text);
        ++compared;
    }

    EXPECT_GT (compared, 40000);
}

struct OverflowCase
{
    std::string label;
    std::string text;
    double expected;
};

void PrintTo (const OverflowCase& c, std::ostream* os) { *os << c.label; }

class OverflowingText : public testing::TestWithParam<OverflowCase>
{
};

// Where the framework's exponent overflows, the result is the one its reading means.
TEST_P (OverflowingText, ReadsAsTheFrameworkMeans)
{
    EXPECT_PRED2 (sameDouble, textToDouble (juce::String (GetParam().text)), GetParam().expected);
}

constexpr auto inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P (
    Cases, OverflowingText,
    testing::Values (OverflowCase { "TenExponentDigits", "1e3080000000", inf },
                     OverflowCase { "NegativeHuge", "-1e99999999999", -inf },
                     OverflowCase { "TinyExponent", "1e-99999999999", 0.0 },
                     OverflowCase { "NegativeTiny", "-1e-99999999999", -0.0 },
                     OverflowCase { "ExponentOfAMillionDigits", "4e" + std::string (1000000, '9'), inf },
                     OverflowCase { "NegativeExponentOfAMillionDigits", "4e-" + std::string (1000000, '9'), 0.0 },
                     OverflowCase { "LargestIntExponentAfterExtraDigits", "1234567890123456789e2147483647", inf },
                     OverflowCase { "SmallestIntExponentAfterExtraDigits", "-1234567890123456789e-2147483648", -0.0 },
                     OverflowCase { "ExtraDigitsBalanceAHugeExponent", "1" + std::string (3000, '0') + "e-3000", 1.0 }),
    [] (const testing::TestParamInfo<OverflowCase>& info) { return info.param.label; });

/** Installs a C locale category for its lifetime, as a host may, and puts the previous one back. */
class ScopedCLocale
{
public:
    ScopedCLocale (int category, const char* name) : category (category), previous (std::setlocale (category, nullptr))
    {
        installed = std::setlocale (category, name) != nullptr;
    }

    ~ScopedCLocale() { std::setlocale (category, previous.c_str()); }

    bool installed = false;

private:
    int category;
    std::string previous;
};

// In a host that installed a UTF-8 locale, the framework also skips other spaces before a number;
// the page's values read the same in every host.
TEST (FrameworkTexts, ReadTheSameWhateverLocaleTheHostInstalled)
{
    const ScopedCLocale utf8 (LC_ALL, "C.UTF-8");

    if (! utf8.installed)
        GTEST_SKIP() << "no C.UTF-8 locale here";

    const auto spaced = juce::String::fromUTF8 ("\xe3\x80\x80" "7");
    EXPECT_EQ (spaced.getDoubleValue(), 7.0);
    EXPECT_EQ (textToDouble (spaced), 0.0);
    EXPECT_EQ (textToDouble (" \t7.25e1"), 72.5);
}

TEST (VarToDouble, OtherKindsConvertAsTheFrameworkConvertsThem)
{
    const juce::var values[] { juce::var(), 7, (juce::int64) 1 << 40, -2.5, true, false, juce::Array<juce::var> { 4 },
                               juce::var (new juce::DynamicObject()), juce::var::undefined() };

    for (const auto& value : values)
        EXPECT_PRED2 (sameDouble, varToDouble (value), static_cast<double> (value)) << juce::JSON::toString (value);
}

} // namespace
} // namespace kivara::test
