/*
 * Keeps the page's events in a list in arrival order, with two indexes into that list: the newest
 * waiting "kv_set" for each parameter ID, and each parameter's waiting gestures in queue order.
 * push sorts an event into a kind and appends it while the queue is under its budget. Past the
 * budget, push applies the rules for replacing or skipping events, but only within the hard
 * ceiling. pop takes events from the front. Only append and erase change the list, queuedBytes and
 * the two indexes, so these stay in step.
 */
#include "PageEventQueue.h"

#include <iterator>

namespace kivara
{

void PageEventQueue::push (PageEvent event)
{
    Entry entry;
    // An event that is neither a set nor a gesture keeps an empty id and is never indexed.
    entry.kind = event.eventId == "kv_set" ? Kind::set : (event.eventId == "kv_gesture" ? Kind::gesture : Kind::other);

    // Read as the editor's handlers read them, so that the queue and the host agree on what they mean.
    if (entry.kind != Kind::other)
    {
        entry.id = event.payload["id"].toString();
        entry.on = static_cast<bool> (event.payload["on"]);
    }

    entry.event = std::move (event);
    const auto size = entry.event.bytes;

    // Below the budget every kind is appended, "other" included, with no merging.
    if (! isFull (size))
    {
        append (std::move (entry));
        return;
    }

    if (entry.kind == Kind::set)
    {
        const auto waiting = lastSets.find (entry.id);

        if (waiting == lastSets.end())
        {
            // A first waiting set for this parameter is added only under the ceiling; otherwise it
            // is dropped.
            if (fitsUnderCeiling (size, 0, 0))
                append (std::move (entry));

            return;
        }

        const auto replaced = waiting->second;

        // The replaced entry's bytes and slot are counted as freed. For example, with 1024 entries
        // and a ceiling of 1024, 1024 - 1 < 1024 lets the new set in.
        if (fitsUnderCeiling (size, replaced->event.bytes, 1))
        {
            erase (replaced);
            append (std::move (entry));
        }

        return;
    }

    if (entry.kind == Kind::gesture)
    {
        if (const auto found = gesturesById.find (entry.id); found != gesturesById.end())
        {
            const auto& waiting = found->second;
            // The newest waiting gesture for this parameter is what the new one would follow.
            const auto last = waiting.back();

            if (last->on == entry.on)
                return; // the handler would ignore it

            // A release, then a grab, of a grab still waiting: the first grab simply goes on.
            if (entry.on && waiting.size() >= 2 && waiting[waiting.size() - 2]->on)
            {
                // Only the waiting release is erased and the new grab is not added, so the earlier
                // grab stays open.
                erase (last);
                return;
            }
        }

        // Past the budget, an "other" event reaches no branch and is dropped.
        if (fitsUnderCeiling (size, 0, 0))
            append (std::move (entry));
    }
}

bool PageEventQueue::pop (PageEvent& event)
{
    if (entries.empty())
        return false;

    const auto first = entries.begin();
    // The event is moved out first because erase destroys the entry.
    auto taken = std::move (first->event);
    erase (first);
    event = std::move (taken);
    return true;
}

bool PageEventQueue::isFull (std::size_t newBytes) const noexcept
{
    return entries.size() >= limits.events || queuedBytes + newBytes > limits.bytes;
}

bool PageEventQueue::fitsUnderCeiling (std::size_t newBytes, std::size_t freedBytes, std::size_t freedEntries) const noexcept
{
    // The subtraction assumes the freed counts belong to an entry that is in the queue.
    return entries.size() - freedEntries < limits.ceilingEvents && queuedBytes - freedBytes + newBytes <= limits.ceilingBytes;
}

void PageEventQueue::append (Entry entry)
{
    const auto kind = entry.kind;
    // Copied now, because the entry itself is moved into the list below.
    const auto id = entry.id;
    queuedBytes += entry.event.bytes;
    entries.push_back (std::move (entry));
    // List iterators stay valid while other entries come and go, so the indexes can keep them.
    const auto position = std::prev (entries.end());

    if (kind == Kind::set)
        lastSets[id] = position;
    else if (kind == Kind::gesture)
        gesturesById[id].push_back (position);
}

void PageEventQueue::erase (Position position)
{
    queuedBytes -= position->event.bytes;

    if (position->kind == Kind::set)
    {
        // The index is dropped only if it points to this entry, since popping an older set must
        // not unindex a newer one.
        if (const auto last = lastSets.find (position->id); last != lastSets.end() && last->second == position)
            lastSets.erase (last);
    }
    else if (position->kind == Kind::gesture)
    {
        // A gesture leaves the queue first (delivered) or last (cancelled).
        if (const auto found = gesturesById.find (position->id); found != gesturesById.end())
        {
            auto& waiting = found->second;

            if (! waiting.empty() && waiting.front() == position)
                waiting.pop_front();
            else if (! waiting.empty() && waiting.back() == position)
                waiting.pop_back();

            if (waiting.empty())
                gesturesById.erase (found);
        }
    }

    entries.erase (position);
}

} // namespace kivara
