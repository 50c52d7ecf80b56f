// A stand-in for the view helper, for tests without X: started as the editor starts the helper
// (the channel on descriptor 3, `[--check] <editor pid>`), it behaves as its file name says, so a
// test links its own name to it:
//   serve    ties its life to the editor and closes inherited descriptors as the helper does,
//            says ready (no window), asks for "/" when told to navigate and reports the answer as
//            the page event "served"; an emitted "fake_send" comes back as the page message its
//            payload holds; "script" is reported with its size; ends at the end of the channel,
//            as the helper ends
//   report   as serve, first reporting what it was given at exec, as seen before main does
//            anything: its open descriptors as the page event "descriptors" (an array of numbers)
//            and the dynamic loader's variables in its environment as "loader" (an array of texts)
//   parent   as serve, first starting two processes that only SIGKILL ends, as WebKit's look to
//            the helper: a child, and the child of a child that has ended (an orphan handed to
//            it); reports their ids as the page event "started". Like the helper, it runs
//            threads besides its main one, which any signal may reach
//   deaf     as parent, but never reads the channel: only a signal ends it
//   hang     ignores SIGTERM and the channel, and never ends by itself
//   crash    says ready, then aborts
//   garbage  sends bytes that break the framing, then waits for the end of the channel
//   nocheck  fails the check
//   stuck    never answers the check: it waits until it is killed
// Floods, each sent at once after ready; then it serves as serve does:
//   bigevents   256 page events of the largest frame (1 MiB) each, then the event "flood_end"
//   readyflood  100,000 more ready frames
//   failedflood 100,000 failed frames, then the event "flood_end"
//   drag        a knob drag as the page sends it: grab "speed", 400 moves to 0.01 .. 4.00 m/s,
//               release, then a click that sets "direction" to -45; then asks for "/sent"
//   idflood     100,000 "kv_set" of distinct IDs and 100,000 gestures that alternate, over 100
//               IDs; then asks for "/sent"
// A test that holds its message thread knows the view has sent everything, and the editor has
// read it, when the editor's resource provider is asked for "/sent".
// Anything else serves.

#include "Channel.h"
#include "ViewProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

using namespace kivara::channel;
using namespace kivara::viewprocess;

void sendFrame (const std::string& frame)
{
    for (std::size_t sent = 0; sent < frame.size();)
    {
        const auto n = ::send (viewDescriptor, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);

        if (n <= 0)
            endViewProcess (0); // the editor is gone

        sent += (std::size_t) n;
    }
}

void sendEvent (const std::string& eventId, const std::string& payloadJson)
{
    sendFrame (encode (Kind::event, { "{\"eventId\": \"" + eventId + "\", \"payload\": " + payloadJson + "}" }));
}

extern "C" char** environ;

std::string openDescriptors()
{
    std::string list;

    if (auto* folder = ::opendir ("/proc/self/fd"))
    {
        const int own = ::dirfd (folder);

        while (const auto* entry = ::readdir (folder))
            if (entry->d_name[0] != '.' && std::atoi (entry->d_name) != own)
                list += (list.empty() ? "" : ",") + std::string (entry->d_name);

        ::closedir (folder);
    }

    return "[" + list + "]";
}

std::string escaped (const std::string& text)
{
    return toStringLiteral (text);
}

std::string loaderVariables()
{
    std::string list;

    for (auto** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
        if (std::strncmp (*variable, "LD_", 3) == 0)
            list += (list.empty() ? "" : ",") + escaped (*variable);

    return "[" + list + "]";
}

void serveChannel()
{
    FrameReader reader;

    for (;;)
    {
        pollfd p { viewDescriptor, POLLIN, 0 };
        ::poll (&p, 1, -1);

        const auto result = readInto (viewDescriptor, reader);
        Message message;
        FrameReader::Result next;

        while ((next = reader.next (message)) == FrameReader::Result::message)
        {
            if (message.kind == Kind::navigate)
                sendFrame (encode (Kind::request, { "1", "/" }));
            else if (message.kind == Kind::resource)
                sendEvent ("served", "{\"found\": " + escaped (message.fields[1]) + ", \"mimeType\": " + escaped (message.fields[2])
                                         + ", \"bytes\": " + std::to_string (message.fields[3].size()) + "}");
            else if (message.kind == Kind::script)
                sendEvent ("script", std::to_string (message.fields[0].size()));
            else if (message.kind == Kind::emit && message.fields[0] == "fake_send")
                sendFrame (encode (Kind::event, { message.fields[1] }));
        }

        if (next == FrameReader::Result::broken || result == ReadResult::closed)
            endViewProcess (0);
    }
}

void serve()
{
    sendFrame (encode (Kind::ready, { "0" }));
    serveChannel();
}

std::string number (double value)
{
    char text[32];
    std::snprintf (text, sizeof text, "%.2f", value);
    return text;
}

void sendSet (const std::string& id, const std::string& value)
{
    sendEvent ("kv_set", "{\"id\":\"" + id + "\",\"value\":" + value + "}");
}

void sendGesture (const std::string& id, bool on)
{
    sendEvent ("kv_gesture", "{\"id\":\"" + id + "\",\"on\":" + (on ? "true" : "false") + "}");
}

/** Sends what the mode names at once, then serves; false for a mode that is no flood. */
bool flood (const std::string& mode)
{
    if (mode != "bigevents" && mode != "readyflood" && mode != "failedflood" && mode != "drag" && mode != "idflood")
        return false;

    sendFrame (encode (Kind::ready, { "0" }));

    if (mode == "bigevents")
    {
        // A "kv_set" that a listener would take, padded to the largest frame either side sends.
        const std::string head = "{\"eventId\": \"kv_set\", \"payload\": {\"id\": \"speed\", \"value\": 9, \"pad\": \"";
        const std::string tail = "\"}}";
        const auto padding = maxFrameBytes - 1 - 4 - head.size() - tail.size();
        const auto frame = encode (Kind::event, { head + std::string (padding, 'x') + tail });

        for (int i = 0; i < 256; ++i)
            sendFrame (frame);

        sendEvent ("flood_end", "{}");
    }
    else if (mode == "readyflood")
    {
        const auto frame = encode (Kind::ready, { "0" });

        for (int i = 0; i < 100000; ++i)
            sendFrame (frame);
    }
    else if (mode == "failedflood")
    {
        const auto frame = encode (Kind::failed, { "load" });

        for (int i = 0; i < 100000; ++i)
            sendFrame (frame);

        sendEvent ("flood_end", "{}");
    }
    else if (mode == "drag")
    {
        sendGesture ("speed", true);

        for (int i = 1; i <= 400; ++i)
            sendSet ("speed", number (i * 0.01));

        sendGesture ("speed", false);
        sendSet ("direction", "-45");
        sendFrame (encode (Kind::request, { "1", "/sent" }));
    }
    else
    {
        for (int i = 0; i < 100000; ++i)
        {
            sendSet ("p" + std::to_string (i), "1");
            sendGesture ("g" + std::to_string (i % 100), i % 2 == 0);
        }

        sendFrame (encode (Kind::request, { "1", "/sent" }));
    }

    serveChannel();
    return true;
}

[[noreturn]] void runStubbornly()
{
    // Holds none of the test's pipes: one left behind by a broken build must not keep them open.
    ::close (viewDescriptor);
    ::dup2 (::open ("/dev/null", O_WRONLY), 2);

    for (const auto signal : { SIGTERM, SIGHUP, SIGINT })
        std::signal (signal, SIG_IGN);

    for (;;)
        ::pause();
}

/** Starts the two processes of "parent" and its idle threads; the processes' ids as a JSON array. */
std::string startStubbornProcesses()
{
    for (int i = 0; i < 3; ++i)
        std::thread ([] { for (;;) ::pause(); }).detach();

    const auto child = ::fork();

    if (child == 0)
        runStubbornly();

    int report[2];

    if (child < 0 || ::pipe (report) != 0)
        std::_Exit (3);

    if (::fork() == 0)
    {
        const auto grandchild = ::fork();

        if (grandchild == 0)
            runStubbornly();

        [[maybe_unused]] const auto written = ::write (report[1], &grandchild, sizeof (grandchild));
        std::_Exit (0);
    }

    pid_t grandchild = -1;
    [[maybe_unused]] const auto got = ::read (report[0], &grandchild, sizeof (grandchild));
    ::close (report[0]);
    ::close (report[1]);

    if (grandchild <= 0)
        std::_Exit (3);

    return "[" + std::to_string (child) + ", " + std::to_string (grandchild) + "]";
}

} // namespace

int main (int argc, char** argv)
{
    // What exec gave this process, before it opens or closes anything.
    const auto descriptorsAtExec = openDescriptors();
    const auto loaderAtExec = loaderVariables();

    const char* slash = std::strrchr (argv[0], '/');
    const std::string mode (slash != nullptr ? slash + 1 : argv[0]);
    const bool check = argc == 3 && std::strcmp (argv[1], "--check") == 0;

    if (check && mode == "stuck")
    {
        ::prctl (PR_SET_PDEATHSIG, SIGKILL); // never outlives the test that started it

        for (;;)
            ::pause();
    }

    if (check)
        return mode == "nocheck" ? 3 : 0;

    if (mode == "hang")
    {
        std::signal (SIGTERM, SIG_IGN);

        for (;;)
            ::pause();
    }

    if (argc != 2 || ! tieLifetimeToParent ((pid_t) std::atol (argv[1])))
        return 2;

    closeDescriptorsFrom (viewDescriptor + 1);

    if (mode == "crash")
    {
        sendFrame (encode (Kind::ready, { "0" }));
        std::abort();
    }

    if (mode == "garbage")
    {
        sendFrame (std::string ("\xff\xff\xff\x7f", 4) + "not a frame");
        char byte;

        while (::read (viewDescriptor, &byte, 1) > 0)
        {
        }

        return 0;
    }

    if (mode == "report")
    {
        sendEvent ("descriptors", descriptorsAtExec);
        sendEvent ("loader", loaderAtExec);
    }

    if (mode == "deaf")
    {
        sendFrame (encode (Kind::ready, { "0" }));
        sendEvent ("started", startStubbornProcesses());

        for (;;)
            ::pause();
    }

    if (mode == "parent")
        sendEvent ("started", startStubbornProcesses());

    if (! flood (mode))
        serve();
}
