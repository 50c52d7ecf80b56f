// A stand-in for the view helper, for tests without X: started as the editor starts the helper
// (the channel on descriptor 3, `[--check] <editor pid>`), it behaves as its file name says, so a
// test links its own name to it:
//   serve    ties its life to the editor and closes inherited descriptors as the helper does,
//            says ready (no window), asks for "/" when told to navigate and reports the answer as
//            the page event "served"; an emitted "fake_send" comes back as the page message its
//            payload holds; "script" is reported with its size; ends at the end of the channel
//   report   as serve, first reporting its open descriptors as the page event "descriptors"
//   hang     ignores SIGTERM and the channel, and never ends by itself
//   crash    says ready, then aborts
//   garbage  sends bytes that break the framing, then waits for the end of the channel
//   nocheck  fails the check
// Anything else serves.

#include "Channel.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using namespace kivara::channel;

void sendFrame (const std::string& frame)
{
    for (std::size_t sent = 0; sent < frame.size();)
    {
        const auto n = ::write (viewDescriptor, frame.data() + sent, frame.size() - sent);

        if (n <= 0)
            std::_Exit (0);

        sent += (std::size_t) n;
    }
}

void sendEvent (const std::string& eventId, const std::string& payloadJson)
{
    sendFrame (encode (Kind::event, { "{\"eventId\": \"" + eventId + "\", \"payload\": " + payloadJson + "}" }));
}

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

void serve()
{
    sendFrame (encode (Kind::ready, { "0" }));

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
            std::_Exit (0);
    }
}

} // namespace

int main (int argc, char** argv)
{
    const char* slash = std::strrchr (argv[0], '/');
    const std::string mode (slash != nullptr ? slash + 1 : argv[0]);
    const bool check = argc == 3 && std::strcmp (argv[1], "--check") == 0;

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
        sendEvent ("descriptors", openDescriptors());

    serve();
}
