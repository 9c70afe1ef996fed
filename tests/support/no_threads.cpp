/*
 * Forks a child that, when running as root, first becomes the user "nobody", then runs prepare,
 * sets the thread limit to zero and confirms a thread no longer starts before it runs check. The
 * child's answer text reaches the parent through a pipe, and the child ends with _exit. The parent
 * reads until end of file, waiting at most 60 s between reads, kills the child on a timeout, reaps
 * it, and flags a child that ended abnormally.
 */
#include "tests/support/no_threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace onyx::support {

namespace {

std::string ChildSide(const std::function<void()>& prepare,
                      const std::function<std::string()>& check) {
  const std::string notLimited = kThreadsNotLimited;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return notLimited + "no user \"nobody\"";
    // The group must change first, because once the user id is no longer root the process may not
    // switch its group.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
      return notLimited + "setuid: " + std::strerror(errno);
  }
  prepare();
  // RLIMIT_NPROC counts the user's processes and threads, so with a limit of zero creating a new
  // thread fails and std::thread throws std::system_error.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0)
    return notLimited + "setrlimit: " + std::strerror(errno);
  try {
    std::thread([] {}).join();
    return notLimited + "a thread still started";
  } catch (const std::system_error&) {
  }
  return check();
}

}  // namespace

std::string WithoutNewThreads(const std::function<void()>& prepare,
                              const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    // Nothing may leave the child: the test framework above would go on running in it.
    try {
      answer = ChildSide(prepare, check);
    } catch (const std::exception& e) {
      answer = std::string("threw: ") + e.what();
    } catch (...) {
      answer = "threw";
    }
    // The loop repeats for partial writes and gives up on an error, leaving the answer cut short.
    for (size_t done = 0; done < answer.size();) {
      ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);  // no exit handlers: they belong to the parent
  }
  ::close(fds[1]);
  std::string answer;
  bool timedOut = false;
  // End of file comes only once every write end is closed, which is why the parent closed its own
  // copy before reading.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, 60'000);
    if (ready == 0) {
      timedOut = true;
      break;
    }
    if (ready < 0 && errno == EINTR) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The kill comes before waitpid, because otherwise a child that never answers would leave
  // waitpid blocked.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return "the child did not answer within 60 s";
  // The child's own path always exits with 0, so any other status or a signal means it died inside
  // prepare or check; whatever text arrived is attached.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child ended abnormally: " + answer;
  return answer;
}

}  // namespace onyx::support
