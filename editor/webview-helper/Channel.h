#pragma once

// The channel between the editor and the process that shows its page: one stream socket of a
// socketpair, carrying frames. A frame is a 32-bit little-endian length, then that many bytes:
// one byte naming the kind of message, then its fields, each a 32-bit little-endian length and
// its bytes. Plain C++ and POSIX, compiled by the plug-in, the view helper and the test tools.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kivara::channel
{

/** The largest frame body either side sends or accepts; a larger length breaks the framing. */
constexpr std::size_t maxFrameBytes = 1u << 20;

/** What one side keeps queued for a peer that reads slowly; beyond it new messages are dropped. */
constexpr std::size_t maxQueuedBytes = 4u << 20;

/** The channel's descriptor in the view process. */
constexpr int viewDescriptor = 3;

/** The page's origin in the view, and the root under which its resources are asked for. */
constexpr const char* pageRoot = "kivara://page/";

enum class Kind : std::uint8_t
{
    // editor to view
    script = 1,   // {source}: runs in the page's top frame before any script of the page
    navigate = 2, // {url}
    emit = 3,     // {eventId, payloadJson}: handed to the page's listeners
    resource = 4, // {requestId, found "1" or "0", mimeType, bytes}: the answer to a request

    // view to editor
    ready = 16,   // {windowId}: the X window to embed, "0" when there is none
    request = 17, // {requestId, path}: a resource behind the page root, the path beginning with "/"
    event = 18,   // {messageJson}: what the page sent, {"eventId": ..., "payload": ...}
    failed = 19,  // {reason}: the view cannot show the page any more
};

struct Message
{
    Kind kind {};
    std::vector<std::string> fields;
};

/** The frame for a message, or an empty string when it would be larger than maxFrameBytes. */
std::string encode (Kind kind, std::initializer_list<std::string_view> fields);

/** Collects bytes as they arrive and cuts them into messages. */
class FrameReader
{
public:
    enum class Result
    {
        message,  // one message was taken out
        needMore, // no whole frame yet
        broken    // the peer broke the framing: drop it
    };

    void append (const char* data, std::size_t size);
    Result next (Message& message);

    /** Bytes held that belong to no message yet. */
    std::size_t buffered() const noexcept { return buffer.size() - start; }

private:
    std::string buffer;
    std::size_t start = 0;
    bool isBroken = false;
};

/** Frames waiting to be written, up to a limit, written without ever blocking. */
class OutputQueue
{
public:
    explicit OutputQueue (std::size_t limitBytes = maxQueuedBytes) : limit (limitBytes) {}

    /** False, and the frame is dropped, when it is empty or would take the queue past its limit. */
    bool push (std::string frame);

    enum class Flush
    {
        done,    // everything was written
        pending, // the socket is full: write again when it is writable
        broken   // the peer is gone
    };

    Flush writeTo (int fd);

    bool empty() const noexcept { return frames.empty(); }
    std::size_t size() const noexcept { return queuedBytes; }

private:
    std::deque<std::string> frames;
    std::size_t written = 0; // of the first frame
    std::size_t queuedBytes = 0;
    std::size_t limit;
};

enum class ReadResult
{
    data,       // something was read into the reader
    wouldBlock, // nothing to read now
    closed      // end of file or an error: the peer is gone
};

/** Reads what the socket holds now, at most `budget` bytes, into the reader. */
ReadResult readInto (int fd, FrameReader& reader, std::size_t budget = 256 * 1024);

/** The page script that hands one event to the bridge's listeners, or empty for text that is not UTF-8. */
std::string makeDeliverScript (std::string_view eventId, std::string_view payloadJson);

/** A JavaScript string literal for UTF-8 text (quotes, backslashes, controls and line separators escaped). */
std::string toStringLiteral (std::string_view text);

} // namespace kivara::channel
