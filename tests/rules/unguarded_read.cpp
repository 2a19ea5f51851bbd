// Compiled, never run (tests/rules/CMakeLists.txt): reads the source's status line. Built as it
// is, it holds the source's lock; with ORVANTO_BREAK_LOCK_RULE it reads without it, which clang's
// thread-safety analysis must reject.
#include <string>

#include "source/source.hpp"

std::string copy_status(tarvi::Source& self) {
#ifndef ORVANTO_BREAK_LOCK_RULE
    tarvi::MutexLock lock(self.mutex);
#endif
    return self.status;
}

// A function that needs the lock, called without it.
void shut_down(tarvi::Source& self) REQUIRES(self.mutex);

void close_stream(tarvi::Source& self) {
#ifndef ORVANTO_BREAK_LOCK_RULE
    tarvi::MutexLock lock(self.mutex);
#endif
    shut_down(self);
}
