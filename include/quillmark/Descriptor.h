// The owner of a file descriptor, so that each is closed on every path. Moved, never copied; an
// object is used by one thread at a time.
#ifndef QUILLMARK_DESCRIPTOR_H
#define QUILLMARK_DESCRIPTOR_H

namespace quillmark {

// Owns a file descriptor (-1: none) and closes it on destruction; the result of that close is
// not looked at, so a caller that must know it takes the descriptor back with release().
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Closes the descriptor now.
    void reset();
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace quillmark

#endif  // QUILLMARK_DESCRIPTOR_H
