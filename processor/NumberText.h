#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace kivara
{

/** Numbers as the processor writes and reads them in value texts and saved state. None of these
    follows the global C++ or C locale: the decimal separator is always a point, whatever a host
    has installed.

    The one rule for reading: a text's leading number (after ASCII white space, an optional sign,
    digits with at most one point, an optional exponent) is read in double precision, correctly
    rounded. A number too large for a double reads as an infinity with its sign, whatever the
    length of its exponent, and one too small for a double as zero. "inf" and "infinity" in any
    case read as an infinity, "nan" in any case as NaN, each with an optional sign. Text without
    any of these has no number. */
struct LeadingNumber
{
    std::optional<double> value; // empty: no number; otherwise finite, an infinity or NaN
    std::size_t length = 0;      // bytes that the number took, white space and sign included; 0 for no number
};

LeadingNumber readLeadingNumber (const char* text, std::size_t size) noexcept;
LeadingNumber readLeadingNumber (const juce::String& text) noexcept;

/** The value in fixed-point notation with the given number of decimals, as printf's "%.*f"
    writes it in the C locale. */
juce::String toFixedText (double value, int decimals);

/** A number as the framework's XML and variant writer spells it in the classic locale: as many
    decimals as it takes to bring a float back, trailing zeros dropped ("12.5", "-3.0",
    "0.2999999821186066", "1.0e-6"). Blocks written with it are byte for byte what the framework
    writes, so states saved before and after read the same in any host. */
juce::String toStateText (double value);

} // namespace kivara
