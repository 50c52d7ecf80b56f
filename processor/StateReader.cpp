#include "StateReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kivara
{

namespace
{
    /** Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF, no sequence
        cut short. The framework's own decoder takes overlong forms, which would let a byte pair
        stand for '<'. */
    bool isWellFormedUtf8 (const unsigned char* p, const unsigned char* end) noexcept
    {
        while (p < end)
        {
            // Plain ASCII, eight bytes at a time.
            std::uint64_t eight;

            if (end - p >= 8 && (std::memcpy (&eight, p, 8), (eight & 0x8080808080808080u) == 0))
            {
                p += 8;
                continue;
            }

            const unsigned c = *p;

            if (c < 0x80)
            {
                ++p;
                continue;
            }

            int extra = 0;
            unsigned low = 0x80, high = 0xbf; // the range of the second byte

            if (c >= 0xc2 && c <= 0xdf)      { extra = 1; }
            else if (c == 0xe0)              { extra = 2; low = 0xa0; }
            else if (c == 0xed)              { extra = 2; high = 0x9f; }
            else if (c >= 0xe1 && c <= 0xef) { extra = 2; }
            else if (c == 0xf0)              { extra = 3; low = 0x90; }
            else if (c >= 0xf1 && c <= 0xf3) { extra = 3; }
            else if (c == 0xf4)              { extra = 3; high = 0x8f; }
            else                             return false;

            if (end - p <= extra || p[1] < low || p[1] > high)
                return false;

            for (int i = 2; i <= extra; ++i)
                if ((p[i] & 0xc0) != 0x80)
                    return false;

            p += extra + 1;
        }

        return true;
    }

    bool isSpace (char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    char toAsciiLower (char c) noexcept { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; }

    /** Letters, digits, "_", ":", ".", "-" and every non-ASCII character, as the framework's
        parser takes them (it reads names in that class, whatever their first character). */
    bool isNameChar (char c) noexcept
    {
        const auto u = (unsigned char) c;
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == ':'
               || u == '.' || u == '-' || u >= 0x80;
    }

    void appendUtf8 (std::string& out, std::uint32_t c)
    {
        if (c < 0x80)
        {
            out += (char) c;
        }
        else if (c < 0x800)
        {
            out += (char) (0xc0 | (c >> 6));
            out += (char) (0x80 | (c & 0x3f));
        }
        else if (c < 0x10000)
        {
            out += (char) (0xe0 | (c >> 12));
            out += (char) (0x80 | ((c >> 6) & 0x3f));
            out += (char) (0x80 | (c & 0x3f));
        }
        else
        {
            out += (char) (0xf0 | (c >> 18));
            out += (char) (0x80 | ((c >> 12) & 0x3f));
            out += (char) (0x80 | ((c >> 6) & 0x3f));
            out += (char) (0x80 | (c & 0x3f));
        }
    }

    struct Attribute
    {
        std::string_view name;
        std::string value;
    };

    class Reader
    {
    public:
        Reader (std::string_view textIn, const std::vector<juce::String>& parameterIdsIn)
            : text (textIn), parameterIds (parameterIdsIn), named (parameterIdsIn.size(), false)
        {
        }

        juce::ValueTree read()
        {
            if (text.substr (0, 3) == "\xef\xbb\xbf")
                pos = 3;

            if (! skipProlog() || ! readStartTag())
                return {};

            while (! stack.empty())
            {
                if (pos >= text.size())
                    return {};

                const char c = text[pos];

                if (c == '<')
                {
                    if (! readMarkupInContent())
                        return {};
                }
                else if (c == '&')
                {
                    if (! readReference (nullptr))
                        return {};
                }
                else
                {
                    pos = skipUntil (pos, '<', '&', '<');
                }
            }

            return root;
        }

    private:
        struct Frame
        {
            std::string_view name;
            juce::ValueTree tree; // invalid when the element is read but not kept
        };

        bool startsWith (std::string_view prefix) const noexcept { return text.substr (pos, prefix.size()) == prefix; }

        /** The position of the first of three characters from start on, or the end. */
        std::size_t skipUntil (std::size_t start, char a, char b, char c) const noexcept
        {
            while (start < text.size() && text[start] != a && text[start] != b && text[start] != c)
                ++start;

            return start;
        }

        void skipSpace() noexcept
        {
            while (pos < text.size() && isSpace (text[pos]))
                ++pos;
        }

        /** Moves past the next occurrence of the terminator, searching from pos + skip. */
        bool skipPast (std::size_t skip, std::string_view terminator) noexcept
        {
            const auto found = text.find (terminator, pos + skip);

            if (found == std::string_view::npos)
                return false;

            pos = found + terminator.size();
            return true;
        }

        std::string_view readName() noexcept
        {
            const auto start = pos;

            while (pos < text.size() && isNameChar (text[pos]))
                ++pos;

            return text.substr (start, pos - start);
        }

        /** White space, the declaration, processing instructions and comments before the root. */
        bool skipProlog() noexcept
        {
            for (;;)
            {
                skipSpace();

                if (startsWith ("<?"))
                {
                    if (! skipPast (2, "?>"))
                        return false;
                }
                else if (startsWith ("<!--"))
                {
                    if (! skipPast (4, "-->"))
                        return false;
                }
                else
                {
                    // A document type and anything but an element are refused.
                    return pos + 1 < text.size() && text[pos] == '<' && isNameChar (text[pos + 1]);
                }
            }
        }

        bool readMarkupInContent()
        {
            if (startsWith ("</"))
            {
                pos += 2;

                if (readName() != stack.back().name)
                    return false;

                skipSpace();

                if (pos >= text.size() || text[pos] != '>')
                    return false;

                ++pos;
                stack.pop_back();
                return true;
            }

            if (startsWith ("<!--"))
                return skipPast (4, "-->");

            if (startsWith ("<![CDATA["))
                return skipPast (9, "]]>");

            // The framework's parser never returns from a processing instruction inside an
            // element, so no block holding one was ever read; "<?" is refused here as well.
            if (startsWith ("<?"))
                return false;

            return pos + 1 < text.size() && isNameChar (text[pos + 1]) && readStartTag();
        }

        /** A reference after "&": the five named ones (in any case, as the framework reads them)
            or a decimal or hexadecimal character reference to a character from U+0001 to
            U+10FFFF other than a surrogate. Appends the character when out is given. */
        bool readReference (std::string* out)
        {
            ++pos;

            static constexpr std::pair<std::string_view, char> namedReferences[] {
                { "amp;", '&' }, { "lt;", '<' }, { "gt;", '>' }, { "quot;", '"' }, { "apos;", '\'' }
            };

            for (const auto& [name, character] : namedReferences)
            {
                const auto candidate = text.substr (pos, name.size());

                if (candidate.size() == name.size()
                    && std::equal (name.begin(), name.end(), candidate.begin(),
                                   [] (char a, char b) { return a == toAsciiLower (b); }))
                {
                    pos += name.size();

                    if (out != nullptr)
                        *out += character;

                    return true;
                }
            }

            if (pos >= text.size() || text[pos] != '#')
                return false;

            ++pos;
            const bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
            pos += hex ? 1 : 0;

            std::uint32_t code = 0;
            bool anyDigit = false;

            for (; pos < text.size(); ++pos, anyDigit = true)
            {
                const auto digit = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) text[pos])
                                       : (text[pos] >= '0' && text[pos] <= '9' ? text[pos] - '0' : -1);

                if (digit < 0)
                    break;

                // Any number of digits is read; past the last character the value stays too large.
                code = juce::jmin<std::uint32_t> (code * (hex ? 16u : 10u) + (std::uint32_t) digit, 0x110000u);
            }

            if (! anyDigit || pos >= text.size() || text[pos] != ';')
                return false;

            ++pos;

            if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return false;

            if (out != nullptr)
                appendUtf8 (*out, code);

            return true;
        }

        /** A quoted attribute value, references decoded into out when it is given. */
        bool readValue (std::string* out)
        {
            if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\''))
                return false;

            const char quote = text[pos++];

            for (;;)
            {
                if (pos >= text.size())
                    return false;

                const char c = text[pos];

                if (c == quote)
                {
                    ++pos;
                    return true;
                }

                if (c == '<')
                    return false;

                if (c == '&')
                {
                    if (! readReference (out))
                        return false;

                    continue;
                }

                const auto next = skipUntil (pos, quote, '<', '&');

                if (out != nullptr)
                    out->append (text.data() + pos, next - pos);

                pos = next;
            }
        }

        int parameterIndex (const std::string& id) const
        {
            for (size_t i = 0; i < parameterIds.size(); ++i)
            {
                const auto& candidate = parameterIds[i];

                if ((size_t) candidate.getNumBytesAsUTF8() == id.size()
                    && std::memcmp (candidate.toRawUTF8(), id.data(), id.size()) == 0)
                    return (int) i;
            }

            return -1;
        }

        static juce::String toString (std::string_view utf8)
        {
            return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
        }

        bool fitsText (std::size_t bytes) const noexcept { return keptText + bytes <= StateLimits::maximumKeptTextBytes; }

        /** A start tag at pos ('<' followed by a name): reads its attributes, decides what of it
            is kept, and opens the element unless it closes itself. */
        bool readStartTag()
        {
            if ((int) stack.size() > StateLimits::maximumDepth)
                return false;

            ++pos;
            const auto name = readName();

            // Only the first attribute of a name counts, as the framework's tree reads it. Listed
            // for keeping: "id", "value", and as many others as an element may keep.
            attributes.clear();
            std::optional<std::string> id;
            bool valueListed = false;
            int listedOthers = 0;
            bool selfClosing = false;

            for (;;)
            {
                skipSpace();

                if (pos >= text.size())
                    return false;

                if (startsWith ("/>"))
                {
                    pos += 2;
                    selfClosing = true;
                    break;
                }

                if (text[pos] == '>')
                {
                    ++pos;
                    break;
                }

                const auto attributeName = readName();

                if (attributeName.empty())
                    return false;

                skipSpace();

                if (pos >= text.size() || text[pos] != '=')
                    return false;

                ++pos;
                skipSpace();

                const bool isId = attributeName == "id", isValue = attributeName == "value";
                bool listed = (isId && ! id) || (isValue && ! valueListed);

                if (! isId && ! isValue && listedOthers < StateLimits::maximumKeptAttributesPerElement)
                {
                    listed = std::none_of (attributes.begin(), attributes.end(),
                                           [&] (const Attribute& a) { return a.name == attributeName; });
                    listedOthers += listed ? 1 : 0;
                }

                std::string decoded;

                if (! readValue (listed ? &decoded : nullptr))
                    return false;

                if (! listed)
                    continue;

                if (isId)
                    id = decoded;

                valueListed = valueListed || isValue;
                attributes.push_back ({ attributeName, std::move (decoded) });
            }

            auto tree = keep (name, id);

            if (stack.empty())
                root = tree;
            else if (tree.isValid())
                stack.back().tree.appendChild (tree, nullptr);

            if (! selfClosing)
                stack.push_back ({ name, tree });

            return true;
        }

        /** Whether the element just read is kept, and what of it: the tree to add, or an invalid
            one. Its attributes are the listed ones. */
        juce::ValueTree keep (std::string_view name, const std::optional<std::string>& id)
        {
            const bool isRoot = stack.empty();

            if (! isRoot && ! stack.back().tree.isValid())
                return {};

            const int parameter = (stack.size() == 1 && id) ? parameterIndex (*id) : -1;

            if (parameter >= 0)
            {
                if (named[(size_t) parameter])
                    return {};

                named[(size_t) parameter] = true;
            }
            else if (! isRoot)
            {
                if (keptElements >= StateLimits::maximumKeptElements || ! fitsText (name.size()))
                    return {};

                ++keptElements;
                keptText += name.size();
            }

            // A parameter's element keeps its "id" and "value" besides the attributes that any
            // element may keep; elsewhere they are attributes like the others.
            juce::ValueTree tree { juce::Identifier (toString (name)) };
            int keptHere = 0;

            for (const auto& a : attributes)
            {
                const bool own = a.name == "id" || a.name == "value";

                if (! (own && parameter >= 0))
                {
                    const auto bytes = a.name.size() + a.value.size();

                    if (keptHere >= StateLimits::maximumKeptAttributesPerElement
                        || keptAttributes >= StateLimits::maximumKeptAttributes || ! fitsText (bytes))
                        continue;

                    ++keptHere;
                    ++keptAttributes;
                    keptText += bytes;
                }

                tree.setProperty (juce::Identifier (toString (a.name)), toString (a.value), nullptr);
            }

            return tree;
        }

        std::string_view text;
        const std::vector<juce::String>& parameterIds;
        std::vector<bool> named;
        std::size_t pos = 0;
        std::vector<Frame> stack;
        std::vector<Attribute> attributes;
        juce::ValueTree root;
        int keptElements = 0, keptAttributes = 0;
        std::size_t keptText = 0;
    };
} // namespace

juce::ValueTree readStateXml (const char* text, std::size_t size, const std::vector<juce::String>& parameterIds)
{
    if (text == nullptr)
        return {};

    if (const auto* zero = static_cast<const char*> (std::memchr (text, 0, size)))
        size = (std::size_t) (zero - text);

    if (size > StateLimits::maximumTextBytes
        || ! isWellFormedUtf8 (reinterpret_cast<const unsigned char*> (text), reinterpret_cast<const unsigned char*> (text) + size))
        return {};

    return Reader ({ text, size }, parameterIds).read();
}

} // namespace kivara
