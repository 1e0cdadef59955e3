/*
 * Tests the base64 coder and the walk that encodes and decodes configuration values in place
 * inside a TinyXML document. The static encode and decode functions are checked against known
 * vectors, every byte value and the decoder's handling of malformed text. The encode and decode
 * members are then checked on parsed documents, comparing printed forms. The last test covers the
 * form each decoded value ends up in (CDATA section or plain text) and the result decode()
 * returns.
 */
#include "ValueElementEncoderDecoder.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace quillmark;

namespace {

// Printing through the stream operator gives one canonical form, so two documents with different
// source spacing can still be compared as strings.
std::string printed(const TiXmlDocument& document) {
    std::ostringstream out;
    out << document;
    return out.str();
}

// Parse errors are reported but not fatal, so the calling test goes on with whatever was parsed.
TiXmlDocument parsed(const std::string& text) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.Error()) << document.ErrorDesc();
    return document;
}

}  // namespace

TEST(ValueElementEncoderDecoder, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.first);
        EXPECT_EQ(vector.second, ValueElementEncoderDecoder::base64Encode(vector.first));
        EXPECT_EQ(vector.first, ValueElementEncoderDecoder::base64Decode(vector.second));
    }
}

TEST(ValueElementEncoderDecoder, EveryByteValueRoundTrips) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    // Every byte in each of the three places of a group, and every length of the last group.
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::string bytes = std::string(shift, 'x') + all;
        SCOPED_TRACE(shift);
        const std::string encoded = ValueElementEncoderDecoder::base64Encode(bytes);
        // Four characters per started group of three bytes; for example, shift 0 gives 256 bytes,
        // (256 + 2) / 3 * 4 = 344 characters.
        EXPECT_EQ((bytes.size() + 2) / 3 * 4, encoded.size());
        EXPECT_EQ(std::string::npos,
                  encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789+/="));
        EXPECT_EQ(bytes, ValueElementEncoderDecoder::base64Decode(encoded));
    }
    EXPECT_EQ("AP8=", ValueElementEncoderDecoder::base64Encode(std::string("\0\xff", 2)));
    // The bits of these three bytes split into six-bit indices 62, 63, 62, 63, so the output
    // contains both of the last two alphabet characters.
    EXPECT_EQ("+/+/", ValueElementEncoderDecoder::base64Encode("\xfb\xff\xbf"));
}

TEST(ValueElementEncoderDecoder, DecodingRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string bytes;
    };
    // These cases fix the decoder's tolerance: it never rejects input and never skips characters.
    // For example, "Z" is index 25, and (25 << 2) | 3 = 103, which is 'g'.
    const Case cases[] = {
        {"a pad ends the whole text", "Zg==Zm8=", "f"},
        {"a pad in the third place ends it", "Zg=x", "f"},
        {"three characters without pad", "Zm9", "fo"},
        {"two characters without pad", "Zg", "f"},
        {"one character gives (d << 2) | 3", "Z", "g"},
        {"a blank in the fourth place gives 255", "Zm9 ", "fo\xff"},
        {"a pad in the first place is an ordinary byte", "=AAA", std::string("\xfc\0\0", 3)},
        {"a pad in the second place is an ordinary byte", "A=AA", std::string("\x03\xf0\0", 3)},
        {"a foreign byte keeps its place", "Z-9v", "g\xffo"},
        {"a line break is not skipped", "Zm9v\nYmFy", "foo\xfd\x89\x85\xcb"},
        {"the empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, ValueElementEncoderDecoder::base64Decode(c.text));
    }
}

TEST(ValueElementEncoderDecoder, WalksTheValuesOfTheFourSections) {
    const std::string plain =
        "<quillmark_agentd_config>"
        "<GeneralProperties>"
        "<note><value>before the first prop</value></note>"
        "<prop><key>A</key><value>alpha</value><description>d</description></prop>"
        "<!-- between -->"
        "<item><key>B</key><value>beta</value></item>"
        "<prop><key>C</key><value><!-- c -->gamma</value></prop>"
        "<prop><key>D</key><value><b>delta</b></value></prop>"
        "<prop><key>E</key><value /></prop>"
        "<prop><key>F</key></prop>"
        "<prop><group><value>nested deeper</value></group></prop>"
        "</GeneralProperties>"
        "<Aliases><prop><value>alias</value></prop></Aliases>"
        "<PerfCounters><prop><value>counter</value></prop></PerfCounters>"
        "<UserParameters><prop><value>user</value></prop></UserParameters>"
        "<AttributeParameters><prop><value>attribute</value></prop></AttributeParameters>"
        "<Aliases><prop><value>second Aliases</value></prop></Aliases>"
        "</quillmark_agentd_config>";
    // Only the first prop-led run of each of the four named sections is touched. The note before
    // the first prop, a value starting with a comment or an element, an empty or missing value, a
    // nested value, AttributeParameters and the second Aliases all stay as written. An item
    // element after the first prop is still encoded.
    TiXmlDocument document = parsed(plain);
    ValueElementEncoderDecoder coder;
    coder.encode(document);

    // The expected text is built by swapping each encoded value's content in place, then
    // normalised through parse and print like the document.
    std::string expected = plain;
    for (const char* value : {"alpha", "beta", "alias", "counter", "user"}) {
        const std::string element = std::string("<value>") + value + "</value>";
        expected.replace(expected.find(element), element.size(),
                         "<value>" + ValueElementEncoderDecoder::base64Encode(value) + "</value>");
    }
    EXPECT_EQ(printed(parsed(expected)), printed(document));

    // Decoding must restore exactly what was parsed, so encode and decode are inverses on every
    // value the walk visits.
    coder.decode(document);
    EXPECT_EQ(printed(parsed(plain)), printed(document));
}

TEST(ValueElementEncoderDecoder, LeavesOtherDocumentsAlone) {
    const std::string texts[] = {
        "<other_root><GeneralProperties><prop><value>v</value></prop></GeneralProperties>"
        "</other_root>",
        "<quillmark_agentd_config><GeneralProperties><entry><value>v</value></entry>"
        "</GeneralProperties><Aliases /></quillmark_agentd_config>",
        // The section's first child called "prop" is a text, not an element.
        "<quillmark_agentd_config><Aliases>prop<prop><value>v</value></prop></Aliases>"
        "</quillmark_agentd_config>",
    };
    ValueElementEncoderDecoder coder;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        TiXmlDocument document = parsed(text);
        const std::string before = printed(document);
        coder.encode(document);
        EXPECT_EQ(before, printed(document));
        coder.decode(document);
        EXPECT_EQ(before, printed(document));
    }
}

// Each value is put in the form that keeps it: a CDATA section stays one unless it cannot hold
// the bytes (a zero byte, a carriage return, "]]>"), plain text goes into a section where plain
// text may not keep them (blanks at its ends or in a run, a lead byte at its end, a leading
// U+FEFF, U+FFFE or U+FFFF). decode() says whether every value is in a form sure to keep it.
TEST(ValueElementEncoderDecoder, PutsEachValueInTheFormThatKeepsIt) {
    // The lambda builds a prop whose value holds the base64 of the given bytes, as a CDATA section
    // or as plain text.
    const auto prop = [](const std::string& bytes, bool cdata) {
        const std::string encoded = ValueElementEncoderDecoder::base64Encode(bytes);
        return "<prop><value>" + (cdata ? "<![CDATA[" + encoded + "]]>" : encoded) +
               "</value></prop>";
    };
    const auto document = [](const std::string& props) {
        return parsed("<quillmark_agentd_config><GeneralProperties>" + props +
                      "</GeneralProperties></quillmark_agentd_config>");
    };
    const std::string zero("a\0b", 3);
    const std::string text =
        "<quillmark_agentd_config><GeneralProperties>" + prop("x]]>y", true) +
        prop("two  blanks", true) + prop("plain ]]>", false) + "<prop><key>no value</key></prop>" +
        prop(zero, true) + prop(" blank at its start", false) + prop("ends in \xC3", false) +
        prop("\r", false) + prop("\xEF\xBF\xBEx", false) + "</GeneralProperties><Aliases>" +
        prop("a\r\nb", true) + "</Aliases></quillmark_agentd_config>";
    TiXmlDocument decoded = parsed(text);
    // The plain "\r" value can be kept in neither form: a CDATA section cannot hold a carriage
    // return, and plain text is not sure to keep it.
    EXPECT_FALSE(ValueElementEncoderDecoder().decode(decoded)) << "a lone carriage return";

    std::vector<bool> inCData;
    std::vector<std::string> values;
    // A preorder walk over every node: descend to the first child, otherwise climb until a node
    // has a next sibling. Climbing past the document ends the walk. The key text "no value" is
    // collected too.
    for (const TiXmlNode* node = &decoded; node != nullptr;) {
        if (const TiXmlText* value = node->ToText()) {
            inCData.push_back(value->CDATA());
            values.push_back(value->ValueStr());
        }
        if (node->FirstChild() != nullptr) {
            node = node->FirstChild();
            continue;
        }
        while (node != nullptr && node->NextSibling() == nullptr) node = node->Parent();
        if (node != nullptr) node = node->NextSibling();
    }
    // Traced: "x]]>y", the zero byte and "a\r\nb" leave CDATA. Blanks in a run or at the start, a
    // trailing lead byte and a leading U+FFFE move into CDATA. "plain ]]>" and "\r" stay plain.
    EXPECT_EQ((std::vector<bool>{false, true, false, false, false, true, true, false, true, false}),
              inCData);
    EXPECT_EQ((std::vector<std::string>{"x]]>y", "two  blanks", "plain ]]>", "no value", zero,
                                        " blank at its start", "ends in \xC3", "\r",
                                        "\xEF\xBF\xBEx", "a\r\nb"}),
              values);

    // The second member is decode()'s expected result. For example, " ]]> " needs a section for
    // its end blanks but cannot be one, so the result is false.
    const std::pair<std::string, bool> kept[] = {
        {prop("x]]>y", true) + prop("two  blanks", false) + prop(zero, true), true},
        {"<prop><key>no value</key></prop>", true},
        {prop("x", false) + prop("\r", false), false},
        {prop(std::string("\0\xC3", 2), false), false},
        {prop(" ]]> ", true), false},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.first);
        TiXmlDocument other = document(c.first);
        EXPECT_EQ(c.second, ValueElementEncoderDecoder().decode(other));
    }
}
