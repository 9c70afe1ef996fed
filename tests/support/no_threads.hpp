// A process that can start no more threads, for the tests of what a component does when
// the system refuses one. POSIX only (defined in no_threads.cpp, built there alone): a forked child takes an unprivileged user's thread
// limit down to none (root is exempt from that limit, so a root child first becomes the
// user "nobody").
#pragma once

#include <functional>
#include <string>

namespace onyx::support {

// Runs prepare and then, once no thread can start, check, in a child process; answers
// what check returned. The two share the child's memory, so prepare may build what
// check uses. When the limit cannot be set (or threads still start), the answer begins
// with kThreadsNotLimited and says why.
std::string WithoutNewThreads(const std::function<void()>& prepare,
                              const std::function<std::string()>& check);
inline constexpr const char* kThreadsNotLimited = "threads not limited: ";

}  // namespace onyx::support
