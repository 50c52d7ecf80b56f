/*
 * Checks PageEventQueue, the bounded queue that holds page events until the message thread takes
 * them. makeEvent turns steps in a short text notation into events, run pushes or pops them, and
 * describe turns delivered events back into text so sequences compare as strings. The
 * parameterised cases pin down what the queue keeps, drops and replaces once full. A randomised
 * check feeds the same events straight to one editor and through a small queue to another, then
 * compares the hosts' final values and gesture balance.
 */
#include "EditorTestSupport.h"
#include "PageEventQueue.h"

#include <gtest/gtest.h>

#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kivara::test
{
namespace
{

// Steps in a short notation: "set speed 4", "grab speed", "release speed", "site" (an event the
// queue knows nothing of), each 10 bytes unless "+N" gives its size; "deliver" takes the oldest
// waiting event out, as the message thread does.
PageEvent makeEvent (const std::string& step)
{
    // Reads the verb and the id, which stays empty for "site"; any remaining words are scanned
    // afterwards for a "+N" size.
    std::istringstream words (step);
    std::string verb, id, value;
    words >> verb >> id;

    PageEvent event;
    // Ten bytes unless a +N word overrides it; the queue counts these bytes against its budgets.
    event.bytes = 10;
    auto* payload = new juce::DynamicObject();
    // The var owns the object, so the setProperty calls below fill the event's payload.
    event.payload = juce::var (payload);

    if (verb == "set")
    {
        words >> value;
        event.eventId = "kv_set";
        payload->setProperty ("id", juce::String (id));
        // std::stod turns the step's text into a double, so "set a 1" carries 1.0.
        payload->setProperty ("value", std::stod (value));
    }
    else if (verb == "grab" || verb == "release")
    {
        event.eventId = "kv_gesture";
        payload->setProperty ("id", juce::String (id));
        payload->setProperty ("on", verb == "grab");
    }
    else
    {
        // Any other verb becomes an event the queue does not interpret, with an empty payload.
        event.eventId = "kv_open_site";
    }

    for (std::string word; words >> word;)
        if (word[0] == '+')
            event.bytes = std::stoul (word.substr (1));

    return event;
}

// The inverse of makeEvent, without the size, so delivered events compare as step strings.
std::string describe (const PageEvent& event)
{
    const auto id = event.payload["id"].toString().toStdString();

    if (event.eventId == "kv_set")
    {
        std::ostringstream value;
        // The classic locale and default formatting give "1" for 1.0 and "0.5" for one half,
        // whatever the global locale is.
        value.imbue (std::locale::classic());
        value << (double) event.payload["value"];
        return "set " + id + " " + value.str();
    }

    if (event.eventId == "kv_gesture")
        return ((bool) event.payload["on"] ? "grab " : "release ") + id;

    return "site";
}

/** The steps run through a queue; what is delivered, in order, the queue emptied at the end. */
std::vector<std::string> run (PageEventQueue& queue, const std::vector<std::string>& steps)
{
    std::vector<std::string> delivered;
    PageEvent event;

    for (const auto& step : steps)
    {
        if (step == "deliver")
        {
            // A "deliver" step on an empty queue adds nothing.
            if (queue.pop (event))
                delivered.push_back (describe (event));
        }
        else
        {
            queue.push (makeEvent (step));
        }
    }

    // Drains whatever is still waiting, so every case ends with an empty queue.
    while (queue.pop (event))
        delivered.push_back (describe (event));

    return delivered;
}

// Full from 4 events (or 1000 bytes) on; nothing at all beyond 8 events (or 4000 bytes).
const PageEventQueue::Limits smallLimits { 1000, 4, 4000, 8 };

struct QueueCase
{
    std::string label;
    std::vector<std::string> steps;
    // Expected describe() strings in delivery order.
    std::vector<std::string> delivered;
};

void PrintTo (const QueueCase& c, std::ostream* os) { *os << c.label; }

class PageEventQueueSequence : public testing::TestWithParam<QueueCase>
{
};

TEST_P (PageEventQueueSequence, DeliversWhatTheHostMustSee)
{
    // Built with smallLimits. In TheCeilingHoldsForBytes, four 900-byte sets hold 3600 bytes;
    // replacing d's set with 1400 bytes would reach 4100, past the 4000 ceiling, so it is refused,
    // while a 400-byte set of e reaches exactly 4000 and is taken.
    PageEventQueue queue (smallLimits);
    EXPECT_EQ (run (queue, GetParam().steps), GetParam().delivered);
    EXPECT_TRUE (queue.empty());
    // After draining, the byte count must be back at zero, so every pop and replacement returns
    // its bytes.
    EXPECT_EQ (queue.bytes(), 0u);
}

// Sets on p0, p1 and so on, each a distinct parameter so none can replace another.
std::vector<std::string> setsOfDistinctParameters (int count, const std::string& value = "1")
{
    std::vector<std::string> steps;

    for (int i = 0; i < count; ++i)
        steps.push_back ("set p" + std::to_string (i) + " " + value);

    return steps;
}

// Joins two step lists; a is taken by value and returned extended.
std::vector<std::string> operator+ (std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// With smallLimits the queue is full at 4 waiting events. Once full, events other than sets are
// dropped, except a grab or release that changes the waiting state; a release followed by a grab
// of a still waiting grab cancel each other. A set removes its parameter's last waiting set and
// goes to the end, so a busy drag keeps its first values and its latest one. Sets of new
// parameters are still taken up to the 8-event ceiling, and delivered sets are never replaced.
INSTANTIATE_TEST_SUITE_P (
    Cases, PageEventQueueSequence,
    testing::Values (
        QueueCase { "BelowTheBudgetEverythingInOrder",
                    { "grab speed", "set speed 5", "site", "release speed" },
                    { "grab speed", "set speed 5", "site", "release speed" } },
        QueueCase { "FullDropsOtherEvents",
                    { "set a 1", "set b 1", "set c 1", "set d 1", "site" },
                    { "set a 1", "set b 1", "set c 1", "set d 1" } },
        QueueCase { "FullReplacesTheWaitingSetOfTheSameParameter",
                    { "set a 1", "set b 1", "set c 1", "set d 1", "set a 2", "set a 3" },
                    { "set b 1", "set c 1", "set d 1", "set a 3" } },
        QueueCase { "FullReplacesOnlyTheLastWaitingSet",
                    { "set a 1", "set a 2", "set b 1", "set c 1", "set a 3" },
                    { "set a 1", "set b 1", "set c 1", "set a 3" } },
        QueueCase { "FullStillTakesASetOfAnotherParameter",
                    { "set a 1", "set b 1", "set c 1", "set d 1", "set e 1" },
                    { "set a 1", "set b 1", "set c 1", "set d 1", "set e 1" } },
        QueueCase { "ADragWhileTheHostIsBusyEndsWithItsLastValueAndItsRelease",
                    { "grab a", "set a 1", "set a 2", "set a 3", "set a 4", "set a 5", "set a 6", "release a" },
                    { "grab a", "set a 1", "set a 2", "set a 6", "release a" } },
        QueueCase { "ASetAfterAReleaseLandsAfterIt",
                    { "grab a", "set a 1", "release a", "set b 1", "set a 2" },
                    { "grab a", "release a", "set b 1", "set a 2" } },
        QueueCase { "ASetDuringALaterGrabLandsInIt",
                    { "grab a", "set a 1", "release a", "grab a", "set a 2", "release a" },
                    { "grab a", "release a", "grab a", "set a 2", "release a" } },
        QueueCase { "FullDropsAGrabOrReleaseThatChangesNothing",
                    { "set b 1", "set c 1", "set d 1", "grab a", "grab a", "release a", "release a" },
                    { "set b 1", "set c 1", "set d 1", "grab a", "release a" } },
        QueueCase { "AReleaseAndGrabOfAWaitingGrabCancel",
                    { "set b 1", "set c 1", "grab a", "set a 1", "release a", "grab a", "set a 2", "release a" },
                    { "set b 1", "set c 1", "grab a", "set a 2", "release a" } },
        QueueCase { "AGrabAfterAReleaseOfAnEarlierGrabIsKept",
                    { "grab a", "deliver", "set b 1", "set c 1", "set d 1", "release a", "grab a", "set a 1", "release a" },
                    { "grab a", "set b 1", "set c 1", "set d 1", "release a", "grab a", "set a 1", "release a" } },
        QueueCase { "DeliveredSetsAreNotReplaced",
                    { "set a 1", "set b 1", "set c 1", "set d 1", "deliver", "set e 1", "set a 2" },
                    { "set a 1", "set b 1", "set c 1", "set d 1", "set e 1", "set a 2" } },
        QueueCase { "TheByteBudgetFillsToo",
                    { "set a 1 +600", "set b 1 +500", "site", "set b 2 +500" },
                    { "set a 1", "set b 2" } },
        QueueCase { "TheCeilingHoldsForDistinctParameters", setsOfDistinctParameters (20),
                    setsOfDistinctParameters (8) },
        QueueCase { "TheCeilingHoldsForBytes",
                    { "set a 1 +900", "set b 1 +900", "set c 1 +900", "set d 1 +900", "set d 2 +1400", "set e 1 +400" },
                    { "set a 1", "set b 1", "set c 1", "set d 1", "set e 1" } },
        QueueCase { "AFloodOfGesturesStaysSmall",
                    setsOfDistinctParameters (3)
                        + std::vector<std::string> { "grab a", "release a", "grab a", "release a", "grab a", "release a",
                                                     "grab a", "release a", "grab a", "release a", "grab a" },
                    setsOfDistinctParameters (3) + std::vector<std::string> { "grab a" } }),
    [] (const testing::TestParamInfo<QueueCase>& info) { return info.param.label; });

//==============================================================================
// Random sequences of a page's events over three parameters, with the message thread taking
// some now and then: delivered through a small queue to one editor and all of them straight to
// another, both hosts end with the same values and the same gestures held, and the host of the
// queue sees every gesture begin before it ends, never twice at once.
struct HostSide
{
    // backends is declared before editor, so it is constructed first; the recorder watches only
    // this side's processor.
    explicit HostSide() : editor (processor), recorder (processor) {}

    // Passes set and gesture events to the editor's handlers as the message thread would; site
    // events are ignored on both sides.
    void deliver (const PageEvent& event)
    {
        if (event.eventId == "kv_set")
            editor.handleSetEvent (event.payload);
        else if (event.eventId == "kv_gesture")
            editor.handleGestureEvent (event.payload);
    }

    KivaraProcessor processor;
    RecordingBackends backends;
    KivaraEditor editor;
    HostRecorder recorder;
};

TEST (PageEventQueueProperties, HostEndsWithTheLastValuesAndBalancedGestures)
{
    const char* const ids[] { "speed", "gusts", "direction" };
    // Large byte budgets leave only event counts in play: full at 8 waiting events, with a ceiling
    // of 64.
    const PageEventQueue::Limits limits { 1u << 20, 8, 1u << 20, 64 };

    // Sixty fixed seeds make every run repeat the same 400-step sequences.
    for (unsigned seed = 1; seed <= 60; ++seed)
    {
        std::mt19937 random (seed);
        PageEventQueue queue (limits);
        HostSide throughQueue, direct;

        for (int step = 0; step < 400; ++step)
        {
            const auto choice = random() % 100;
            const std::string id = ids[random() % 3];

            // A quarter of the steps let the message thread pop up to three waiting events.
            if (choice < 25)
            {
                for (auto n = random() % 4; n > 0; --n)
                {
                    PageEvent event;

                    if (queue.pop (event))
                        throughQueue.deliver (event);
                }

                continue;
            }

            // Of the remaining steps, 40 in 100 are sets with values from 0 to 19.99 in
            // hundredths, 15 are grabs, 15 are releases and 5 are site events; each goes to direct
            // at once and into the queue.
            const auto text = choice < 65 ? "set " + id + " " + std::to_string (random() % 2000 / 100.0)
                            : choice < 80 ? "grab " + id
                            : choice < 95 ? "release " + id
                                          : std::string ("site");
            const auto event = makeEvent (text);
            direct.deliver (event);
            queue.push (event);
            // The ceiling must hold after every push, whatever the mix of events.
            ASSERT_LE (queue.size(), limits.ceilingEvents);
        }

        PageEvent event;

        while (queue.pop (event))
            throughQueue.deliver (event);

        for (const auto* id : ids)
        {
            // The queue may drop or merge sets, but must leave each parameter with the same final
            // raw value as direct delivery.
            EXPECT_EQ (throughQueue.processor.apvts.getRawParameterValue (id)->load(),
                       direct.processor.apvts.getRawParameterValue (id)->load()) << "seed " << seed << ", " << id;

            bool open = false;

            for (const auto& call : throughQueue.recorder.calls)
            {
                if (call.id != id || call.kind == "set")
                    continue;

                // Ignoring sets, the calls for an id must alternate begin and end: a begin while
                // open or an end while closed fails.
                ASSERT_NE (open, call.kind == "begin") << "seed " << seed << ", " << id;
                open = call.kind == "begin";
            }

            // A gesture still open on the queued side must match one still held by the directly
            // fed editor.
            EXPECT_EQ (open, direct.editor.heldGestures.contains (id)) << "seed " << seed << ", " << id;
        }

        EXPECT_EQ (throughQueue.editor.heldGestures.size(), direct.editor.heldGestures.size()) << "seed " << seed;
    }
}

} // namespace
} // namespace kivara::test
