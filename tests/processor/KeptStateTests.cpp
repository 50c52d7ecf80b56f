// What a restore keeps saves into a block that restores again to the same values: blocks at the
// longest text a restore reads, elements nested beyond the kept depth, and parameters named many
// times over.

#include "ProcessorTestHelpers.h"
#include "StateReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using kivara::KivaraProcessor;
using kivara::StateLimits;
using namespace kivara::test;

namespace
{
/** Our own saved text of a processor whose every parameter is away from its default. */
std::string sourceText()
{
    KivaraProcessor source;
    setNonDefaultValues (source);
    return blockText (saveState (source)).toStdString();
}

std::vector<float> sourceValues()
{
    KivaraProcessor source;
    setNonDefaultValues (source);
    return rawValues (source);
}

/** The text with the speed element's tag name grown until the text is as long as a restore
    reads. */
std::string withLongSpeedTag()
{
    auto text = sourceText();
    const auto tagStart = text.rfind ('<', text.find ("id=\"speed\"")) + 1;
    const auto tagLength = text.find (' ', tagStart) - tagStart;
    text.replace (tagStart, tagLength, std::string (StateLimits::maximumTextBytes - text.size() + tagLength, 'P'));
    return text;
}

/** Elements repeated after the root's start tag until the text is nearly as long as a restore
    reads, and more text before the root's close tag. */
std::string filledWith (const std::string& element, const std::string& beforeTheEnd = {})
{
    auto text = sourceText();
    text.insert (text.find ("</KIVARA>"), beforeTheEnd);
    std::string filling;

    while (text.size() + filling.size() + element.size() <= StateLimits::maximumTextBytes)
        filling += element;

    return text.insert (text.find ("<KIVARA>") + 8, filling);
}

/** A parameter's value as it holds it once set to the given one. */
float held (const char* id, float value)
{
    KivaraProcessor processor;
    setOwnValue (processor, id, value);
    return rawValue (processor, id);
}

std::string nestedAround (int levels, const std::string& inside)
{
    std::string text;

    for (int i = 0; i < levels; ++i)
        text += "<a n=\"" + std::to_string (i) + "\">";

    text += inside;

    for (int i = 0; i < levels; ++i)
        text += "</a>";

    return text;
}

struct KeptCase
{
    const char* name;
    std::function<std::string()> text;
    std::function<void (std::vector<float>&)> expect; // from the source's values
};

std::ostream& operator<< (std::ostream& out, const KeptCase& c) { return out << c.name; }

class KeptStates : public testing::TestWithParam<KeptCase>
{
};
} // namespace

TEST_P (KeptStates, SaveIntoBlocksThatRestoreToTheSameValues)
{
    const auto text = GetParam().text();
    ASSERT_LE (text.size(), StateLimits::maximumTextBytes);

    auto expected = sourceValues();
    GetParam().expect (expected);

    KivaraProcessor first;
    restoreState (first, makeBlock (text));
    ASSERT_EQ (rawValues (first), expected);

    // The save holds only what the bounds keep, far less than a restore reads.
    const auto saved = saveState (first);
    EXPECT_LT (saved.getSize(), StateLimits::maximumTextBytes / 4);

    KivaraProcessor second;
    restoreState (second, saved);
    EXPECT_EQ (rawValues (second), expected);
    EXPECT_EQ (saveState (second), saved);
}

INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    KeptStates,
    testing::Values (
        KeptCase { "ParameterElementWithAFourMebibyteTag", withLongSpeedTag, [] (std::vector<float>&) {} },
        KeptCase { "FourMebibytesOfElementsNamingOneParameter",
                   [] { return filledWith ("<PARAM id=\"gusts\" value=\"0.3\" n=\"1\"/>"); }, [] (std::vector<float>&) {} },
        KeptCase { "FourMebibytesOfElementsWithTheirLastSettingTheValue",
                   [] { return filledWith ("<PARAM id=\"gusts\" value=\"0.1\"/>", "<PARAM id=\"gusts\" value=\"0.7\"/>"); },
                   [] (std::vector<float>& v) { v[2] = held ("gusts", 0.7f); } },
        KeptCase { "FourMebibytesOfElementsWithLongTags",
                   [] { return filledWith ("<" + std::string (1000, 'T') + " a=\"1\"/>"); }, [] (std::vector<float>&) {} },
        KeptCase { "EveryParameterNamedThreeTimes",
                   [] {
                       auto text = sourceText();
                       const auto children = text.substr (text.find ("<KIVARA>") + 8, text.find ("</KIVARA>") - text.find ("<KIVARA>") - 8);
                       std::string defaults;

                       for (auto* id : hostOrderIds)
                           defaults += "<PARAM id=\"" + std::string (id) + "\"/>";

                       return text.insert (text.find ("<KIVARA>") + 8, children + defaults);
                   },
                   [] (std::vector<float>&) {} },
        KeptCase { "ParametersInsideElementsNestedBeyondTheKeptDepth",
                   [] {
                       auto text = sourceText();
                       return text.insert (text.find ("<KIVARA>") + 8,
                                           nestedAround (StateLimits::maximumKeptDepth + 44, "<PARAM id=\"speed\" value=\"1\"/>"));
                   },
                   [] (std::vector<float>&) {} }),
    [] (const testing::TestParamInfo<KeptCase>& row) { return std::string (row.param.name); });

TEST (KeptState, AParameterElementWhoseTagDoesNotFitIsWrittenAgainAsPARAMAtTheEnd)
{
    KivaraProcessor processor;
    restoreState (processor, makeBlock (withLongSpeedTag()));

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    ASSERT_EQ (xml->getNumChildElements(), 17);
    auto* last = xml->getChildElement (16);
    EXPECT_EQ (last->getTagName(), "PARAM");
    EXPECT_EQ (last->getStringAttribute ("id"), "speed");
    EXPECT_EQ (last->getStringAttribute ("value"), "12.5");
}

TEST (KeptState, BothElementsOfAParameterNamedTwiceAreWrittenAgainTheLastSettingIt)
{
    KivaraProcessor processor;
    restoreState (processor, makeBlock ("<KIVARA><PARAM id=\"speed\" value=\"9\" a=\"1\"/><NOTE/>"
                                        "<OTHER id=\"speed\" value=\"3\" b=\"2\"/></KIVARA>"));
    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 3.0f);

    const auto saved = saveState (processor);
    const auto xml = blockXml (saved);
    ASSERT_NE (xml, nullptr);
    ASSERT_EQ (xml->getNumChildElements(), 3 + 16);
    EXPECT_EQ (xml->getChildElement (0)->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()),
               "<PARAM id=\"speed\" value=\"9.0\" a=\"1\"/>");
    EXPECT_EQ (xml->getChildElement (2)->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()),
               "<OTHER id=\"speed\" value=\"3.0\" b=\"2\"/>");

    // A later change of the speed goes to the element that set it, and a reload reads it.
    setOwnValue (processor, "speed", 6.0f);
    KivaraProcessor fresh;
    restoreState (fresh, saveState (processor));
    EXPECT_FLOAT_EQ (rawValue (fresh, "speed"), 6.0f);
}

TEST (KeptState, ElementsNamingAParameterBeyondTheKeptNumberStillSetItInOrder)
{
    // 3,000 elements naming gusts and a last one that is not finite: the first 1,025 are kept,
    // and the last that gives a value (0.39) sets it.
    std::string text = "<KIVARA>";

    for (int i = 0; i < 3000; ++i)
        text += "<PARAM id=\"gusts\" value=\"0." + std::to_string (i % 80) + "\"/>";

    text += "<PARAM id=\"gusts\" value=\"nan\"/></KIVARA>";

    KivaraProcessor processor;
    restoreState (processor, makeBlock (text));
    EXPECT_FLOAT_EQ (rawValue (processor, "gusts"), 0.39f);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumChildElements(), StateLimits::maximumKeptElements + 1 + 16);
    EXPECT_FLOAT_EQ ((float) xml->getChildElement (StateLimits::maximumKeptElements)->getDoubleAttribute ("value"), 0.39f);
}

TEST (KeptState, ElementsNestedBeyondTheKeptDepthAreReadAndDropped)
{
    KivaraProcessor processor;
    const int levels = StateLimits::maximumKeptDepth + 1;
    restoreState (processor, makeBlock ("<KIVARA>" + nestedAround (levels, "<deepest/>") + "<PARAM id=\"speed\" value=\"9\"/></KIVARA>"));
    EXPECT_FLOAT_EQ (rawValue (processor, "speed"), 9.0f);

    const auto xml = blockXml (saveState (processor));
    ASSERT_NE (xml, nullptr);
    auto* element = xml->getChildElement (0);
    int depth = 0;

    for (; element != nullptr && element->getNumChildElements() > 0; element = element->getChildElement (0))
        ++depth;

    // Levels 1 to the kept depth, the last of them without its child.
    EXPECT_EQ (depth, StateLimits::maximumKeptDepth - 1);
    ASSERT_NE (element, nullptr);
    EXPECT_EQ (element->getStringAttribute ("n"), juce::String (StateLimits::maximumKeptDepth - 1));
}
