#include "PageMessage.h"

#include "WebView.h"

#include <cstring>

namespace kivara
{

namespace
{

// Structure is found byte by byte: in UTF-8 no byte of a longer character equals an ASCII one.
bool isSpace (char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }

const char* skipSpace (const char* p) noexcept
{
    while (isSpace (*p))
        ++p;

    return p;
}

/** The end of the JSON value that starts at p, found by its brackets and quotes alone, or null
    when no whole value starts there. What the value holds is left to the JSON reader. */
const char* skipValue (const char* p) noexcept
{
    int depth = 0;

    for (;;)
    {
        p = skipSpace (p);
        const char c = *p;

        if (c == 0)
            return nullptr;

        if (c == '"' || c == '\'')
        {
            for (++p; *p != c; ++p)
            {
                if (*p == 0)
                    return nullptr;

                if (*p == '\\' && *++p == 0)
                    return nullptr;
            }

            ++p;
        }
        else if (c == '{' || c == '[')
        {
            ++depth;
            ++p;
            continue;
        }
        else if (c == '}' || c == ']')
        {
            if (depth == 0)
                return nullptr;

            --depth;
            ++p;
        }
        else if (c == ',' || c == ':')
        {
            if (depth == 0)
                return nullptr;

            ++p;
            continue;
        }
        else
        {
            while (*p != 0 && ! isSpace (*p) && std::strchr (",:{}[]\"'", *p) == nullptr)
                ++p;
        }

        if (depth == 0)
            return p;
    }
}

/** Whether the bytes are UTF-8 with each character in its shortest form, no surrogate and nothing
    past U+10FFFF. The framework's own test lets longer forms pass, which its reader then decodes
    into ASCII characters, brackets and quotes among them, that no byte here shows. */
bool isStrictUtf8 (std::string_view text) noexcept
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto lead = (unsigned char) text[i];

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        std::size_t length;
        unsigned char low = 0x80, high = 0xbf; // the second byte's range

        if (lead >= 0xc2 && lead <= 0xdf)      length = 2;
        else if (lead == 0xe0)                 { length = 3; low = 0xa0; }
        else if (lead == 0xed)                 { length = 3; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef) length = 3;
        else if (lead == 0xf0)                 { length = 4; low = 0x90; }
        else if (lead == 0xf4)                 { length = 4; high = 0x8f; }
        else if (lead >= 0xf1 && lead <= 0xf3) length = 4;
        else return false;

        if (text.size() - i < length)
            return false;

        for (std::size_t k = 1; k < length; ++k)
        {
            const auto next = (unsigned char) text[i + k];

            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf))
                return false;
        }

        i += length;
    }

    return true;
}

/** Reads the quoted text at p as the framework's JSON reader reads it; the end, or null. */
const char* readQuoted (const char* p, juce::String& text)
{
    juce::String::CharPointerType t (p);
    juce::var value;

    if (juce::JSON::parseQuotedString (t, value).failed())
        return nullptr;

    text = value.toString();
    return t.getAddress();
}

} // namespace

std::optional<PageEvent> readPageMessage (std::string_view bytes, const juce::StringArray& listened)
{
    if (bytes.size() > maxPageMessageBytes || std::memchr (bytes.data(), 0, bytes.size()) != nullptr || ! isStrictUtf8 (bytes))
        return std::nullopt;

    const auto text = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    const char* p = skipSpace (text.toRawUTF8());

    if (*p++ != '{')
        return std::nullopt;

    juce::String eventId;
    bool eventIdIsText = false;
    const char* payloadStart = nullptr;
    const char* payloadEnd = nullptr;

    for (p = skipSpace (p); *p != '}'; p = skipSpace (p + 1))
    {
        juce::String key;

        if (*p != '"' || (p = readQuoted (p, key)) == nullptr || key.isEmpty())
            return std::nullopt;

        p = skipSpace (p);

        if (*p++ != ':')
            return std::nullopt;

        const char* const valueStart = skipSpace (p);

        if ((p = skipValue (valueStart)) == nullptr)
            return std::nullopt;

        if (key == "eventId")
        {
            eventIdIsText = (*valueStart == '"' || *valueStart == '\'') && readQuoted (valueStart, eventId) == p;
        }
        else if (key == "payload")
        {
            payloadStart = valueStart;
            payloadEnd = p;
        }

        p = skipSpace (p);

        if (*p == '}')
            break;

        if (*p != ',')
            return std::nullopt;
    }

    if (*skipSpace (p + 1) != 0 || ! eventIdIsText || ! listened.contains (eventId))
        return std::nullopt;

    PageEvent event { eventId, {}, bytes.size() };

    if (payloadStart != nullptr)
    {
        auto payload = readPageJson (juce::String (juce::CharPointer_UTF8 (payloadStart), juce::CharPointer_UTF8 (payloadEnd)));

        if (! payload.has_value())
            return std::nullopt;

        event.payload = std::move (*payload);
    }

    return event;
}

} // namespace kivara
