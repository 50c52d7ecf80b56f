#include "NumberText.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace kivara
{

namespace
{
    bool isAsciiSpace (char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
    bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

    /** For a number that does not fit a double: true when it is too large (and so not finite),
        false when it is too small (and so zero). Decided from the decimal position of its first
        significant digit plus its exponent, read with saturation so that no length overflows. */
    bool isTooLarge (const char* mantissa, const char* mantissaEnd, const char* exponent, const char* end) noexcept
    {
        constexpr long long saturation = 1'000'000'000'000LL;
        bool found = false, afterPoint = false;
        long long integerDigits = 0, leadingFractionZeros = 0;

        for (auto* p = mantissa; p < mantissaEnd && ! found; ++p)
        {
            if (*p == '.')
                afterPoint = true;
            else if (*p != '0')
                found = true;
            else if (afterPoint)
                ++leadingFractionZeros;
        }

        for (auto* p = mantissa; p < mantissaEnd && *p != '.'; ++p)
            integerDigits += (integerDigits > 0 || *p != '0') ? 1 : 0;

        // The power of ten of the first significant digit.
        const long long position = integerDigits > 0 ? integerDigits - 1 : -(leadingFractionZeros + 1);

        long long power = 0;
        bool negative = false;
        auto* p = exponent;

        if (p < end && (*p == '+' || *p == '-'))
            negative = *p++ == '-';

        for (; p < end && isDigit (*p); ++p)
            if (power < saturation)
                power = power * 10 + (*p - '0');

        return position + (negative ? -power : power) > 0;
    }

    /** The length of the longer word when the text starts with it, else of the shorter one when
        it starts with that, in any case; 0 when it starts with neither. */
    std::size_t wordLength (const char* p, const char* end, std::string_view longer, std::string_view shorter) noexcept
    {
        const auto startsWith = [&] (std::string_view word)
        {
            if ((std::size_t) (end - p) < word.size())
                return false;

            for (std::size_t i = 0; i < word.size(); ++i)
                if ((p[i] | 0x20) != word[i])
                    return false;

            return true;
        };

        return startsWith (longer) ? longer.size() : startsWith (shorter) ? shorter.size() : 0;
    }

    std::string fixedText (double value, int decimals)
    {
        // The largest double has 309 integer digits; the callers ask for at most 20 decimals.
        char buffer[400];
        const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::fixed,
                                           juce::jlimit (0, 40, decimals));
        return { buffer, result.ptr };
    }

    std::string scientificText (double value, int decimals)
    {
        char buffer[64];
        const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::scientific, decimals);
        return { buffer, result.ptr };
    }

    /** Drops the zeros that say nothing: trailing ones after the point (one is kept right after
        it), a zero exponent and the exponent's leading zeros and plus sign. The same steps as the
        framework's number writer, so that its spellings come out. */
    std::string dropUselessZeros (const std::string& s)
    {
        const auto n = s.size();
        auto trimStart = n, trimEnd = n, exponentTrimStart = n, exponentTrimEnd = n;
        char current = 0;

        for (auto c = n - 1; n > 0 && c > 0; --c)
        {
            current = s[c];

            if (current == '0' && c + 1 == trimStart)
            {
                --trimStart;
            }
            else if (current == '.')
            {
                if (trimStart == c + 1 && trimStart != n && s[trimStart] == '0')
                    ++trimStart;

                break;
            }
            else if (current == 'e' || current == 'E')
            {
                auto next = c + 1;

                if (next != n)
                {
                    if (s[next] == '-')
                        ++next;

                    exponentTrimStart = next;

                    if (next != n && s[next] == '+')
                        ++next;

                    exponentTrimEnd = next;
                }

                while (next != n && s[next++] == '0')
                    exponentTrimEnd = next;

                if (exponentTrimEnd == n)
                    exponentTrimStart = c;

                trimStart = c;
                trimEnd = trimStart;
            }
        }

        if ((trimStart != trimEnd && current == '.') || exponentTrimStart != exponentTrimEnd)
        {
            if (trimStart == trimEnd)
                return s.substr (0, exponentTrimStart) + s.substr (exponentTrimEnd);

            if (exponentTrimStart == exponentTrimEnd)
                return s.substr (0, trimStart) + s.substr (trimEnd);

            if (trimEnd == exponentTrimStart)
                return s.substr (0, trimStart) + s.substr (exponentTrimEnd);

            return s.substr (0, trimStart) + s.substr (trimEnd, exponentTrimStart - trimEnd) + s.substr (exponentTrimEnd);
        }

        return s;
    }

    juce::String toString (const std::string& ascii) { return juce::String (ascii.data(), ascii.size()); }
} // namespace

LeadingNumber readLeadingNumber (const char* text, std::size_t size) noexcept
{
    if (text == nullptr)
        return {};

    const auto* const end = text + size;
    const auto* p = text;

    while (p < end && isAsciiSpace (*p))
        ++p;

    bool negative = false;

    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';

    const auto sign = negative ? -1.0 : 1.0;
    LeadingNumber number;

    if (const auto word = wordLength (p, end, "infinity", "inf"); word > 0)
    {
        number.value = sign * std::numeric_limits<double>::infinity();
        number.length = (std::size_t) (p + word - text);
        return number;
    }

    if (const auto word = wordLength (p, end, "nan", "nan"); word > 0)
    {
        number.value = std::numeric_limits<double>::quiet_NaN();
        number.length = (std::size_t) (p + word - text);
        return number;
    }

    // "-" or "." alone ends here as no number.
    const auto* const mantissa = p;
    bool anyDigit = false;

    for (; p < end && isDigit (*p); ++p)
        anyDigit = true;

    if (p < end && *p == '.')
        for (++p; p < end && isDigit (*p); ++p)
            anyDigit = true;

    if (! anyDigit)
        return {};

    const auto* const mantissaEnd = p;
    const char* exponent = end;

    // An exponent counts only with at least one digit: "5e" and "5e+" read as 5.
    if (p < end && (*p == 'e' || *p == 'E'))
    {
        auto* q = p + 1;

        if (q < end && (*q == '+' || *q == '-'))
            ++q;

        if (q < end && isDigit (*q))
        {
            exponent = p + 1;

            while (q < end && isDigit (*q))
                ++q;

            p = q;
        }
    }

    double magnitude = 0.0;
    const auto result = std::from_chars (mantissa, p, magnitude, std::chars_format::general);
    number.length = (std::size_t) (p - text);

    if (result.ec == std::errc::result_out_of_range)
        magnitude = isTooLarge (mantissa, mantissaEnd, exponent, p) ? std::numeric_limits<double>::infinity() : 0.0;
    else if (result.ec != std::errc() || result.ptr != p)
        return {};

    number.value = sign * magnitude;
    return number;
}

LeadingNumber readLeadingNumber (const juce::String& text) noexcept
{
    return readLeadingNumber (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String toFixedText (double value, int decimals)
{
    return toString (fixedText (value, decimals));
}

juce::String toStateText (double value)
{
    if (! std::isfinite (value))
        return toString (scientificText (value, 15));

    const auto magnitude = std::abs (value);

    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5)
        return toString (dropUselessZeros (scientificText (value, 15)));

    if ((double) (int) value == value)
        return toString (fixedText (value, 1));

    // Sixteen significant digits, in fixed-point notation.
    const int decimals = [magnitude]
    {
        if (magnitude < 1.0)
        {
            if (magnitude >= 1.0e-1) return 16;
            if (magnitude >= 1.0e-2) return 17;
            if (magnitude >= 1.0e-3) return 18;
            if (magnitude >= 1.0e-4) return 19;
            return 20;
        }

        if (magnitude < 1.0e1) return 15;
        if (magnitude < 1.0e2) return 14;
        if (magnitude < 1.0e3) return 13;
        if (magnitude < 1.0e4) return 12;
        if (magnitude < 1.0e5) return 11;
        return 10;
    }();

    return toString (dropUselessZeros (fixedText (value, decimals)));
}

} // namespace kivara
