#include "ValueElementEncoderDecoder.h"

#include <tinyxml.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmark {

namespace {

const char* const kSections[] = {"GeneralProperties", "Aliases", "PerfCounters", "UserParameters"};

const std::string& alphabet() {
    static const std::string characters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return characters;
}

// Indexed by the byte taken as unsigned: an alphabet character's value, -1 for every other
// byte ("=" and the zero byte included). Only the low 8 bits take part in decoding, so -1 acts
// as 255; clients depend on the bytes this gives for malformed texts.
const std::array<std::int64_t, 256>& reverseTable() {
    static const std::array<std::int64_t, 256> table = [] {
        std::array<std::int64_t, 256> entries;
        entries.fill(-1);
        const std::string& characters = alphabet();
        for (std::size_t value = 0; value < characters.size(); ++value) {
            entries[static_cast<unsigned char>(characters[value])] =
                static_cast<std::int64_t>(value);
        }
        return entries;
    }();
    return table;
}

unsigned decodedValue(char character) {
    return static_cast<unsigned>(reverseTable()[static_cast<unsigned char>(character)] & 0xFF);
}

// Calls visit(entry, text) for each entry of the walk, counted from 0, with the text of its
// value, null when the value is missing or its first child is not a text. `Document` is
// TiXmlDocument or its const form, and `text` is then const too.
template <typename Document, typename Visit>
void forEachEntry(Document& document, Visit visit) {
    auto* const root = document.FirstChild("quillmark_agentd_config");
    if (root == nullptr) return;
    std::size_t entry = 0;
    for (const char* section : kSections) {
        auto* const sectionNode = root->FirstChild(section);
        auto* const first = sectionNode != nullptr ? sectionNode->FirstChild("prop") : nullptr;
        for (auto* element = first != nullptr ? first->ToElement() : nullptr; element != nullptr;
             element = element->NextSiblingElement()) {
            auto* const value = element->FirstChild("value");
            auto* const child = value != nullptr ? value->FirstChild() : nullptr;
            visit(entry++, child != nullptr ? child->ToText() : nullptr);
        }
    }
}

// Whether a CDATA section of the file, as TinyXML prints and the configuration loader reads it,
// holds `bytes` exactly.
bool cdataHolds(const std::string& bytes) {
    return bytes.find_first_of(std::string("\0\r", 2)) == std::string::npos &&
           bytes.find("]]>") == std::string::npos;
}

}  // namespace

ValueElementEncoderDecoder::ValueElementEncoderDecoder() {}

ValueElementEncoderDecoder::~ValueElementEncoderDecoder() {}

void ValueElementEncoderDecoder::encode(TiXmlDocument& document) const {
    forEachEntry(document, [](std::size_t, TiXmlText* text) {
        if (text != nullptr) text->SetValue(base64Encode(text->ValueStr()));
    });
}

std::vector<ValueElementEncoderDecoder::ValueOutOfCData> ValueElementEncoderDecoder::decode(
    TiXmlDocument& document) const {
    std::vector<ValueOutOfCData> outOfCData;
    forEachEntry(document, [&outOfCData](std::size_t entry, TiXmlText* text) {
        if (text == nullptr) return;
        text->SetValue(base64Decode(text->ValueStr()));
        if (text->CDATA() && !cdataHolds(text->ValueStr())) {
            text->SetCDATA(false);
            outOfCData.push_back(ValueOutOfCData{entry, text->ValueStr()});
        }
    });
    return outOfCData;
}

bool ValueElementEncoderDecoder::holdsValues(const TiXmlDocument& document,
                                             const std::vector<ValueOutOfCData>& values) {
    std::size_t next = 0;
    bool held = true;
    forEachEntry(document, [&](std::size_t entry, const TiXmlText* text) {
        if (next == values.size() || values[next].entry != entry) return;
        if (text == nullptr || text->ValueStr() != values[next].bytes) held = false;
        ++next;
    });
    return held && next == values.size();
}

std::string ValueElementEncoderDecoder::base64Encode(const std::string& bytes) {
    const char* const characters = alphabet().data();
    const std::size_t length = bytes.size();
    // Every group of up to three bytes becomes four characters, written in place.
    std::string out((length + 2) / 3 * 4, '=');
    char* next = &out[0];
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned b1 = static_cast<unsigned char>(bytes[i + 1]);
        const unsigned b2 = static_cast<unsigned char>(bytes[i + 2]);
        next[0] = characters[b0 >> 2];
        next[1] = characters[((b0 << 4) & 63) | (b1 >> 4)];
        next[2] = characters[((b1 << 2) & 63) | (b2 >> 6)];
        next[3] = characters[b2 & 63];
        next += 4;
    }
    const std::size_t rest = length - i;
    if (rest > 0) {
        // The last group's missing characters stay "=".
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned b1 = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
        next[0] = characters[b0 >> 2];
        next[1] = characters[((b0 << 4) & 63) | (b1 >> 4)];
        if (rest == 2) next[2] = characters[(b1 << 2) & 63];
    }
    return out;
}

std::string ValueElementEncoderDecoder::base64Decode(const std::string& text) {
    const std::size_t length = text.size();
    std::string out;
    out.reserve(length);
    for (std::size_t start = 0; start < length; start += 4) {
        // A one-character group pairs with the zero byte that ends the text.
        const unsigned d0 = decodedValue(text[start]);
        const unsigned d1 = decodedValue(start + 1 < length ? text[start + 1] : '\0');
        out += static_cast<char>(((d0 << 2) | ((d1 >> 4) & 3)) & 255);
        if (start + 2 >= length) continue;
        if (text[start + 2] == '=') break;
        const unsigned d2 = decodedValue(text[start + 2]);
        out += static_cast<char>(((d1 << 4) | ((d2 >> 2) & 15)) & 255);
        if (start + 3 >= length) continue;
        if (text[start + 3] == '=') break;
        const unsigned d3 = decodedValue(text[start + 3]);
        out += static_cast<char>(((d2 << 6) | d3) & 255);
    }
    return out;
}

}  // namespace quillmark
