/*
 * Frames messages for a byte-stream socket and builds the script that hands an event to the page.
 * A frame is a 4-byte little-endian body length, then a kind byte, then that kind's fields, each
 * led by its own 4-byte length. encode builds one frame. FrameReader gathers received bytes and
 * cuts whole frames out of them, and after the first malformed frame it stays broken. OutputQueue
 * holds frames up to a byte limit and sends them without blocking, resuming a partly sent frame.
 * readInto feeds a reader at most a budget of bytes per call.
 */
#include "Channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kivara::channel
{

namespace
{

// Least significant byte first, so 300 gives 2c 01 00 00; only the low 32 bits are kept, and
// encode keeps every length within maxFrameBytes.
void appendLength (std::string& out, std::size_t length)
{
    for (int i = 0; i < 4; ++i)
        out.push_back ((char) ((length >> (8 * i)) & 0xff));
}

// Inverse of appendLength; each byte goes through uint8_t so that a byte of 0x80 or above is not
// sign-extended into the higher bits.
std::uint32_t readLength (const char* p)
{
    std::uint32_t length = 0;

    for (int i = 3; i >= 0; --i)
        length = (length << 8) | (std::uint8_t) p[i];

    return length;
}

/** How many fields each kind carries; 0 for a kind this side does not know. */
std::size_t fieldCount (std::uint8_t kind)
{
    // A byte matching no enumerator falls through the switch to 0, which next() treats as a broken
    // stream.
    switch ((Kind) kind)
    {
        case Kind::script:
        case Kind::navigate:
        case Kind::ready:
        case Kind::event:
        case Kind::failed:
            return 1;
        case Kind::emit:
        case Kind::request:
            return 2;
        case Kind::resource:
            return 4;
    }

    return 0;
}

// Lead bytes c0, c1 and f5 to ff are rejected outright: they could only begin overlong two-byte
// forms or values past U+10FFFF.
bool isUtf8 (std::string_view text)
{
    std::size_t i = 0;

    while (i < text.size())
    {
        const auto c = (std::uint8_t) text[i];
        std::size_t extra;
        std::uint32_t value;

        if (c < 0x80)
        {
            ++i;
            continue;
        }

        if (c >= 0xc2 && c <= 0xdf)      { extra = 1; value = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { extra = 2; value = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { extra = 3; value = c & 0x07; }
        else return false;

        // A sequence cut off by the end of the text fails; for example, a lone e2 as the last
        // byte.
        if (i + extra >= text.size())
            return false;

        for (std::size_t k = 1; k <= extra; ++k)
        {
            const auto next = (std::uint8_t) text[i + k];

            if ((next & 0xc0) != 0x80)
                return false;

            value = (value << 6) | (next & 0x3f);
        }

        // Overlong forms, surrogates and values past the last code point.
        if ((extra == 2 && value < 0x800) || (extra == 3 && (value < 0x10000 || value > 0x10ffff))
            || (value >= 0xd800 && value <= 0xdfff))
            return false;

        i += extra + 1;
    }

    return true;
}

} // namespace

// body counts the kind byte plus 4 bytes and the data for each field, so the fields "ab" and ""
// give body 1 + 6 + 4 = 11 and a 15-byte frame. A frame over maxFrameBytes comes back empty, which
// OutputQueue::push refuses.
std::string encode (Kind kind, std::initializer_list<std::string_view> fields)
{
    std::size_t body = 1;

    for (const auto& field : fields)
        body += 4 + field.size();

    if (body > maxFrameBytes)
        return {};

    std::string frame;
    frame.reserve (4 + body);
    appendLength (frame, body);
    frame.push_back ((char) kind);

    for (const auto& field : fields)
    {
        appendLength (frame, field.size());
        frame.append (field.data(), field.size());
    }

    return frame;
}

//==============================================================================
void FrameReader::append (const char* data, std::size_t size)
{
    // A broken reader never recovers, so bytes after a bad frame are dropped rather than misread.
    if (isBroken)
        return;

    // Consumed bytes go before the buffer grows again.
    if (start > 0 && start == buffer.size())
    {
        buffer.clear();
        start = 0;
    }
    else if (start > maxFrameBytes)
    {
        // Compacting only after more than maxFrameBytes have been consumed spreads the cost of the
        // erase over many frames.
        buffer.erase (0, start);
        start = 0;
    }

    buffer.append (data, size);
}

FrameReader::Result FrameReader::next (Message& message)
{
    if (isBroken)
        return Result::broken;

    // start is the offset of the first byte not yet handed out as a message.
    const auto available = buffer.size() - start;

    if (available < 4)
        return Result::needMore;

    const char* frame = buffer.data() + start;
    const auto length = readLength (frame);

    // A kind byte at least; never more than either side may send.
    if (length < 1 || length > maxFrameBytes)
    {
        isBroken = true;
        return Result::broken;
    }

    // The kind byte is checked as soon as it arrives, so an unknown kind breaks the stream without
    // waiting for the whole body.
    if (available < 5)
        return Result::needMore;

    const auto count = fieldCount ((std::uint8_t) frame[4]);

    if (count == 0)
    {
        isBroken = true;
        return Result::broken;
    }

    if (available < 4 + (std::size_t) length)
        return Result::needMore;

    Message parsed;
    parsed.kind = (Kind) (std::uint8_t) frame[4];

    std::size_t at = 5;
    const std::size_t end = 4 + (std::size_t) length;

    for (std::size_t i = 0; i < count; ++i)
    {
        // at never passes end, so this subtraction cannot wrap.
        if (end - at < 4)
        {
            isBroken = true;
            return Result::broken;
        }

        const auto fieldLength = readLength (frame + at);
        at += 4;

        // Compared with the bytes remaining, so a field cannot run past its frame into the next
        // one.
        if (fieldLength > end - at)
        {
            isBroken = true;
            return Result::broken;
        }

        parsed.fields.emplace_back (frame + at, fieldLength);
        at += fieldLength;
    }

    // Every byte of the frame belongs to its fields.
    if (at != end)
    {
        isBroken = true;
        return Result::broken;
    }

    // message is written only on success; after needMore or broken the caller's message is
    // unchanged.
    start += end;
    message = std::move (parsed);
    return Result::message;
}

//==============================================================================
bool OutputQueue::push (std::string frame)
{
    // Keeps the queued total at or below limit; an empty frame, such as a failed encode, is
    // refused.
    if (frame.empty() || queuedBytes + frame.size() > limit)
        return false;

    queuedBytes += frame.size();
    frames.push_back (std::move (frame));
    return true;
}

OutputQueue::Flush OutputQueue::writeTo (int fd)
{
    while (! frames.empty())
    {
        const auto& frame = frames.front();
        // written is the offset into the front frame and survives between calls, so a partial send
        // resumes where it stopped; MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE.
        const auto sent = ::send (fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (sent < 0)
        {
            if (errno == EINTR)
                continue;

            // The socket is full; the caller calls writeTo again later and the frames stay queued.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Flush::pending;

            return Flush::broken;
        }

        written += (std::size_t) sent;

        if (written == frame.size())
        {
            queuedBytes -= frame.size();
            frames.pop_front();
            written = 0;
        }
    }

    return Flush::done;
}

ReadResult readInto (int fd, FrameReader& reader, std::size_t budget)
{
    char chunk[16384];
    bool gotSome = false;

    while (budget > 0)
    {
        // Never asks for more than the remaining budget, so one call reads at most budget bytes.
        const auto got = ::recv (fd, chunk, std::min (sizeof (chunk), budget), MSG_DONTWAIT);

        if (got < 0)
        {
            if (errno == EINTR)
                continue;

            // data if an earlier recv in this call got bytes, otherwise wouldBlock.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return gotSome ? ReadResult::data : ReadResult::wouldBlock;

            return ReadResult::closed;
        }

        // recv returns 0 when the peer has shut down its side of the connection.
        if (got == 0)
            return ReadResult::closed;

        reader.append (chunk, (std::size_t) got);
        budget -= (std::size_t) got;
        gotSome = true;
    }

    return ReadResult::data;
}

//==============================================================================
std::string toStringLiteral (std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve (text.size() + 2);
    out.push_back ('"');

    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Bytes from 0x80 up are copied unchanged, apart from the three-byte sequences for U+2028
        // and U+2029.
        const auto c = (std::uint8_t) text[i];

        if (c == '"' || c == '\\')
        {
            out.push_back ('\\');
            out.push_back ((char) c);
        }
        else if (c < 0x20 || c == 0x7f || c == '<')
        {
            // '<' too, so that the text can never close a script element it is written into.
            out += "\\u00";
            out.push_back (hex[c >> 4]);
            out.push_back (hex[c & 15]);
        }
        else if (c == 0xe2 && i + 2 < text.size() && (std::uint8_t) text[i + 1] == 0x80
                 && ((std::uint8_t) text[i + 2] == 0xa8 || (std::uint8_t) text[i + 2] == 0xa9))
        {
            // U+2028 and U+2029 end a line in older script readers.
            out += (std::uint8_t) text[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
            // Skips the two continuation bytes already written out as the escape.
            i += 2;
        }
        else
        {
            out.push_back ((char) c);
        }
    }

    out.push_back ('"');
    return out;
}

std::string makeDeliverScript (std::string_view eventId, std::string_view payloadJson)
{
    // Text that is not valid UTF-8 gives an empty script, since toStringLiteral copies high bytes
    // through unchecked.
    if (! isUtf8 (eventId) || ! isUtf8 (payloadJson))
        return {};

    // The bridge drops what nobody listens to, and is absent until the page has started.
    return "(function(){var j=window.__JUCE__;if(j&&j.transport)j.transport.deliver(" + toStringLiteral (eventId) + ","
           + toStringLiteral (payloadJson) + ");})();";
}

} // namespace kivara::channel
