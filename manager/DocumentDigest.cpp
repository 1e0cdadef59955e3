#include "DocumentDigest.h"

#include "ValueElementEncoderDecoder.h"
#include "quillmark/Md5.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace quillmark {

namespace {

// What starts each node, each attribute and each list of children in a walk, and ends the list.
// Every node and list starts with one of them, so a walk can be read back unambiguously.
enum Tag : unsigned char {
    kElement = 'E',
    kAttribute = 'A',
    kChildren = '(',
    kEndOfChildren = ')',
    kText = 'T',
    kCData = 'C',
    kComment = '!',
    kUnknown = '?',
    kDeclaration = 'D',
    kPrologDeclaration = 'P',
    kValueText = 'V',
    kNoValueText = 'N',
};

// An MD5 digest fed tags and length-prefixed strings.
class Md5Walk {
public:
    Md5Walk() { MD5Init(&context_); }

    void tag(Tag tag) {
        const unsigned char byte = tag;
        add(&byte, 1);
    }
    // The length (`size`, unless `length` is given) as 8 bytes, least significant first, then
    // the `size` bytes at `data`.
    void string(const char* data, std::size_t size, std::size_t length = SIZE_MAX) {
        if (length == SIZE_MAX) length = size;
        unsigned char bytes[8];
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(length) >> (8 * i));
        }
        add(bytes, sizeof bytes);
        add(reinterpret_cast<const unsigned char*>(data), size);
    }
    void string(const std::string& bytes) { string(bytes.data(), bytes.size()); }
    void string(const char* text) { string(text, std::strlen(text)); }
    // A string that the file holds as printed, unescaped (a comment, a CDATA section): a file
    // is read with its CR LF and lone CR turned into LF, as XML reads line ends, so it counts
    // so.
    void rawString(const char* text) {
        const std::size_t size = std::strlen(text);
        std::size_t pairs = 0;
        for (const char* cr = std::strchr(text, '\r'); cr != nullptr;
             cr = std::strchr(cr + 1, '\r')) {
            pairs += cr[1] == '\n';
        }
        string(nullptr, 0, size - pairs);
        const unsigned char lineFeed = '\n';
        for (const char* from = text; *from != '\0';) {
            const char* cr = std::strchr(from, '\r');
            const std::size_t run =
                cr == nullptr ? std::strlen(from) : static_cast<std::size_t>(cr - from);
            add(reinterpret_cast<const unsigned char*>(from), run);
            if (cr == nullptr) break;
            add(&lineFeed, 1);
            from = cr + (cr[1] == '\n' ? 2 : 1);
        }
    }

    std::array<unsigned char, 16> finish() {
        std::array<unsigned char, 16> digest;
        MD5Final(&context_, digest.data());
        return digest;
    }

private:
    void add(const unsigned char* data, std::size_t size) {
        // MD5Update takes an int.
        const std::size_t kChunk = std::size_t(1) << 30;
        for (std::size_t at = 0; at < size; at += kChunk) {
            MD5Update(&context_, data + at, static_cast<int>(std::min(kChunk, size - at)));
        }
    }

    MD5_CTX context_;
};

void digestDeclaration(const TiXmlDeclaration& declaration, Md5Walk& walk) {
    walk.rawString(declaration.Version());
    walk.rawString(declaration.Encoding());
    walk.rawString(declaration.Standalone());
}

// Feeds `node` and what lies below it to `markup`; `values` are the value texts, sorted.
void digestMarkup(const TiXmlNode& node, const std::vector<const TiXmlNode*>& values,
                  Md5Walk& markup) {
    switch (node.Type()) {
    case TiXmlNode::TINYXML_ELEMENT: {
        const TiXmlElement& element = *node.ToElement();
        markup.tag(kElement);
        markup.string(element.ValueStr());
        for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next()) {
            markup.tag(kAttribute);
            markup.string(attribute->NameTStr());
            markup.string(attribute->ValueStr());
        }
        markup.tag(kChildren);
        for (const TiXmlNode* child = element.FirstChild(); child != nullptr;
             child = child->NextSibling()) {
            digestMarkup(*child, values, markup);
        }
        markup.tag(kEndOfChildren);
        return;
    }
    case TiXmlNode::TINYXML_TEXT:
        if (std::binary_search(values.begin(), values.end(), &node,
                               std::less<const TiXmlNode*>())) {
            markup.tag(kValueText);
            return;
        }
        if (node.ToText()->CDATA()) {
            markup.tag(kCData);
            markup.rawString(node.Value());
        } else {
            markup.tag(kText);
            markup.string(node.ValueStr());
        }
        return;
    case TiXmlNode::TINYXML_COMMENT:
        markup.tag(kComment);
        markup.rawString(node.Value());
        return;
    case TiXmlNode::TINYXML_UNKNOWN:
        markup.tag(kUnknown);
        markup.rawString(node.Value());
        return;
    case TiXmlNode::TINYXML_DECLARATION:
        markup.tag(kDeclaration);
        digestDeclaration(*node.ToDeclaration(), markup);
        return;
    case TiXmlNode::TINYXML_DOCUMENT:
    case TiXmlNode::TINYXML_TYPECOUNT: break;
    }
}

}  // namespace

DocumentDigest::DocumentDigest(const TiXmlDocument& document) {
    Md5Walk values;
    std::vector<const TiXmlNode*> valueTexts;
    ValueElementEncoderDecoder::forEachValue(document, [&](const TiXmlText* text) {
        if (text == nullptr) {
            values.tag(kNoValueText);
            return;
        }
        values.tag(text->CDATA() ? kCData : kText);
        values.string(text->ValueStr());
        valueTexts.push_back(text);
    });
    values_ = values.finish();
    std::sort(valueTexts.begin(), valueTexts.end(), std::less<const TiXmlNode*>());

    Md5Walk declaration;
    Md5Walk markup;
    bool beforeRoot = true;
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr;
         node = node->NextSibling()) {
        if (node->ToElement() != nullptr) beforeRoot = false;
        if (beforeRoot && node->ToDeclaration() != nullptr) {
            // Its place in the markup, its fields in a digest of their own.
            markup.tag(kPrologDeclaration);
            declaration.tag(kDeclaration);
            digestDeclaration(*node->ToDeclaration(), declaration);
            continue;
        }
        digestMarkup(*node, valueTexts, markup);
    }
    declaration_ = declaration.finish();
    markup_ = markup.finish();
}

std::optional<DocumentDigest::Difference> DocumentDigest::firstDifference(
    const DocumentDigest& other) const {
    if (declaration_ != other.declaration_) return Difference::kDeclaration;
    if (values_ != other.values_) return Difference::kValues;
    if (markup_ != other.markup_) return Difference::kMarkup;
    return std::nullopt;
}

}  // namespace quillmark
