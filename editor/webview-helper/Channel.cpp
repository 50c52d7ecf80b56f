#include "Channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace kivara::channel
{

namespace
{

void appendLength (std::string& out, std::size_t length)
{
    for (int i = 0; i < 4; ++i)
        out.push_back ((char) ((length >> (8 * i)) & 0xff));
}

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
        buffer.erase (0, start);
        start = 0;
    }

    buffer.append (data, size);
}

FrameReader::Result FrameReader::next (Message& message)
{
    if (isBroken)
        return Result::broken;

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
        if (end - at < 4)
        {
            isBroken = true;
            return Result::broken;
        }

        const auto fieldLength = readLength (frame + at);
        at += 4;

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

    start += end;
    message = std::move (parsed);
    return Result::message;
}

//==============================================================================
bool OutputQueue::push (std::string frame)
{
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
        const auto sent = ::send (fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (sent < 0)
        {
            if (errno == EINTR)
                continue;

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
        const auto got = ::recv (fd, chunk, std::min (sizeof (chunk), budget), MSG_DONTWAIT);

        if (got < 0)
        {
            if (errno == EINTR)
                continue;

            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return gotSome ? ReadResult::data : ReadResult::wouldBlock;

            return ReadResult::closed;
        }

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
    if (! isUtf8 (eventId) || ! isUtf8 (payloadJson))
        return {};

    // The bridge drops what nobody listens to, and is absent until the page has started.
    return "(function(){var j=window.__JUCE__;if(j&&j.transport)j.transport.deliver(" + toStringLiteral (eventId) + ","
           + toStringLiteral (payloadJson) + ");})();";
}

//==============================================================================
namespace
{

long long millisecondsNow() noexcept
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/** A process id from a folder name of /proc, or -1 for a name that is none. */
pid_t toProcessId (const char* name) noexcept
{
    if (*name == 0)
        return -1;

    long long id = 0;

    for (; *name != 0; ++name)
    {
        if (*name < '0' || *name > '9' || id > 1'000'000'000)
            return -1;

        id = id * 10 + (*name - '0');
    }

    return (pid_t) id;
}

/** The parent of a process, from the fourth field of /proc/<pid>/stat; -1 when it cannot be read.
    Only calls that are safe in a signal handler. */
pid_t parentOf (const char* pid) noexcept
{
    char path[48] = "/proc/";
    std::size_t length = 6;

    for (; *pid != 0 && length < 32; ++pid)
        path[length++] = *pid;

    std::memcpy (path + length, "/stat", 6);

    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return -1;

    char text[512];
    const auto got = ::read (fd, text, sizeof (text));
    ::close (fd);

    // "pid (name) state ppid ...": the name may hold anything, ") " too, so look for the last ')'.
    const char* afterName = nullptr;

    for (ssize_t i = 0; i < got; ++i)
        if (text[i] == ')')
            afterName = text + i + 1;

    if (afterName == nullptr || text + got - afterName < 4)
        return -1;

    pid_t parent = -1;

    for (auto* p = afterName + 3; p < text + got && *p >= '0' && *p <= '9'; ++p)
        parent = (parent < 0 ? 0 : parent * 10) + (*p - '0');

    return parent;
}

/** Sends SIGKILL to every child of this process that /proc lists; safe in a signal handler. */
void killChildren (pid_t self) noexcept
{
    const int folder = ::open ("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (folder < 0)
        return;

    alignas (dirent64) char entries[8192];
    ssize_t got;

    while ((got = ::getdents64 (folder, entries, sizeof (entries))) > 0)
    {
        for (ssize_t at = 0; at < got;)
        {
            const auto* entry = reinterpret_cast<const dirent64*> (entries + at);
            at += entry->d_reclen;

            if (const auto pid = toProcessId (entry->d_name); pid > 0 && parentOf (entry->d_name) == self)
                ::kill (pid, SIGKILL);
        }
    }

    ::close (folder);
}

// Set by whatever starts the ending first. Another end signal may come meanwhile, in another
// thread (the death signal comes again each time a dying host's threads hand us on to one
// another): it must not end the process halfway, with what it started killed but not reaped.
std::atomic<bool> ending { false };
static_assert (std::atomic<bool>::is_always_lock_free, "read and written in signal handlers");

void onEndSignal (int signal)
{
    if (ending.exchange (true))
        return;

    endChildProcesses (endChildrenTimeoutMs);

    // With the default action again, the signal ends the process once the handler returns (it is
    // blocked here until then), and the wait status names it.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset (&byDefault.sa_mask);
    ::sigaction (signal, &byDefault, nullptr);
    ::raise (signal);
}

} // namespace

void endChildProcesses (int timeoutMs)
{
    const auto self = ::getpid();
    const auto deadline = millisecondsNow() + timeoutMs;

    for (;;)
    {
        int status;
        pid_t reaped;

        while ((reaped = ::waitpid (-1, &status, WNOHANG | __WALL)) > 0)
        {
        }

        if (reaped < 0 && errno == ECHILD)
            return;

        if (millisecondsNow() >= deadline)
            return;

        killChildren (self);

        const timespec pause { 0, 2 * 1000 * 1000 };
        ::nanosleep (&pause, nullptr);
    }
}

void endViewProcess (int status)
{
    ending = true; // end signals from now on leave the ending to this thread
    endChildProcesses (endChildrenTimeoutMs);
    ::_exit (status);
}

bool tieLifetimeToParent (pid_t parent)
{
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigfillset (&action.sa_mask); // nothing interrupts the ending in the thread that runs it

    for (const auto signal : { SIGTERM, SIGHUP, SIGINT })
        if (::sigaction (signal, &action, nullptr) != 0)
            return false;

    if (::prctl (PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl (PR_SET_PDEATHSIG, SIGTERM) != 0)
        return false;

    return ::getppid() == parent;
}

void closeDescriptorsFrom (int lowest)
{
#ifdef SYS_close_range
    if (::syscall (SYS_close_range, (unsigned int) lowest, ~0u, 0u) == 0)
        return;
#endif

    // Kernels before 5.9: close what the process's descriptor folder lists.
    std::vector<int> open;

    if (auto* folder = ::opendir ("/proc/self/fd"))
    {
        const int own = ::dirfd (folder);

        while (const auto* entry = ::readdir (folder))
        {
            char* end = nullptr;
            const auto fd = std::strtol (entry->d_name, &end, 10);

            if (end != entry->d_name && *end == 0 && fd >= lowest && fd != own)
                open.push_back ((int) fd);
        }

        ::closedir (folder);
    }

    for (const auto fd : open)
        ::close (fd);
}

} // namespace kivara::channel
