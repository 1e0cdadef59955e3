#include "XmlFileFormSize.h"

#include "ValueElementEncoderDecoder.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quillmark;

namespace {

// What SaveFile writes for `document`.
std::string savedForm(const TiXmlDocument& document) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&data, &size);
    EXPECT_NE(nullptr, stream);
    if (stream == nullptr) return "";
    EXPECT_TRUE(document.SaveFile(stream));
    std::fclose(stream);
    std::string form(data, size);
    std::free(data);
    return form;
}

// Every byte value once, as a decoded value may hold them.
std::string allBytes() {
    std::string bytes;
    for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
    return bytes;
}

}  // namespace

// The figure is what TinyXML prints, for every kind of node, where it stands and whatever bytes
// a text holds.
TEST(XmlFileFormSize, IsTheSizeOfWhatSaveFileWrites) {
    const char* const texts[] = {
        "<r/>",
        "<r>text</r>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><r/>",
        "<?xml version=\"1.0\"?>\n<!-- top --><!DOCTYPE r>"
        "<r><!--in--><?xml?><!DOCTYPE x></r><!--after-->",
        "\xEF\xBB\xBF<r><a>x</a></r>",
        "<r a=\"1 &amp; &lt;2&gt;\" b='say \"hi\"' c=\"it&apos;s\"><e q=\"&#x01;\"/></r>",
        "<r><a><b><c>deep</c></b></a></r>",
        "<r>before<e/>between<f>x</f>after</r>",
        "<r><![CDATA[only <child>]]></r>",
        "<r><a/><![CDATA[among]]>text<b/></r>",
        "<quillmark_agentd_config><GeneralProperties><prop><key>K</key><value>V</value>"
        "<value><![CDATA[C]]></value></prop></GeneralProperties></quillmark_agentd_config>",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TiXmlDocument document;
        document.Parse(text);
        ASSERT_FALSE(document.Error()) << document.ErrorDesc();
        const bool byteOrderMark = std::string(text).rfind("\xEF\xBB\xBF", 0) == 0;
        EXPECT_EQ(savedForm(document).size(), xmlFileFormSize(document, byteOrderMark));

        // Every text given all byte values, zero included, as decoding may leave them.
        for (TiXmlNode* node = &document; node != nullptr;) {
            if (TiXmlText* textNode = node->ToText()) textNode->SetValue(allBytes());
            if (node->FirstChild() != nullptr) {
                node = node->FirstChild();
                continue;
            }
            while (node != nullptr && node->NextSibling() == nullptr) node = node->Parent();
            if (node != nullptr) node = node->NextSibling();
        }
        EXPECT_EQ(savedForm(document).size(), xmlFileFormSize(document, byteOrderMark));
    }
}

// Decoding makes a value plain text when a CDATA section cannot hold its bytes, and a plain value
// that plain text may not keep a CDATA section; the figure is then that of the form that SaveFile
// writes, zero bytes and all.
TEST(XmlFileFormSize, CountsAValueInTheFormDecodingGaveIt) {
    std::string values;
    for (const std::string& bytes : {allBytes(), std::string("x]]>y"), std::string("a\r\nb")}) {
        values += "<prop><value><![CDATA[" + ValueElementEncoderDecoder::base64Encode(bytes) +
                  "]]></value></prop>";
    }
    values += "<prop><value>" + ValueElementEncoderDecoder::base64Encode("  blanks & <tags> ") +
              "</value></prop>";
    TiXmlDocument document;
    document.Parse(("<quillmark_agentd_config><GeneralProperties>" + values +
                    "</GeneralProperties></quillmark_agentd_config>")
                       .c_str());
    ASSERT_FALSE(document.Error()) << document.ErrorDesc();
    // Every byte value: plain text, which is not sure to keep it.
    ASSERT_FALSE(ValueElementEncoderDecoder().decode(document));
    EXPECT_EQ(savedForm(document).size(), xmlFileFormSize(document, false));
}
