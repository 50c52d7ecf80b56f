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

    /** White space as the framework's parser takes it in the C locale. (Under other locales it
        also takes some non-ASCII spaces, which would make a block read differently per host.) */
    bool isSpace (char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
    char toAsciiLower (char c) noexcept { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; }

    /** Letters, digits, "_", ":", ".", "-" and every non-ASCII character, as the framework's
        parser takes them (it reads names in that class, whatever their first character). */
    bool isNameChar (char c) noexcept
    {
        const auto u = (unsigned char) c;
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == ':'
               || u == '.' || u == '-' || u >= 0x80;
    }

    /** Whether a name holds a space beyond ASCII (U+1680, U+2000 to U+2006, U+2008 to U+200A,
        U+2028, U+2029, U+205F, U+3000): the framework's parser takes those as white space under
        a UTF-8 locale and refuses them under the C locale, so a name holding one reads one way or
        the other depending on the host. */
    bool holdsNonAsciiSpace (std::string_view name) noexcept
    {
        for (std::size_t i = 0; i + 2 < name.size(); ++i)
        {
            // Each of them starts with one of three bytes.
            const auto a = (unsigned char) name[i];

            if (a < 0xe1 || a > 0xe3)
                continue;

            const auto b = (unsigned char) name[i + 1], c = (unsigned char) name[i + 2];

            if ((a == 0xe1 && b == 0x9a && c == 0x80) || (a == 0xe2 && b == 0x80 && c <= 0x8a && c != 0x87)
                || (a == 0xe2 && b == 0x80 && (c == 0xa8 || c == 0xa9)) || (a == 0xe2 && b == 0x81 && c == 0x9f)
                || (a == 0xe3 && b == 0x80 && c == 0x80))
                return true;
        }

        return false;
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
        Reader (std::string_view textIn, const std::vector<juce::String>& parameterIdsIn,
                const std::function<void (const ParameterElement&)>& onParameterElementIn)
            : text (textIn),
              onParameterElement (onParameterElementIn),
              keptParameter (parameterIdsIn.size(), false)
        {
            for (const auto& id : parameterIdsIn)
                parameterIds.emplace_back (id.toRawUTF8(), id.getNumBytesAsUTF8());
        }

        juce::ValueTree read()
        {
            if (text.substr (0, 3) == "\xef\xbb\xbf")
                pos = 3;

            // Before the root only white space, comments and instructions: a document type and
            // text are refused (the first has no name after its "<").
            if (! skipGap() || pos >= text.size() || text[pos] != '<' || ! readStartTag())
                return {};

            while (depth > 0)
                if (! readContent())
                    return {};

            return root;
        }

    private:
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

        /** White space, comments and processing instructions, which the framework's parser
            skips alike wherever it skips white space: around the root, between the parts of a
            tag and between the children of an element. False when one of them is not closed.
            Tells whether an instruction was among them. */
        bool skipGap (bool* sawInstruction = nullptr) noexcept
        {
            for (;;)
            {
                skipSpace();

                if (startsWith ("<!--"))
                {
                    if (! skipPast (4, "-->"))
                        return false;
                }
                else if (startsWith ("<?"))
                {
                    if (! skipPast (2, "?>"))
                        return false;

                    if (sawInstruction != nullptr)
                        *sawInstruction = true;
                }
                else
                {
                    return true;
                }
            }
        }

        /** The next piece of the open element's content: character data, a child, a CDATA
            section or the close tag, after what the parser skips before it. */
        bool readContent()
        {
            bool instruction = false;

            if (! skipGap (&instruction) || pos >= text.size())
                return false;

            if (text[pos] != '<')
            {
                // The framework's parser goes back to read character data from the start of the
                // gap, stops at the instruction, skips it again, and so on for ever.
                return ! instruction && skipCharacterData();
            }

            if (startsWith ("</"))
            {
                // Whatever its name: the framework's parser reads a close tag up to its ">" and
                // closes the open element. Without a ">" it closes every element there.
                const auto end = text.find ('>', pos + 2);

                if (end == std::string_view::npos)
                {
                    depth = 0;
                    open.clear();
                    return true;
                }

                pos = end + 1;

                if (open.size() == depth)
                    open.pop_back();

                --depth;
                return true;
            }

            if (startsWith ("<![CDATA["))
                return skipPast (9, "]]>");

            return readStartTag();
        }

        /** Text up to the next "<", its references checked and dropped. */
        bool skipCharacterData()
        {
            for (;;)
            {
                if (pos >= text.size())
                    return false;

                if (text[pos] == '<')
                    return true;

                if (text[pos] == '&')
                {
                    if (! readReference (nullptr))
                        return false;
                }
                else
                {
                    pos = skipUntil (pos, '<', '&', '<');
                }
            }
        }

        /** A reference after "&", read where the framework's parser reads it cleanly: the five
            named ones (in any case); a decimal character reference of 1 to 12 digits or a
            hexadecimal one of up to 8 (none: character 0), to a character up to U+10FFFF that is
            not a surrogate, character 0 standing for nothing; or an unknown name ended by ";",
            which stands for the name itself (there is no document type to define it). Appends
            what it stands for when out is given.

            Refused: a surrogate or a number beyond Unicode, which the framework keeps as a
            character that cannot be written as UTF-8; more digits than it reads, or other
            characters before the ";", which it reads as other characters; and an "&" that no name
            and ";" follow, for which it reads up to the next ";" anywhere, tags and quotes
            included, or past the end of the text. */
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
            {
                const auto name = readName();

                if (pos >= text.size() || text[pos] != ';')
                    return false;

                ++pos;

                if (out != nullptr)
                    out->append (name);

                return true;
            }

            ++pos;
            const bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
            pos += hex ? 1 : 0;

            std::uint32_t code = 0;
            int digits = 0;

            for (; pos < text.size(); ++pos, ++digits)
            {
                const auto digit = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) text[pos])
                                       : (text[pos] >= '0' && text[pos] <= '9' ? text[pos] - '0' : -1);

                if (digit < 0)
                    break;

                // Past the last character the value stays too large.
                code = juce::jmin<std::uint32_t> (code * (hex ? 16u : 10u) + (std::uint32_t) digit, 0x110000u);
            }

            if ((hex ? digits > 8 : (digits < 1 || digits > 12)) || pos >= text.size() || text[pos] != ';')
                return false;

            ++pos;

            if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return false;

            if (out != nullptr && code != 0)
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

                if (c == '&')
                {
                    if (! readReference (out))
                        return false;

                    continue;
                }

                const auto next = skipUntil (pos, quote, '&', quote);

                if (out != nullptr)
                    out->append (text.data() + pos, next - pos);

                pos = next;
            }
        }

        int parameterIndex (const std::string& id) const
        {
            const auto found = std::find (parameterIds.begin(), parameterIds.end(), id);
            return found == parameterIds.end() ? -1 : (int) (found - parameterIds.begin());
        }

        static juce::String toString (std::string_view utf8)
        {
            return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
        }

        bool fitsText (std::size_t bytes) const noexcept { return keptText + bytes <= StateLimits::maximumKeptTextBytes; }

        /** Whether the innermost open element is kept (a kept element's parent always is). */
        bool parentKept() const noexcept { return open.size() == depth; }

        /** A start tag at pos ('<', then a name, which may follow a gap): reads its attributes,
            decides what of it is kept, and opens the element unless it closes itself. */
        bool readStartTag()
        {
            ++pos;
            auto name = readName();

            if (name.empty())
            {
                if (! skipGap())
                    return false;

                name = readName();
            }

            if (name.empty() || holdsNonAsciiSpace (name))
                return false;

            // Only the first attribute of a name counts, as the framework's tree reads it. Listed
            // for keeping: "id", "value", and as many others as an element may keep; nothing of an
            // element that cannot be kept and names no parameter.
            const bool mayKeep = depth <= 1 || (parentKept() && depth <= (std::size_t) StateLimits::maximumKeptDepth);
            attributes.clear();
            std::optional<std::string> id, value;
            int listedOthers = 0;
            bool selfClosing = false;

            for (;;)
            {
                if (! skipGap() || pos >= text.size())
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

                if (attributeName.empty() || holdsNonAsciiSpace (attributeName) || ! skipGap() || pos >= text.size()
                    || text[pos] != '=')
                    return false;

                ++pos;

                if (! skipGap())
                    return false;

                const bool isId = attributeName == "id", isValue = attributeName == "value";
                bool listed = mayKeep && ((isId && ! id) || (isValue && ! value));

                if (mayKeep && ! isId && ! isValue && listedOthers < StateLimits::maximumKeptAttributesPerElement)
                {
                    listed = std::none_of (attributes.begin(), attributes.end(),
                                           [&] (const Attribute& a) { return a.name == attributeName; });
                    listedOthers += listed ? 1 : 0;
                }

                // A value must be quoted: the framework's parser would end the element at an
                // unquoted one and read the value and what follows as its parent's text.
                std::string decoded;

                if (! readValue (listed ? &decoded : nullptr))
                    return false;

                if (! listed)
                    continue;

                if (isId)
                    id = decoded;
                else if (isValue)
                    value = decoded;

                attributes.push_back ({ attributeName, std::move (decoded) });
            }

            const int parameter = (depth == 1 && id) ? parameterIndex (*id) : -1;
            auto tree = keep (name, parameter);

            if (parameter >= 0 && onParameterElement)
                onParameterElement ({ parameter, value, tree });

            if (depth == 0)
                root = tree;
            else if (tree.isValid())
                open.back().appendChild (tree, nullptr);

            if (! selfClosing)
            {
                if (tree.isValid())
                    open.push_back (tree);

                ++depth;
            }

            return true;
        }

        /** Whether the element just read is kept, and what of it: the tree to add, or an invalid
            one. Its attributes are the listed ones. */
        juce::ValueTree keep (std::string_view name, int parameter)
        {
            const bool isRoot = depth == 0;

            if (! isRoot)
            {
                if (! parentKept() || depth > (std::size_t) StateLimits::maximumKeptDepth)
                    return {};

                // The first kept element of each parameter is not crowded out by other elements.
                const bool counted = parameter < 0 || keptParameter[(size_t) parameter];

                if ((counted && keptElements >= StateLimits::maximumKeptElements) || ! fitsText (name.size()))
                    return {};

                keptElements += counted ? 1 : 0;
                keptText += name.size();

                if (parameter >= 0)
                    keptParameter[(size_t) parameter] = true;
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
        std::vector<std::string> parameterIds;
        const std::function<void (const ParameterElement&)>& onParameterElement;
        std::vector<bool> keptParameter;
        std::size_t pos = 0;
        std::size_t depth = 0;             // elements open
        std::vector<juce::ValueTree> open; // the kept ones among them: those from the root down
                                           // to the first that is not kept
        std::vector<Attribute> attributes;
        juce::ValueTree root;
        int keptElements = 0, keptAttributes = 0;
        std::size_t keptText = 0;
    };
} // namespace

juce::ValueTree readStateXml (const char* text, std::size_t size, const std::vector<juce::String>& parameterIds,
                              const std::function<void (const ParameterElement&)>& onParameterElement)
{
    if (text == nullptr)
        return {};

    if (const auto* zero = static_cast<const char*> (std::memchr (text, 0, size)))
        size = (std::size_t) (zero - text);

    if (size > StateLimits::maximumTextBytes
        || ! isWellFormedUtf8 (reinterpret_cast<const unsigned char*> (text), reinterpret_cast<const unsigned char*> (text) + size))
        return {};

    return Reader ({ text, size }, parameterIds, onParameterElement).read();
}

} // namespace kivara
