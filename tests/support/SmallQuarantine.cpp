// Linked into the test executables that fork themselves hundreds of times (at every system call
// of an operation, or to launch a daemon): they keep the sanitizer's quarantine of freed memory
// small. Every fork copies the page tables of all the memory the process has touched, and a
// quarantine of the default 256 MiB would make each one, and the whole suite, several times
// slower. A use after free is still caught while the memory waits among the last 16 MiB freed.
// ASAN_OPTIONS still decides where it says otherwise; without a sanitizer nothing reads this.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
