#include "ValueElementEncoderDecoder.h"

#include <tinyxml.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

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

// Calls visit(text) for each entry of the walk with the text of its value, null when the value
// is missing or its first child is not a text. `Document` is TiXmlDocument or its const form,
// and `text` is then const too.
template <typename Document, typename Visit>
void forEachEntry(Document& document, Visit visit) {
    auto* const root = document.FirstChild("quillmark_agentd_config");
    if (root == nullptr) return;
    for (const char* section : kSections) {
        auto* const sectionNode = root->FirstChild(section);
        auto* const first = sectionNode != nullptr ? sectionNode->FirstChild("prop") : nullptr;
        for (auto* element = first != nullptr ? first->ToElement() : nullptr; element != nullptr;
             element = element->NextSiblingElement()) {
            auto* const value = element->FirstChild("value");
            auto* const child = value != nullptr ? value->FirstChild() : nullptr;
            visit(child != nullptr ? child->ToText() : nullptr);
        }
    }
}

// Whether a CDATA section of the file, as TinyXML prints and the configuration loader reads it,
// holds `bytes` exactly.
bool cdataHolds(const std::string& bytes) {
    return bytes.find_first_of(std::string("\0\r", 2)) == std::string::npos &&
           bytes.find("]]>") == std::string::npos;
}

bool isBlank(unsigned char byte) { return std::isspace(byte) != 0; }

// How many bytes a UTF-8 reader takes for a sequence that starts with `byte` (at most four).
std::size_t sequenceLength(unsigned char byte) {
    if (byte < 0xC0) return 1;
    if (byte < 0xE0) return 2;
    return byte < 0xF0 ? 3 : 4;
}

// Whether a text begins with the UTF-8 form of U+FEFF, U+FFFE or U+FFFF, which a reader in UTF-8
// mode skips with the blanks before a text (nowhere else in it).
bool startsWithSkippedCharacter(const std::string& bytes) {
    for (const char* skipped : {"\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
        if (bytes.compare(0, 3, skipped) == 0) return true;
    }
    return false;
}

// Whether plain text may not keep `bytes`: a reader condenses blanks at its ends and runs of
// them, under a UTF-8 declaration skips a leading U+FEFF, U+FFFE or U+FFFF, and a lead byte takes
// in the bytes its sequence would span, whatever they are: the "<" of the end tag, or the escape
// of a markup character or a control byte. The file read back decides in the end; this only says
// which values are better off in a CDATA section, and where plain text is not sure to keep one.
bool plainTextMayChange(const std::string& bytes) {
    if (bytes.empty()) return false;
    if (isBlank(bytes.front()) || isBlank(bytes.back())) return true;
    if (startsWithSkippedCharacter(bytes)) return true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (i + 1 < bytes.size() && isBlank(byte) && isBlank(bytes[i + 1])) return true;
        const std::size_t length = sequenceLength(byte);
        if (i + length > bytes.size()) return true;
        for (std::size_t next = i + 1; next < i + length; ++next) {
            const unsigned char spanned = static_cast<unsigned char>(bytes[next]);
            if (spanned < 0x20 || std::strchr("&<>\"'", spanned) != nullptr) return true;
        }
    }
    return false;
}

}  // namespace

ValueElementEncoderDecoder::ValueElementEncoderDecoder() {}

ValueElementEncoderDecoder::~ValueElementEncoderDecoder() {}

void ValueElementEncoderDecoder::encode(TiXmlDocument& document) const {
    // On the wire a value is always plain text: Base64 needs no CDATA section, whatever form the
    // file keeps it in.
    forEachEntry(document, [](TiXmlText* text) {
        if (text == nullptr) return;
        text->SetValue(base64Encode(text->ValueStr()));
        text->SetCDATA(false);
    });
}

bool ValueElementEncoderDecoder::decode(TiXmlDocument& document) const {
    bool kept = true;
    forEachEntry(document, [&kept](TiXmlText* text) {
        if (text == nullptr) return;
        text->SetValue(base64Decode(text->ValueStr()));
        const std::string& bytes = text->ValueStr();
        if (text->CDATA() && !cdataHolds(bytes)) text->SetCDATA(false);
        if (!text->CDATA() && plainTextMayChange(bytes)) {
            if (cdataHolds(bytes)) {
                text->SetCDATA(true);
            } else {
                kept = false;
            }
        }
    });
    return kept;
}

void ValueElementEncoderDecoder::forEachValue(
    const TiXmlDocument& document, const std::function<void(const TiXmlText* text)>& visit) {
    forEachEntry(document, visit);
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
