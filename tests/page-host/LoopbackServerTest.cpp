/*
 * Tests a loopback HTTP server that serves a page and its files under a path made of a random
 * 64-digit hex token, and carries events both ways. A POST to the token's __kivara__/events
 * reaches the host's handlePageEvent, and emitEvent pushes server-sent events to every stream
 * opened with a GET on that same path. The Served fixture starts a server over a RecordingHost,
 * reads the port and token back from the root URL, and builds requests through the support helpers
 * makeRequest, httpExchange and StreamReader. Parameterised suites cover served files, refused
 * requests and script injection into the head; further tests cover event order, stream limits,
 * stopping, and a headless WebView wired through PageBridge.
 */
#include "EditorTestSupport.h"
#include "LoopbackServer.h"
#include "LoopbackTestSupport.h"
#include "PageBridge.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/wait.h>

namespace kivara::test
{
namespace
{

// Sizes the vector from text.size() rather than from a terminating zero, so strings with embedded
// zero bytes such as sealText come through whole.
std::vector<std::byte> bytesOf (const std::string& text)
{
    std::vector<std::byte> bytes (text.size());
    std::memcpy (bytes.data(), text.data(), text.size());
    return bytes;
}

const std::string pageText = "<!DOCTYPE html>\r\n<html><head><title>t</title></head><body>page</body></html>";
const std::string styleText = "body { color: red; }";
// The explicit length of 13 keeps the embedded zero bytes, which a plain char pointer constructor
// would cut off at the first zero.
const std::string sealText ("\x89PNG\r\n\x1a\n\0\0\0x", 13);

/** Serves three files and records every call the server makes, from whatever thread. */
class RecordingHost : public WebViewBackend::Host
{
public:
    // The server calls this from its own threads, so each call takes the lock, records the path
    // and counts itself before matching. Only these three exact paths are served; any other path
    // returns nullopt, which the Unknown and EscapesStayAsSent cases expect to become 404.
    std::optional<WebViewResource> provideResource (const juce::String& path) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        paths.push_back (path.toStdString());
        ++calls;

        if (path == "/")
            return WebViewResource { bytesOf (pageText), "text/html" };
        if (path == "/skin/style.css")
            return WebViewResource { bytesOf (styleText), "text/css" };
        if (path == "/seal.png")
            return WebViewResource { bytesOf (sealText), "image/png" };

        return std::nullopt;
    }

    // Keeps the event id and the payload text exactly as the server passes them, so tests can
    // parse the payload themselves and check that its kinds were kept.
    void handlePageEvent (const juce::String& eventId, const juce::String& payloadJson) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        events.emplace_back (eventId.toStdString(), payloadJson);
        ++calls;
    }

    // Swaps the list out under the lock, so the caller gets a consistent snapshot and the next
    // call starts from empty.
    std::vector<std::pair<std::string, juce::String>> takeEvents()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::exchange (events, {});
    }

    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, juce::String>> events;
    // Counts both kinds of call and is atomic, so the refusal and stop tests can read it without
    // taking the mutex while server threads may still be running.
    std::atomic<int> calls { 0 };
};

/** A running server with its parts taken apart for requests. */
class Served : public testing::Test
{
protected:
    // host is declared before server, so it is built first and destroyed last, and the server
    // never outlives the provider it calls. The bridge script passed here is what the Page cases
    // expect to find injected.
    Served() : server (host, "window.bridge = 1;")
    {
        const auto root = server.getRootURL().toStdString();
        std::smatch match;
        // When the root URL does not have this shape, port stays 0, and
        // ListensOnLoopbackUnderALongFreshToken fails on it instead of every request failing in
        // some less obvious way.
        const std::regex shape (R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{64}/))");

        if (std::regex_match (root, match, shape))
        {
            port = std::stoi (match[1].str());
            rootPath = match[2].str();
        }

        // The server accepts only this exact Host form; the HostByName, HostWithoutPort and
        // HostOtherPort cases show that other forms get 403.
        hostHeader = "127.0.0.1:" + std::to_string (port);
    }

    Reply get (const std::string& target) { return httpExchange (port, makeRequest ("GET", target, hostHeader)); }

    Reply post (const std::string& body, const std::string& extraHeaders = {})
    {
        return httpExchange (port, makeRequest ("POST", rootPath + "__kivara__/events", hostHeader, body, extraHeaders));
    }

    // Returns only the request text, because StreamReader opens its own connection and keeps it
    // open to read the stream.
    std::string streamRequest() const { return makeRequest ("GET", rootPath + "__kivara__/events", hostHeader); }

    RecordingHost host;
    LoopbackServer server;
    int port = 0;
    std::string rootPath, hostHeader;
};

//==============================================================================
TEST_F (Served, ListensOnLoopbackUnderALongFreshToken)
{
    ASSERT_TRUE (server.isRunning());
    ASSERT_GT (port, 0) << server.getRootURL();
    EXPECT_EQ (server.getPort(), port);

    RecordingHost otherHost;
    LoopbackServer other (otherHost, {});
    EXPECT_NE (other.getPort(), port);
    // Compares the path after the port of each root URL, which is the token, so two servers must
    // differ in their tokens as well as in their ports.
    EXPECT_NE (other.getRootURL().fromLastOccurrenceOf (":", false, false).fromFirstOccurrenceOf ("/", false, false),
               server.getRootURL().fromLastOccurrenceOf (":", false, false).fromFirstOccurrenceOf ("/", false, false));

    // Each of the 32 bytes becomes two hex digits, giving 64; two calls in a row must not produce
    // the same token.
    const auto first = LoopbackServer::makeToken (32);
    EXPECT_TRUE (std::regex_match (first, std::regex ("[0-9a-f]{64}")));
    EXPECT_NE (first, LoopbackServer::makeToken (32));
}

struct ResourceCase
{
    std::string label;
    std::string target; // behind the root
    int status;
    std::string mimeType;
    std::string body;
    std::string askedPath; // what the provider was asked, empty when it was not
};

// Makes gtest print the case's label rather than its raw fields, which would include binary
// bodies.
void PrintTo (const ResourceCase& c, std::ostream* os) { *os << c.label; }

class ServedResource : public Served, public testing::WithParamInterface<ResourceCase>
{
};

TEST_P (ServedResource, AnswersFromTheProvider)
{
    const auto& c = GetParam();
    const auto reply = get (rootPath + c.target);

    EXPECT_EQ (reply.status, c.status) << reply.head;
    EXPECT_EQ (reply.body, c.body);

    // The trailing carriage return makes the MIME type match the whole header value, so a value
    // carrying extra parameters after it would fail.
    if (! c.mimeType.empty())
        EXPECT_TRUE (reply.hasHeader ("Content-Type: " + c.mimeType + "\r")) << reply.head;

    EXPECT_FALSE (reply.hasHeader ("Access-Control-")) << reply.head;
    EXPECT_TRUE (reply.hasHeader ("Cache-Control: no-store")) << reply.head;
    // The provider must have been asked exactly once, and with exactly askedPath, or not at all
    // when askedPath is empty.
    EXPECT_EQ (host.paths, c.askedPath.empty() ? std::vector<std::string> {} : std::vector<std::string> { c.askedPath });
}

// The page gets the bridge and the glue at the very start of its head; everything else is byte for byte.
const std::string injectedPage = "<!DOCTYPE html>\r\n<html><head><script>window.bridge = 1;\n"
                                 + juce::File (KIVARA_SOURCE_DIR).getChildFile ("tools/page-host/loopback.js").loadFileAsString().toStdString()
                                 + "</script><title>t</title></head><body>page</body></html>";

// PageWithQuery shows that the query is stripped before the provider is asked for "/".
// EscapesStayAsSent shows that %2F is not decoded, so the provider is asked the literal path and
// answers nothing.
INSTANTIATE_TEST_SUITE_P (
    Cases, ServedResource,
    testing::Values (ResourceCase { "Page", "", 200, "text/html", injectedPage, "/" },
                     ResourceCase { "PageWithQuery", "?reload=1", 200, "text/html", injectedPage, "/" },
                     ResourceCase { "StyleSheet", "skin/style.css", 200, "text/css", styleText, "/skin/style.css" },
                     ResourceCase { "BinaryWithZeros", "seal.png", 200, "image/png", sealText, "/seal.png" },
                     ResourceCase { "Unknown", "skin/other.css", 404, "", "", "/skin/other.css" },
                     ResourceCase { "EscapesStayAsSent", "skin%2Fstyle.css", 404, "", "", "/skin%2Fstyle.css" }),
    [] (const testing::TestParamInfo<ResourceCase>& info) { return info.param.label; });

//==============================================================================
struct RefusalCase
{
    std::string label;
    std::string method;
    std::string target; // {root} and {token} are replaced
    std::string host;   // {port} is replaced; empty for none
    std::string body;
    std::string extraHeaders;
    int status;
};

void PrintTo (const RefusalCase& c, std::ostream* os) { *os << c.label; }

class ServedRefusal : public Served, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P (ServedRefusal, ReachesNothing)
{
    const auto& c = GetParam();
    // rootPath is "/" followed by 64 hex digits and a closing "/", so this takes the token alone.
    const auto token = rootPath.substr (1, 64);
    auto otherToken = token;
    // Changes one digit, '0' to '1' and anything else to '0', giving a token of the same length
    // and shape that still differs from the real one.
    otherToken[10] = otherToken[10] == '0' ? '1' : '0';

    auto fill = [&] (std::string text)
    {
        // Replaces every occurrence of each key, searching again from the start each time. This
        // terminates because none of the values contains a key, and "{port}" does not match inside
        // "{port+1}".
        for (const auto& [key, value] : { std::pair<std::string, std::string> { "{root}", rootPath },
                                          { "{token}", token },
                                          { "{other}", otherToken },
                                          { "{port}", std::to_string (port) },
                                          { "{port+1}", std::to_string (port + 1) } })
            for (auto at = text.find (key); at != std::string::npos; at = text.find (key))
                text.replace (at, key.size(), value);

        return text;
    };

    // Placeholders are filled in the target, the Host value and the extra headers, but never in
    // the body.
    const auto reply = httpExchange (port, makeRequest (c.method, fill (c.target), fill (c.host), c.body, fill (c.extraHeaders)));

    EXPECT_EQ (reply.status, c.status) << reply.head;
    EXPECT_FALSE (reply.hasHeader ("Access-Control-")) << reply.head;
    // No refused request may reach the host, not even the 400 cases whose bodies have to be read
    // before they are refused.
    EXPECT_EQ (host.calls, 0);
}

const std::string event = R"({"eventId":"kv_set","payload":{"id":"speed","value":4}})";

// Token mismatches answer 404 and wrong Host or Origin headers answer 403. A body over the limit
// answers 413, and malformed or overly nested JSON answers 400. TwoHosts adds a second Host header
// through extraHeaders, and Preflight checks that an OPTIONS request from a foreign origin also
// gets no CORS answer.
INSTANTIATE_TEST_SUITE_P (
    Cases, ServedRefusal,
    testing::Values (
        RefusalCase { "NoToken", "GET", "/", "127.0.0.1:{port}", "", "", 404 },
        RefusalCase { "NoTokenFile", "GET", "/skin/style.css", "127.0.0.1:{port}", "", "", 404 },
        RefusalCase { "OtherToken", "GET", "/{other}/", "127.0.0.1:{port}", "", "", 404 },
        RefusalCase { "TokenWithoutSlash", "GET", "/{token}", "127.0.0.1:{port}", "", "", 404 },
        RefusalCase { "LongerToken", "GET", "/{token}0/", "127.0.0.1:{port}", "", "", 404 },
        RefusalCase { "TokenNotFirst", "GET", "/x/{token}/", "127.0.0.1:{port}", "", "", 404 },
        RefusalCase { "HostByName", "GET", "{root}", "localhost:{port}", "", "", 403 },
        RefusalCase { "HostWithoutPort", "GET", "{root}", "127.0.0.1", "", "", 403 },
        RefusalCase { "HostOtherPort", "GET", "{root}", "127.0.0.1:{port+1}", "", "", 403 },
        RefusalCase { "ForeignHost", "GET", "{root}", "kivara.example:{port}", "", "", 403 },
        RefusalCase { "NoHost", "GET", "{root}", "", "", "", 403 },
        RefusalCase { "TwoHosts", "GET", "{root}", "127.0.0.1:{port}", "", "Host: 127.0.0.1:{port}\r\n", 403 },
        RefusalCase { "EventWithoutToken", "POST", "/__kivara__/events", "127.0.0.1:{port}", event, "", 404 },
        RefusalCase { "EventToOtherHost", "POST", "{root}__kivara__/events", "localhost:{port}", event, "", 403 },
        RefusalCase { "EventFromForeignOrigin", "POST", "{root}__kivara__/events", "127.0.0.1:{port}", event,
                      "Origin: http://kivara.example\r\n", 403 },
        RefusalCase { "EventFromNullOrigin", "POST", "{root}__kivara__/events", "127.0.0.1:{port}", event,
                      "Origin: null\r\n", 403 },
        RefusalCase { "EventTooLarge", "POST", "{root}__kivara__/events", "127.0.0.1:{port}",
                      std::string (LoopbackServer::maxRequestBodyBytes + 1, ' '), "", 413 },
        RefusalCase { "EventNotJson", "POST", "{root}__kivara__/events", "127.0.0.1:{port}", "{eventId: kv_set}", "", 400 },
        RefusalCase { "EventWithoutId", "POST", "{root}__kivara__/events", "127.0.0.1:{port}", R"({"payload":{}})", "", 400 },
        RefusalCase { "EventIdNotText", "POST", "{root}__kivara__/events", "127.0.0.1:{port}", R"({"eventId":7})", "", 400 },
        RefusalCase { "EventNotObject", "POST", "{root}__kivara__/events", "127.0.0.1:{port}", R"(["kv_set"])", "", 400 },
        RefusalCase { "EventNotUtf8", "POST", "{root}__kivara__/events", "127.0.0.1:{port}", "{\"eventId\":\"\xff\"}", "", 400 },
        RefusalCase { "EventTooDeep", "POST", "{root}__kivara__/events", "127.0.0.1:{port}",
                      R"({"eventId":"a","payload":)" + std::string (5000, '[') + std::string (5000, ']') + "}", "", 400 },
        RefusalCase { "PostToAFile", "POST", "{root}skin/style.css", "127.0.0.1:{port}", event, "", 404 },
        RefusalCase { "Put", "PUT", "{root}__kivara__/events", "127.0.0.1:{port}", event, "", 404 },
        RefusalCase { "Preflight", "OPTIONS", "{root}__kivara__/events", "127.0.0.1:{port}", "",
                      "Origin: http://kivara.example\r\nAccess-Control-Request-Method: POST\r\n", 403 }),
    [] (const testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

//==============================================================================
TEST_F (Served, PageEventsReachTheHostInOrderWithTheirPayloads)
{
    // The prefix is 28 characters and the closing quote and brace add 2, so this body is exactly
    // the limit; EventTooLarge sends one byte more and gets 413.
    const std::string largest = R"({"eventId":"big","payload":")"
                                + std::string (LoopbackServer::maxRequestBodyBytes - 30, 'x') + "\"}";
    ASSERT_EQ (largest.size(), LoopbackServer::maxRequestBodyBytes);

    // The second body carries an Origin that matches the server's own host, which is accepted
    // where a foreign or null origin is refused. The last two bodies check an empty payload and a
    // missing one.
    const std::vector<std::pair<std::string, std::string>> sent {
        { event, "" },
        { R"({"eventId":"kv_gesture","payload":{"id":"speed","on":true}})", "Origin: http://" + hostHeader + "\r\n" },
        { R"({"eventId":"kv_open_site","payload":{}})", "" },
        { R"({"eventId":"kv_open_site"})", "" },
        { largest, "" },
    };

    for (const auto& [body, headers] : sent)
        EXPECT_EQ (post (body, headers).status, 204);

    // Each post waits for its 204 before the next is sent, so the events must arrive in the order
    // they were sent.
    const auto events = host.takeEvents();
    ASSERT_EQ (events.size(), sent.size());
    EXPECT_EQ (events[0].first, "kv_set");
    EXPECT_EQ (events[1].first, "kv_gesture");
    EXPECT_EQ (events[2].first, "kv_open_site");
    EXPECT_EQ (events[3].first, "kv_open_site");
    EXPECT_EQ (events[4].first, "big");

    // The payload's own JSON text, kinds kept.
    const auto set = parsePageJson (events[0].second);
    EXPECT_EQ (set["id"].toString(), "speed");
    EXPECT_TRUE (set["value"].isInt());
    EXPECT_EQ ((int) set["value"], 4);
    EXPECT_TRUE (parsePageJson (events[1].second)["on"].isBool());
    EXPECT_NE (parsePageJson (events[2].second).getDynamicObject(), nullptr);
    // An event without a payload reaches the host with payload text that parses to void.
    EXPECT_TRUE (parsePageJson (events[3].second).isVoid());
    EXPECT_EQ (parsePageJson (events[4].second).toString().length(), (int) LoopbackServer::maxRequestBodyBytes - 30);
}

TEST_F (Served, EmittedEventsReachOnlyPagesListeningNow)
{
    // No stream is open yet, so this event must not show up later on either stream; the find at
    // the end of the test checks that.
    server.emitEvent ("kv_state", R"({"early": true})"); // nobody listens: dropped

    StreamReader first (port, streamRequest());
    // The retry line shows that the stream is registered; an event emitted before it arrives could
    // be missed.
    ASSERT_TRUE (first.waitFor ("retry: 1000\n\n"));
    EXPECT_TRUE (first.waitFor ("Content-Type: text/event-stream\r\n"));
    EXPECT_EQ (first.text().find ("Access-Control-"), std::string::npos);

    server.emitEvent ("kv_state", R"({"n": 1})");
    // The first data line carries the event id as a JSON string, the payload follows on its own
    // data line, and a blank line ends the event.
    EXPECT_TRUE (first.waitFor ("data: \"kv_state\"\ndata: {\"n\": 1}\n\n"));

    StreamReader second (port, streamRequest());
    ASSERT_TRUE (second.waitFor ("retry: 1000\n\n"));

    // A payload of several lines goes as several data lines, which the page joins with "\n".
    server.emitEvent ("odd \"name\"", "{\"n\":\n2}\r\n");
    // Traced: the id becomes "odd \"name\"" as a JSON string. The payload splits at "\n" and at
    // the final "\r\n" into {"n":, 2} and an empty last line, giving three data lines without any
    // carriage return.
    const std::string expected = "data: \"odd \\\"name\\\"\"\ndata: {\"n\":\ndata: 2}\ndata: \n\n";
    EXPECT_TRUE (first.waitFor (expected));
    EXPECT_TRUE (second.waitFor (expected));

    EXPECT_EQ (first.text().find ("early"), std::string::npos);
    // The second stream opened after n: 1 was emitted, so it must not have received that event.
    EXPECT_EQ (second.text().find ("\"n\": 1"), std::string::npos);
}

TEST_F (Served, AThirdStreamEndsTheOldest)
{
    // Opening a third stream ends the first, while the two newest keep receiving events.
    StreamReader first (port, streamRequest());
    ASSERT_TRUE (first.waitFor ("retry: 1000"));
    StreamReader second (port, streamRequest());
    ASSERT_TRUE (second.waitFor ("retry: 1000"));
    StreamReader third (port, streamRequest());
    ASSERT_TRUE (third.waitFor ("retry: 1000"));

    EXPECT_TRUE (first.waitForEnd());
    // "\r\n0\r\n\r\n" is the last chunk of chunked encoding, so the stream was ended properly
    // rather than cut off.
    EXPECT_TRUE (first.text().find ("\r\n0\r\n\r\n") != std::string::npos); // ended by its last chunk

    server.emitEvent ("e", "1");
    EXPECT_TRUE (second.waitFor ("data: 1\n\n"));
    EXPECT_TRUE (third.waitFor ("data: 1\n\n"));
}

TEST_F (Served, APageThatLeavesMidStreamCostsNoSignal)
{
    // Writing to a closed connection must not raise SIGPIPE, whose default ends the process.
    const auto previous = std::signal (SIGPIPE, SIG_DFL);

    {
        StreamReader page (port, streamRequest());
        ASSERT_TRUE (page.waitFor ("retry: 1000"));
        page.close();
    }

    // A hundred writes of 2,000 bytes, 16 ms apart, give the server enough chances to write to the
    // closed connection.
    for (int i = 0; i < 100; ++i)
    {
        server.emitEvent ("kv_state", std::string (2000, '1'));
        std::this_thread::sleep_for (std::chrono::milliseconds (16));
    }

    // The server must still answer requests after writing to the connection that left.
    EXPECT_EQ (get (rootPath + "seal.png").status, 200);
    std::signal (SIGPIPE, previous);
}

//==============================================================================
TEST_F (Served, StopEndsStreamsCleanlyAndLeavesNothingListening)
{
    StreamReader page (port, streamRequest());
    ASSERT_TRUE (page.waitFor ("retry: 1000"));

    server.stop();

    EXPECT_FALSE (server.isRunning());
    EXPECT_TRUE (page.waitForEnd (1000));
    EXPECT_TRUE (page.text().find ("\r\n0\r\n\r\n") != std::string::npos);
    // A refused connect shows that the listening socket itself was closed, and not only the open
    // streams.
    EXPECT_EQ (connectToLoopback (port), -1);
    EXPECT_EQ (errno, ECONNREFUSED);

    // Emitting after stop and stopping a second time must both return without a crash or a hang
    // for the test to finish.
    server.emitEvent ("kv_state", "{}");
    server.stop();
}

TEST_F (Served, StopClosesThePortWhileAForkedCopyHoldsItsSockets)
{
    // A web view's engine is a forked copy of the host process: it inherits every open socket.
    StreamReader page (port, streamRequest());
    ASSERT_TRUE (page.waitFor ("retry: 1000"));

    // The child holds copies of every socket descriptor and waits in pause until it is killed.
    // Closing only this process's descriptors would leave the child's copies holding the sockets
    // open, so the stream ending and the refused connect below show that stop shuts the sockets
    // down themselves.
    const auto child = ::fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        ::pause();
        ::_exit (0);
    }

    server.stop();

    EXPECT_TRUE (page.waitForEnd (1000));
    EXPECT_EQ (connectToLoopback (port), -1);
    EXPECT_EQ (errno, ECONNREFUSED);

    ::kill (child, SIGKILL);
    ::waitpid (child, nullptr, 0);
}

TEST (LoopbackServerStop, WithRequestsInFlightJoinsEveryThreadAndThenCallsNothing)
{
    auto host = std::make_unique<RecordingHost>();
    auto server = std::make_unique<LoopbackServer> (*host, "/* bridge */");
    const auto port = server->getPort();
    // Takes everything after the port number, so root is "/" followed by the token and a closing
    // "/".
    const auto root = server->getRootURL().fromFirstOccurrenceOf (juce::String (port), false, false).toStdString();
    const auto hostHeader = "127.0.0.1:" + std::to_string (port);

    std::atomic<bool> go { true };
    std::atomic<int> answered { 0 };
    std::vector<std::thread> pages;

    // Six threads run at once; even-numbered ones fetch the page and odd-numbered ones post
    // events, so both of the host's methods are in use when stop is called.
    for (int i = 0; i < 6; ++i)
    {
        pages.emplace_back ([&, i]
        {
            // Bounded: at most 400 requests each, and only until the server is gone.
            for (int n = 0; n < 400 && go; ++n)
            {
                const auto request = i % 2 == 0 ? makeRequest ("GET", root, hostHeader)
                                                : makeRequest ("POST", root + "__kivara__/events", hostHeader, event);
                const auto reply = httpExchange (port, request);

                // A status of 0 is taken to mean the server is gone, which ends that thread's loop
                // early.
                if (reply.status == 0)
                    break;

                ++answered;
            }
        });
    }

    StreamReader stream (port, makeRequest ("GET", root + "__kivara__/events", hostHeader));
    // The 150 ms pause lets requests be in flight when stop is called.
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    server->stop();

    // If stop returned with a server thread still working, the count could still rise during the
    // next 100 ms.
    const int callsAtStop = host->calls;
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (host->calls, callsAtStop);
    EXPECT_GT (answered, 0);

    // Nothing of the server calls the host any more: it may go now.
    host.reset();
    go = false;

    for (auto& page : pages)
        page.join();

    EXPECT_TRUE (stream.waitForEnd (1000));
    server.reset();
}

//==============================================================================
struct InjectionCase
{
    std::string label;
    std::string html;
    std::string expected; // with S for the script element
};

void PrintTo (const InjectionCase& c, std::ostream* os) { *os << c.label; }

class ScriptInjection : public testing::TestWithParam<InjectionCase>
{
};

TEST_P (ScriptInjection, GoesToTheStartOfTheHead)
{
    const auto& c = GetParam();
    auto expected = c.expected;
    // Only the first 'S' in expected is replaced, so no case may contain an uppercase S before its
    // marker.
    expected.replace (expected.find ('S'), 1, "<script>x()</script>");

    EXPECT_EQ (LoopbackServer::injectIntoHead (c.html, "x()"), expected);
}

// The head tag is matched without regard to case and with attributes, and header does not count as
// head. Without a head, the script goes after the html tag, or after the doctype, or at the very
// start of the text.
INSTANTIATE_TEST_SUITE_P (
    Cases, ScriptInjection,
    testing::Values (InjectionCase { "Plain", "<html><head><title>", "<html><head>S<title>" },
                     InjectionCase { "UpperCaseWithAttributes", "<HTML><HEAD lang=\"en\">x", "<HTML><HEAD lang=\"en\">Sx" },
                     InjectionCase { "HeaderIsNoHead", "<html><body><header>", "<html>S<body><header>" },
                     InjectionCase { "DoctypeOnly", "<!DOCTYPE html><p>", "<!DOCTYPE html>S<p>" },
                     InjectionCase { "Nothing", "text", "Stext" },
                     InjectionCase { "Empty", "", "S" }),
    [] (const testing::TestParamInfo<InjectionCase>& info) { return info.param.label; });

TEST (ScriptInjectionSafety, AScriptCannotCloseItsOwnElement)
{
    // "</script" inside the script becomes "<\/script", so the HTML parser cannot end the injected
    // element early.
    EXPECT_EQ (LoopbackServer::injectIntoHead ("<head>", "a('</script><b>')"), "<head><script>a('<\\/script><b>')</script>");
}

//==============================================================================
class HeadlessWebView : public testing::Test
{
protected:
    // The provider serves only "/", and every kv_set payload the page sends is appended to
    // received.
    WebView::Options makeOptions (bool nativeIntegration)
    {
        return WebView::Options {}
            .withNativeIntegrationEnabled (nativeIntegration)
            .withResourceProvider ([] (const juce::String& path) -> std::optional<WebView::Resource>
                                   {
                                       if (path == "/")
                                           return WebView::Resource { bytesOf (pageText), "text/html" };
                                       return std::nullopt;
                                   })
            .withEventListener ("kv_set", [this] (juce::var payload) { received.push_back (payload); });
    }

    /** The page's address as the bridge serves it, once the web view's editor side has started it. */
    std::pair<int, std::string> portAndRoot()
    {
        // Waits up to 5,000 ms for the bridge to start its server; with no bridge, or with a root
        // of another shape, the result is port 0, which the callers assert against.
        const auto root = bridge != nullptr ? bridge->waitForRootURL (5000).toStdString() : std::string();
        std::smatch match;

        if (! std::regex_match (root, match, std::regex (R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{64}/))")))
            return { 0, {} };

        return { std::stoi (match[1].str()), match[2].str() };
    }

    PageBridge* bridge = nullptr; // owned by the newest web view's channel
    // bridge is declared before scope, so it is already initialised when the factory's callback
    // first stores the newest bridge. The scope keeps the channel backend in use by every WebView
    // created during the test.
    WebView::ScopedBackendFactory scope { makeChannelBackendFactory (makePageBridgeSource ([this] (PageBridge& b) { bridge = &b; })) };
    std::vector<juce::var> received;
};

TEST_F (HeadlessWebView, CarriesThePageAndEventsBothWays)
{
    auto webView = std::make_unique<WebView> (makeOptions (true));
    webView->setVisible (true);
    webView->goToURL (webView->getResourceProviderRoot());

    const auto [port, root] = portAndRoot();
    ASSERT_GT (port, 0);
    const auto hostHeader = "127.0.0.1:" + std::to_string (port);

    const auto page = httpExchange (port, makeRequest ("GET", root, hostHeader));
    EXPECT_EQ (page.status, 200);
    // The script must sit right after the head tag, starting at the same offset that the head tag
    // has in the original page.
    EXPECT_EQ (page.body.find ("<head><script>" + WebView::getBridgeScript().toStdString()), pageText.find ("<head>"));

    EXPECT_EQ (httpExchange (port, makeRequest ("POST", root + "__kivara__/events", hostHeader, event)).status, 204);
    // The event listener runs through posted messages, so they are delivered here until the
    // payload arrives or 10 seconds pass.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (received.empty() && juce::Time::getMillisecondCounter() < deadline)
        deliverPostedMessages();
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ ((int) received[0]["value"], 4);

    StreamReader stream (port, makeRequest ("GET", root + "__kivara__/events", hostHeader));
    ASSERT_TRUE (stream.waitFor ("retry: 1000"));
    // The double 2.5 is written as the JSON text 2.5 on a single data line.
    webView->emitEventIfBrowserIsVisible ("kv_state", juce::var (2.5));
    EXPECT_TRUE (stream.waitFor ("data: \"kv_state\"\ndata: 2.5\n\n"));

    // Closing the web view ends the channel, and with it the server.
    webView.reset();
    EXPECT_TRUE (stream.waitForEnd (1000));
    EXPECT_EQ (connectToLoopback (port), -1);
}

TEST_F (HeadlessWebView, WithoutNativeIntegrationServesThePageAsItIs)
{
    // With native integration off, the page is expected byte for byte, with no script injected.
    WebView webView (makeOptions (false));
    webView.goToURL (webView.getResourceProviderRoot());
    const auto [port, root] = portAndRoot();
    ASSERT_GT (port, 0);

    const auto page = httpExchange (port, makeRequest ("GET", root, "127.0.0.1:" + std::to_string (port)));
    EXPECT_EQ (page.status, 200);
    EXPECT_EQ (page.body, pageText);
}

} // namespace
} // namespace kivara::test
