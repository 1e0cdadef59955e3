/*
 * Keeps named sections of multi-valued settings, all upper-cased, in a map of section name to
 * multimap. A value's order within its key is the order in which it was inserted. Each public
 * locked method takes the mutex and calls its Unlocked worker, and workers assume the lock is
 * held. Reads expand the ref, env, sys and func macros inside values. The ".conf" text is parsed
 * by operator>> into the store's own section, and operator<< writes it back out by section.
 */
#include "quillmark/Configurator.h"

#include "quillmark/CommandFirstLine.h"
#include "quillmark/FileHandle.h"
#include "quillmark/Log.h"
#include "quillmark/SystemError.h"
#include "quillmark/Utils.h"

#include "quillmark/AtomicFile.h"

#include <zthread/Guard.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/types.h>
#include <unistd.h>

namespace quillmark {

// Compared case-sensitively before upper-casing, so only this exact spelling is renamed to the
// store's own name.
const std::string mainSectionName = "Main";

namespace {

typedef ZThread::Guard<ZThread::FastMutex> LockGuard;

// Indexed by macro kind starting at kRefMacro, so this order must follow the kind constants.
const char* const kMacroNames[] = {"ref", "env", "sys", "func"};
const char* const kDefaultSuffix = "_DEFAULT";
// The longest ".conf" line that is read, in bytes.
const std::size_t kMaxConfLine = 4095;

// A sys macro answers the first output line as a buffer of 1024 bytes holds it; the command's
// further output is read and dropped so that it can finish normally.
const std::size_t kMaxCommandLine = 1023;

// ASCII only, whatever the process's locale: keys and tags fold exactly a-z / A-Z, and no byte
// value reaches a <ctype.h> function (where a negative char is undefined behaviour).
std::string lowerCopy(const std::string& text) {
    // Folding keeps the length, so offsets found in the folded copy are valid in the original
    // text.
    std::string lower(text);
    for (char& c : lower) c = Utils::lowerAscii(c);
    return lower;
}

// The whole file, opened close-on-exec so that a command started meanwhile does not inherit it.
// A FIFO or a socket does not open: the store would wait on it for a writer.
bool readWholeFile(const std::string& path, std::string& contents) {
    // The caller's contents stay untouched unless the whole file reads without error.
    FileHandle file(openFileForReading(path, FileKinds::kAllButFifoOrSocket));
    if (!file) return false;
    std::string text;
    char buffer[8192];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        text.append(buffer, count);
    // fread returns 0 both at end of file and on error, so ferror tells the two apart.
    if (std::ferror(file.get())) return false;
    contents.swap(text);
    return true;
}

}  // namespace

// The name is upper-cased once here, so an input of "Main" maps straight to an already upper-case
// section.
Configurator::Configurator(const std::string& name) : name_(name) { toUpper(name_); }

Configurator::~Configurator() = default;

void Configurator::toUpper(std::string& text) {
    for (char& c : text) c = Utils::upperAscii(c);
}

void Configurator::mapMainSection(std::string& section) const {
    if (section == mainSectionName) section = name_;
}

// Takes an already upper-cased name and returns null when no such section exists.
Configurator::Section* Configurator::findSection(const std::string& upperName) {
    const Sections::iterator found = sections_.find(upperName);
    return found == sections_.end() ? nullptr : &found->second;
}

void Configurator::insertValue(const std::string& upperKey, const std::string& value,
                               const std::string& upperSection) {
    // multimap::insert places the value at the upper bound of its key: behind the key's others.
    sections_[upperSection].insert(Section::value_type(upperKey, value));
}

void Configurator::appendSectionEntries(const std::string& upperName, const Section& section,
                                        std::vector<Entry>& out) {
    for (const Section::value_type& value : section) {
        // Each value is expanded on the way out, so callers see resolved macros and not the stored
        // text.
        out.push_back(Entry{value.first, expandMacros(value.second), upperName});
    }
}

// ---- Locked operations ----

void Configurator::clear() {
    LockGuard guard(lock_);
    clearUnlocked();
}

bool Configurator::setEntries(const std::vector<Entry>& entries, bool replace) {
    LockGuard guard(lock_);
    return setEntriesUnlocked(entries, replace);
}

bool Configurator::save(const std::string& path) {
    LockGuard guard(lock_);
    return saveUnlocked(path);
}

bool Configurator::load(const std::string& path) {
    LockGuard guard(lock_);
    return loadUnlocked(path);
}

bool Configurator::getValues(const std::string& key, std::vector<std::string>& out,
                             const std::string& section) {
    LockGuard guard(lock_);
    return getValuesUnlocked(key, out, section);
}

bool Configurator::getAllEntries(std::vector<Entry>& out) {
    LockGuard guard(lock_);
    return getAllEntriesUnlocked(out);
}

bool Configurator::getSectionEntries(std::vector<Entry>& out, const std::string& section) {
    LockGuard guard(lock_);
    return getSectionEntriesUnlocked(out, section);
}

bool Configurator::setValues(const std::string& key, const std::vector<std::string>& values,
                             const std::string& section, bool replace) {
    LockGuard guard(lock_);
    return setValuesUnlocked(key, values, section, replace);
}

bool Configurator::setPairs(const std::vector<Entry>& entries, const std::string& section,
                            bool replace) {
    LockGuard guard(lock_);
    return setPairsUnlocked(entries, section, replace);
}

// ---- Workers ----

void Configurator::clearUnlocked() { sections_.clear(); }

// With replace set, each entry first erases every value of its key. Entries (A,1),(A,2) therefore
// leave only A=2. The "Main" alias is not applied here.
bool Configurator::setEntriesUnlocked(const std::vector<Entry>& entries, bool replace) {
    for (const Entry& entry : entries) {
        std::string key = entry.key;
        std::string section = entry.section;
        toUpper(key);
        toUpper(section);
        if (replace) removeValue(key, section);
        insertValue(key, entry.value, section);
    }
    return true;
}

bool Configurator::saveUnlocked(const std::string& path) {
    std::ostringstream text;
    text << *this;
    std::string error;
    // A stream failure leaves error empty. The file is written through replaceFileAtomically, so a
    // failed write does not leave half a file behind.
    if (!text || !replaceFileAtomically(path, text.str(), error)) {
        QM_LOG_ERROR("Cannot save configuration file " << path << ": " << error);
        return false;
    }
    return true;
}

bool Configurator::loadUnlocked(const std::string& path) {
    std::string contents;
    // The store is cleared only after the file has been read, so a missing or unreadable file
    // keeps the current settings.
    if (!readWholeFile(path, contents)) return false;
    std::istringstream in(contents);
    in >> *this;
    return true;
}

bool Configurator::getValuesUnlocked(std::string key, std::vector<std::string>& out,
                                     std::string section) {
    out.clear();
    mapMainSection(section);
    toUpper(key);
    toUpper(section);
    const Section* values = findSection(section);
    // Returns false only when the section is absent. An existing section with no such key returns
    // true and an empty list.
    if (values == nullptr) return false;
    const auto range = values->equal_range(key);
    for (auto value = range.first; value != range.second; ++value) {
        out.push_back(expandMacros(value->second));
    }
    return true;
}

bool Configurator::getAllEntriesUnlocked(std::vector<Entry>& out) {
    out.clear();
    for (const Sections::value_type& section : sections_) {
        appendSectionEntries(section.first, section.second, out);
    }
    return true;
}

bool Configurator::getSectionEntriesUnlocked(std::vector<Entry>& out, std::string section) {
    out.clear();
    // Unlike getValues, "Main" is not mapped here, and an absent section still returns true with
    // no entries.
    toUpper(section);
    const Section* values = findSection(section);
    if (values != nullptr) appendSectionEntries(section, *values, out);
    return true;
}

bool Configurator::setValuesUnlocked(std::string key, const std::vector<std::string>& values,
                                     std::string section, bool replace) {
    mapMainSection(section);
    toUpper(key);
    toUpper(section);
    // The key is erased once and then every value is inserted, so replace with {x,y} leaves
    // exactly x and y.
    if (replace) removeValue(key, section);
    for (const std::string& value : values) insertValue(key, value, section);
    return true;
}

bool Configurator::setPairsUnlocked(const std::vector<Entry>& entries, std::string section,
                                    bool replace) {
    mapMainSection(section);
    toUpper(section);
    for (const Entry& entry : entries) {
        std::string key = entry.key;
        toUpper(key);
        if (replace) removeValue(key, section);
        insertValue(key, entry.value, section);
    }
    return true;
}

// Takes no lock itself. Only the key's first value is returned, with macros expanded.
bool Configurator::getValue(std::string key, std::string& out, std::string section) {
    Expansion state;
    const bool found = lookUpValue(std::move(key), out, std::move(section), state);
    if (state.boundReached) {
        QM_LOG_WARN("Macro expansion stopped at its bound; the value read is " << out);
    }
    return found;
}

bool Configurator::setValue(std::string key, const std::string& value, std::string section,
                            bool replace) {
    toUpper(key);
    toUpper(section);
    if (replace) removeValue(key, section);
    insertValue(key, value, section);
    return true;
}

// Returns how many values were erased: 0 when the section or key is absent.
std::size_t Configurator::removeValue(std::string key, std::string section) {
    toUpper(key);
    toUpper(section);
    Section* values = findSection(section);
    return values == nullptr ? 0 : values->erase(key);
}

// ---- Macros ----

bool Configurator::lookUpValue(std::string key, std::string& out, std::string section,
                               Expansion& state) {
    toUpper(key);
    toUpper(section);
    const Section* values = findSection(section);
    if (values == nullptr) return false;
    // The key is tried first and then its "_DEFAULT" form. For example, PORT is missing but
    // PORT_DEFAULT=80 gives 80.
    for (const std::string& candidate : {key, key + kDefaultSuffix}) {
        // The lower bound is the key's first value in insertion order.
        const Section::const_iterator value = values->lower_bound(candidate);
        if (value != values->end() && value->first == candidate) {
            out = expandMacros(value->second, state);
            return true;
        }
    }
    return false;
}

std::string Configurator::expandMacros(const std::string& value) {
    Expansion state;
    std::string expanded = expandMacros(value, state);
    if (state.boundReached) {
        QM_LOG_WARN("Macro expansion stopped at its bound; the value read is " << expanded);
    }
    return expanded;
}

// Kinds are handled in order: all ref macros, then env, sys and func. After each replacement the
// scan restarts at 0, so macros inside a resolved value are expanded too. Every replacement spends
// one unit of resolutionsLeft.
std::string Configurator::expandMacros(const std::string& value, Expansion& state) {
    std::string text = value;
    for (int kind = kRefMacro; kind < kMacroKinds; ++kind) {
        const std::string opening = std::string("<") + kMacroNames[kind] + ">";
        const std::string closing = std::string("</") + kMacroNames[kind] + ">";
        std::string::size_type from = 0;
        while (from < text.size()) {
            const std::string lower = lowerCopy(text);
            const std::string::size_type start = lower.find(opening, from);
            if (start == std::string::npos) break;
            const std::string::size_type innerStart = start + opening.size();
            const std::string::size_type end = lower.find(closing, innerStart);
            if (end == std::string::npos) {
                // An opening tag with no closing tag is stepped over, and the search goes on after
                // it.
                from = innerStart;
                continue;
            }
            if (state.resolutionsLeft == 0) {
                state.boundReached = true;
                // Returns the partly expanded text, with the remaining macros left as written.
                return text;
            }
            --state.resolutionsLeft;
            const std::string inner = text.substr(innerStart, end - innerStart);
            text.replace(start, end + closing.size() - start, resolveMacro(inner, kind, state));
            from = 0;
        }
    }
    return text;
}

std::string Configurator::resolveMacro(const std::string& inner, int kind, Expansion& state) {
    switch (kind) {
    case kRefMacro: {
        // Nested references stop at kMaxReferenceDepth, and the reference's own text is returned
        // as the value.
        if (state.depth >= kMaxReferenceDepth) {
            state.boundReached = true;
            return inner;
        }
        const std::string::size_type colon = inner.find(':');
        // "SEC:KEY" names a section. Without a colon, the section given is the literal "Main",
        // which lookUpValue upper-cases without mapping it to the store's name.
        const std::string section =
            colon == std::string::npos ? mainSectionName : inner.substr(0, colon);
        const std::string key = colon == std::string::npos ? inner : inner.substr(colon + 1);
        std::string found;
        ++state.depth;
        const bool resolved = lookUpValue(key, found, section, state);
        --state.depth;
        return resolved ? found : inner;
    }
    case kEnvMacro: {
        const char* variable = std::getenv(inner.c_str());
        // An unset variable leaves the macro's inner text in place, and the same holds for a
        // failed command or an unknown function name.
        return variable != nullptr ? std::string(variable) : inner;
    }
    case kSysMacro: {
        std::string line;
        return runForFirstLine(inner, kMaxCommandLine, line) ? line : inner;
    }
    case kFuncMacro:
        // Both names yield the process id.
        if (inner == "PID" || inner == "THREAD") return std::to_string(::getpid());
        return inner;
    default: return inner;
    }
}

// ---- The ".conf" syntax ----

std::istream& operator>>(std::istream& in, Configurator& store) {
    // Every setting read goes into the section named after the store. A "[SECTION]" line has no
    // '=' and is skipped.
    const std::string section = store.name_;
    store.clearUnlocked();
    std::string line;
    while (std::getline(in, line)) {
        // A line is read into a buffer of kMaxConfLine bytes and used as a C string: the rest
        // of a longer line is dropped, and a zero byte ends the text.
        if (line.size() > kMaxConfLine) line.resize(kMaxConfLine);
        line.resize(std::strlen(line.c_str()));
        const std::string setting = Utils::trim(line);
        if (setting.empty() || setting[0] == '#' || setting[0] == '/') continue;
        const std::string::size_type equals = setting.find('=');
        if (equals == std::string::npos) continue;
        // The key is not trimmed before the '='. Upper-casing happens in setValue.
        const std::string key = setting.substr(0, equals);
        std::string upperKey = key;
        Configurator::toUpper(upperKey);
        // A user parameter is a name and a command line, and the command may hold commas.
        const bool twoPieces = upperKey == "USERPARAMETER";
        std::string::size_type pieceStart = equals + 1;
        for (;;) {
            const std::string::size_type comma = setting.find(',', pieceStart);
            if (comma == std::string::npos) {
                store.setValue<std::string>(key, setting.substr(pieceStart), section, false);
                break;
            }
            store.setValue<std::string>(key, setting.substr(pieceStart, comma - pieceStart),
                                        section, false);
            pieceStart = comma + 1;
            if (twoPieces) {
                store.setValue<std::string>(key, setting.substr(pieceStart), section, false);
                break;
            }
        }
    }
    return in;
}

// Writes every section as a header followed by "KEY = value" lines, with a blank line after each
// section. Values are written raw, not expanded.
std::ostream& operator<<(std::ostream& out, const Configurator& store) {
    for (const Configurator::Sections::value_type& section : store.sections_) {
        out << '[' << section.first << "]\n" << std::flush;
        for (const Configurator::Section::value_type& value : section.second) {
            out << value.first << " = " << value.second << '\n' << std::flush;
        }
        out << '\n' << std::flush;
    }
    return out;
}

}  // namespace quillmark
