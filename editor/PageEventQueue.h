#pragma once

#include "PageMessage.h"

#include <cstddef>
#include <deque>
#include <list>
#include <map>

namespace kivara
{

/** Page events waiting for the message thread, bounded by bytes and by count.

    Below its budget the queue keeps every event in the order the page sent it. Once the budget
    is spent (the host's message thread is busy and the page goes on sending), only what the host
    must not miss is still taken, so that it always ends with the page's last value of each
    parameter and with every gesture the page opened closed again:
    - a "kv_set" takes the place of the waiting "kv_set" of the same parameter (payload "id"):
      that one is dropped and the new one goes to the end, so it lands in whatever gesture the
      page held when it sent it; one for a parameter with none waiting is added;
    - a "kv_gesture" is added, except where it changes nothing: the same as the last one waiting
      for that parameter (a grab while grabbed, a release while released), or a grab right after
      a release that itself ended a grab still waiting, where the two just cancel and the first
      grab goes on;
    - any other event is dropped.
    Beyond a hard ceiling, which a real page never reaches (it would take thousands of distinct
    parameter IDs or a flood of gestures), nothing more is taken. Not thread-safe. */
class PageEventQueue
{
public:
    struct Limits
    {
        std::size_t bytes = 64 * 1024; // the budget: beyond it, or ...
        std::size_t events = 256;      // ... beyond this many, the queue is full
        std::size_t ceilingBytes = 256 * 1024;
        std::size_t ceilingEvents = 1024;
    };

    PageEventQueue() = default;
    explicit PageEventQueue (Limits limits) : limits (limits) {}

    /** Takes the event in, in place of another or not at all, as above. */
    void push (PageEvent event);

    /** Takes out the oldest event; false when none waits. */
    bool pop (PageEvent& event);

    bool empty() const noexcept { return entries.empty(); }
    std::size_t size() const noexcept { return entries.size(); }
    std::size_t bytes() const noexcept { return queuedBytes; }

private:
    enum class Kind
    {
        set,
        gesture,
        other
    };

    struct Entry
    {
        PageEvent event;
        Kind kind = Kind::other;
        juce::String id; // the payload's "id" for a set or a gesture
        bool on = false; // a gesture's "on"
    };

    using Position = std::list<Entry>::iterator;

    bool isFull (std::size_t newBytes) const noexcept;
    bool fitsUnderCeiling (std::size_t newBytes, std::size_t freedBytes, std::size_t freedEntries) const noexcept;
    void append (Entry entry);
    void erase (Position position);

    Limits limits;
    std::list<Entry> entries;
    std::size_t queuedBytes = 0;
    std::map<juce::String, Position> lastSets;                  // by parameter ID
    std::map<juce::String, std::deque<Position>> gesturesById; // in queue order
};

} // namespace kivara
