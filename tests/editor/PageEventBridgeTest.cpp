/*
 * Drives a KivaraEditor through its recording back end as a page would, sending named events with
 * JSON text. It checks what a host watching the processor's parameters sees: begin, set and end
 * calls in order, the gestures the editor still holds, and that every parameter stays finite and
 * in range. EditorWithHost builds processor, editor and host recorder in that order for each case,
 * and the parameterised suites list event sequences, hostile payloads and very long values with
 * their expected outcome. The StateMessage fixtures check the kv_state JSON the editor emits on
 * its timer, its exact text and value types, and that a comma-decimal global locale leaves it
 * unchanged.
 */
#include "../processor/CommaLocale.h"
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace kivara::test
{
namespace
{

// One message from the page: an event name such as kv_set or kv_gesture, and its payload kept as
// raw bytes so malformed UTF-8 and broken JSON can be sent as they are.
struct PageEvent
{
    std::string name;
    std::string payload; // JSON text as the page sends it
};

// One expected host call, where kind is "begin", "set" or "end".
struct HostCall
{
    std::string kind;
    std::string id;
    // Compared within 1e-4, and only when kind is "set".
    float value = 0.0f; // normalised, for "set"
};

/** A fresh processor and editor on a recording back end, with a host watching the parameters. */
class EditorWithHost
{
public:
    // The editor must exist before backend is read, since backends.last is the back end it
    // created; the recorder starts watching only after both, so setup itself records no calls.
    EditorWithHost()
    {
        editor = std::make_unique<KivaraEditor> (processor);
        backend = backends.last;
        recorder = std::make_unique<HostRecorder> (processor);
    }

    // The recorder and then the editor are dropped explicitly, before the processor member they
    // refer to is destroyed.
    ~EditorWithHost()
    {
        recorder.reset();
        editor.reset();
    }

    // The payload's bytes as a transport hands them over, broken UTF-8 included.
    void send (const PageEvent& event) { backend->sendFromPage (event.name, juce::String::fromUTF8 (event.payload.data(), (int) event.payload.size())); }

    // Matches recorded calls one for one: a count mismatch stops the check at once, otherwise kind
    // and id are compared per index and value only for "set", so a begin or end never fails on its
    // value.
    void expectCalls (const std::vector<HostCall>& expected) const
    {
        const auto& calls = recorder->calls;
        ASSERT_EQ (calls.size(), expected.size());

        for (size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ (calls[i].kind, expected[i].kind) << "call " << i;
            EXPECT_EQ (calls[i].id.toStdString(), expected[i].id) << "call " << i;

            if (expected[i].kind == "set")
                EXPECT_NEAR (calls[i].value, expected[i].value, 1.0e-4) << "call " << i;
        }
    }

    /** Every parameter holds a finite value inside its range. */
    void expectAllParametersInRange() const
    {
        // Each parameter is checked twice: its normalised value in 0..1 and the raw atomic value
        // in the range's start..end, both required finite, so a NaN fails either way.
        for (auto* p : processor.getParameters())
        {
            // Every parameter is expected to be ranged; any other kind ends the check for the
            // case.
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
            ASSERT_NE (ranged, nullptr);
            const auto normalised = ranged->getValue();
            EXPECT_TRUE (std::isfinite (normalised) && normalised >= 0.0f && normalised <= 1.0f) << ranged->getParameterID();

            const auto raw = processor.apvts.getRawParameterValue (ranged->getParameterID())->load();
            const auto& range = ranged->getNormalisableRange();
            EXPECT_TRUE (std::isfinite (raw) && raw >= range.start && raw <= range.end) << ranged->getParameterID();
        }
    }

    KivaraProcessor processor;
    RecordingBackends backends;
    std::unique_ptr<KivaraEditor> editor;
    RecordingBackend* backend = nullptr;
    std::unique_ptr<HostRecorder> recorder;
};

//==============================================================================
struct BridgeCase
{
    std::string label;
    std::vector<PageEvent> events;
    std::vector<HostCall> calls;
    // Parameter ids whose gestures the editor still holds after the last event; empty in most
    // cases.
    juce::StringArray heldAfter;
};

// Lets gtest print a case as its label instead of dumping the struct.
void PrintTo (const BridgeCase& c, std::ostream* os) { *os << c.label; }

class PageEventBridge : public testing::TestWithParam<BridgeCase>
{
};

// A fresh fixture per case, so held gestures and recorded calls never carry over between cases.
TEST_P (PageEventBridge, HostSeesGesturesAndValues)
{
    const auto& c = GetParam();
    EditorWithHost fixture;

    for (const auto& event : c.events)
        fixture.send (event);

    fixture.expectCalls (c.calls);
    EXPECT_EQ (fixture.editor->heldGestures, c.heldAfter);
    fixture.expectAllParametersInRange();
}

// Shared page messages for grabbing and releasing speed, reused by several gesture cases.
const PageEvent grabSpeed { "kv_gesture", R"({"id":"speed","on":true})" };
const PageEvent releaseSpeed { "kv_gesture", R"({"id":"speed","on":false})" };

// Speed maps 0..20 onto a non-linear normalised scale: 4 lands at 0.38073, and 5, 6, 7 at 0.43528,
// 0.48559, 0.53265, while 25 clamps to 1. A kv_set outside a grab is wrapped in its own begin and
// end, and inside a grab of that parameter only the set is sent. Ids match case-sensitively, and a
// missing value reads as 0, so output lands at 0.4. A second grab of a held id or a release of an
// unheld one sends nothing, and a gesture payload without "on" releases.
INSTANTIATE_TEST_SUITE_P (
    Cases, PageEventBridge,
    testing::Values (
        BridgeCase { "SetIsOneGesture", { { "kv_set", R"({"id":"speed","value":4})" } },
                     { { "begin", "speed" }, { "set", "speed", 0.38073f }, { "end", "speed" } } },
        BridgeCase { "AboveRangeClamps", { { "kv_set", R"({"id":"speed","value":25})" } },
                     { { "begin", "speed" }, { "set", "speed", 1.0f }, { "end", "speed" } } },
        BridgeCase { "OffIntervalSnaps", { { "kv_set", R"({"id":"gusts","value":0.304})" } },
                     { { "begin", "gusts" }, { "set", "gusts", 0.375f }, { "end", "gusts" } } },
        BridgeCase { "ChoicesAndLevels",
                     { { "kv_set", R"({"id":"space","value":1})" },
                       { "kv_set", R"({"id":"listener","value":1})" },
                       { "kv_set", R"({"id":"direction","value":120})" },
                       { "kv_set", R"({"id":"output","value":18})" },
                       { "kv_set", R"({"id":"capsuleLevel","value":0})" } },
                     { { "begin", "space" }, { "set", "space", 0.5f }, { "end", "space" },
                       { "begin", "listener" }, { "set", "listener", 1.0f }, { "end", "listener" },
                       { "begin", "direction" }, { "set", "direction", 0.83333f }, { "end", "direction" },
                       { "begin", "output" }, { "set", "output", 0.7f }, { "end", "output" },
                       { "begin", "capsuleLevel" }, { "set", "capsuleLevel", 0.6f }, { "end", "capsuleLevel" } } },
        BridgeCase { "UnknownOrMissingIdIgnored",
                     { { "kv_set", R"({"id":"Speed","value":4})" },
                       { "kv_set", R"({"value":4})" },
                       { "kv_gesture", R"({"id":"Speed","on":true})" } },
                     {} },
        BridgeCase { "MissingValueReadsZero",
                     { { "kv_set", R"({"id":"on"})" }, { "kv_set", R"({"id":"output"})" } },
                     { { "begin", "on" }, { "set", "on", 0.0f }, { "end", "on" },
                       { "begin", "output" }, { "set", "output", 0.4f }, { "end", "output" } } },
        BridgeCase { "DragIsOneGesture",
                     { grabSpeed,
                       { "kv_set", R"({"id":"speed","value":5})" },
                       { "kv_set", R"({"id":"speed","value":6})" },
                       { "kv_set", R"({"id":"speed","value":7})" },
                       releaseSpeed },
                     { { "begin", "speed" }, { "set", "speed", 0.43528f }, { "set", "speed", 0.48559f },
                       { "set", "speed", 0.53265f }, { "end", "speed" } } },
        BridgeCase { "DoubleGrabAndReleaseCountOnce",
                     { grabSpeed, grabSpeed, releaseSpeed, releaseSpeed },
                     { { "begin", "speed" }, { "end", "speed" } } },
        BridgeCase { "ReleaseWithoutGrabIgnored", { releaseSpeed }, {} },
        BridgeCase { "MissingOnReleases",
                     { grabSpeed, { "kv_gesture", R"({"id":"speed"})" } },
                     { { "begin", "speed" }, { "end", "speed" } } },
        BridgeCase { "OtherParameterGetsItsOwnGesture",
                     { grabSpeed, { "kv_set", R"({"id":"direction","value":120})" } },
                     { { "begin", "speed" },
                       { "begin", "direction" }, { "set", "direction", 0.83333f }, { "end", "direction" } },
                     { "speed" } },
        BridgeCase { "GesturesOfSeveralParameters",
                     { grabSpeed, { "kv_gesture", R"({"id":"gusts","on":true})" }, releaseSpeed },
                     { { "begin", "speed" }, { "begin", "gusts" }, { "end", "speed" } },
                     { "gusts" } }),
    [] (const testing::TestParamInfo<BridgeCase>& info) { return info.param.label; });

//==============================================================================
// Whatever the page sends, nothing crashes and no parameter leaves its range.
struct HostileCase
{
    std::string label;
    PageEvent event;
    std::string setId; // the parameter set, or empty when the event must be ignored
    // Expected normalised value of setId after the single set; unused when setId is empty.
    float normalised = 0.0f;
};

// Prints the case by its label, as for BridgeCase.
void PrintTo (const HostileCase& c, std::ostream* os) { *os << c.label; }

class HostilePayload : public testing::TestWithParam<HostileCase>
{
};

// Each hostile event either yields exactly one begin, set and end on setId or no call at all. It
// never leaves a gesture held and never takes a parameter out of range.
TEST_P (HostilePayload, IsLimitedOrIgnored)
{
    const auto& c = GetParam();
    EditorWithHost fixture;
    fixture.send (c.event);

    if (c.setId.empty())
        fixture.expectCalls ({});
    else
        fixture.expectCalls ({ { "begin", c.setId }, { "set", c.setId, c.normalised }, { "end", c.setId } });

    fixture.expectAllParametersInRange();
    EXPECT_TRUE (fixture.editor->heldGestures.isEmpty());
}

// Builds a value of depth opening then depth closing brackets, so depth 2 gives
// {"id":"speed","value":[[]]}; 200000 levels test the reader's handling of deep nesting.
std::string deeplyNested (int depth)
{
    return R"({"id":"speed","value":)" + std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']') + "}";
}

// Text values are read as the framework reads them. "NaN" is ignored, while infinite text and
// overflowing or beyond-float numbers clamp to the range's ends. "12" sets speed to 12, true reads
// as 1 (0.16572), and other non-numeric values read as 0. The id must be the exact lower-case
// string, and with a duplicated key the later one counts. Payloads are dropped whole when they are
// not a JSON object, fail to parse, nest too deep, or hold integers or exponents too long for the
// reader's integers.
INSTANTIATE_TEST_SUITE_P (
    Cases, HostilePayload,
    testing::Values (
        HostileCase { "NaNText", { "kv_set", R"({"id":"speed","value":"NaN"})" }, "" },
        HostileCase { "NegativeNaNText", { "kv_set", R"({"id":"direction","value":"-nan"})" }, "" },
        HostileCase { "InfinityText", { "kv_set", R"({"id":"speed","value":"Infinity"})" }, "speed", 1.0f },
        HostileCase { "MinusInfinityText", { "kv_set", R"({"id":"output","value":"-inf"})" }, "output", 0.0f },
        HostileCase { "OverflowingNumber", { "kv_set", R"({"id":"speed","value":1e999})" }, "speed", 1.0f },
        HostileCase { "NegativeOverflow", { "kv_set", R"({"id":"gusts","value":-1e999})" }, "gusts", 0.0f },
        HostileCase { "BeyondFloat", { "kv_set", R"({"id":"direction","value":1e300})" }, "direction", 1.0f },
        HostileCase { "HugeChoice", { "kv_set", R"({"id":"listener","value":3e9})" }, "listener", 1.0f },
        HostileCase { "HugeNegativeChoice", { "kv_set", R"({"id":"space","value":-2147483649})" }, "space", 0.0f },
        HostileCase { "HugeSwitch", { "kv_set", R"({"id":"on","value":1e38})" }, "on", 1.0f },
        HostileCase { "NumberAsText", { "kv_set", R"({"id":"speed","value":"12"})" }, "speed", 0.73602f },
        HostileCase { "WordAsValue", { "kv_set", R"({"id":"speed","value":"fast"})" }, "speed", 0.0f },
        HostileCase { "ArrayAsValue", { "kv_set", R"({"id":"speed","value":[4]})" }, "speed", 0.0f },
        HostileCase { "ObjectAsValue", { "kv_set", R"({"id":"speed","value":{"value":4}})" }, "speed", 0.0f },
        HostileCase { "NullValue", { "kv_set", R"({"id":"speed","value":null})" }, "speed", 0.0f },
        HostileCase { "BooleanValue", { "kv_set", R"({"id":"speed","value":true})" }, "speed", 0.16572f },
        HostileCase { "UpperCaseId", { "kv_set", R"({"id":"SPEED","value":4})" }, "" },
        HostileCase { "PaddedId", { "kv_set", R"({"id":" speed","value":4})" }, "" },
        HostileCase { "NumberId", { "kv_set", R"({"id":7,"value":4})" }, "" },
        HostileCase { "ArrayId", { "kv_set", R"({"id":["speed"],"value":4})" }, "" },
        HostileCase { "ObjectId", { "kv_set", R"({"id":{"id":"speed"},"value":4})" }, "" },
        HostileCase { "LaterDuplicateIdWins", { "kv_set", R"({"id":"speed","value":4,"id":"Speed"})" }, "" },
        HostileCase { "ArrayPayload", { "kv_set", R"(["speed",4])" }, "" },
        HostileCase { "TextPayload", { "kv_set", R"("speed")" }, "" },
        HostileCase { "NumberPayload", { "kv_set", "4" }, "" },
        HostileCase { "NotJson", { "kv_set", "id=speed&value=4" }, "" },
        HostileCase { "EmptyPayload", { "kv_set", "" }, "" },
        HostileCase { "TruncatedPayload", { "kv_set", R"({"id":"speed","value":4)" }, "" },
        HostileCase { "DanglingMinus", { "kv_set", R"({"id":"speed","value":-)" }, "" },
        HostileCase { "DeepNesting", { "kv_set", deeplyNested (200000) }, "" },
        // More digits than the JSON reader's integers hold; a string of digits is fine.
        HostileCase { "OverlongInteger", { "kv_set", R"({"id":"speed","value":99999999999999999999})" }, "" },
        HostileCase { "OverlongIntegerPart", { "kv_set", R"({"id":"gusts","value":-12345678901234567890.5})" }, "" },
        HostileCase { "OverlongExponent", { "kv_set", R"({"id":"speed","value":1e3081408144})" }, "" },
        // In text the framework reads any exponent; here without its overflow.
        HostileCase { "OverlongExponentInText", { "kv_set", R"({"id":"speed","value":"1e3080000000"})" }, "speed", 1.0f },
        HostileCase { "MinusBeforeALetter", { "kv_set", R"({"id":"speed","value":-q5551555555555555})" }, "" },
        HostileCase { "BrokenByteAfterABackslash", { "kv_set", "\"t\xff" "3\\\xff" "3" }, "" },
        HostileCase { "BrokenUtf8ReadAsDigits", { "kv_set", "{\"id\":\"speed\",\"value\":\xb2}" }, "" },
        HostileCase { "LongDigitsInAString", { "kv_set", R"({"id":"speed","value":"99999999999999999999"})" }, "speed", 1.0f },
        HostileCase { "GestureWithWrongCaseId", { "kv_gesture", R"({"id":"Speed","on":true})" }, "" },
        HostileCase { "GestureWithArrayPayload", { "kv_gesture", R"([{"id":"speed","on":true}])" }, "" },
        HostileCase { "GestureWithoutId", { "kv_gesture", R"({"on":true})" }, "" }),
    [] (const testing::TestParamInfo<HostileCase>& info) { return info.param.label; });

//==============================================================================
// Long values of every shape a hostile page might send: each is read in time linear in its
// length (the benchmarks time them) and gives the result below.
constexpr size_t longLength = 256 * 1024;

// Concatenates piece the given number of times, reserving the full size first so 256 KiB texts are
// built in linear time.
std::string repeated (const std::string& piece, size_t times)
{
    std::string text;
    text.reserve (piece.size() * times);

    for (size_t i = 0; i < times; ++i)
        text += piece;

    return text;
}

// Puts a raw JSON value text, unquoted, as the value of a speed set.
std::string setSpeed (const std::string& valueJson) { return R"({"id":"speed","value":)" + valueJson + "}"; }

/** An object with `extra` keys of its own before "id" and "value". */
std::string withExtraKeys (size_t extra, bool distinct)
{
    // With distinct false every extra key is "k", so the object repeats one key; with true the
    // keys are k0, k1 and so on.
    std::string text = "{";

    for (size_t i = 0; i < extra; ++i)
        text += "\"" + (distinct ? "k" + std::to_string (i) : std::string ("k")) + "\":0,";

    return text + R"("id":"speed","value":4})";
}

// At longLength bytes, quoted values go through the framework's text reading: runs of e or signs
// read as 0, nines clamp to 1, and leading spaces or zeros before 4 still give 0.38073. Runs of e,
// digits or signs as bare tokens make the payload fail, though spaces before a bare 4 are accepted
// and a bare minus then spaces reads as 0. Objects may hold 64 keys: 62 extra plus id and value
// pass, 63 extra do not, and 25000 keys of either kind are dropped. A long id matches nothing, and
// an array value reads as 0.
INSTANTIATE_TEST_SUITE_P (
    LongValues, HostilePayload,
    testing::Values (
        HostileCase { "EAsText", { "kv_set", setSpeed ("\"" + std::string (longLength, 'e') + "\"") }, "speed", 0.0f },
        HostileCase { "EAsAToken", { "kv_set", setSpeed (std::string (longLength, 'e')) }, "" },
        HostileCase { "ENumberThenE", { "kv_set", setSpeed ("4" + std::string (longLength, 'e')) }, "" },
        HostileCase { "EAndDigitsAsText", { "kv_set", setSpeed ("\"" + repeated ("e5", longLength / 2) + "\"") }, "speed", 0.0f },
        HostileCase { "ExponentDigits", { "kv_set", setSpeed ("1e" + std::string (longLength, '0') + "1") }, "" },
        HostileCase { "Digits", { "kv_set", setSpeed (std::string (longLength, '9')) }, "" },
        HostileCase { "DigitsAsText", { "kv_set", setSpeed ("\"" + std::string (longLength, '9') + "\"") }, "speed", 1.0f },
        HostileCase { "ExponentDigitsAsText", { "kv_set", setSpeed ("\"4e" + std::string (longLength, '9') + "\"") }, "speed", 1.0f },
        HostileCase { "FractionDigits", { "kv_set", setSpeed ("0." + std::string (longLength, '0') + "4") }, "" },
        HostileCase { "Signs", { "kv_set", setSpeed (std::string (longLength, '-') + "4") }, "" },
        HostileCase { "SignsAsText", { "kv_set", setSpeed ("\"" + std::string (longLength, '-') + "4\"") }, "speed", 0.0f },
        HostileCase { "SignsInAnExponent", { "kv_set", setSpeed ("1e" + repeated ("+-", longLength / 2) + "4") }, "" },
        HostileCase { "SpacesBeforeTheNumber", { "kv_set", setSpeed (std::string (longLength, ' ') + "4") }, "speed", 0.38073f },
        HostileCase { "SpacesAfterAMinus", { "kv_set", setSpeed ("-" + std::string (longLength, ' ') + "4") }, "speed", 0.0f },
        HostileCase { "SpacesAroundEveryToken",
                      { "kv_set", "{" + std::string (longLength, ' ') + R"("id")" + std::string (longLength, '\n') + ":"
                                      + std::string (longLength, '\t') + R"("speed",)" + std::string (longLength, ' ')
                                      + R"("value":4)" + std::string (longLength, '\r') + "}" },
                      "speed", 0.38073f },
        HostileCase { "SpacesAsText", { "kv_set", setSpeed ("\"" + std::string (longLength, ' ') + "4\"") }, "speed", 0.38073f },
        HostileCase { "ManyKeys", { "kv_set", withExtraKeys (25000, true) }, "" },
        HostileCase { "OneKeyRepeated", { "kv_set", withExtraKeys (25000, false) }, "" },
        HostileCase { "KeysUpToTheLimit", { "kv_set", withExtraKeys (62, true) }, "speed", 0.38073f },
        HostileCase { "OneKeyPastTheLimit", { "kv_set", withExtraKeys (63, true) }, "" },
        HostileCase { "ColonsInsideStringsAreNoKeys",
                      { "kv_set", R"({"id":"speed","note":")" + std::string (longLength, ':') + R"(","value":4})" },
                      "speed", 0.38073f },
        HostileCase { "LongId", { "kv_set", R"({"id":"speed)" + std::string (longLength, 'e') + R"(","value":4})" }, "" },
        HostileCase { "ManyArrayElements", { "kv_set", setSpeed ("[" + repeated ("4,", longLength / 2) + "4]") }, "speed", 0.0f },
        HostileCase { "TextOf63ZerosThen4", { "kv_set", setSpeed ("\"" + std::string (63, '0') + "4\"") }, "speed", 0.38073f },
        HostileCase { "TextOf64ZerosThen4", { "kv_set", setSpeed ("\"" + std::string (64, '0') + "4\"") }, "speed", 0.38073f },
        HostileCase { "TextOfManyZerosThen4", { "kv_set", setSpeed ("\"" + std::string (longLength, '0') + "4\"") }, "speed", 0.38073f },
        HostileCase { "GestureWithManyKeys", { "kv_gesture", R"({"id":"speed","on":true,)" + withExtraKeys (100, true).substr (1) }, "" }),
    [] (const testing::TestParamInfo<HostileCase>& info) { return info.param.label; });

// The same long texts handed to the handler as they are, without JSON around them: each is read
// as the framework reads it, however long, and limited to the range.
TEST (LongTextValues, AreReadAsTheFrameworkReadsThemWhenHandedOverDirectly)
{
    // Each pair is a text and the raw speed it must give. With speed's range 0..20, a run of nines
    // clamps to 20, and "1e" followed by zeros and a final 1 reads as 10.
    const std::pair<std::string, float> cases[] { { std::string (longLength, 'e'), 0.0f },
                                                  { std::string (longLength, '9'), 20.0f },
                                                  { std::string (longLength, '-') + "4", 0.0f },
                                                  { std::string (longLength, ' ') + "4", 4.0f },
                                                  { "1e" + std::string (longLength, '0') + "1", 10.0f },
                                                  { "1e" + std::string (longLength, '9'), 20.0f },
                                                  { "1e-" + std::string (longLength, '9'), 0.0f },
                                                  { std::string (65, '0'), 0.0f },
                                                  { std::string (65, '0') + "7", 7.0f } };

    for (const auto& [text, speed] : cases)
    {
        EditorWithHost fixture;
        // The var holder owns the DynamicObject through its reference count, so the raw pointer is
        // only used to fill it.
        auto* payload = new juce::DynamicObject();
        const juce::var holder (payload);
        payload->setProperty ("id", "speed");
        payload->setProperty ("value", juce::String (text));

        // Calls the handler directly with a var string, skipping transport and JSON parsing, so
        // only text-to-number reading and range limiting are exercised.
        fixture.editor->handleSetEvent (holder);
        // Compares the raw value exactly; the failure message shows the first 8 characters and the
        // length so it stays readable.
        EXPECT_EQ (fixture.processor.apvts.getRawParameterValue ("speed")->load(), speed) << text.substr (0, 8) << "... (" << text.size() << ")";
        fixture.expectAllParametersInRange();
    }
}

//==============================================================================
class StateMessage : public testing::Test
{
protected:
    // Built per test like EditorWithHost but without a host recorder, since these tests look only
    // at what the editor emits.
    void SetUp() override
    {
        editor = std::make_unique<KivaraEditor> (processor);
        backend = backends.last;
    }

    void TearDown() override { editor.reset(); }

    // Writes the display fields the state message reports, with signed and fractional values that
    // are exact in binary, so their JSON text is fixed.
    void publishLiveState()
    {
        processor.displayGust = 3.5f;
        const float angles[5] { 0.125f, -0.25f, 0.5f, 1.0f, -2.0f };

        for (int i = 0; i < 5; ++i)
            processor.displayAngles[i] = angles[i];

        processor.displayTwist = -7.75f;
        processor.displayKnocks = 12;
        processor.displayPeak = 0.5f;
    }

    KivaraProcessor processor;
    RecordingBackends backends;
    std::unique_ptr<KivaraEditor> editor;
    RecordingBackend* backend = nullptr;
};

// The framework's one-line JSON: ": " and ", " between items; gusts is 0.3 as the framework snaps it in float.
const juce::String publishedStateText =
    R"({"params": {"on": 1.0, "speed": 4.0, "gusts": 0.2999999821186066, "direction": 120.0, "listener": 0.0, )"
    R"("furin": 0.0, "output": 18.0, "space": 0.0, "capsule": 1.0, "capsuleLevel": 0.0, "air": 1.0, "airLevel": 0.0, )"
    R"("leaves": 1.0, "leavesLevel": 0.0, "wires": 1.0, "wiresLevel": 0.0, "furinLevel": 0.0}, )"
    R"("gust": 3.5, "angles": [0.125, -0.25, 0.5, 1.0, -2.0], "lengths": [0.03, 0.05, 0.04, 0.15, 0.15], )"
    R"("twist": -7.75, "knocks": 12, "peak": 0.5})";

// Builds the message twice: once for its one-line text, and once to check that knocks stays an
// integer while gust, parameters and lengths are doubles.
TEST_F (StateMessage, IsTheExactJsonText)
{
    publishLiveState();

    const auto& expected = publishedStateText;
    EXPECT_EQ (juce::JSON::toString (editor->makeStateMessage(), true), expected);

    const auto message = editor->makeStateMessage();
    EXPECT_TRUE (message["knocks"].isInt());
    EXPECT_TRUE (message["gust"].isDouble());
    EXPECT_TRUE (message["params"]["on"].isDouble());
    EXPECT_TRUE (message["lengths"][0].isDouble());
}

// A normalised 1.0 on speed reads back as its top raw value 20, and the largest 32-bit knocks
// count survives as an int, in the text too.
TEST_F (StateMessage, FollowsParametersAndKnocks)
{
    processor.apvts.getParameter ("speed")->setValueNotifyingHost (1.0f);
    processor.displayKnocks = 2147483647;

    const auto message = editor->makeStateMessage();
    EXPECT_EQ (static_cast<double> (message["params"]["speed"]), 20.0);
    EXPECT_EQ (static_cast<int> (message["knocks"]), 2147483647);
    EXPECT_TRUE (juce::JSON::toString (message, true).contains (R"("knocks": 2147483647,)"));
}

// The editor starts a 16 ms timer and loads the page address once on construction. Each tick emits
// one kv_state with the current message, and a tick while webView is hidden emits nothing.
TEST_F (StateMessage, SentAtEveryTickWhileVisible)
{
    EXPECT_TRUE (editor->isTimerRunning());
    EXPECT_EQ (editor->getTimerInterval(), 16);
    ASSERT_EQ (backend->visited, juce::StringArray ({ "test://kivara/" }));

    publishLiveState();

    for (int tick = 0; tick < 3; ++tick)
        editor->timerCallback();

    ASSERT_EQ (backend->emitted.size(), 3u);

    for (const auto& [name, json] : backend->emitted)
    {
        EXPECT_EQ (name, "kv_state");
        EXPECT_EQ (json, juce::JSON::toString (editor->makeStateMessage(), true));
    }

    editor->webView.setVisible (false);
    editor->timerCallback();
    EXPECT_EQ (backend->emitted.size(), 3u);

    editor->webView.setVisible (true);
    editor->timerCallback();
    EXPECT_EQ (backend->emitted.size(), 4u);
}

/** A host that installed a comma-decimal global C++ locale before opening the window. */
class StateMessageUnderCommaLocale : public StateMessage
{
protected:
    // Runs after the comma member has installed the locale, and asserts that 0.5 really formats as
    // "0,5" before the editor exists, so the test cannot pass just because the locale had no
    // effect.
    void SetUp() override
    {
        std::ostringstream stream;
        stream << 0.5;
        ASSERT_EQ (stream.str(), "0,5");

        StateMessage::SetUp();
    }

    // Constructed with the fixture object, before SetUp runs.
    ScopedGlobalLocale comma { commaDecimalLocale() };
};

// Even with the global C++ locale printing commas, the emitted kv_state text must match
// publishedStateText byte for byte.
TEST_F (StateMessageUnderCommaLocale, GoesOutAsTheSameJsonText)
{
    publishLiveState();
    editor->timerCallback();

    ASSERT_EQ (backend->emitted.size(), 1u);
    EXPECT_EQ (backend->emitted[0].first, "kv_state");
    EXPECT_EQ (backend->emitted[0].second, publishedStateText);
}

} // namespace
} // namespace kivara::test
