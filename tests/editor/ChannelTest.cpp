/*
 * Exercises the editor's framed channel. A frame is a 4-byte little-endian length, then one kind
 * byte, then each field as a 4-byte little-endian length and its bytes. FrameReader takes appended
 * bytes in any cuts and hands out whole messages, asks for more, or reports broken, and once
 * broken it stays broken. OutputQueue holds frames up to a byte ceiling and writes what a socket
 * takes, while readInto fills a reader from a socket. makeDeliverScript turns an event name and
 * text into a guarded script call, and refuses text that is not UTF-8.
 */
#include "Channel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kivara::channel
{
namespace
{

// Little-endian bytes, lowest first: 19 gives 0x13, 0, 0, 0.
std::string le32 (std::uint32_t v)
{
    return { (char) (v & 0xff), (char) ((v >> 8) & 0xff), (char) ((v >> 16) & 0xff), (char) (v >> 24) };
}

// Drains every complete message and leaves the result that stopped the loop in last, so a caller
// can tell needMore from broken.
std::vector<Message> readAll (FrameReader& reader, FrameReader::Result& last)
{
    std::vector<Message> messages;
    Message message;

    while ((last = reader.next (message)) == FrameReader::Result::message)
        messages.push_back (message);

    return messages;
}

TEST (ChannelFrames, EncodeLengthKindAndFields)
{
    // The length 19 counts the kind byte, each field's 4-byte length and its bytes, but not the
    // length word itself. Kind::emit travels as byte 3.
    const auto frame = encode (Kind::emit, { "kv_state", "{}" });
    EXPECT_EQ (frame, le32 (1 + 4 + 8 + 4 + 2) + "\x03" + le32 (8) + "kv_state" + le32 (2) + "{}");

    // Empty fields and bytes of every value travel as they are.
    const std::string binary ("\0\xff\r\n", 4);
    FrameReader reader;
    const auto both = encode (Kind::resource, { "7", "1", "", binary });
    reader.append (both.data(), both.size());

    Message message;
    ASSERT_EQ (reader.next (message), FrameReader::Result::message);
    EXPECT_EQ (message.kind, Kind::resource);
    EXPECT_EQ (message.fields, (std::vector<std::string> { "7", "1", "", binary }));
    EXPECT_EQ (reader.next (message), FrameReader::Result::needMore);
}

TEST (ChannelFrames, ArriveWholeWhateverTheBytesAreCutInto)
{
    const auto stream = encode (Kind::ready, { "4194305" }) + encode (Kind::request, { "1", "/skin/knob.js" })
                        + encode (Kind::event, { R"({"eventId":"kv_set","payload":{"id":"speed","value":4}})" });

    // Cuts of 1, 2, 3, 5, 13 and 64 bytes split lengths, kinds and fields at every kind of
    // boundary. After each cut the reader must only ever want more, and at the end nothing may
    // stay buffered.
    for (const std::size_t piece : { 1u, 2u, 3u, 5u, 13u, 64u })
    {
        FrameReader reader;
        std::vector<Message> got;
        FrameReader::Result last {};

        for (std::size_t at = 0; at < stream.size(); at += piece)
        {
            reader.append (stream.data() + at, std::min (piece, stream.size() - at));
            for (auto& m : readAll (reader, last))
                got.push_back (m);
            ASSERT_EQ (last, FrameReader::Result::needMore) << piece;
        }

        ASSERT_EQ (got.size(), 3u) << piece;
        EXPECT_EQ (got[0].kind, Kind::ready);
        EXPECT_EQ (got[0].fields[0], "4194305");
        EXPECT_EQ (got[1].fields[1], "/skin/knob.js");
        EXPECT_EQ (got[2].kind, Kind::event);
        EXPECT_EQ (reader.buffered(), 0u);
    }
}

TEST (ChannelFrames, TheLargestFrameFitsAndOneByteMoreIsNeverMade)
{
    // maxFrameBytes counts everything after the length word. One kind byte plus a 4-byte field
    // length leaves maxFrameBytes - 5 bytes for the single field.
    const std::string most (maxFrameBytes - 1 - 4, 'x');
    const auto frame = encode (Kind::script, { most });
    ASSERT_EQ (frame.size(), 4 + maxFrameBytes);

    FrameReader reader;
    reader.append (frame.data(), frame.size());
    Message message;
    ASSERT_EQ (reader.next (message), FrameReader::Result::message);
    EXPECT_EQ (message.fields[0].size(), most.size());

    // A frame one byte over the limit is not made at all; encode returns an empty string.
    EXPECT_TRUE (encode (Kind::script, { most + "y" }).empty());
}

struct BrokenCase
{
    std::string label;
    std::string bytes;
};

void PrintTo (const BrokenCase& c, std::ostream* os) { *os << c.label; }

class ChannelBrokenFrame : public testing::TestWithParam<BrokenCase>
{
};

TEST_P (ChannelBrokenFrame, DropsThePeerAndStaysBroken)
{
    FrameReader reader;
    const auto bytes = GetParam().bytes;
    reader.append (bytes.data(), bytes.size());

    Message message;
    EXPECT_EQ (reader.next (message), FrameReader::Result::broken);

    // Nothing after a broken frame is ever read as a message.
    const auto good = encode (Kind::ready, { "0" });
    reader.append (good.data(), good.size());
    EXPECT_EQ (reader.next (message), FrameReader::Result::broken);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ChannelBrokenFrame,
    testing::Values (
        // A length past the limit is refused from its four bytes, before any of the body is held.
        BrokenCase { "Oversized", le32 ((std::uint32_t) maxFrameBytes + 1) },
        BrokenCase { "Huge", le32 (0xffffffffu) },
        BrokenCase { "Empty", le32 (0) + "\x10" },
        BrokenCase { "UnknownKind", le32 (5) + "\x63" + le32 (0) },
        BrokenCase { "FieldPastTheFrame", le32 (1 + 4 + 1) + "\x10" + le32 (9) + "x" },
        BrokenCase { "MissingField", le32 (1 + 4 + 1) + "\x11" + le32 (1) + "x" },
        BrokenCase { "BytesLeftOver", le32 (1 + 4 + 1 + 1) + "\x10" + le32 (1) + "xy" },
        BrokenCase { "HeaderCutShort", le32 (1 + 2) + "\x10" + "ab" }),
    [] (const testing::TestParamInfo<BrokenCase>& info) { return info.param.label; });

TEST (ChannelFrames, AGoodFrameBeforeABrokenOneIsStillRead)
{
    FrameReader reader;
    // A valid frame, then a length word of 0xffffffff: the frame is handed out first, and the
    // reader breaks only when it reaches the bad length.
    const auto bytes = encode (Kind::failed, { "load" }) + le32 (0xffffffffu);
    reader.append (bytes.data(), bytes.size());

    FrameReader::Result last {};
    const auto messages = readAll (reader, last);
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].fields[0], "load");
    EXPECT_EQ (last, FrameReader::Result::broken);
}

//==============================================================================
class SocketPair : public testing::Test
{
protected:
    // A connected stream pair; close-on-exec keeps the descriptors out of any child process.
    void SetUp() override { ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }

    void TearDown() override
    {
        for (const auto fd : ends)
            if (fd >= 0)
                ::close (fd);
    }

    // -1 marks an end already closed by the test, so TearDown skips it.
    int ends[2] { -1, -1 };
};

TEST_F (SocketPair, AQueueForAPeerThatDoesNotReadIsBoundedAndLosesNoFrameItTook)
{
    OutputQueue queue (256 * 1024);
    // Each frame is 4 + 1 + 4 + 8 + 4 + 1000 = 1021 bytes. 2000 of them, about 2 MB, are more than
    // the socket and the 256 KiB queue can hold while nothing reads.
    const auto frame = encode (Kind::emit, { "kv_state", std::string (1000, 's') });

    int taken = 0;
    auto flush = OutputQueue::Flush::done;

    for (int i = 0; i < 2000; ++i)
    {
        if (queue.push (frame))
            ++taken;

        flush = queue.writeTo (ends[0]);
        ASSERT_NE (flush, OutputQueue::Flush::broken);
    }

    // The socket filled up, then the queue; the rest was dropped whole.
    EXPECT_EQ (flush, OutputQueue::Flush::pending);
    EXPECT_LE (queue.size(), 256u * 1024u);
    EXPECT_LT (taken, 2000);

    // Reading everything gives exactly the frames taken, each intact.
    FrameReader reader;
    int got = 0;

    // The loop alternates flushing and reading until the queue is empty and the reader's socket
    // has nothing more. Each frame it gets must carry its full 1000-byte field.
    for (;;)
    {
        queue.writeTo (ends[0]);
        const auto result = readInto (ends[1], reader);
        Message message;

        while (reader.next (message) == FrameReader::Result::message)
        {
            ASSERT_EQ (message.fields[1].size(), 1000u);
            ++got;
        }

        if (queue.empty() && result == ReadResult::wouldBlock)
            break;
    }

    EXPECT_EQ (got, taken);
}

TEST_F (SocketPair, APeerThatLeftIsSeenOnBothPaths)
{
    ::close (ends[1]);
    ends[1] = -1;

    OutputQueue queue;
    ASSERT_TRUE (queue.push (encode (Kind::navigate, { pageRoot })));
    EXPECT_EQ (queue.writeTo (ends[0]), OutputQueue::Flush::broken); // and no SIGPIPE ends the test

    FrameReader reader;
    EXPECT_EQ (readInto (ends[0], reader), ReadResult::closed);
}

//==============================================================================
TEST (ChannelDeliverScript, CarriesAnyTextAsStringLiterals)
{
    // Both strings become JavaScript string literals, and the call runs only when the bridge and
    // its transport exist.
    EXPECT_EQ (makeDeliverScript ("kv_state", R"({"a": "x\"y"})"),
               R"JS((function(){var j=window.__JUCE__;if(j&&j.transport)j.transport.deliver("kv_state","{\"a\": \"x\\\"y\"}");})();)JS");

    EXPECT_EQ (toStringLiteral ("</script>\n\t\x01\x7f"), R"("\u003c/script>\u000a\u0009\u0001\u007f")");
    EXPECT_EQ (toStringLiteral ("\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xbc"), "\"\\u2028|\\u2029|\xc3\xbc\"");
    EXPECT_EQ (toStringLiteral ("\\"), R"("\\")");
}

TEST (ChannelDeliverScript, TextThatIsNotUtf8IsNotDelivered)
{
    // None of these byte strings is well-formed UTF-8. Either argument being bad yields an empty
    // script.
    for (const std::string bad : { std::string ("\xff"), std::string ("\xc3"), std::string ("\xc0\xaf"),
                                   std::string ("\xed\xa0\x80"), std::string ("\xf4\x90\x80\x80"), std::string ("a\xe2\x80") })
    {
        EXPECT_TRUE (makeDeliverScript ("kv_state", bad).empty()) << bad.size();
        EXPECT_TRUE (makeDeliverScript (bad, "{}").empty());
    }

    // Well-formed multi-byte text, up to four bytes per character, is accepted.
    EXPECT_FALSE (makeDeliverScript ("kv_state", "\xf0\x9f\x8e\x90 \xc3\xbc").empty());
}

} // namespace
} // namespace kivara::channel
