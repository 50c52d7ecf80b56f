#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace kivara
{

/** The longest page message read. The page's events are a few dozen bytes (a "kv_set" is under
    a hundred); a longer message is dropped unread, so that no page can make the editor parse,
    keep or deliver more than a little at a time. */
constexpr std::size_t maxPageMessageBytes = 4096;

/** One event from the page, read: its name, its payload, and the size of the message it came in. */
struct PageEvent
{
    juce::String eventId;
    juce::var payload;
    std::size_t bytes = 0;
};

/** Reads a message as the page's bridge sends it, {"eventId": ..., "payload": ...}, in time
    linear in its length. Nothing comes of a message longer than maxPageMessageBytes, that is not
    UTF-8 or not such an object, whose "eventId" is not text or names no event in `listened`, or
    whose payload readPageJson refuses. The payload is read only for an event that someone
    listens to, and the limits on nesting and keys apply to it alone; a message without one
    carries a void payload. Of a key given twice, the later value counts, as in the framework's
    JSON reader. Any thread. */
std::optional<PageEvent> readPageMessage (std::string_view text, const juce::StringArray& listened);

} // namespace kivara
