/*
 * One function-local static mutex, built on first use, shared by every caller.
 */
#include "ConfigurationFileLock.h"

namespace quillmark {

std::timed_mutex& ConfigurationFileLock::mutex() {
    static std::timed_mutex lock;
    return lock;
}

}  // namespace quillmark
