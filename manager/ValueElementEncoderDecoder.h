// ValueElementEncoderDecoder: the Base64 coding of the configuration values on the wire.
//
// On the wire the configuration document carries its setting values in Base64, so a value may
// hold any bytes without disturbing the XML; on disk they are plain. encode() and decode()
// rewrite, in place, the value texts of the setting entries of the sections GeneralProperties,
// Aliases, PerfCounters and UserParameters below the root "quillmark_agentd_config": in each
// section the first child called "prop" and every element that follows it (whatever its tag),
// and of each only the first child of its first child called "value", when that is a text.
// Everything else in the document is left as it is.
//
// The coding is the standard alphabet of RFC 4648 with "=" padding and no line breaks. The
// decoder is lenient in a fixed way that clients rely on: it reads groups of four characters,
// a "=" in the third or fourth place of a group ends the whole text, and any byte outside the
// alphabet (a blank, a line break, a "=" in the first or second place) counts as the value 255
// and keeps its place instead of being skipped or refused.
//
// A value given in a CDATA section stays one when decoded, so that it keeps its blanks (which a
// reader condenses in plain text) as it is saved. A CDATA section of the file cannot hold every
// byte, though: printing cuts it at its first zero byte, loading turns a carriage return into a
// line feed, and "]]>" ends it. A decoded value holding one of those is made plain text, which
// printing escapes; plain text does not keep every value either (blanks at its ends, a value of
// blanks only, under a UTF-8 declaration a lead byte whose sequence takes in the escape after
// it), so the values moved are handed back, for the saver to check them in the file read back
// (holdsValues). Encoding needs no such care: a Base64 text holds none of those bytes.
//
// Ownership: keeps no state; one instance per configuration request, owned by its processor.
// The document stays the caller's. Threads: any thread; the shared tables are built once under
// the thread-safe initialisation of function-local statics.
#ifndef QUILLMARK_MANAGER_VALUEELEMENTENCODERDECODER_H
#define QUILLMARK_MANAGER_VALUEELEMENTENCODERDECODER_H

#include <cstddef>
#include <string>
#include <vector>

class TiXmlDocument;

namespace quillmark {

class ValueElementEncoderDecoder {
public:
    // A value that decode() made plain text because a CDATA section cannot hold its bytes: its
    // entry's place among the entries of the walk (the first one 0) and its decoded bytes.
    struct ValueOutOfCData {
        std::size_t entry;
        std::string bytes;
    };

    ValueElementEncoderDecoder();
    virtual ~ValueElementEncoderDecoder();

    // Replaces each value text of the walk by its Base64 form. A document without the expected
    // elements is left unchanged. Never throws but for std::bad_alloc.
    void encode(TiXmlDocument& document) const;
    // Replaces each value text of the walk by its Base64 decoding (any bytes, zero included).
    // Returns, in the walk's order, the values given in CDATA that it made plain text (see the
    // top of this header); a copy of their bytes.
    std::vector<ValueOutOfCData> decode(TiXmlDocument& document) const;

    // Whether the entry of each of `values` has, in `document`, a value text of exactly its
    // bytes: the check of a file read back. `values` in the walk's order, as decode() gives them.
    static bool holdsValues(const TiXmlDocument& document,
                            const std::vector<ValueOutOfCData>& values);

    // The padded Base64 form of `bytes`; "" for "".
    static std::string base64Encode(const std::string& bytes);
    // The bytes that `text` decodes to under the rules above.
    static std::string base64Decode(const std::string& text);
};

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_VALUEELEMENTENCODERDECODER_H
