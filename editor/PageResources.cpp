/*
 * Serves the page's files from bytes embedded in the binary. getResource matches a path against a
 * fixed table and copies the matched bytes into a resource, together with their MIME type. "/" and
 * "/index.html" give the same page.
 */
#include "KivaraEditor.h"

#include "BinaryData.h"

#include <algorithm>
#include <cstring>

namespace kivara
{

namespace
{

struct EmbeddedFile
{
    const char* path;
    const char* data;
    int size;
    const char* mimeType;
};

} // namespace

std::optional<WebView::Resource> KivaraEditor::getResource (const juce::String& path)
{
    // In the order tested; a path matches only byte for byte, case included.
    static const EmbeddedFile files[] {
        { "/", BinaryData::index_html, BinaryData::index_htmlSize, "text/html" },
        { "/index.html", BinaryData::index_html, BinaryData::index_htmlSize, "text/html" },
        { "/brand/hanko.png", BinaryData::hanko_png, BinaryData::hanko_pngSize, "image/png" },
        { "/skin/tokens.css", BinaryData::tokens_css, BinaryData::tokens_cssSize, "text/css" },
        { "/skin/components.css", BinaryData::components_css, BinaryData::components_cssSize, "text/css" },
        { "/skin/knob.js", BinaryData::knob_js, BinaryData::knob_jsSize, "text/javascript" },
        { "/skin/canvas.js", BinaryData::canvas_js, BinaryData::canvas_jsSize, "text/javascript" },
    };

    // Converted so that the comparison with each table path is a plain byte comparison.
    const auto requested = path.toStdString();

    for (const auto& file : files)
        if (requested == file.path)
            return makeResource (file.data, file.size, file.mimeType);

    // An unknown path gets no resource.
    return std::nullopt;
}

WebView::Resource KivaraEditor::makeResource (const char* data, int size, const char* mimeType)
{
    WebView::Resource resource;
    // A negative size is clamped to zero, which gives an empty resource.
    resource.data.resize ((size_t) std::max (size, 0));

    // The copy is skipped when there is nothing to copy.
    if (! resource.data.empty())
        std::memcpy (resource.data.data(), data, resource.data.size());

    resource.mimeType = juce::String (mimeType);
    return resource;
}

std::optional<WebView::Resource> provideResource (const juce::String& path)
{
    return KivaraEditor::getResource (path);
}

} // namespace kivara
