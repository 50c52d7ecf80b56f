#include "VarToDouble.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <limits>

namespace kivara
{

namespace
{

// The framework keeps 17 significant digits and one more for rounding; further whole digits only
// raise the exponent, further fraction digits are dropped.
constexpr int maxSignificantDigits = 18;

// A parsed exponent is kept below this: far beyond any exponent a double has, and far beyond any
// count of whole digits a text can hold, so that every comparison below comes out as the
// unbounded value's would.
constexpr long long exponentCeiling = 1000000000000000LL;

bool isClassicWhitespace (char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }
bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }
bool isEither (char c, char lower, char upper) noexcept { return c == lower || c == upper; }

/** Three digits as the framework writes an exponent. Past 999 the first is no digit, and the
    reading then stops before the exponent: the framework does the same with its whole digits. */
char* writeExponentDigits (int exponent, char* destination) noexcept
{
    auto exponentDivisor = 100;

    while (exponentDivisor > 1)
    {
        const auto digit = exponent / exponentDivisor;
        *destination++ = (char) ('0' + (char) digit);
        exponent -= digit * exponentDivisor;
        exponentDivisor /= 10;
    }

    *destination++ = (char) ('0' + (char) exponent);
    return destination;
}

double readClassic (const char* buffer) noexcept
{
    // The framework reads its buffer with strtod in the "C" locale, as here.
    static const locale_t classic = ::newlocale (LC_ALL_MASK, "C", (locale_t) nullptr);

    if (classic == (locale_t) nullptr)
        return std::numeric_limits<double>::quiet_NaN(); // no number rather than a misread one

    return ::strtod_l (buffer, nullptr, classic);
}

} // namespace

// The steps of the framework's CharacterFunctions::readDoubleValue, one by one. Every character
// they compare is ASCII, and in UTF-8 no byte of another character equals one, so the text is read
// as bytes.
double textToDouble (const juce::String& string) noexcept
{
    constexpr auto inf = std::numeric_limits<double>::infinity();
    const char* text = string.toRawUTF8();

    // A sign, up to 18 digits, a point, "e", a sign, three digits and the terminating zero.
    char buffer[maxSignificantDigits + 7 + 1] = {};
    char* write = buffer;
    bool isNegative = false;

    while (isClassicWhitespace (*text))
        ++text;

    if (*text == '-')
    {
        isNegative = true;
        *write++ = '-';
        ++text;
    }
    else if (*text == '+')
    {
        ++text;
    }

    if (isEither (*text, 'n', 'N'))
        return isEither (text[1], 'a', 'A') && isEither (text[2], 'n', 'N') ? std::numeric_limits<double>::quiet_NaN() : 0.0;

    if (isEither (*text, 'i', 'I'))
        return isEither (text[1], 'n', 'N') && isEither (text[2], 'f', 'F') ? (isNegative ? -inf : inf) : 0.0;

    int significantDigits = 0;
    long long extraExponent = 0;
    bool decimalPointFound = false, leadingZeros = false;

    for (;; ++text)
    {
        if (isDigit (*text))
        {
            const auto digit = *text - '0';

            if (significantDigits >= maxSignificantDigits)
            {
                if (! decimalPointFound)
                    ++extraExponent;

                continue;
            }

            if (! decimalPointFound && significantDigits == 0 && digit == 0)
            {
                leadingZeros = true;
                continue;
            }

            *write++ = (char) ('0' + digit);
            ++significantDigits;
        }
        else if (! decimalPointFound && *text == '.')
        {
            *write++ = '.';
            decimalPointFound = true;
        }
        else
        {
            break;
        }
    }

    if (! leadingZeros && significantDigits == 0)
        return 0.0;

    if (isEither (*text, 'e', 'E'))
    {
        *write++ = 'e';
        ++text;
        bool parsedExponentIsPositive = true;

        if (*text == '-' || *text == '+')
            parsedExponentIsPositive = *text++ == '+';

        long long parsed = 0;

        for (; isDigit (*text); ++text)
            parsed = std::min (parsed * 10 + (*text - '0'), exponentCeiling);

        auto exponent = extraExponent + (parsedExponentIsPositive ? parsed : -parsed);

        if (exponent < 0)
        {
            if (exponent < std::numeric_limits<double>::min_exponent10 - 1)
                return isNegative ? -0.0 : 0.0;

            *write++ = '-';
            exponent = -exponent;
        }
        else if (exponent > std::numeric_limits<double>::max_exponent10 + 1)
        {
            return isNegative ? -inf : inf;
        }

        writeExponentDigits ((int) exponent, write);
    }
    else if (extraExponent > 0)
    {
        *write++ = 'e';
        writeExponentDigits ((int) std::min<long long> (extraExponent, std::numeric_limits<int>::max()), write);
    }

    return readClassic (buffer);
}

double varToDouble (const juce::var& value) noexcept
{
    return value.isString() ? textToDouble (value.toString()) : static_cast<double> (value);
}

} // namespace kivara
