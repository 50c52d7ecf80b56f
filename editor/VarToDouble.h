#pragma once

#include <juce_core/juce_core.h>

namespace kivara
{

/** The number juce::String::getDoubleValue reads in the text under the classic locale, for text
    of any length, in time linear in it. The framework gathers an exponent's digits in a 32-bit
    integer, which overflows (undefined behaviour) beyond nine of them or when the exponent meets
    a long run of whole digits; here they are gathered without overflow, and the result is the
    one the framework's reading means: infinity or zero for any exponent that large. Leading white
    space is ASCII white space, whatever locale the host has installed. Text that is not UTF-8 (the
    framework's JSON reader never gives any) is read byte by byte, never past its end. */
double textToDouble (const juce::String& text) noexcept;

/** The var's conversion to double, as the framework makes it, with a text read by textToDouble. */
double varToDouble (const juce::var& value) noexcept;

} // namespace kivara
