// Blocks restored both ways: by the processor, and by the framework's own parser and restore
// (juce::parseXML, ValueTree::fromXml, replaceState) on the same parameters. Wherever the
// processor reads a block, it must read it as the framework does: the same parameter values, and
// a next save of the same elements and attributes that restores to the same values again.

#include "ProcessorTestHelpers.h"
#include "StateReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

using kivara::KivaraProcessor;
using namespace kivara::test;

namespace
{
/** The same parameters, with the framework's own state handling and nothing of ours. */
class FrameworkStateProcessor : public juce::AudioProcessor
{
public:
    // The reference uses KivaraProcessor's own parameter layout with no undo manager, so its
    // parameters and ranges match ours. Its tree type "KIVARA" is the root tag that
    // setStateInformation asks for.
    FrameworkStateProcessor() : apvts (*this, nullptr, juce::Identifier ("KIVARA"), KivaraProcessor::createParameterLayout()) {}

    const juce::String getName() const override { return "reference"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    // Saving goes through copyState and copyXmlToBinary, so this block is what the framework alone
    // would write for these parameters. If createXml gives nothing, destData is left untouched.
    void getStateInformation (juce::MemoryBlock& destData) override
    {
        if (const auto xml = apvts.copyState().createXml())
            copyXmlToBinary (*xml, destData);
    }

    // A block that does not parse, or whose root does not pass hasTagName against the tree's type,
    // leaves every parameter as it was. Otherwise replaceState takes the whole parsed tree.
    void setStateInformation (const void* data, int sizeInBytes) override
    {
        if (const auto xml = getXmlFromBinary (data, sizeInBytes))
            if (xml->hasTagName (apvts.state.getType().toString()))
                apvts.replaceState (juce::ValueTree::fromXml (*xml));
    }

    // Reads each parameter's current value in hostOrderIds order. The element-by-element vector
    // comparisons with rawValues below depend on both lists following that one order.
    std::vector<float> values()
    {
        std::vector<float> result;

        for (auto* id : hostOrderIds)
            result.push_back (apvts.getRawParameterValue (id)->load());

        return result;
    }

    juce::AudioProcessorValueTreeState apvts;
};

// Compares the id attribute with each host id as a juce::String, so the match is case-sensitive:
// id="Speed" does not name the speed parameter.
bool namesAParameter (const juce::XmlElement& element)
{
    const auto id = element.getStringAttribute ("id");
    return std::any_of (std::begin (hostOrderIds), std::end (hostOrderIds), [&] (const char* p) { return id == p; });
}

/** The elements and attributes of a saved tree, without the values of the parameters' elements,
    which each side spells its own way (the framework keeps a value's text when the parameter did
    not change, and leaves it out for a parameter the block did not name). */
juce::String shape (const juce::XmlElement& element, bool isRoot = true)
{
    // Builds a canonical string of tags and attributes, with text left out. For example, <KIVARA
    // a="1"><PARAM id="speed" value="9"/></KIVARA> becomes "<KIVARA a=[1]><PARAM
    // id=[speed]></></>", with the parameter's value dropped.
    juce::String s = "<" + element.getTagName();
    // The root is never treated as a parameter element, so a value attribute on it is still
    // compared.
    const bool parameterElement = ! isRoot && namesAParameter (element);

    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (! (parameterElement && element.getAttributeName (i) == "value"))
            s << " " << element.getAttributeName (i) << "=[" << element.getAttributeValue (i) << "]";

    s << ">";

    // Text children are skipped, so the two saves may differ in text and still match.
    for (auto* child : element.getChildIterator())
        if (! child->isTextElement())
            s << shape (*child, false);

    return s + "</>";
}

/** Restores the text both ways into fresh processors and compares what they hold and save. */
void expectReadAsTheFrameworkReadsIt (const std::string& text, const std::string& what)
{
    // The block text is cut to 160 characters so that long random documents do not flood the
    // failure output.
    SCOPED_TRACE (what + ": " + text.substr (0, 160));
    const auto block = makeBlock (text);

    // Fresh processors on both sides mean that nothing from an earlier restore can carry into this
    // comparison.
    KivaraProcessor ours;
    FrameworkStateProcessor framework;
    restoreState (ours, block);
    framework.setStateInformation (block.getData(), (int) block.getSize());

    // This is an ASSERT, so a mismatch in values stops here: comparing the saves of two sides that
    // already disagree would only add noise.
    ASSERT_EQ (rawValues (ours), framework.values());

    juce::MemoryBlock frameworkSave;
    framework.getStateInformation (frameworkSave);
    const auto ourSave = saveState (ours);
    // Both saves are parsed back into XML the same way, so shape compares trees and not byte
    // spellings.
    const auto ourXml = blockXml (ourSave), frameworkXml = blockXml (frameworkSave);
    ASSERT_NE (ourXml, nullptr);
    ASSERT_NE (frameworkXml, nullptr);
    EXPECT_EQ (shape (*ourXml), shape (*frameworkXml));

    // A second round restores each side from its own save. Both must land on the values the first
    // restore produced, so each save is stable through one more load.
    KivaraProcessor oursAgain;
    FrameworkStateProcessor frameworkAgain;
    restoreState (oursAgain, ourSave);
    frameworkAgain.setStateInformation (frameworkSave.getData(), (int) frameworkSave.getSize());
    EXPECT_EQ (rawValues (oursAgain), rawValues (ours));
    EXPECT_EQ (frameworkAgain.values(), rawValues (ours));
}

// Produces levels nested <a> elements numbered from 0, with inside at the centre. For example,
// nested (2, "<b/>") gives <a n="0"><a n="1"><b/></a></a>.
std::string nested (int levels, const std::string& inside = {})
{
    std::string text;

    for (int i = 0; i < levels; ++i)
        text += "<a n=\"" + std::to_string (i) + "\">";

    text += inside;

    for (int i = 0; i < levels; ++i)
        text += "</a>";

    return text;
}

struct FrameworkCase
{
    const char* name;
    std::string text;
};

// Lets gtest print a parameter row by its name instead of as raw bytes.
std::ostream& operator<< (std::ostream& out, const FrameworkCase& c) { return out << c.name; }

class BlocksTheFrameworkReads : public testing::TestWithParam<FrameworkCase>
{
};

// One parameter element that sets speed to 9, shared by many cases below.
const std::string speed = "<PARAM id=\"speed\" value=\"9\"/>";
} // namespace

// The same text is restored twice: once here against a fresh processor, and once inside the shared
// check.
TEST_P (BlocksTheFrameworkReads, RestoreAsTheFrameworkRestoresThem)
{
    // Each block changes something, so that two sides that both ignored it would not pass.
    KivaraProcessor fresh, ours;
    restoreState (ours, makeBlock (GetParam().text));
    // Guards against a case that both sides ignore. Two processors that both read nothing would
    // otherwise agree and pass.
    EXPECT_NE (rawValues (ours), rawValues (fresh));

    expectReadAsTheFrameworkReadsIt (GetParam().text, GetParam().name);
}

// The lambda at the end turns each case's name into the test name, so names must stay unique and
// made only of letters and digits.
INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    BlocksTheFrameworkReads,
    testing::Values (
        FrameworkCase { "ProcessingInstructionInsideAnElement", "<KIVARA><?kv x?><PARAM id=\"speed\" value=\"9.0\"/></KIVARA>" },
        FrameworkCase { "InstructionsCommentsAndSpaceBetweenChildren",
                        "<KIVARA>" + speed + " <?a?><!-- b -->\n<?c d?> <PARAM id=\"gusts\" value=\"0.1\"/><?e?></KIVARA>" },
        FrameworkCase { "InstructionAfterText", "<KIVARA>wind<!-- c --><?kv?>" + speed + "</KIVARA>" },
        FrameworkCase { "InstructionsBeforeCloseTags", "<KIVARA><PARAM id=\"speed\" value=\"9\"><?kv?></PARAM><?kv?></KIVARA>" },
        FrameworkCase { "CloseTagInAnotherCase", "<KIVARA><PARAM id=\"speed\" value=\"9\"></param></kivara>" },
        FrameworkCase { "CloseTagsOfOtherNames",
                        "<KIVARA><NOTE><PARAM id=\"gusts\" value=\"0.1\"/></OTHER><PARAM id=\"speed\" value=\"9\"></x></KIVARA>" },
        FrameworkCase { "CloseTagWithMoreInIt", "<KIVARA><NOTE a=\"1\"></NOTE b=\"2\" <c>" + speed + "</KIVARA>" },
        FrameworkCase { "CloseTagCutShortEndsTheDocument", "<KIVARA>" + speed + "<NOTE><a/></NO" },
        FrameworkCase { "CloseTagWithoutItsNameEndsTheDocument", "<KIVARA>" + speed + "<NOTE><a></" },
        FrameworkCase { "LessThanInsideAttributeValues",
                        "<KIVARA><PARAM id=\"speed\" n=\"a<b>c\" value=\"9<\"/><NOTE t='<PARAM/>'/></KIVARA>" },
        FrameworkCase { "UnknownNamedReferences",
                        "<KIVARA note=\"&nbsp;&wind;&;&ampx;\">a&nbsp;b<PARAM id=\"sp&ee;d\" value=\"9\"/>"
                        "<PARAM id=\"&speed;\" value=\"7\"/></KIVARA>" },
        FrameworkCase { "ReferencesToCharacterZero", "<KIVARA><PARAM id=\"speed\" value=\"9&#0;.&#x0;5&#x;&#00;\"/>&#0;</KIVARA>" },
        FrameworkCase { "LongestCharacterReferences",
                        "<KIVARA n=\"&#000000000065;&#x00000042;\"><PARAM id=\"speed\" value=\"&#57;\"/></KIVARA>" },
        FrameworkCase { "FormFeedsAndVerticalTabs",
                        "\f<KIVARA\f><PARAM\fid=\"speed\"\vvalue\f=\v\"9\"\f/>\f\v</KIVARA\f>" },
        FrameworkCase { "ElementNestedThirtyThreeDeep", "<KIVARA>" + nested (33) + speed + "</KIVARA>" },
        FrameworkCase { "ElementsNestedToTheKeptDepth", "<KIVARA>" + nested (kivara::StateLimits::maximumKeptDepth - 1, "<b/>") + speed + "</KIVARA>" },
        FrameworkCase { "CommentsAndInstructionsInsideTags",
                        "<KIVARA <!-- r -->><PARAM<!-- c --> id=\"speed\"<?p?>value <?q?>= <!-- v -->\"9\" <!--/>--> /></KIVARA>" },
        FrameworkCase { "GapsAfterTheLessThan", "< KIVARA><\n<!-- c -->PARAM id=\"speed\" value=\"9\"/></KIVARA>" },
        FrameworkCase { "ParameterNamedTwice", "<KIVARA>" + speed + "<PARAM id=\"speed\" value=\"3\"/></KIVARA>" },
        FrameworkCase { "ParameterNamedTwiceUnderOtherTags",
                        "<KIVARA><A id=\"direction\" value=\"30\" x=\"1\"/><NOTE/><B id=\"direction\" value=\"-45\" y=\"2\"/></KIVARA>" },
        FrameworkCase { "LastOfTwoWithoutAValue",
                        "<KIVARA><PARAM id=\"output\" value=\"3\"/><PARAM id=\"gusts\" value=\"0.5\"/><PARAM id=\"output\" n=\"1\"/></KIVARA>" },
        FrameworkCase { "LastOfTwoNotANumber", "<KIVARA>" + speed + "<PARAM id=\"speed\" value=\"nan\"/></KIVARA>" },
        FrameworkCase { "ValuesWithoutANumber",
                        "<KIVARA><PARAM id=\"speed\" value=\"abc\"/><PARAM id=\"output\" value=\"\"/>"
                        "<PARAM id=\"on\" value=\" \"/><PARAM id=\"space\" value=\"-\"/><PARAM id=\"direction\" value=\"e5\"/></KIVARA>" },
        FrameworkCase { "OneParameterNamedTwiceAmongOthers",
                        "<KIVARA><PARAM id=\"speed\" value=\"abc\"/><PARAM id=\"gusts\" value=\"0.5\"/>"
                        "<PARAM id=\"speed\" value=\"12.5\"/><PARAM id=\"furin\" value=\"1\"/></KIVARA>" },
        FrameworkCase { "ParameterElementsInsideOthersDoNotCount",
                        "<KIVARA><NOTE><PARAM id=\"speed\" value=\"3\"/></NOTE>" + speed + "</KIVARA>" },
        FrameworkCase { "ReferencesAndCdataInText",
                        "<KIVARA>a &amp; &LT; &#65;<![CDATA[ <x> & ]]> b<PARAM id=\"speed\" value=\"9\">x&gt;y</PARAM></KIVARA>" },
        FrameworkCase { "LowerCaseRoot", "<kivara a=\"1\">" + speed + "</kivara>" },
        FrameworkCase { "DeclarationCommentsAndTrailingGarbage",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- saved --><?app?> <KIVARA>" + speed + "</KIVARA>& <x" }),
    [] (const testing::TestParamInfo<FrameworkCase>& row) { return std::string (row.param.name); });

namespace
{
/** Random documents built of the pieces the framework's parser treats in its own ways. */
class DocumentMaker
{
public:
    // A fixed seed gives the same sequence of documents on every run, so a failure reported for
    // document i can be reproduced.
    explicit DocumentMaker (std::uint32_t seed) : random (seed) {}

    std::string document()
    {
        // Optional prolog pieces come first: a declaration, a comment or whitespace, then possibly
        // a space or form feed.
        std::string text = pick ({ "", "<?xml version=\"1.0\"?>", "<!-- a -->", " \n" }) + pick ({ "", " ", "\f" });
        // The root is spelled in upper case, lower case, or with a space after the less-than sign.
        text += "<" + pick ({ "KIVARA", "kivara", " KIVARA" }) + attributes (false) + ">";
        text += content (0);
        // Endings include a mismatched close tag, a space inside the close tag, and a bare "</"
        // that ends the text mid-tag.
        return text + pick ({ "</KIVARA>", "</kivara>", "</x>", "</KIVARA >", "</" });
    }

private:
    std::string pick (std::initializer_list<const char*> options)
    {
        // Takes the index from the next 32-bit draw modulo the number of options.
        return *(options.begin() + random() % options.size());
    }

    // Returns a value from 0 to n-1; n must be positive, as the modulo would fail at zero.
    int below (int n) { return (int) (random() % (std::uint32_t) n); }

    std::string gap()
    {
        std::string g;

        // Joins zero to two pieces of whitespace, comments or processing instructions.
        for (int n = below (3); n > 0; --n)
            g += pick ({ " ", "\t", "\n", "\r", "\f", "\v", "<!-- c -->", "<?p q?>" });

        return g;
    }

    std::string value()
    {
        std::string v;

        // Joins zero to three fragments, so a value may be empty or a mix such as "9&#57;".
        for (int n = below (4); n > 0; --n)
            v += pick ({ "9", "0.5", "-3", "4.04", "abc", "", "nan", " ", "<", ">", "&amp;", "&nbsp;",
                         "&#0;", "&#x41;", "&#57;", "&;", "&QUOT;", "\f" });

        return v;
    }

    /** Each name at most once: the framework's tree keeps the first of two, its XML writer the
        last, so its own next save would name another parameter or value. */
    std::string attributes (bool parameter)
    {
        std::string a;
        // For a parameter element, "id" is written first and then removed from this list, so it
        // cannot appear a second time.
        std::vector<std::string> names { "value", "n", "id", "m:x" };

        if (parameter)
        {
            a += gap() + " id=\"" + pick ({ "speed", "gusts", "output", "space", "Speed", "future" }) + "\"";
            names.erase (names.begin() + 2);
        }

        for (int n = below (3); n > 0; --n)
        {
            const auto quote = pick ({ "\"", "'" });
            // The name is drawn and then erased, so each attribute name appears at most once. At
            // most two are drawn from at least three names, so the list never runs out.
            const auto name = names[(size_t) below ((int) names.size())];
            names.erase (std::find (names.begin(), names.end(), name));
            // The first attribute always follows a space. Later ones may follow a gap, which can
            // be empty, leaving one attribute directly after the previous quote.
            a += (a.empty() || below (2) == 0 ? " " : gap()) + name + gap() + "=" + gap() + quote + value() + quote;
        }

        return a + gap();
    }

    std::string content (int depth)
    {
        std::string c;

        for (int n = below (5); n > 0; --n)
        {
            // Cases 0 to 2 each come up one time in seven. The remaining four in seven produce an
            // element.
            switch (below (7))
            {
                case 0: c += gap(); break;
                case 1: c += pick ({ "text", " a&amp;b ", "&nbsp;", "&#0;", "x>y", "&wind;", "\f" }); break;
                case 2: c += "<![CDATA[ <x> ]]>"; break;
                default:
                {
                    const auto name = pick ({ "PARAM", "NOTE", "param", "a" });
                    // A parameter id is given only to top-level elements, two times in three,
                    // since the restore counts only the root's direct children.
                    c += "<" + name + attributes (depth == 0 && below (3) > 0);

                    // Nesting stops at depth 3. Otherwise half the elements get content and a
                    // close tag picked at random, which need not match the start tag.
                    if (depth >= 3 || below (2) == 0)
                        c += "/>";
                    else
                        c += ">" + content (depth + 1) + pick ({ "</PARAM>", "</NOTE>", "</a>", "</x y>" });
                }
            }
        }

        return c;
    }

    std::mt19937 random;
};
} // namespace

TEST (BlocksTheFrameworkReads, RandomDocumentsThatTheProcessorReadsReadAsTheFrameworkReadsThem)
{
    // The host ids as juce::String, in the form readStateXml takes.
    std::vector<juce::String> ids (std::begin (hostOrderIds), std::end (hostOrderIds));
    DocumentMaker maker (20260114);
    int read = 0, changed = 0;

    // Each of the 4000 documents is checked only if the processor's own reader accepts it.
    for (int i = 0; i < 4000; ++i)
    {
        const auto text = maker.document();

        // What the processor refuses is not handed to the framework: it may never return from it.
        if (! kivara::readStateXml (text.data(), text.size(), ids, {}).isValid())
            continue;

        ++read;
        KivaraProcessor fresh, ours;
        restoreState (ours, makeBlock (text));
        // Counts the documents whose restore moved at least one value away from a fresh
        // processor's.
        changed += rawValues (ours) != rawValues (fresh) ? 1 : 0;

        expectReadAsTheFrameworkReadsIt (text, "document " + std::to_string (i));

        // Stops at the first failing document, so the output names a single reproducible case.
        if (HasFailure())
            break;
    }

    // These floors keep the test from passing vacuously: most documents must be read, and enough
    // of them must actually change a parameter.
    EXPECT_GT (read, 3000);
    EXPECT_GT (changed, 300);
}
