// The editor's page-event handlers on anything a page could send: random text for "kv_set" and
// "kv_gesture" through the web view's own parsing, and structured payloads with every parameter ID and any double (NaN, the
// infinities, huge and tiny values), strings (also the input's own bytes as text, as long as it is),
// booleans and arrays as the value. Afterwards every parameter must be finite and within its range.
// The same text also goes the channel's way: read as a whole page message, and as the payload of
// one, then through a small page-event queue, which must stay within its ceiling, to the
// handlers. A value given as text must read exactly as the framework reads it wherever the
// framework's own reading cannot overflow (no run of ten digits or more).

#include "EditorTestSupport.h"
#include "FuzzChecks.h"
#include "PageEventQueue.h"
#include "VarToDouble.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace
{
const char* const ids[] { "on", "speed", "gusts", "direction", "listener", "furin", "space", "output",
                          "capsule", "capsuleLevel", "air", "airLevel", "leaves", "leavesLevel",
                          "wires", "wiresLevel", "furinLevel", "nothing", "" };

struct Session
{
    kivara::test::RecordingBackends backends;
    kivara::KivaraProcessor processor;
    std::unique_ptr<kivara::KivaraEditor> editor;
    kivara::PageEventQueue queue { { 2048, 8, 8192, 32 } };
};

Session* session = nullptr;

/** Reads the text as the channel's page message, queues what comes of it, and hands the events
    that leave the queue to the editor's handlers. */
void throughTheChannel (const std::string& message)
{
    // Never destroyed, as the session.
    static const auto* listened = new juce::StringArray { "kv_set", "kv_gesture", "kv_open_site" };

    if (auto event = kivara::readPageMessage (message, *listened))
        session->queue.push (std::move (*event));

    if (session->queue.size() > 32)
        kivara::fuzz::fail ("page-event queue past its ceiling:", juce::String ((int) session->queue.size()));

    kivara::PageEvent event;

    while (session->queue.size() > 4 && session->queue.pop (event))
    {
        if (event.eventId == "kv_set")
            session->editor->handleSetEvent (event.payload);
        else if (event.eventId == "kv_gesture")
            session->editor->handleGestureEvent (event.payload);
    }
}

/** Where the framework's reading of the text cannot overflow, ours must give the same double.
    Text with a character in more bytes than it needs is left out: the framework's decoder makes
    an ASCII character of it, and JSON text never holds such a form once read. */
void checkReadAsTheFramework (const juce::String& text)
{
    int run = 0;

    for (auto p = text.toRawUTF8(); *p != 0; ++p)
        if ((run = (*p >= '0' && *p <= '9') ? run + 1 : 0) >= 10)
            return;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto* start = p.getAddress();

        if (p.getAndAdvance() < 0x80 && p.getAddress() - start > 1)
            return;
    }

    const auto ours = kivara::textToDouble (text), framework = text.getDoubleValue();

    if (! (std::memcmp (&ours, &framework, sizeof ours) == 0 || (std::isnan (ours) && std::isnan (framework))))
        kivara::fuzz::fail ("value text read unlike the framework:", text.substring (0, 200));
}

/** The bytes as text, as long as they are. Values reach the handlers only from the JSON reader,
    which refuses broken UTF-8 (the framework's string functions read past its end), so broken
    bytes become ASCII here: the low seven bits, a zero as a space. */
juce::String asText (const std::uint8_t* bytes, std::size_t available)
{
    const auto* chars = reinterpret_cast<const char*> (bytes);

    if (juce::CharPointer_UTF8::isValidString (chars, (int) available))
        return juce::String::fromUTF8 (chars, (int) available);

    std::string ascii (available, ' ');

    for (std::size_t i = 0; i < available; ++i)
        if ((bytes[i] & 0x7f) != 0)
            ascii[i] = (char) (bytes[i] & 0x7f);

    return juce::String (ascii);
}

/** A value of the kind the input's byte picks: a double from eight bytes, the remaining bytes as
    text, or another kind. */
juce::var makeValue (std::uint8_t kind, const std::uint8_t* bytes, std::size_t available)
{
    double number = 0.0;
    std::memcpy (&number, bytes, std::min<std::size_t> (sizeof number, available));

    switch (kind % 7)
    {
        case 0:
        case 1: return number;
        case 2: return juce::String (number);
        case 3: return (kind & 8) != 0;
        case 4: return juce::Array<juce::var> { number, number };
        case 5: return asText (bytes, available);
        default: return juce::var();
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Never destroyed: at exit they would go after the framework's own statics they rely on.
    static auto* juce = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juce);
    session = new Session();
    session->editor = std::make_unique<kivara::KivaraEditor> (session->processor);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;

    auto& editor = *session->editor;
    const std::uint8_t mode = data[0] % 4;

    if (mode < 2)
    {
        // Text as the page's transport hands it to the web view, which parses it and calls the
        // editor's handler (on this, the message thread, at once).
        const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 1), (int) size - 1);
        session->backends.last->sendFromPage (mode == 0 ? "kv_set" : "kv_gesture", text);

        const std::string bytes (reinterpret_cast<const char*> (data + 1), size - 1);
        throughTheChannel (bytes);
        throughTheChannel (std::string ("{\"eventId\":\"") + (mode == 0 ? "kv_set" : "kv_gesture") + "\",\"payload\":" + bytes + "}");
    }
    else if (size >= 3)
    {
        auto* object = new juce::DynamicObject();
        const juce::var payload (object);
        object->setProperty ("id", ids[data[1] % (sizeof ids / sizeof ids[0])]);

        if (mode == 2)
        {
            object->setProperty ("value", makeValue (data[2], data + 3, size - 3));

            if (object->getProperty ("value").isString())
                checkReadAsTheFramework (object->getProperty ("value").toString());

            editor.handleSetEvent (payload);
        }
        else
        {
            object->setProperty ("on", makeValue (data[2], data + 3, size - 3));
            editor.handleGestureEvent (payload);
        }
    }

    kivara::fuzz::checkParameters (session->processor);
    return 0;
}
