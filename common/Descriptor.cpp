/*
 * Owns one descriptor. Reset and destruction close it once and leave -1 behind.
 */
#include "quillmark/Descriptor.h"

#include <unistd.h>

namespace quillmark {

Descriptor::~Descriptor() { reset(); }

void Descriptor::reset() {
    // Negative means nothing is held, so repeated resets close nothing twice.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace quillmark
