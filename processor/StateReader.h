#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <vector>

namespace kivara
{

/** What a restored state may hold. Our own blocks have 18 elements, 34 attributes and under a
    kilobyte of text; these bounds are far beyond that and keep every later save small. */
struct StateLimits
{
    /** Longer XML text is not read at all. */
    static constexpr std::size_t maximumTextBytes = std::size_t { 4 } << 20;

    /** Elements nested deeper below the root are not read at all: the framework's tree and XML
        code recurse once per level when they copy, write or free a tree. */
    static constexpr int maximumDepth = 32;

    /** Of the elements, attributes and names a block carries beyond the parameters' own
        elements, these are kept (in document order, the first ones that fit) and written again
        by the next save; the rest are read and dropped. */
    static constexpr int maximumKeptElements = 1024;
    static constexpr int maximumKeptAttributesPerElement = 32;
    static constexpr int maximumKeptAttributes = 4096;
    static constexpr std::size_t maximumKeptTextBytes = std::size_t { 64 } << 10;
};

/** Reads the XML text of a state block (UTF-8, read up to its first zero byte) into a tree,
    in time linear in its size and without recursion. The result is an invalid tree when the
    text is longer than the limit, is not well-formed UTF-8, or is not one well-formed XML
    element with optional declaration, processing instructions and comments around it. Also
    refused: a document type (its entities are not expanded), a processing instruction inside
    an element, an unknown entity or a character reference to no character, and nesting deeper
    than StateLimits::maximumDepth. Whatever follows the root element is not read.

    Text content, comments and CDATA sections are read but not kept. A child of the root whose
    "id" attribute is one of parameterIds is always kept with its "id" and "value" attributes;
    a later child naming the same parameter is dropped. Everything else is kept within
    StateLimits. Attribute values keep their text as written, references decoded; an element
    that names an attribute twice keeps the first. */
juce::ValueTree readStateXml (const char* text, std::size_t size, const std::vector<juce::String>& parameterIds);

} // namespace kivara
