/*
 * Checks that KivaraEditor::getResource serves each page file from plugin/ui byte for byte with
 * its MIME type, and that the free function provideResource returns the same data and type. Each
 * ResourceCase pairs a request path with the file on disk it must match. The miss cases vary the
 * path by letter case, extension, leading slash, query, percent-encoding or "..", and both lookups
 * must refuse every one. Two further tests check the PNG signature of the seal image and check
 * that makeResource copies exactly the byte count it is given.
 */
#include "KivaraEditor.h"

#include <gtest/gtest.h>

#include <string>

namespace kivara
{
namespace
{

// Loads a file below KIVARA_SOURCE_DIR into a byte vector. A failed load is recorded as a
// non-fatal failure naming the path, and the test carries on.
std::vector<std::byte> bytesOnDisk (const std::string& relativePath)
{
    juce::MemoryBlock block;
    const auto file = juce::File (KIVARA_SOURCE_DIR).getChildFile (relativePath);
    EXPECT_TRUE (file.loadFileAsData (block)) << relativePath;
    // The MemoryBlock's raw bytes are viewed as std::byte so that the range constructor copies
    // exactly getSize() of them, neither more nor less.
    const auto* first = static_cast<const std::byte*> (block.getData());
    return { first, first + block.getSize() };
}

struct ResourceCase
{
    std::string path;
    std::string file; // below plugin/ui
    std::string mimeType;
};

void PrintTo (const ResourceCase& c, std::ostream* os) { *os << c.path; }

class PageResource : public testing::TestWithParam<ResourceCase>
{
};

TEST_P (PageResource, IsTheWholeFileWithItsType)
{
    const auto& c = GetParam();
    // Paths are request paths starting with "/"; "/" itself maps to index.html, the same file that
    // "/index.html" serves.
    const auto resource = KivaraEditor::getResource (c.path);

    ASSERT_TRUE (resource.has_value());
    EXPECT_EQ (resource->mimeType, juce::String (c.mimeType));
    // Byte for byte, exactly as long as the file: no zero byte from the embedding appended.
    EXPECT_EQ (resource->data, bytesOnDisk ("plugin/ui/" + c.file));

    // provideResource must agree with getResource on both data and type, so either lookup serves
    // the same page.
    const auto provided = provideResource (c.path);
    ASSERT_TRUE (provided.has_value());
    EXPECT_EQ (provided->data, resource->data);
    EXPECT_EQ (provided->mimeType, resource->mimeType);
}

INSTANTIATE_TEST_SUITE_P (Files, PageResource,
                          testing::Values (ResourceCase { "/", "index.html", "text/html" },
                                           ResourceCase { "/index.html", "index.html", "text/html" },
                                           ResourceCase { "/brand/hanko.png", "brand/hanko.png", "image/png" },
                                           ResourceCase { "/skin/tokens.css", "skin/tokens.css", "text/css" },
                                           ResourceCase { "/skin/components.css", "skin/components.css", "text/css" },
                                           ResourceCase { "/skin/knob.js", "skin/knob.js", "text/javascript" },
                                           ResourceCase { "/skin/canvas.js", "skin/canvas.js", "text/javascript" }));

class PageResourceMiss : public testing::TestWithParam<std::string>
{
};

TEST_P (PageResourceMiss, GetsNothing)
{
    // Both lookups must refuse each path; a match is exact, with no case folding, decoding or path
    // normalising.
    EXPECT_FALSE (KivaraEditor::getResource (GetParam()).has_value());
    EXPECT_FALSE (provideResource (GetParam()).has_value());
}

INSTANTIATE_TEST_SUITE_P (Paths, PageResourceMiss,
                          testing::Values ("/Index.html", "/index.htm", "index.html", "", "//", "/skin/",
                                           "/skin/Knob.js", "/index.html?x=1", "/skin%2Fknob.js", "/bridge.js",
                                           "/../index.html"));

TEST (PageResources, SealIsAPng)
{
    const auto seal = KivaraEditor::getResource ("/brand/hanko.png");
    ASSERT_TRUE (seal.has_value());
    // The eight-byte PNG file signature. The size check comes first so that std::equal never reads
    // past the end of a short resource.
    const std::byte signature[] { std::byte { 0x89 }, std::byte { 'P' }, std::byte { 'N' }, std::byte { 'G' },
                                  std::byte { 0x0d }, std::byte { 0x0a }, std::byte { 0x1a }, std::byte { 0x0a } };
    ASSERT_GE (seal->data.size(), sizeof (signature));
    EXPECT_TRUE (std::equal (std::begin (signature), std::end (signature), seal->data.begin()));
}

TEST (PageResources, MakeResourceCopiesExactlyTheCount)
{
    const char bytes[] { 'a', 'b', '\0', 'c' };
    // The zero at index 2 shows that the count, and not a terminator, bounds the copy: all 4 bytes
    // arrive.
    const auto resource = KivaraEditor::makeResource (bytes, 4, "text/plain");
    ASSERT_EQ (resource.data.size(), 4u);
    EXPECT_EQ (resource.data[2], std::byte { 0 });
    EXPECT_EQ (resource.data[3], std::byte { 'c' });
    EXPECT_EQ (resource.mimeType, "text/plain");

    EXPECT_TRUE (KivaraEditor::makeResource (bytes, 0, "text/plain").data.empty());
    // A count of zero, or a negative one such as -1, yields an empty resource rather than a copy.
    EXPECT_TRUE (KivaraEditor::makeResource (bytes, -1, "text/plain").data.empty());
}

} // namespace
} // namespace kivara
