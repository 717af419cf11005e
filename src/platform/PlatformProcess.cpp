/*
 * Thin wrappers over POSIX calls for signals, file ownership, the environment and poll; none calls
 * another.
 */
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform.h"

namespace obscurion::platform {

int terminationOrInterruptDescriptor() {
    const int descriptor = terminationRequestDescriptor();
    if (descriptor < 0) return descriptor;
    // SIGINT takes the very action that SIGTERM now has, so all three write
    // to the same descriptor.
    struct sigaction interrupt {};
    struct sigaction termination {};
    // A SIGINT already ignored, as a shell may leave it for a background job, stays ignored.
    if (::sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler != SIG_IGN &&
        ::sigaction(SIGTERM, nullptr, &termination) == 0) {
        ::sigaction(SIGINT, &termination, nullptr);
    }
    return descriptor;
}

FileWriters fileWriters(int descriptor) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) return FileWriters::unknown;
    if (st.st_uid != ::geteuid()) return FileWriters::otherOwner;
    // Only write bits count: the caller's own 0644 file is ownerOnly, 0664 is othersWrite.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FileWriters::othersWrite;
    return FileWriters::ownerOnly;
}

// The final 0 keeps a value the user has already set.
void setEnvironmentDefault(const char* name, const char* value) { ::setenv(name, value, 0); }

bool waitUntilReadable(int descriptor) {
    pollfd wanted{descriptor, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&wanted, 1, -1);
        // Hang-up or error also ends the wait, so the next read may find end of file.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool readableWithin(int descriptor, int milliseconds) {
    // poll skips negative descriptors and would just sleep out the timeout.
    if (descriptor < 0) return false;
    pollfd wanted{descriptor, POLLIN, 0};
    // A signal ends this wait early, with false.
    return ::poll(&wanted, 1, milliseconds) > 0;
}

}  // namespace obscurion::platform
