// What stands at the ready name of a file (see AtomicFile.h): nothing, a ready file of ours, or
// something else, which no recovery may apply.
//
// An object is used by one thread. A ready file of ours is held open and under an exclusive
// flock(2) from examine() on, so that no other process writes it over the file meanwhile.
#ifndef QUILLMARK_COMMON_UNIX_PENDINGREWRITE_H
#define QUILLMARK_COMMON_UNIX_PENDINGREWRITE_H

#include "quillmark/Descriptor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quillmark {

class PendingRewrite {
public:
    enum class Kind { kNone, kOwn, kForeign };

    // The ready name of `target`: "." + its name + ".ready" beside it, or, for a name too long
    // for that, its first 200 bytes, "." and the decimal CRC-32 of the whole name, then ".ready".
    static std::string readyPathOf(const std::string& target);

    // For the ready name of `target`, whose owner is `targetOwner`.
    PendingRewrite(const std::string& target, uid_t targetOwner);

    // Looks at the ready name. A regular file with one link, owned by the process's user or the
    // target's owner, is opened and locked (kOwn); while another process holds it (a writer
    // still writing it over the file, or another recovery), it is waited for up to 10 seconds.
    // Anything else (a symbolic link, a FIFO, a file with other links) is kForeign and not
    // opened. False, with `error`, when it stays held or cannot be looked at.
    bool examine(std::string& error);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    // Why what stands there is not a ready file of ours (kForeign).
    const std::string& reason() const { return reason_; }
    // The ready file, open for reading and locked, and its length (kOwn).
    int descriptor() const { return file_.get(); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(opened_.st_size); }

    // Removes the ready name while it names the locked file, and makes that durable. False with
    // `error` when either fails: the ready file may then still be there after a crash.
    bool remove(std::string& error);

    // Moves what stands at the ready name to a name of its own beside it, so that no recovery
    // takes it up again: the ready name (its long form where the suffix would not fit),
    // ".refused-", the UTC time and, for a second one within that second, "-" and a number.
    // `aside` is that name.
    bool setAside(std::string& aside, std::string& error);

private:
    const std::string target_;
    const std::string path_;
    const uid_t targetOwner_;
    Kind kind_ = Kind::kNone;
    std::string reason_;
    struct stat opened_ = {};
    Descriptor file_{-1};
};

}  // namespace quillmark

#endif  // QUILLMARK_COMMON_UNIX_PENDINGREWRITE_H
