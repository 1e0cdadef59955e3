#include "ConfigurationFileLock.h"

namespace quillmark {

std::mutex& ConfigurationFileLock::mutex() {
    static std::mutex lock;
    return lock;
}

}  // namespace quillmark
