#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivara
{

/** What a restored state may hold. Our own blocks have 18 elements, 34 attributes and under a
    kilobyte of text; these bounds are far beyond that and keep every later save small, so that
    whatever a restore keeps saves into a block that restores again. */
struct StateLimits
{
    /** Longer XML text is not read at all. */
    static constexpr std::size_t maximumTextBytes = std::size_t { 4 } << 20;

    /** Elements nested deeper below the root are read but not kept: the framework's tree and XML
        code recurse once per level when they copy, write or free a tree. This many levels take
        under 64 KiB of stack there. */
    static constexpr int maximumKeptDepth = 256;

    /** Of the elements, attributes and names a block carries, these are kept (in document order,
        the first ones that fit) and written again by the next save; the rest are read and
        dropped. The first kept element of each parameter does not count against the number of
        elements, nor do its "id" and "value" against the attributes; its tag name counts against
        the text like any other. */
    static constexpr int maximumKeptElements = 1024;
    static constexpr int maximumKeptAttributesPerElement = 32;
    static constexpr int maximumKeptAttributes = 4096;
    static constexpr std::size_t maximumKeptTextBytes = std::size_t { 64 } << 10;
};

/** A child of the root whose "id" attribute names a parameter, as the reader meets it. */
struct ParameterElement
{
    int parameter;                           // index into the reader's parameter IDs
    const std::optional<std::string>& value; // its first "value" attribute, references decoded
    juce::ValueTree element;                 // as kept in the tree; invalid when it is not kept
};

/** Reads the XML text of a state block (UTF-8, read up to its first zero byte) into a tree, as
    the framework's XML parser reads it, in time linear in its size and without recursion.

    The result is an invalid tree when the text is longer than the limit, is not well-formed
    UTF-8, or is not one XML element as the framework's parser reads one, with white space,
    comments and processing instructions before it; or when it holds what that parser cannot
    read safely or reads differently per host: a document type (its entities expand without
    bound), a processing instruction inside an element that character data follows (the parser
    never returns from it), a space beyond ASCII in a name (white space only under some
    locales), or a reference that is not one of the five named ones, a character reference to a
    character, or an unknown name ended by ";". Whatever follows the root element is not read.

    Read as the framework's parser reads them: a close tag closes the open element whatever its
    name (and one without ">" closes them all); white space, comments and processing
    instructions may stand between the parts of a tag; an attribute value is everything up to
    its quote; an unknown reference "&name;" stands for its name, and a reference to character 0
    for nothing.

    Text content, comments and CDATA sections are read but not kept. Everything else is kept
    within StateLimits; a parameter's element keeps its "id" and "value" besides. Attribute values
    keep their text as written, references decoded; an element that names an attribute twice
    keeps the first.

    onParameterElement is called for every child of the root whose first "id" names one of
    parameterIds, kept or not, in document order, as soon as its start tag has been read. */
juce::ValueTree readStateXml (const char* text, std::size_t size, const std::vector<juce::String>& parameterIds,
                              const std::function<void (const ParameterElement&)>& onParameterElement);

} // namespace kivara
