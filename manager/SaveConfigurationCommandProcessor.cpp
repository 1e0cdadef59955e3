#include "SaveConfigurationCommandProcessor.h"

#include "DocumentDigest.h"
#include "ResultText.h"
#include "ValueElementEncoderDecoder.h"
#include "XmlFileFormSize.h"
#include "quillmark/AtomicFile.h"
#include "quillmark/SafeXmlParse.h"

#include "quillmark/ConfigurationFileAccess.h"
#include "quillmark/ConfigurationFileRecovery.h"
#include "quillmark/FileHandle.h"
#include "quillmark/Log.h"
#include "quillmark/XmlFile.h"

#include <tinyxml.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace quillmark {

namespace {

// The 18 bytes of "save_configuration" and the separator byte after them.
const std::size_t kXmlTextOffset = 19;
// The largest body and the largest file a save accepts are the largest configuration file
// (ConfigurationFileRecovery.h), of which the watch still takes a digest.
static_assert(kMaxConfigurationFileSize == 67108864, "the refusals name the bound");
const std::size_t kStreamBufferSize = 64 * 1024;

const char kParseFailure[] = "Unable to parse the received xml payload.";
const char kSaveFailure[] = "Unable to save configuration xml file";
const char kBodyTooLarge[] = "The received xml payload is larger than 67108864 bytes.";
const char kFileTooLarge[] = "The configuration xml file would be larger than 67108864 bytes.";
const char kFileTooLargeLogged[] = "whose file would be larger than 67108864 bytes";
const char kNodesTooLarge[] =
    "The received xml payload would take more than 671088640 bytes of memory to parse.";
static_assert(kMaxXmlNodeMemory == 671088640, "the refusal names the bound");
const char kTooManyAttributes[] = "The received xml payload has too many attributes to parse.";
const char kValueChanged[] =
    "A value decodes to bytes that the configuration xml file cannot hold: neither as plain text "
    "nor as CDATA would it read back unchanged.";
const char kDeclarationChanged[] =
    "The configuration xml file would not read back as the document sent: its XML declaration "
    "would change.";
const char kMarkupChanged[] =
    "The configuration xml file would not read back as the document sent: an element, attribute, "
    "comment or text other than a value would change.";
const char kNotLoaded[] =
    "The configuration xml file would not read back as the document sent: it would not load.";

// A FILE* that passes what is written to it on to another stream, at most `limit` bytes in all:
// the write that would go past the limit fails, and so does every later one.
class LimitedStream {
public:
    LimitedStream(std::FILE* target, std::size_t limit) : target_(target), limit_(limit) {
        const cookie_io_functions_t functions = {nullptr, &LimitedStream::write, nullptr, nullptr};
        stream_.reset(::fopencookie(this, "w", functions));
        if (stream_) std::setvbuf(stream_.get(), nullptr, _IOFBF, kStreamBufferSize);
    }
    LimitedStream(const LimitedStream&) = delete;
    LimitedStream& operator=(const LimitedStream&) = delete;

    // Null when the stream could not be made.
    std::FILE* get() const { return stream_.get(); }
    // Passes on what is still buffered and closes the stream; false when a write failed (the
    // limit's included).
    bool finish() {
        if (!stream_) return false;
        bool complete = std::fflush(stream_.get()) == 0 && std::ferror(stream_.get()) == 0;
        if (std::fclose(stream_.release()) != 0) complete = false;
        return complete;
    }
    bool limitPassed() const { return limitPassed_; }

private:
    static ssize_t write(void* cookie, const char* data, std::size_t size) {
        LimitedStream& self = *static_cast<LimitedStream*>(cookie);
        if (self.limitPassed_ || size > self.limit_ - self.written_) {
            self.limitPassed_ = true;
            errno = EFBIG;
            return 0;
        }
        const std::size_t passed = std::fwrite(data, 1, size, self.target_);
        self.written_ += passed;
        return static_cast<ssize_t>(passed);
    }

    std::FILE* const target_;
    const std::size_t limit_;
    std::size_t written_ = 0;
    bool limitPassed_ = false;
    FileHandle stream_;
};

// Whether TinyXML's parse of the `size` bytes at `text` (zero bytes from the first one on) finds
// the UTF-8 byte order mark it notes, to write it again, at the text's start.
bool startsWithByteOrderMark(const char* text, std::size_t size) {
    return size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0;
}

// Why a save is refused whose file would not read back as the document printed into it: the
// reply, and the reason for the log.
struct ReadBackRefusal {
    const char* reply;
    const char* reason;
};

// The refusal for a file read back, if any: `loaded` says whether it parsed, `changed` what of
// it then differs from the document printed, `valuesKept` whether every value was written in
// a form sure to keep it.
std::optional<ReadBackRefusal> readBackRefusal(bool loaded,
                                               std::optional<DocumentDigest::Difference> changed,
                                               bool valuesKept) {
    const ReadBackRefusal valueChanged = {kValueChanged,
                                          "a value that would not read back unchanged"};
    if (!loaded) {
        // Blamed on a value only where one was written in a form not sure to keep it; otherwise
        // markup that TinyXML prints in a form it cannot read broke it.
        if (!valuesKept) return valueChanged;
        return ReadBackRefusal{kNotLoaded, "a file that would not load again as written"};
    }
    if (!changed) return std::nullopt;
    switch (*changed) {
    case DocumentDigest::Difference::kDeclaration:
        return ReadBackRefusal{kDeclarationChanged,
                               "an XML declaration that would read back changed"};
    case DocumentDigest::Difference::kValues: return valueChanged;
    case DocumentDigest::Difference::kMarkup: break;
    }
    return ReadBackRefusal{kMarkupChanged,
                           "markup other than a value that would read back changed"};
}

// Logs why a document was refused: `what` follows "Refused a configuration document ".
void logRefusal(const std::string& what, const std::string& path) {
    QM_LOG_WARN("Refused a configuration document " << what << "; " << path
                                                    << " is left unchanged.");
}

}  // namespace

SaveConfigurationCommandProcessor::SaveConfigurationCommandProcessor(
    ValueElementEncoderDecoder* decoder, CommandProcessorFactory* factory,
    ConfigurationFileAccess* configuration)
    : decoder_(decoder), factory_(factory), configuration_(configuration) {}

SaveConfigurationCommandProcessor::~SaveConfigurationCommandProcessor() {}

std::string SaveConfigurationCommandProcessor::process(std::vector<char>& payload) {
    const std::string reply = save(payload);
    QM_LOG_DEBUG("SaveConfiguration result: " << reply);
    return reply;
}

std::string SaveConfigurationCommandProcessor::save(std::vector<char>& payload) {
    const std::string path = configuration_->getFileName();
    // The bound is the document's, as it is the file's: the command and its separator before it
    // do not count. The payload ends in the zero byte that the transport adds.
    const std::size_t bodyLength = payload.empty() ? 0 : payload.size() - 1;
    const std::size_t documentLength =
        bodyLength > kXmlTextOffset ? bodyLength - kXmlTextOffset : 0;
    if (documentLength > kMaxConfigurationFileSize) {
        std::vector<char>().swap(payload);
        logRefusal("of " + std::to_string(documentLength) + " bytes", path);
        return failureText(kBodyTooLarge);
    }

    TiXmlDocument document(path);
    const bool hasText = payload.size() > kXmlTextOffset;
    const char* const text = hasText ? payload.data() + kXmlTextOffset : "";
    const std::size_t textSize = hasText ? payload.size() - kXmlTextOffset : 1;
    const bool byteOrderMark = startsWithByteOrderMark(text, textSize);
    const XmlParseOutcome parsed = parseXmlText(text, textSize, document);
    // The document holds everything from here on.
    std::vector<char>().swap(payload);
    switch (parsed) {
    case XmlParseOutcome::kParsed: break;
    case XmlParseOutcome::kMalformed: return failureText(kParseFailure);
    case XmlParseOutcome::kTooDeep:
    case XmlParseOutcome::kTooLarge:
    case XmlParseOutcome::kTooManyAttributes:
        logRefusal("with " + std::string(xmlRefusalReason(parsed)), path);
        if (parsed == XmlParseOutcome::kTooLarge) return failureText(kNodesTooLarge);
        if (parsed == XmlParseOutcome::kTooManyAttributes) return failureText(kTooManyAttributes);
        return failureText(kParseFailure);
    }

    const bool valuesKept = decoder_->decode(document);
    // Refused before printing: SaveFile escapes each text into a string of its own first, six
    // bytes for a control byte, and would build hundreds of megabytes only to be cut off.
    if (xmlFileFormSize(document, byteOrderMark) > kMaxConfigurationFileSize) {
        logRefusal(kFileTooLargeLogged, path);
        return failureText(kFileTooLarge);
    }
    // Taken now: the document is let go of once it is printed, and the file read back must give
    // the same tree.
    const DocumentDigest sent(document);
    bool limitPassed = false;
    auto writeFileForm = [&](std::FILE* file) {
        // The file form as SaveFile writes it: indented, with a byte order mark when the
        // received text had one. The figure above follows the library's source; the stream
        // bounds what the installed library actually writes.
        LimitedStream limited(file, kMaxConfigurationFileSize);
        const bool printed = limited.get() != nullptr && document.SaveFile(limited.get());
        const bool complete = limited.finish() && printed;
        limitPassed = limited.limitPassed();
        // Printed: the check and the reload read the file instead.
        document.Clear();
        return complete;
    };

    // The settings are reloaded from the file as read back, which is what a restart loads.
    TiXmlDocument saved(path);
    std::optional<ReadBackRefusal> refusal;
    // The backup decorator runs this processor only once the backup is complete, and restores
    // from it when the save fails: a configuration that rename cannot replace (a file
    // bind-mounted on its own, as containers often give it) may be rewritten in place.
    ReplacementOptions options = configurationReplacementOptions();
    options.checkBeforeReplacing = [&](const std::string& temporary, std::string& error) {
        // Parsed as the configuration loader will read it: what is printed may read back
        // otherwise than it was (a UTF-8 lead byte that ends a value takes the "<" after it, a
        // quote in the declaration ends its attribute).
        const bool loaded = loadXmlFile(temporary, saved);
        refusal = readBackRefusal(
            loaded, loaded ? sent.firstDifference(DocumentDigest(saved)) : std::nullopt,
            valuesKept);
        if (!refusal) return true;
        error = temporary + " would not read back as the document sent";
        return false;
    };
    std::string error;
    if (!replaceFileAtomically(path, writeFileForm, error, options)) {
        if (limitPassed) {
            logRefusal(kFileTooLargeLogged, path);
            return failureText(kFileTooLarge);
        }
        if (refusal) {
            logRefusal(std::string("with ") + refusal->reason, path);
            return failureText(refusal->reply);
        }
        QM_LOG_ERROR("Unable to save configuration file " << path << ": " << error);
        return failureText(kSaveFailure);
    }
    configuration_->readSimple(TiXmlHandle(&saved));
    return kSuccessText;
}

}  // namespace quillmark
