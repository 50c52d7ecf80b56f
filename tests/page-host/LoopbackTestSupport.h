/*
 * Test helpers that speak HTTP over raw sockets to a server on 127.0.0.1. httpExchange opens a
 * connection, sends one request and reads until the peer closes. parseReply then splits the
 * status, head and body, undoing chunked transfer encoding. StreamReader keeps a connection open
 * for event streams: a background thread appends every byte received under a mutex, and waitFor
 * and waitForEnd poll that shared text every 5 ms until a deadline. makeRequest always adds
 * "Connection: close", so reading until the close ends each exchange.
 */
#pragma once

#include "WebView.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivara::test
{

/** A socket to 127.0.0.1:port, or -1 with errno set. */
inline int connectToLoopback (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (fd < 0)
        return -1;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        // The error is saved before close, which may overwrite errno, and then restored so the
        // caller sees why connect failed.
        const auto error = errno;
        ::close (fd);
        errno = error;
        return -1;
    }

    return fd;
}

inline bool sendAll (int fd, const std::string& data)
{
    for (std::size_t sent = 0; sent < data.size();)
    {
        // MSG_NOSIGNAL makes a write to a peer that already closed fail with an error instead of
        // raising SIGPIPE in the test process; the loop covers partial writes.
        const auto n = ::send (fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);

        if (n <= 0)
            return false;

        sent += (std::size_t) n;
    }

    return true;
}

/** Reads what arrives within the time limit, until the peer closes. */
inline std::string readUntilClosed (int fd, int timeoutMs = 5000)
{
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    for (;;)
    {
        // The time left is recomputed on each round, so the total wait stays within timeoutMs
        // however many pieces arrive; a timeout, a poll error or a close all end the loop with
        // whatever arrived so far.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        pollfd p { fd, POLLIN, 0 };

        if (left <= 0 || ::poll (&p, 1, (int) left) <= 0)
            break;

        char buffer[4096];
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

        if (n <= 0)
            break;

        received.append (buffer, (std::size_t) n);
    }

    return received;
}

/** A request as bytes; an empty host leaves the Host header out. */
inline std::string makeRequest (const std::string& method, const std::string& target, const std::string& host,
                                const std::string& body = {}, const std::string& extraHeaders = {})
{
    std::string text = method + " " + target + " HTTP/1.1\r\n";

    if (! host.empty())
        text += "Host: " + host + "\r\n";

    text += "Connection: close\r\n" + extraHeaders;

    // A POST always carries a length, "Content-Length: 0" when it has no body, while other methods
    // get one only when there is a body.
    if (! body.empty() || method == "POST")
        text += "Content-Length: " + std::to_string (body.size()) + "\r\n";

    return text + "\r\n" + body;
}

struct Reply
{
    int status = 0;
    std::string head; // status line and headers
    std::string body; // de-chunked

    // The prefix must follow a CRLF, so only header lines match and never the status line, and
    // case is ignored, so "content-type: text" matches "Content-Type:".
    bool hasHeader (const std::string& prefix) const
    {
        std::string lower (head);

        for (auto& c : lower)
            c = (char) std::tolower ((unsigned char) c);

        std::string wanted ("\r\n" + prefix);

        for (auto& c : wanted)
            c = (char) std::tolower ((unsigned char) c);

        return lower.find (wanted) != std::string::npos;
    }
};

inline std::string dechunk (const std::string& data)
{
    std::string body;
    std::size_t at = 0;

    for (;;)
    {
        const auto lineEnd = data.find ("\r\n", at);

        if (lineEnd == std::string::npos)
            break;

        // Each chunk is a hex size line, the data, then CRLF; "5\r\nhello\r\n0\r\n\r\n" yields
        // "hello", and a zero size or a chunk cut short ends the body.
        const auto size = std::stoul (data.substr (at, lineEnd - at), nullptr, 16);

        if (size == 0 || lineEnd + 2 + size > data.size())
            break;

        body += data.substr (lineEnd + 2, size);
        // Two extra bytes skip the CRLF that follows the chunk data.
        at = lineEnd + 2 + size + 2;
    }

    return body;
}

inline Reply parseReply (const std::string& raw)
{
    Reply reply;
    const auto headEnd = raw.find ("\r\n\r\n");

    // A reply that is not HTTP/1.1 or has no blank line after its head keeps status 0.
    if (raw.rfind ("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos)
        return reply;

    // Offset 9 is just past "HTTP/1.1 ", where the three status digits start.
    reply.status = std::stoi (raw.substr (9, 3));
    reply.head = raw.substr (0, headEnd);
    const auto rest = raw.substr (headEnd + 4);
    reply.body = reply.hasHeader ("Transfer-Encoding: chunked") ? dechunk (rest) : rest;
    return reply;
}

/** Sends one request on a new connection and reads the whole reply; status 0 when there was none. */
inline Reply httpExchange (int port, const std::string& request)
{
    const int fd = connectToLoopback (port);

    if (fd < 0)
        return {};

    sendAll (fd, request);
    const auto raw = readUntilClosed (fd);
    ::close (fd);
    return parseReply (raw);
}

/** An event stream read on its own thread: everything received, raw. */
class StreamReader
{
public:
    StreamReader (int port, const std::string& request) : fd (connectToLoopback (port))
    {
        // The reader thread starts only when both connect and send succeeded; otherwise every wait
        // runs out its time limit.
        if (fd >= 0 && sendAll (fd, request))
            reader = std::thread ([this] { read(); });
    }

    ~StreamReader()
    {
        close();
    }

    /** Waits until the text has arrived; false after the time limit. */
    bool waitFor (const std::string& text, int timeoutMs = 5000) const
    {
        // The condition runs while the mutex is held, because the reader thread appends to
        // received at the same time.
        return waitUntil ([&] { return received.find (text) != std::string::npos; }, timeoutMs);
    }

    /** Waits until the server has closed the connection. */
    bool waitForEnd (int timeoutMs = 5000) const
    {
        return waitUntil ([&] { return ended; }, timeoutMs);
    }

    std::string text() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return received;
    }

    /** Leaves without a word, as a page that was closed. */
    void close()
    {
        // shutdown makes the blocked recv in the reader thread return, so join cannot hang; the
        // descriptor is closed only after join, and setting fd to -1 makes a second call do
        // nothing.
        if (fd >= 0)
            ::shutdown (fd, SHUT_RDWR);

        if (reader.joinable())
            reader.join();

        if (fd >= 0)
            ::close (fd);

        fd = -1;
    }

    bool isConnected() const noexcept { return fd >= 0; }

private:
    template <typename Condition>
    bool waitUntil (Condition condition, int timeoutMs) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);

                // The condition is checked once before the deadline test, so text that arrives
                // just at the limit still counts.
                if (condition())
                    return true;
            }

            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    void read()
    {
        for (;;)
        {
            char buffer[4096];
            const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

            // The lock is taken only after recv returns, so the reader never holds the mutex while
            // it blocks.
            const std::lock_guard<std::mutex> lock (mutex);

            if (n <= 0)
            {
                // A close by the peer and a receive error both mark the stream as ended.
                ended = true;
                return;
            }

            received.append (buffer, (std::size_t) n);
        }
    }

    int fd;
    std::thread reader;
    mutable std::mutex mutex;
    std::string received;
    bool ended = false;
};

} // namespace kivara::test
