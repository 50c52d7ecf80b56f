/*
 * Tests the processor's saved-state block, which holds the magic "VC2!", a little-endian 32-bit
 * text length, one line of XML and a trailing zero byte. Saved blocks are checked for their
 * layout, for stability and against kept fixtures. Restores are checked for round trips, for
 * partial blocks, for unknown content that is kept, and for values that are limited, snapped or
 * defaulted. Parameterised suites then feed malformed XML, non-finite or non-numeric values,
 * random and truncated bytes and oversized input, and check that a refused block changes nothing,
 * that the StateLimits bounds hold and that a comma-decimal global locale gives the same bytes as
 * the classic locale.
 */
#include "CommaLocale.h"
#include "NumberText.h"
#include "ProcessorTestHelpers.h"
#include "StateReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using kivara::KivaraProcessor;
using namespace kivara::test;

namespace
{
// Reads bytes 4 to 7 as a little-endian length, the reverse of makeBlock's byte loop; for example,
// bytes 10 02 00 00 give 0x210, which is 528. Callers check first that the block has more than 8
// bytes.
std::uint32_t lengthField (const juce::MemoryBlock& block)
{
    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    return (std::uint32_t) bytes[4] | ((std::uint32_t) bytes[5] << 8) | ((std::uint32_t) bytes[6] << 16)
           | ((std::uint32_t) bytes[7] << 24);
}

// IDs of the root's direct children in document order; a child without an id attribute still adds
// an empty entry, so counts stay honest.
std::vector<juce::String> paramIdsInOrder (const juce::XmlElement& root)
{
    std::vector<juce::String> ids;

    for (auto* child : root.getChildIterator())
        ids.push_back (child->getStringAttribute ("id"));

    return ids;
}

// Value of the first direct child with this ID, or an empty string when no child has it; later
// duplicates are never seen.
juce::String paramValue (const juce::XmlElement& root, const juce::String& id)
{
    for (auto* child : root.getChildIterator())
        if (child->getStringAttribute ("id") == id)
            return child->getStringAttribute ("value");

    return {};
}

// True only when each of the seventeen raw values is finite and lies inside its parameter's
// normalisable range, ends included.
bool allWithinRange (KivaraProcessor& processor)
{
    for (auto* id : hostOrderIds)
    {
        const auto& range = parameter (processor, id).getNormalisableRange();
        const float v = rawValue (processor, id);

        if (! std::isfinite (v) || v < range.start || v > range.end)
            return false;
    }

    return true;
}
} // namespace

TEST (SavedStateBlock, VC2MagicLengthOneLineXmlAndTrailingZero)
{
    KivaraProcessor processor;
    const auto block = saveState (processor);

    // More than 9 bytes means at least one text byte between the 8-byte header and the trailing
    // zero.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (std::memcmp (block.getData(), "VC2!", 4), 0);
    // The length counts the text alone: the total size minus the 8 header bytes and the zero byte.
    EXPECT_EQ (lengthField (block), block.getSize() - 9);
    EXPECT_EQ (static_cast<const char*> (block.getData())[block.getSize() - 1], 0);

    const auto text = blockText (block);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KIVARA>")) << text;
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_EQ (text.length(), (int) block.getSize() - 9); // plain ASCII: no NUL inside the text

    const auto xml = blockXml (block);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "KIVARA");
    // One child per parameter, with no other content in a fresh processor's state.
    ASSERT_EQ (xml->getNumChildElements(), 17);

    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "PARAM");
        ASSERT_EQ (child->getNumAttributes(), 2);
        EXPECT_EQ (child->getAttributeName (0), "id");
        EXPECT_EQ (child->getAttributeName (1), "value");
    }

    // A tree that has never been restored keeps the framework's order: by ID.
    const std::vector<juce::String> byId { "air",       "airLevel", "capsule", "capsuleLevel", "direction", "furin",
                                           "furinLevel", "gusts",   "leaves",  "leavesLevel",  "listener",  "on",
                                           "output",     "space",   "speed",   "wires",        "wiresLevel" };
    EXPECT_EQ (paramIdsInOrder (*xml), byId);
}

TEST (SavedStateBlock, SavingTwiceWithoutAChangeGivesIdenticalBlocks)
{
    KivaraProcessor processor;
    setNonDefaultValues (processor);
    // Two saves of unchanged values must compare equal byte for byte, so nothing apart from the
    // parameters may feed into the block.
    EXPECT_EQ (saveState (processor), saveState (processor));
}

TEST (SavedStateBlock, DefaultBlockMatchesTheKeptFixtureByteForByte)
{
    KivaraProcessor processor;
    // The fixture fixes the exact default bytes, so any change to the header, the number
    // formatting or the element order shows up here.
    EXPECT_EQ (saveState (processor), loadFixture ("default-state.bin"));
}

TEST (SavedStateRoundTrip, EveryValueComesBackInAFreshProcessor)
{
    KivaraProcessor source;
    setNonDefaultValues (source);
    const auto block = saveState (source);

    KivaraProcessor target;
    restoreState (target, block);

    EXPECT_EQ (rawValues (target), rawValues (source));
    // Saving the target must reproduce the source's block, so a restore also keeps the element
    // order and text the source wrote.
    EXPECT_EQ (saveState (target), block);
}

TEST (SavedStateRoundTrip, DefaultFixtureResetsEveryParameter)
{
    KivaraProcessor fresh;
    KivaraProcessor processor;
    setNonDefaultValues (processor);

    restoreState (processor, loadFixture ("default-state.bin"));
    // A fresh processor supplies the defaults; the fixture must overwrite every one of the
    // non-default values set above.
    EXPECT_EQ (rawValues (processor), rawValues (fresh));
}

TEST (SavedStateRoundTrip, PartialFixtureSetsItsParametersAndKeepsTheRest)
{
    // The fixture names speed (12.5), direction (-90) and an ID of a later version ("future").
    KivaraProcessor processor;
    setOwnValue (processor, "output", -3.0f);
    setOwnValue (processor, "furin", 1.0f);
    // Captured after the host changes above; the fixture does not name output or furin, so both
    // must keep these values.
    auto expected = rawValues (processor);

    restoreState (processor, loadFixture ("partial-state.bin"));

    // Indices follow hostOrderIds: 1 is speed and 3 is direction.
    expected[1] = 12.5f;
    expected[3] = -90.0f;
    EXPECT_EQ (rawValues (processor), expected);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    // The seventeen parameters plus the unknown "future" element kept from the fixture.
    EXPECT_EQ (xml->getNumChildElements(), 18);
    EXPECT_EQ (paramValue (*xml, "future"), "7");
    // Output, which the fixture does not name, keeps -3 and is written with one decimal place.
    EXPECT_EQ (paramValue (*xml, "output"), "-3.0");
}

//==============================================================================
namespace
{
// Pairs a name with a function that derives the bad block from a valid saved one, so corrupted
// real blocks and hand-built blocks share one form.
struct BadBlockCase
{
    const char* name;
    std::function<juce::MemoryBlock (const juce::MemoryBlock& valid)> make;
};

// Lets gtest print the case name in failure messages instead of the raw bytes of the struct.
std::ostream& operator<< (std::ostream& out, const BadBlockCase& c) { return out << c.name; }

class BadStateBlocks : public testing::TestWithParam<BadBlockCase>
{
};

// A minimal text that sets speed to 9; the processor under test holds 12.5 and the default is 4,
// so any restore of it would show.
const std::string speedOnly = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KIVARA><PARAM id=\"speed\" value=\"9.0\"/></KIVARA>";

// Takes the block by value, so the caller's valid block stays intact; the index must lie inside
// the block.
juce::MemoryBlock withByte (juce::MemoryBlock block, size_t index, char value)
{
    static_cast<char*> (block.getData())[index] = value;
    return block;
}
} // namespace

TEST_P (BadStateBlocks, ChangeNothing)
{
    KivaraProcessor source;
    // Speed 1.5 differs from the 12.5 set on the target below, so any partial use of the valid
    // block would be seen.
    setOwnValue (source, "speed", 1.5f);
    const auto valid = saveState (source);

    KivaraProcessor processor;
    setNonDefaultValues (processor);
    const auto valuesBefore = rawValues (processor);
    // The saved block is compared as well as the raw values, which also catches changes to kept
    // unknown content or to element order.
    const auto blockBefore = saveState (processor);

    const auto bad = GetParam().make (valid);
    restoreState (processor, bad);

    EXPECT_EQ (rawValues (processor), valuesBefore);
    EXPECT_EQ (saveState (processor), blockBefore);
}

INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    BadStateBlocks,
    testing::Values (
        BadBlockCase { "Empty", [] (const juce::MemoryBlock&) { return juce::MemoryBlock(); } },
        BadBlockCase { "EightBytes", [] (const juce::MemoryBlock& v) { return juce::MemoryBlock (v.getData(), 8); } },
        BadBlockCase { "WrongMagic", [] (const juce::MemoryBlock& v) { return withByte (v, 2, '3'); } },
        BadBlockCase { "LowerCaseMagic", [] (const juce::MemoryBlock& v) { return withByte (v, 0, 'v'); } },
        BadBlockCase { "LengthZero", [] (const juce::MemoryBlock&) { return makeBlock (speedOnly, 0); } },
        BadBlockCase { "LengthNegative", [] (const juce::MemoryBlock&) { return makeBlock (speedOnly, 0xfffffff0); } },
        BadBlockCase { "LengthMinusOne", [] (const juce::MemoryBlock&) { return makeBlock (speedOnly, 0xffffffff); } },
        BadBlockCase { "NotXml", [] (const juce::MemoryBlock&) { return makeBlock ("speed=9"); } },
        BadBlockCase { "CutInsideTheXml",
                       [] (const juce::MemoryBlock&) { return makeBlock (speedOnly.substr (0, 60), 1000); } },
        BadBlockCase { "OtherRoot",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<OTHER><PARAM id=\"speed\" value=\"9\"/></OTHER>"); } },
        BadBlockCase { "LongerRoot",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA2><PARAM id=\"speed\" value=\"9\"/></KIVARA2>"); } },
        BadBlockCase { "DeeplyNested",
                       [] (const juce::MemoryBlock&)
                       {
                           // The root never closes and two hundred thousand unclosed levels follow
                           // the speed element; the block must be refused whole, so its speed of 9
                           // is not applied.
                           std::string text = "<KIVARA><PARAM id=\"speed\" value=\"9\"/>";

                           for (int i = 0; i < 200000; ++i)
                               text += "<a>";

                           return makeBlock (text);
                       } },
        // The framework's parser reads past the end of the text after these references.
        BadBlockCase { "UnclosedHexReferenceAtTheEnd",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\"/>&#x"); } },
        BadBlockCase { "UnclosedDecimalReferenceAtTheEnd",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\"/>&#12"); } },
        BadBlockCase { "ReferenceWithTooManyDigits",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\"/>&#1234567890123</KIVARA>"); } },
        // A broken multi-byte sequence takes it past the end of the text as well.
        BadBlockCase { "BrokenUtf8Sequence",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\"/>\xf8" "abc</KIVARA>"); } },
        // It loops for ever on a processing instruction inside an element that character data
        // follows, also after white space and comments, and a reference counts as such data.
        BadBlockCase { "ProcessingInstructionInsideAnElement",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<?xml version=\"1.0\"?> <KIVARA><?pi?>text<PARAM id=\"speed\" value=\"9\"/></KIVARA>"); } },
        BadBlockCase { "ProcessingInstructionThenACommentThenText",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><?pi?> <!-- c --> text<PARAM id=\"speed\" value=\"9\"/></KIVARA>"); } },
        BadBlockCase { "TextThenAnInstructionThenText",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\"/>a<?pi?>b</KIVARA>"); } },
        BadBlockCase { "ProcessingInstructionThenAReference",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\"><?pi?>&amp;</PARAM></KIVARA>"); } },
        // It reads more digits than these as other characters: "&#x000000041;" as U+0004 and ";".
        BadBlockCase { "HexReferenceWithNineDigits",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\" n=\"&#x000000041;\"/></KIVARA>"); } },
        BadBlockCase { "DecimalReferenceWithThirteenDigits",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\" n=\"&#0000000000065;\"/></KIVARA>"); } },
        BadBlockCase { "DecimalReferenceWithALetter",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\" n=\"&#6a;\"/></KIVARA>"); } },
        BadBlockCase { "DecimalReferenceWithoutDigits",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\" n=\"&#;\"/></KIVARA>"); } },
        // It reads an unknown reference up to the next ";" anywhere: here it swallows the speed.
        BadBlockCase { "AmpersandThatSwallowsAnElement",
                       [] (const juce::MemoryBlock&)
                       {
                           // Were the reference read as it stands, the speed element would vanish
                           // into it; the test instead requires the whole block to be refused.
                           return makeBlock ("<KIVARA><NOTE n=\"&b\"/><PARAM id=\"speed\" value=\"9\"/>"
                                             "<NOTE m=\";\"/></KIVARA>");
                       } },
        // It expands a document type's entities without bound, here one that names itself.
        BadBlockCase { "RecursiveDocumentTypeEntity",
                       [] (const juce::MemoryBlock&)
                       {
                           // The entity a expands into two copies of itself, so expansion never
                           // ends; the block must be refused rather than expanded.
                           return makeBlock ("<!DOCTYPE KIVARA [<!ENTITY a \"&a;&a;\">]>"
                                             "<KIVARA><PARAM id=\"speed\" value=\"9&a;\"/></KIVARA>");
                       } },
        BadBlockCase { "OverlongEncodedTags",
                       [] (const juce::MemoryBlock&)
                       {
                           // 0xC0 0xBC decodes to '<' in the framework's UTF-8 reader.
                           std::string text = "<KIVARA><PARAM id=\"speed\" value=\"9\"/>";

                           // Three hundred repetitions, each of which that reader would take as a
                           // self-closing element; the processor must refuse the block instead.
                           for (int i = 0; i < 300; ++i)
                               text += "\xc0\xbc" "a/>";

                           return makeBlock (text + "</KIVARA>");
                       } },
        BadBlockCase { "EncodedSurrogate",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\" n=\"\xed\xa0\x80\"/></KIVARA>"); } },
        BadBlockCase { "DocumentTypeWithoutEntities",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<!DOCTYPE KIVARA><KIVARA><PARAM id=\"speed\" value=\"9\"/></KIVARA>"); } },
        BadBlockCase { "BareAmpersandInAValue",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\" n=\"a & b\"/></KIVARA>"); } },
        BadBlockCase { "BareAmpersandInText",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA>a & b<PARAM id=\"speed\" value=\"9\"/></KIVARA>"); } },
        BadBlockCase { "ReferenceToASurrogate",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9&#xD800;\"/></KIVARA>"); } },
        BadBlockCase { "ReferenceBeyondUnicode",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9&#x110000;\"/></KIVARA>"); } },
        // It ends the element at an unquoted value and reads the value on as its parent's text,
        // so this speed would go to its default.
        BadBlockCase { "UnquotedValue",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=9/></KIVARA>"); } },
        // It takes a space beyond ASCII as white space under a UTF-8 locale only: here the value
        // would be 9 under one host's locale and the block refused under another's.
        BadBlockCase { "NonAsciiSpaceBetweenAttributes",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM id=\"speed\"\xe2\x80\x83value=\"9\"/></KIVARA>"); } },
        BadBlockCase { "NonAsciiSpaceAfterATagName",
                       [] (const juce::MemoryBlock&)
                       { return makeBlock ("<KIVARA><PARAM\xe3\x80\x80id=\"speed\" value=\"9\"/></KIVARA>"); } },
        BadBlockCase { "AttributeWithoutValue",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\" on/></KIVARA>"); } },
        BadBlockCase { "UnclosedComment",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\"/><!-- </KIVARA>"); } },
        BadBlockCase { "TextBeforeTheRoot",
                       [] (const juce::MemoryBlock&) { return makeBlock ("state <KIVARA><PARAM id=\"speed\" value=\"9\"/></KIVARA>"); } },
        BadBlockCase { "NoElementAtAll",
                       [] (const juce::MemoryBlock&) { return makeBlock ("<?xml version=\"1.0\"?> <!-- empty -->"); } },
        BadBlockCase { "LongerThanTheLimit",
                       [] (const juce::MemoryBlock&)
                       {
                           // The XML itself is valid here, so size alone decides the outcome.
                           std::string text = "<KIVARA><PARAM id=\"speed\" value=\"9\"/></KIVARA>";
                           // The text is 46 bytes, so this pads it to exactly maximumTextBytes + 1
                           // bytes, one byte over the limit.
                           text += std::string (kivara::StateLimits::maximumTextBytes + 1 - text.size(), ' ');
                           return makeBlock (text);
                       } }),
    [] (const testing::TestParamInfo<BadBlockCase>& row) { return std::string (row.param.name); });

TEST (SavedStateBadInput, NullDataChangesNothing)
{
    KivaraProcessor processor;
    setNonDefaultValues (processor);
    const auto before = rawValues (processor);

    // A null pointer with a non-zero size must be refused without being read.
    processor.setStateInformation (nullptr, 100);
    EXPECT_EQ (rawValues (processor), before);
}

TEST (SavedStateBadInput, NoCrashOnRandomTruncatedOrMutatedBytes)
{
    KivaraProcessor source;
    setNonDefaultValues (source);
    const auto valid = saveState (source);
    const auto* validBytes = static_cast<const std::uint8_t*> (valid.getData());

    // A fixed seed makes every run feed the same blocks, so a failure can be repeated.
    std::mt19937 random (20240611);
    auto byte = [&] { return (std::uint8_t) (random() & 0xff); };

    KivaraProcessor processor;
    int restored = 0;

    // An ASSERT inside this lambda returns from the lambda only, so a failing feed skips the
    // counter but still fails the test.
    auto feed = [&] (const std::vector<std::uint8_t>& bytes)
    {
        processor.setStateInformation (bytes.data(), (int) bytes.size());
        ASSERT_TRUE (allWithinRange (processor));
        ++restored;
    };

    // Every truncation of a valid block.
    for (size_t size = 0; size <= valid.getSize(); ++size)
        feed ({ validBytes, validBytes + size });

    // Cycles through four kinds of damage by round % 4, so each kind is fed 750 times.
    for (int round = 0; round < 3000; ++round)
    {
        std::vector<std::uint8_t> bytes (validBytes, validBytes + valid.getSize());

        switch (round % 4)
        {
            case 0: // a few bytes overwritten, the header included
                // Between one and eight positions anywhere in the block, the magic and the length
                // included.
                for (int n = 1 + (int) (random() % 8); n > 0; --n)
                    bytes[random() % bytes.size()] = byte();
                break;

            case 1: // a stretch removed from the XML
            {
                // The start is at least 8, so the header survives; the count is clipped so the
                // erase stays inside, for example at most 10 bytes when the start is 590 of 600.
                const auto start = 8 + random() % (bytes.size() - 8);
                const auto count = std::min<size_t> (1 + random() % 40, bytes.size() - start);
                bytes.erase (bytes.begin() + (long) start, bytes.begin() + (long) (start + count));
                break;
            }

            case 2: // a random length field
                // Keeps the magic and the text but writes a length that may be short, zero or far
                // past the end.
                for (int i = 4; i < 8; ++i)
                    bytes[(size_t) i] = byte();
                break;

            default: // noise, half of it behind a valid header
            {
                // Any size from 0 to 599; the header below is written only when some text follows
                // it.
                bytes.resize (random() % 600);

                for (auto& b : bytes)
                    b = byte();

                if (bytes.size() > 8 && (random() & 1) != 0)
                {
                    std::memcpy (bytes.data(), "VC2!", 4);
                    // This length counts every byte after the header, so the block has no separate
                    // trailing zero.
                    const auto length = (std::uint32_t) (bytes.size() - 8);
                    std::memcpy (bytes.data() + 4, &length, 4);
                }

                break;
            }
        }

        feed (bytes);
    }

    // Counts the feeds that passed the range check; the number fed is 3000 plus one per truncation
    // length.
    EXPECT_GT (restored, 3000);

    // And the processor still saves and restores normally.
    restoreState (processor, valid);
    // After thousands of refused or partial restores, a valid block is still taken in full.
    EXPECT_EQ (rawValues (processor), rawValues (source));
}

//==============================================================================
TEST (SavedStateRestore, LengthFieldLargerThanTheDataStillRestores)
{
    KivaraProcessor processor;
    // A length of 100000 lies far past the text; the restore still reads the text that is there.
    restoreState (processor, makeBlock (speedOnly, 100000));
    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 9.0f);
}

TEST (SavedStateRestore, LowerCaseRootRestoresAndIsWrittenBack)
{
    KivaraProcessor processor;
    // The root tag is matched without regard to case.
    restoreState (processor, makeBlock ("<kivara><PARAM id=\"speed\" value=\"6.5\"/></kivara>"));
    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 6.5f);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    // The save writes back the root tag as restored, not the processor's own tag.
    EXPECT_EQ (xml->getTagName(), "kivara");
    // All seventeen parameters are written, not only the one the block named.
    EXPECT_EQ (xml->getNumChildElements(), 17);

    // The restored type is the one later blocks are compared with, still without regard to case.
    restoreState (processor, makeBlock ("<Kivara><PARAM id=\"speed\" value=\"2\"/></Kivara>"));
    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 2.0f);
}

TEST (SavedStateRestore, BlockNamingOnlySpeedKeepsTheOtherSixteenAndSavesAllSeventeenSpeedFirst)
{
    KivaraProcessor processor;
    setNonDefaultValues (processor);
    auto expected = rawValues (processor);

    // This block names speed alone, including the declaration.
    restoreState (processor, makeBlock (speedOnly));

    expected[1] = 9.0f;
    EXPECT_EQ (rawValues (processor), expected);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    const auto ids = paramIdsInOrder (*xml);
    ASSERT_EQ (ids.size(), 17u);
    // The block's own element keeps its place at the front, and the sixteen it did not name
    // follow, each one once.
    EXPECT_EQ (ids.front(), "speed");

    for (auto* id : hostOrderIds)
    {
        EXPECT_EQ (std::count (ids.begin(), ids.end(), juce::String (id)), 1) << id;
        // Written values read back to the held values, compared with float tolerance.
        EXPECT_FLOAT_EQ (paramValue (*xml, id).getFloatValue(), rawValue (processor, id)) << id;
    }
}

namespace
{
// Holds the element text to place inside a bare KIVARA root, the ID to read and the raw value
// expected after the restore.
struct RestoredValueCase
{
    const char* name;
    const char* element;
    const char* id;
    float expected;
};

std::ostream& operator<< (std::ostream& out, const RestoredValueCase& c) { return out << c.name; }

class RestoredValues : public testing::TestWithParam<RestoredValueCase>
{
};
} // namespace

TEST_P (RestoredValues, AreLimitedSnappedOrDefaulted)
{
    const auto& c = GetParam();
    KivaraProcessor processor;
    setNonDefaultValues (processor);

    // No declaration is used, and the root holds nothing but the case's elements.
    restoreState (processor, makeBlock (std::string ("<KIVARA>") + c.element + "</KIVARA>"));
    // Cases: values are clamped to the range ends (direction 500 gives 180, output -1e39 gives
    // -24), speed snaps to its step (4.04 gives 4.0), a missing value gives the default, a later
    // non-finite duplicate leaves the earlier value, text without a number reads as 0, the leading
    // number is read (" +9.5 m/s" gives 9.5, "9,5" gives 9), and only direct children of the root
    // count.
    EXPECT_FLOAT_EQ (rawValue (processor, c.id), c.expected);
}

INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    RestoredValues,
    testing::Values (
        RestoredValueCase { "OutputWithoutValueIsDefault", "<PARAM id=\"output\"/>", "output", 18.0f },
        RestoredValueCase { "DirectionLimited", "<PARAM id=\"direction\" value=\"500\"/>", "direction", 180.0f },
        RestoredValueCase { "SpeedSnapped", "<PARAM id=\"speed\" value=\"4.04\"/>", "speed", 4.0f },
        RestoredValueCase { "SpeedHugeLimited", "<PARAM id=\"speed\" value=\"1e39\"/>", "speed", 20.0f },
        RestoredValueCase { "SpaceIndexLimited", "<PARAM id=\"space\" value=\"7\"/>", "space", 2.0f },
        RestoredValueCase { "SwitchFromText", "<PARAM id=\"furin\" value=\"0\"/>", "furin", 0.0f },
        RestoredValueCase { "AnyTagWithTheIdCounts", "<OTHER id=\"gusts\" value=\"0.12\"/>", "gusts", 0.12f },
        RestoredValueCase { "NegativeHugeLimited", "<PARAM id=\"output\" value=\"-1e39\"/>", "output", -24.0f },
        RestoredValueCase { "TooSmallIsZero", "<PARAM id=\"capsuleLevel\" value=\"1e-400\"/>", "capsuleLevel", 0.0f },
        RestoredValueCase { "LeadingNumberBeforeAUnit", "<PARAM id=\"speed\" value=\" +9.5 m/s\"/>", "speed", 9.5f },
        RestoredValueCase { "CommaIsNoDecimalPoint", "<PARAM id=\"speed\" value=\"9,5\"/>", "speed", 9.0f },
        RestoredValueCase { "ValueWithReferences", "<PARAM id=\"speed\" value=\"&#49;&#x32;.5\"/>", "speed", 12.5f },
        RestoredValueCase { "LastOfTwoElementsCounts",
                            "<PARAM id=\"speed\" value=\"9\"/><PARAM id=\"speed\" value=\"3\"/>", "speed", 3.0f },
        RestoredValueCase { "LastOfTwoWithoutValueIsDefault",
                            "<PARAM id=\"speed\" value=\"9\"/><PARAM id=\"speed\"/>", "speed", 4.0f },
        RestoredValueCase { "LastOfTwoNotFiniteLeavesTheFirst",
                            "<PARAM id=\"speed\" value=\"9\"/><PARAM id=\"speed\" value=\"nan\"/>", "speed", 9.0f },
        RestoredValueCase { "LastOfTwoWithoutANumberIsZero",
                            "<PARAM id=\"output\" value=\"9\"/><PARAM id=\"output\" value=\"abc\"/>", "output", 0.0f },
        RestoredValueCase { "ElementsInsideOthersDoNotCount",
                            "<PARAM id=\"speed\" value=\"9\"><PARAM id=\"speed\" value=\"3\"/></PARAM>", "speed", 9.0f }),
    [] (const testing::TestParamInfo<RestoredValueCase>& row) { return std::string (row.param.name); });

TEST (SavedStateRestore, ARestoredValueIsSavedAsTheParameterHoldsItWhateverItHeldBefore)
{
    // Already at 4.0 or not, the speed snaps 4.04 to 4.0, and 4.0 is what the next save says.
    for (float before : { 4.0f, 9.0f })
    {
        KivaraProcessor processor;
        setOwnValue (processor, "speed", 9.0f);
        // Setting 9 first means the host has moved speed in both passes; with before at 4.0 the
        // snapped value equals the held one, yet the save must still write 4.0 and not the block's
        // 4.04.
        setOwnValue (processor, "speed", before);
        restoreState (processor, makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"4.04\"/></KIVARA>"));

        const auto xml = blockXml (saveState (processor));
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (paramValue (*xml, "speed"), "4.0") << before;
    }
}

TEST (SavedStateRestore, UnknownElementsAndAttributesAreKeptAndWrittenAgain)
{
    KivaraProcessor processor;
    // One block carries an unknown root attribute, an unknown attribute on a parameter, an unknown
    // parameter ID and an unknown element.
    restoreState (processor, makeBlock ("<KIVARA version=\"2\"><PARAM id=\"speed\" value=\"5\" curve=\"soft\"/>"
                                        "<PARAM id=\"future\" value=\"7\"/><NOTE text=\"hi\"/></KIVARA>"));

    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 5.0f);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("version"), "2");
    // The seventeen parameters plus "future" and NOTE.
    EXPECT_EQ (xml->getNumChildElements(), 19);
    EXPECT_EQ (paramValue (*xml, "future"), "7");
    ASSERT_NE (xml->getChildByName ("NOTE"), nullptr);
    EXPECT_EQ (xml->getChildByName ("NOTE")->getStringAttribute ("text"), "hi");
    // The unknown attribute stays on its own element beside the restored value.
    EXPECT_EQ (xml->getChildByAttribute ("id", "speed")->getStringAttribute ("curve"), "soft");
}

//==============================================================================
namespace
{
class NonFiniteStateValues : public testing::TestWithParam<const char*>
{
};
} // namespace

TEST_P (NonFiniteStateValues, AreIgnoredWhileTheRestOfTheBlockRestores)
{
    const std::string spelling = GetParam();
    KivaraProcessor processor;
    setNonDefaultValues (processor);
    auto expected = rawValues (processor);

    // Three non-finite values and one valid value share a block, showing the three are skipped
    // while output is still applied.
    restoreState (processor, makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"" + spelling + "\"/>"
                                        "<PARAM id=\"space\" value=\"" + spelling + "\"/>"
                                        "<PARAM id=\"furin\" value=\"" + spelling + "\"/>"
                                        "<PARAM id=\"output\" value=\"6\"/></KIVARA>"));

    // Index 7 in hostOrderIds is output.
    expected[7] = 6.0f;
    EXPECT_EQ (rawValues (processor), expected);

    // The next save holds the kept values, not the non-finite text.
    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    // These are setNonDefaultValues' values, so the save replaces the non-finite text with the
    // value each parameter kept.
    EXPECT_EQ (paramValue (*xml, "speed"), "12.5");
    EXPECT_EQ (paramValue (*xml, "space"), "2.0");
    EXPECT_EQ (paramValue (*xml, "furin"), "1.0");
}

// Besides the named spellings, numbers too large for a float count as non-finite, however long
// their exponent.
INSTANTIATE_TEST_SUITE_P (KivaraProcessor,
                          NonFiniteStateValues,
                          testing::Values ("nan", "NaN", "-nan", "+NAN", "  nan", "nan(1)", "inf", "-inf", "+INF",
                                           "Infinity", "-infinity", "1e999", "-1e400", "1e2147483648", "-1e4294967297",
                                           "1e99999999999999999999"));

namespace
{
class StateValuesWithoutANumber : public testing::TestWithParam<const char*>
{
};
} // namespace

TEST_P (StateValuesWithoutANumber, ReadAsZeroLimitedToTheRangeAndSnapped)
{
    const std::string spelling = GetParam();
    KivaraProcessor processor;
    setNonDefaultValues (processor);
    auto expected = rawValues (processor);

    // Five parameters with different ranges, all given the same spelling.
    restoreState (processor, makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"" + spelling + "\"/>"
                                        "<PARAM id=\"direction\" value=\"" + spelling + "\"/>"
                                        "<PARAM id=\"space\" value=\"" + spelling + "\"/>"
                                        "<PARAM id=\"furin\" value=\"" + spelling + "\"/>"
                                        "<PARAM id=\"output\" value=\"" + spelling + "\"/></KIVARA>"));

    // Speed goes to the bottom of its range, the rest to 0 inside theirs.
    expected[1] = 0.0f;
    // Indices follow hostOrderIds: 1 is speed, 3 direction, 5 furin, 6 space and 7 output.
    expected[3] = 0.0f;
    expected[5] = 0.0f;
    expected[6] = 0.0f;
    expected[7] = 0.0f;
    EXPECT_EQ (rawValues (processor), expected);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);

    // Each is written as 0.0, the held value, rather than the text it was given.
    for (auto* id : { "speed", "direction", "space", "furin", "output" })
        EXPECT_EQ (paramValue (*xml, id), "0.0") << id;
}

// The spellings cover empty and white-space-only text, a lone sign or point, an exponent without
// digits before it, non-ASCII text, a reference that decodes to a space before a unit, and a
// doubled sign.
INSTANTIATE_TEST_SUITE_P (KivaraProcessor,
                          StateValuesWithoutANumber,
                          testing::Values ("abc", "", " ", "-", ".", "+.", "e5", "no number", "\xe9\xa2\xa8",
                                           "&#x20;m/s", "--5"));

//==============================================================================
namespace
{
// A name for the test and the full XML text, which sets speed to 9 among other content.
struct AcceptedCase
{
    const char* name;
    std::string text;
};

std::ostream& operator<< (std::ostream& out, const AcceptedCase& c) { return out << c.name; }

class AcceptedStateTexts : public testing::TestWithParam<AcceptedCase>
{
};

// Builds levels nested a elements, each with its index as the n attribute, then closes them in
// reverse; nested (2) gives <a n="0"><a n="1"></a></a>.
std::string nested (int levels)
{
    std::string text;

    for (int i = 0; i < levels; ++i)
        text += "<a n=\"" + std::to_string (i) + "\">";

    for (int i = 0; i < levels; ++i)
        text += "</a>";

    return text;
}

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
} // namespace

TEST_P (AcceptedStateTexts, RestoreTheirValues)
{
    KivaraProcessor processor;
    setNonDefaultValues (processor);
    auto expected = rawValues (processor);

    restoreState (processor, makeBlock (GetParam().text));

    // Only speed may change; index 1 is speed in hostOrderIds.
    expected[1] = 9.0f;
    EXPECT_EQ (rawValues (processor), expected);
}

// Valid XML that the framework's parser (or the filters once put in front of it) refused or
// could not read safely, and forms that earlier writers used.
INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    AcceptedStateTexts,
    testing::Values (
        AcceptedCase { "ProcessingInstructionAfterTheDeclaration",
                       declaration + "<?app note?> <KIVARA><PARAM id=\"speed\" value=\"9.0\"/></KIVARA>" },
        AcceptedCase { "BareAmpersandInAComment",
                       declaration + " <KIVARA><!-- wind & chime --><PARAM id=\"speed\" value=\"9.0\"/></KIVARA>" },
        AcceptedCase { "CommentsAndInstructionsAroundTheRoot",
                       "<!-- a --> <?a b?>\n<KIVARA><PARAM id=\"speed\" value=\"9\"/></KIVARA><!-- c --><?d?> " },
        AcceptedCase { "ByteOrderMark", "\xef\xbb\xbf" + declaration + "<KIVARA><PARAM id=\"speed\" value=\"9\"/></KIVARA>" },
        AcceptedCase { "NoDeclaration", "<KIVARA><PARAM id=\"speed\" value=\"9\"/></KIVARA>" },
        AcceptedCase { "LinesAndIndentation",
                       declaration + "\r\n\r\n<KIVARA>\r\n  <PARAM id=\"speed\" value=\"9.0\"/>\r\n</KIVARA>\r\n" },
        AcceptedCase { "SingleQuotesAndSpacesAroundEquals", "<KIVARA><PARAM id = 'speed'\tvalue\n=\n'9'/></KIVARA>" },
        AcceptedCase { "AttributesWithoutSpaceBetween", "<KIVARA><PARAM id=\"speed\"value=\"9\"/></KIVARA>" },
        AcceptedCase { "ReferencesInTheId", "<KIVARA><PARAM id=\"sp&#101;e&#x64;\" value=\"9\"/></KIVARA>" },
        AcceptedCase { "NamedReferencesInAnyCase",
                       "<KIVARA><PARAM id=\"speed\" value=\"9\" n=\"&amp;&AMP;&lt;&Gt;&quot;&apos;\"/></KIVARA>" },
        AcceptedCase { "TextCdataAndReferencesInContent",
                       "<KIVARA>text &amp; more<![CDATA[ <not> & markup ]]><PARAM id=\"speed\" value=\"9\">x</PARAM></KIVARA>" },
        AcceptedCase { "NonAsciiNamesAndValues",
                       "<KIVARA><NOTE f\xc5\xabrin=\"\xe9\xa2\xa8\xe9\x88\xb4\"/><PARAM id=\"speed\" value=\"9\"/></KIVARA>" },
        AcceptedCase { "NestedToTheLimit",
                       "<KIVARA>" + nested (kivara::StateLimits::maximumKeptDepth) + "<PARAM id=\"speed\" value=\"9\"/></KIVARA>" },
        AcceptedCase { "SpaceInTheCloseTag", "<KIVARA><PARAM id=\"speed\" value=\"9\"></PARAM ></KIVARA >" },
        AcceptedCase { "AnythingAfterTheRoot", "<KIVARA><PARAM id=\"speed\" value=\"9\"/></KIVARA>& <not closed" },
        AcceptedCase { "ThreeHundredFlatElements",
                       [] {
                           // Three hundred empty siblings after the speed element, so only the
                           // element count grows, never the depth.
                           std::string text = "<KIVARA><PARAM id=\"speed\" value=\"9\"/>";

                           for (int i = 0; i < 300; ++i)
                               text += "<extra/>";

                           return text + "</KIVARA>";
                       }() }),
    [] (const testing::TestParamInfo<AcceptedCase>& row) { return std::string (row.param.name); });

//==============================================================================
namespace
{
// Attributes of the element and of all its descendants, counted recursively.
int countAttributes (const juce::XmlElement& element)
{
    int count = element.getNumAttributes();

    for (auto* child : element.getChildIterator())
        count += countAttributes (*child);

    return count;
}

/** A block holding a saved state of source, with text inserted right after the root's start
    tag and attributes added to the speed element before its value. */
juce::MemoryBlock blockWith (KivaraProcessor& source, const std::string& firstChildren, const std::string& speedAttributes = {})
{
    auto text = blockText (saveState (source)).toStdString();
    // The +8 skips "<KIVARA>", so the text lands inside the root before its first child; this
    // relies on the saved root having no attributes.
    const auto root = text.find ("<KIVARA>") + 8;
    text.insert (root, firstChildren);

    // The +10 is the length of id="speed", so the attributes go between the id and the value.
    const auto speed = text.find ("id=\"speed\"") + 10;
    text.insert (speed, speedAttributes);
    return makeBlock (text);
}
} // namespace

TEST (SavedStateBounds, ThreeHundredFlatElementsAreKeptAndWrittenAgain)
{
    KivaraProcessor processor;
    std::string extras;

    for (int i = 0; i < 300; ++i)
        extras += "<extra n=\"" + std::to_string (i) + "\"/>";

    restoreState (processor, makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\"/>" + extras + "</KIVARA>"));
    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 9.0f);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    // The speed element, the three hundred extras in order, then the sixteen parameters the block
    // did not name.
    ASSERT_EQ (xml->getNumChildElements(), 1 + 300 + 16);
    EXPECT_EQ (xml->getChildElement (300)->getStringAttribute ("n"), "299");
}

TEST (SavedStateBounds, ElementsBeyondTheKeptNumberAreDroppedAndNoParameterIsLost)
{
    KivaraProcessor source;
    setNonDefaultValues (source);

    std::string extras;

    for (int i = 0; i < 3000; ++i)
        extras += "<extra n=\"" + std::to_string (i) + "\"/>";

    KivaraProcessor processor;
    // The three thousand extras come before the saved parameters, so the limit is reached before
    // any parameter is read.
    restoreState (processor, blockWith (source, extras));
    EXPECT_EQ (rawValues (processor), rawValues (source));

    // The first extras in document order, then the seventeen parameters.
    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    // Only the first maximumKeptElements extras are kept, yet all seventeen parameter elements
    // survive.
    ASSERT_EQ (xml->getNumChildElements(), kivara::StateLimits::maximumKeptElements + 17);
    EXPECT_EQ (xml->getChildElement (kivara::StateLimits::maximumKeptElements - 1)->getStringAttribute ("n"),
               juce::String (kivara::StateLimits::maximumKeptElements - 1));
    EXPECT_EQ (xml->getChildElement (kivara::StateLimits::maximumKeptElements)->getTagName(), "PARAM");
}

TEST (SavedStateBounds, EightyThousandAttributesKeepTheFirstOnesAndEveryParameter)
{
    KivaraProcessor source;
    setNonDefaultValues (source);

    std::string attributes;

    // Eighty thousand attributes on the speed element, all placed between its id and its value.
    for (int i = 0; i < 80000; ++i)
        attributes += " a" + std::to_string (i) + "=\"" + std::to_string (i) + "\"";

    KivaraProcessor processor;
    restoreState (processor, blockWith (source, {}, attributes));
    EXPECT_EQ (rawValues (processor), rawValues (source));

    // The speed element keeps its id, as many further attributes as an element may keep, and
    // its value.
    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    auto* speed = xml->getChildByAttribute ("id", "speed");
    ASSERT_NE (speed, nullptr);
    // The id, the per-element allowance of further attributes, and the value, which is kept
    // although it comes after every dropped attribute.
    ASSERT_EQ (speed->getNumAttributes(), kivara::StateLimits::maximumKeptAttributesPerElement + 2);
    EXPECT_EQ (speed->getAttributeName (0), "id");
    EXPECT_EQ (speed->getAttributeName (1), "a0");
    // Together with the next check, a31 kept and a32 dropped ties the per-element allowance to
    // thirty-two attributes.
    EXPECT_EQ (speed->getStringAttribute ("a31"), "31");
    EXPECT_FALSE (speed->hasAttribute ("a32"));
    EXPECT_EQ (speed->getAttributeName (kivara::StateLimits::maximumKeptAttributesPerElement + 1), "value");
    EXPECT_FLOAT_EQ ((float) speed->getDoubleAttribute ("value"), 12.5f);
}

TEST (SavedStateBounds, AttributesBeyondTheKeptTotalAreDropped)
{
    KivaraProcessor source;
    setNonDefaultValues (source);
    std::string extras;

    for (int e = 0; e < 200; ++e)
    {
        extras += "<extra";

        for (int a = 0; a < 40; ++a)
            extras += " a" + std::to_string (a) + "=\"" + std::to_string (e) + "\"";

        extras += "/>";
    }

    KivaraProcessor processor;
    // Two hundred extras of forty attributes each, 8000 in all, placed before the parameters.
    restoreState (processor, blockWith (source, extras));
    EXPECT_EQ (rawValues (processor), rawValues (source));

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumChildElements(), 200 + 17);
    // maximumKeptAttributes among the extras, plus id and value on each of the seventeen
    // parameters.
    EXPECT_EQ (countAttributes (*xml), kivara::StateLimits::maximumKeptAttributes + 2 * 17);

    // The first elements are full; after the total, elements keep their tag alone.
    EXPECT_EQ (xml->getChildElement (0)->getNumAttributes(), kivara::StateLimits::maximumKeptAttributesPerElement);
    EXPECT_EQ (xml->getChildElement (199)->getNumAttributes(), 0);
}

TEST (SavedStateBounds, TextBeyondTheKeptAmountIsDroppedAndSmallerTextAfterItKept)
{
    KivaraProcessor processor;
    // One attribute exactly maximumKeptTextBytes long is dropped, while the small attribute after
    // it is still kept, so dropping goes attribute by attribute.
    const std::string big (kivara::StateLimits::maximumKeptTextBytes, 'x');
    restoreState (processor, makeBlock ("<KIVARA><NOTE big=\"" + big + "\" small=\"kept\"/><PARAM id=\"speed\" value=\"9\"/></KIVARA>"));
    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 9.0f);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    auto* note = xml->getChildByName ("NOTE");
    ASSERT_NE (note, nullptr);
    EXPECT_FALSE (note->hasAttribute ("big"));
    EXPECT_EQ (note->getStringAttribute ("small"), "kept");
}

namespace
{
class RepeatedReferences : public testing::TestWithParam<const char*>
{
};
} // namespace

TEST_P (RepeatedReferences, AMebibyteOfThemRestoresTheParametersAndKeepsWhatFits)
{
    const std::string reference = GetParam();
    // The character each spelling decodes to: &amp; is '&' and &#65; is 'A'.
    const char decoded = reference == "&amp;" ? '&' : 'A';
    std::string many;

    // Repeated until the text reaches at least 1 << 20 bytes, one mebibyte.
    while (many.size() < (1u << 20))
        many += reference;

    // A mebibyte in a value and as text, and a value of them small enough to keep.
    const auto fitting = many.substr (0, reference.size() * 1000);
    KivaraProcessor processor;
    // The same mebibyte appears as an attribute value and as root text, next to a thousand
    // references small enough to keep.
    restoreState (processor, makeBlock ("<KIVARA><NOTE big=\"" + many + "\" fits=\"" + fitting + "\"/>" + many
                                        + "<PARAM id=\"speed\" value=\"9\"/></KIVARA>"));
    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 9.0f);

    const auto saved = saveState (processor);
    const auto xml = blockXml (saved);
    ASSERT_NE (xml, nullptr);
    EXPECT_FALSE (xml->getChildByName ("NOTE")->hasAttribute ("big"));
    EXPECT_EQ (xml->getChildByName ("NOTE")->getStringAttribute ("fits"), juce::String::repeatedString (juce::String::charToString (decoded), 1000));
    // The save stays under 16 KiB because both mebibyte pieces are dropped.
    EXPECT_LT (saved.getSize(), 16u * 1024u);
}

INSTANTIATE_TEST_SUITE_P (KivaraProcessor, RepeatedReferences, testing::Values ("&amp;", "&#65;"),
                          [] (const testing::TestParamInfo<const char*>& row) { return row.index == 0 ? "Amp" : "DecimalA"; });

TEST (SavedStateBounds, ASaveAfterAnyAcceptedRestoreRestoresToTheSameSave)
{
    std::vector<std::string> texts;

    // The first text mixes quote styles, references, control characters in a value and nested
    // unknown elements; the second has a lower-case root, a missing value and a clamped value.
    for (const auto& c : { std::string ("<KIVARA a=\"1\" b='&lt;&gt;&amp;\"'><PARAM id=\"speed\" value=\"4.04\" n=\"\xe9\xa2\xa8\"/>"
                                        "<NOTE t=\"tab\tnew\nline\r\"><INNER x=\"&#1;\"/></NOTE></KIVARA>"),
                           std::string ("<kivara><PARAM id=\"output\"/><PARAM id=\"direction\" value=\"500\"/></kivara>") })
        texts.push_back (c);

    // Three hundred elements of forty single-quoted attributes, each holding a double quote, well
    // past the kept attribute total.
    std::string manyAttributes = "<KIVARA>";

    for (int e = 0; e < 300; ++e)
    {
        manyAttributes += "<e";

        for (int a = 0; a < 40; ++a)
            manyAttributes += " a" + std::to_string (a) + "='\"" + std::to_string (e * a) + "'";

        manyAttributes += "/>";
    }

    texts.push_back (manyAttributes + "</KIVARA>");

    for (const auto& text : texts)
    {
        KivaraProcessor first;
        restoreState (first, makeBlock (text));
        const auto saved = saveState (first);

        KivaraProcessor second;
        restoreState (second, saved);
        EXPECT_EQ (rawValues (second), rawValues (first)) << text.substr (0, 60);
        // The first save is a fixed point: restoring it and saving again gives the same bytes.
        EXPECT_EQ (saveState (second), saved) << text.substr (0, 60);
    }
}

//==============================================================================
TEST_F (CommaLocaleTest, AStateSavedUnderACommaLocaleIsTheClassicLocalesBlock)
{
    KivaraProcessor source;
    setNonDefaultValues (source);
    setOwnValue (source, "speed", 12.3f);
    // Saved under the fixture's global locale.
    const auto block = saveState (source);

    juce::MemoryBlock classicBlock;

    {
        // Switches the global locale to the classic one for this scope only.
        ScopedGlobalLocale classic (std::locale::classic());
        classicBlock = saveState (source);
    }

    EXPECT_EQ (block, classicBlock);
    EXPECT_FALSE (blockText (block).containsChar (',')) << blockText (block);
    // The float 12.3f is written as its nearest value to sixteen significant digits, with a point.
    EXPECT_TRUE (blockText (block).contains ("<PARAM id=\"speed\" value=\"12.30000019073486\"/>")) << blockText (block);

    KivaraProcessor fresh;
    // The default block written under this locale still matches the fixture.
    EXPECT_EQ (saveState (fresh), loadFixture ("default-state.bin"));
}

TEST_F (CommaLocaleTest, AStateSavedUnderACommaLocaleRestoresEveryParameterExactlyInEitherLocale)
{
    KivaraProcessor source;
    setNonDefaultValues (source);
    setOwnValue (source, "speed", 12.3f);
    // Values that are not exact in binary, so reading them back must take the digits after the
    // point and not stop at it.
    setOwnValue (source, "gusts", 0.55f);
    setOwnValue (source, "airLevel", 7.3f);
    const auto block = saveState (source);

    {
        KivaraProcessor target;
        restoreState (target, block);
        EXPECT_EQ (rawValues (target), rawValues (source));
        EXPECT_EQ (saveState (target), block);
    }

    // The same block is restored again after the switch, so both locales must read it the same
    // way.
    ScopedGlobalLocale classic (std::locale::classic());
    KivaraProcessor target;
    restoreState (target, block);
    EXPECT_EQ (rawValues (target), rawValues (source));
    EXPECT_EQ (saveState (target), block);
}

TEST_F (CommaLocaleTest, TheKeptPartialFixtureRestoresAsInTheClassicLocale)
{
    KivaraProcessor processor;
    setOwnValue (processor, "output", -3.0f);
    auto expected = rawValues (processor);

    // The fixture's speed and direction apply as they do under the classic locale, and output
    // keeps -3.
    restoreState (processor, loadFixture ("partial-state.bin"));

    expected[1] = 12.5f;
    expected[3] = -90.0f;
    EXPECT_EQ (rawValues (processor), expected);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (paramValue (*xml, "output"), "-3.0");
    EXPECT_EQ (paramValue (*xml, "speed"), "12.5");
}
