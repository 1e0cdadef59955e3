#include "XmlFileFormSize.h"

#include <tinyxml.h>

#include <array>
#include <cstring>
#include <string>

namespace quillmark {

namespace {

// What each byte takes once TiXmlBase::EncodeString has escaped it.
constexpr std::array<unsigned char, 256> escapedLengths() {
    std::array<unsigned char, 256> lengths{};
    for (std::size_t byte = 0; byte < lengths.size(); ++byte) lengths[byte] = 1;
    for (std::size_t byte = 0; byte < 32; ++byte) lengths[byte] = 6;  // "&#x%02X;"
    lengths['&'] = 5;
    lengths['<'] = 4;
    lengths['>'] = 4;
    lengths['"'] = 6;
    lengths['\''] = 6;
    return lengths;
}
constexpr std::array<unsigned char, 256> kEscapedLengths = escapedLengths();

const std::size_t kIndentWidth = 4;

// EncodeString escapes every byte of the string, zero bytes too, so nothing of it is cut.
std::size_t escapedSize(const std::string& text) {
    std::size_t size = 0;
    for (const char byte : text) size += kEscapedLengths[static_cast<unsigned char>(byte)];
    return size;
}

// What "%s" prints of a string that is not escaped: up to its first zero byte.
std::size_t printedSize(const std::string& text) { return std::strlen(text.c_str()); }
std::size_t printedSize(const char* text) { return std::strlen(text); }

std::size_t nodeSize(const TiXmlNode& node, std::size_t depth);

std::size_t textSize(const TiXmlText& text, std::size_t depth) {
    if (!text.CDATA()) return escapedSize(text.ValueStr());
    // "\n", the indentation, "<![CDATA[", the text, "]]>\n".
    return 1 + depth * kIndentWidth + 9 + printedSize(text.ValueStr()) + 4;
}

std::size_t elementSize(const TiXmlElement& element, std::size_t depth) {
    const std::size_t name = printedSize(element.ValueStr());
    std::size_t size = depth * kIndentWidth + 1 + name;  // "<name"
    for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        // " ", the name, "=", the value in either quote.
        size += 1 + escapedSize(attribute->NameTStr()) + 1 + 2 + escapedSize(attribute->ValueStr());
    }
    const TiXmlNode* first = element.FirstChild();
    if (first == nullptr) return size + 3;    // " />"
    const std::size_t endTag = 2 + name + 1;  // "</name>"
    if (first == element.LastChild() && first->ToText() != nullptr) {
        return size + 1 + textSize(*first->ToText(), depth + 1) + endTag;
    }
    size += 1;  // ">"
    for (const TiXmlNode* child = first; child != nullptr; child = child->NextSibling()) {
        // Every child but a text starts on a line of its own.
        if (child->ToText() == nullptr) size += 1;
        size += nodeSize(*child, depth + 1);
    }
    return size + 1 + depth * kIndentWidth + endTag;
}

std::size_t declarationSize(const TiXmlDeclaration& declaration) {
    std::size_t size = 6 + 2;  // "<?xml " and "?>"
    // Each present part as `name="value" `.
    const std::size_t version = printedSize(declaration.Version());
    const std::size_t encoding = printedSize(declaration.Encoding());
    const std::size_t standalone = printedSize(declaration.Standalone());
    if (version != 0) size += 7 + 4 + version;
    if (encoding != 0) size += 8 + 4 + encoding;
    if (standalone != 0) size += 10 + 4 + standalone;
    return size;
}

std::size_t nodeSize(const TiXmlNode& node, std::size_t depth) {
    switch (node.Type()) {
    case TiXmlNode::TINYXML_ELEMENT: return elementSize(*node.ToElement(), depth);
    case TiXmlNode::TINYXML_TEXT: return textSize(*node.ToText(), depth);
    case TiXmlNode::TINYXML_COMMENT:  // "<!--" and "-->"
        return depth * kIndentWidth + 4 + printedSize(node.ValueStr()) + 3;
    case TiXmlNode::TINYXML_UNKNOWN:  // "<" and ">"
        return depth * kIndentWidth + 1 + printedSize(node.ValueStr()) + 1;
    case TiXmlNode::TINYXML_DECLARATION: return declarationSize(*node.ToDeclaration());
    case TiXmlNode::TINYXML_DOCUMENT:
    case TiXmlNode::TINYXML_TYPECOUNT: break;
    }
    return 0;
}

}  // namespace

std::size_t xmlFileFormSize(const TiXmlDocument& document, bool byteOrderMark) {
    std::size_t size = byteOrderMark ? 3 : 0;
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr;
         node = node->NextSibling()) {
        size += nodeSize(*node, 0) + 1;  // each on a line of its own
    }
    return size;
}

}  // namespace quillmark
