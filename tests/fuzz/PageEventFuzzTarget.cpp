// The editor's page-event handlers on anything a page could send: random text for "kv_set" and
// "kv_gesture" through the web view's own parsing, and structured payloads with every parameter ID and any double (NaN, the
// infinities, huge and tiny values), strings (also the input's own bytes as text, as long as it is),
// booleans and arrays as the value. Afterwards every parameter must be finite and within its range.

#include "EditorTestSupport.h"
#include "FuzzChecks.h"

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
};

Session* session = nullptr;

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
    }
    else if (size >= 3)
    {
        auto* object = new juce::DynamicObject();
        const juce::var payload (object);
        object->setProperty ("id", ids[data[1] % (sizeof ids / sizeof ids[0])]);

        if (mode == 2)
        {
            object->setProperty ("value", makeValue (data[2], data + 3, size - 3));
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
