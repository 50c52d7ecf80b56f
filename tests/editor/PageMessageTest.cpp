/*
 * Tests readPageMessage, which reads the raw text of a page message into an event id, a parsed
 * payload and a byte count, or into nothing. Each MessageCase gives the text and the event id it
 * should yield (empty meaning no event), plus the payload as juce::JSON::toString prints it in
 * one-line form. A single parameterised test compares all three results, including how many bytes
 * the reader reports. Helpers build kv_set messages with a chosen number of payload keys, nesting
 * depth or total size, so that cases can sit exactly on, and one past, the limits the reader
 * enforces.
 */
#include "PageMessage.h"

#include <gtest/gtest.h>

#include <string>

namespace kivara::test
{
namespace
{

// These three ids are what readPageMessage is told is listened for, so a well-formed message with
// any other id, such as kv_other, yields no event.
const juce::StringArray listened { "kv_set", "kv_gesture", "kv_open_site" };

struct MessageCase
{
    // The name generator at the end of INSTANTIATE_TEST_SUITE_P turns this into the test name, so
    // each label must be unique and made only of letters, digits or underscores.
    std::string label;
    std::string text;
    std::string eventId; // empty when nothing may come of the message
    std::string payload; // the payload as the framework writes it
};

// Makes gtest print a case by its label rather than dumping its fields, several of which hold
// binary or very long text.
void PrintTo (const MessageCase& c, std::ostream* os) { *os << c.label; }

class PageMessageReading : public testing::TestWithParam<MessageCase>
{
};

// One body serves every case. If no event is expected it checks only that the result is empty;
// otherwise it checks the id, the printed payload and the length consumed.
TEST_P (PageMessageReading, GivesTheEventAndItsPayloadOrNothing)
{
    const auto& c = GetParam();
    const auto event = readPageMessage (c.text, listened);

    if (c.eventId.empty())
    {
        // The message after << is evaluated only when the check fails, that is, when the optional
        // does hold a value, so event->eventId is read only when it exists.
        EXPECT_FALSE (event.has_value()) << event->eventId;
        return;
    }

    // ASSERT ends the test on failure, so the dereferences below never run on an empty optional.
    ASSERT_TRUE (event.has_value());
    EXPECT_EQ (event->eventId.toStdString(), c.eventId);
    // Passing true asks for the one-line form, which puts a space after each colon and comma; that
    // is why the expected payloads read like {"id": "speed", "value": 4}.
    EXPECT_EQ (juce::JSON::toString (event->payload, true).toStdString(), c.payload);
    // The count must equal the whole input length, including surrounding whitespace, as
    // SpacesEverywhere shows with its leading " \n" and trailing "\r\n ".
    EXPECT_EQ (event->bytes, c.text.size());
}

/** A "kv_set" payload with this many keys: "id", "value" and distinct others. */
std::string payloadWithKeys (int keys)
{
    // The payload starts with its two fixed keys, so the loop adds keys minus 2 more. For example,
    // payloadWithKeys(64) holds id, value and k2 through k63, 64 keys in all.
    std::string text = R"({"id":"speed","value":4)";

    for (int i = 2; i < keys; ++i)
        text += ",\"k" + std::to_string (i) + "\":0";

    return text + "}";
}

/** A "kv_set" payload nested this many levels deep, the payload object itself the first. */
std::string payloadWithLevels (int levels)
{
    // The payload object counts as level one, and each '[' adds one more, so x holds levels-1
    // nested empty arrays. payloadWithLevels(32) puts 31 '[' and then 31 ']' after "x":.
    return R"({"id":"speed","value":4,"x":)" + std::string ((size_t) levels - 1, '[') + std::string ((size_t) levels - 1, ']') + "}";
}

// Wraps a payload in the envelope that puts the event id first, with the id always kv_set.
std::string setMessage (const std::string& payload) { return R"({"eventId":"kv_set","payload":)" + payload + "}"; }

/** The padding that makes a "kv_set" with an extra key "pad" a message of this many bytes. */
std::string paddingFor (size_t size)
{
    // Measures the envelope with an empty pad string and fills the difference with 'x', so the
    // finished message is exactly size bytes. size must be at least the length of that empty-pad
    // message.
    return std::string (size - setMessage (R"({"id":"speed","value":4,"pad":""})").size(), 'x');
}

// Uses the same template that paddingFor measures, so the result's length is exactly the size
// asked for.
std::string messageOfSize (size_t size) { return setMessage (R"({"id":"speed","value":4,"pad":")" + paddingFor (size) + "\"}"); }

// In the limit cases the expected payload is the framework's own parse of the same payload,
// printed back. What they test is acceptance versus rejection: 64 against 65 keys, 32 against 33
// levels, and maxPageMessageBytes against one byte more.
INSTANTIATE_TEST_SUITE_P (
    Cases, PageMessageReading,
    testing::Values (
        MessageCase { "AsTheBridgeSendsIt", R"({"eventId":"kv_set","payload":{"id":"speed","value":4}})", "kv_set",
                      R"({"id": "speed", "value": 4})" },
        MessageCase { "PayloadFirst", R"({"payload":{"id":"speed","on":true},"eventId":"kv_gesture"})", "kv_gesture",
                      R"({"id": "speed", "on": true})" },
        MessageCase { "SpacesEverywhere", " \n{ \"eventId\" :\t\"kv_set\" , \"payload\" : [ 1 , \"}\" ] }\r\n ", "kv_set",
                      R"([1, "}"])" },
        MessageCase { "EscapedEventId", R"({"eventId":"kv\u005fset","payload":1})", "kv_set", "1" },
        MessageCase { "EmptyPayloadObject", R"({"eventId":"kv_open_site","payload":{}})", "kv_open_site", "{}" },
        MessageCase { "NoPayload", R"({"eventId":"kv_open_site"})", "kv_open_site", "null" },
        MessageCase { "TextPayload", R"({"eventId":"kv_set","payload":"a \"{[\" b"})", "kv_set", R"("a \"{[\" b")" },
        MessageCase { "OtherMembersAreNotRead", R"({"x":{"y":[[[{"z":"]}"}]]]},"eventId":"kv_set","w":'}',"payload":2})", "kv_set", "2" },
        MessageCase { "LaterEventIdCounts", R"({"eventId":"kv_gesture","payload":3,"eventId":"kv_set"})", "kv_set", "3" },
        MessageCase { "LaterPayloadCounts", R"({"eventId":"kv_set","payload":3,"payload":4})", "kv_set", "4" },
        MessageCase { "LaterEventIdThatIsNoText", R"({"eventId":"kv_set","payload":3,"eventId":7})", "" },
        MessageCase { "NobodyListens", R"({"eventId":"kv_other","payload":{}})", "" },
        MessageCase { "NamesMatchExactly", R"({"eventId":"KV_SET","payload":{}})", "" },
        MessageCase { "NumberEventId", R"({"eventId":18,"payload":{}})", "" },
        MessageCase { "NoEventId", R"({"payload":{}})", "" },
        MessageCase { "BrokenEscapeInEventId", R"({"eventId":"kv_set\u00","payload":{}})", "" },
        MessageCase { "UnreadablePayload", R"({"eventId":"kv_set","payload":{"id":"speed" "value":4}})", "" },
        MessageCase { "PayloadWithAnOverlongNumber", R"({"eventId":"kv_set","payload":{"value":99999999999999999999}})", "" },
        MessageCase { "ArrayMessage", R"([{"eventId":"kv_set","payload":{}}])", "" },
        MessageCase { "TextMessage", R"("kv_set")", "" },
        MessageCase { "Empty", "", "" },
        MessageCase { "Unclosed", R"({"eventId":"kv_set","payload":{})", "" },
        MessageCase { "UnclosedPayloadString", R"({"eventId":"kv_set","payload":"abc})", "" },
        MessageCase { "MissingColon", R"({"eventId" "kv_set","payload":{}})", "" },
        MessageCase { "MissingComma", R"({"eventId":"kv_set" "payload":{}})", "" },
        MessageCase { "MissingValue", R"({"eventId":"kv_set","payload":})", "" },
        MessageCase { "SingleQuotedKey", R"({'eventId':"kv_set","payload":{}})", "" },
        MessageCase { "EmptyKey", R"({"":1,"eventId":"kv_set","payload":{}})", "" },
        MessageCase { "TrailingText", R"({"eventId":"kv_set","payload":{}} {})", "" },
        MessageCase { "ZeroByte", std::string (R"({"eventId":"kv_set","payload":{}})") + '\0', "" },
        MessageCase { "BrokenUtf8", "{\"eventId\":\"kv_set\",\"payload\":\"\xff\"}", "" },
        MessageCase { "OverlongBracket", "{\"eventId\":\"kv_set\",\"payload\":\xc1\xbb}", "" },
        MessageCase { "OverlongQuoteInText", "{\"eventId\":\"kv_set\",\"payload\":\"\xe0\x80\xa2\"}", "" },
        MessageCase { "Surrogate", "{\"eventId\":\"kv_set\",\"payload\":\"\xed\xa0\x80\"}", "" },
        MessageCase { "PastTheLastCharacter", "{\"eventId\":\"kv_set\",\"payload\":\"\xf4\x90\x80\x80\"}", "" },
        MessageCase { "TruncatedCharacter", "{\"eventId\":\"kv_set\",\"payload\":\"\xe2\x82\"}", "" },
        MessageCase { "TextOfEveryLength", "{\"eventId\":\"kv_set\",\"payload\":\"\x24\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88\"}",
                      "kv_set", R"("$\u00a2\u20ac\ud800\udf48")" },
        // The limits on keys and nesting are the payload's own.
        MessageCase { "PayloadOf64Keys", setMessage (payloadWithKeys (64)), "kv_set",
                      juce::JSON::toString (juce::JSON::parse (payloadWithKeys (64)), true).toStdString() },
        MessageCase { "PayloadOf65Keys", setMessage (payloadWithKeys (65)), "" },
        MessageCase { "PayloadOf32Levels", setMessage (payloadWithLevels (32)), "kv_set",
                      juce::JSON::toString (juce::JSON::parse (payloadWithLevels (32)), true).toStdString() },
        MessageCase { "PayloadOf33Levels", setMessage (payloadWithLevels (33)), "" },
        MessageCase { "MessageAtTheSizeLimit", messageOfSize (maxPageMessageBytes), "kv_set",
                      R"({"id": "speed", "value": 4, "pad": ")" + paddingFor (maxPageMessageBytes) + "\"}" },
        MessageCase { "MessagePastTheSizeLimit", messageOfSize (maxPageMessageBytes + 1), "" }),
    [] (const testing::TestParamInfo<MessageCase>& info) { return info.param.label; });

} // namespace
} // namespace kivara::test
