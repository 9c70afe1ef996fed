// What browser mode needs from the operating system, one file per platform
// (system_posix.cpp, system_win.cpp): stop requests, the console, the default browser.
#pragma once

#include <functional>
#include <string>

namespace onyx::shell::browser::sys {

// Keeps stop requests (SIGINT and SIGTERM; on Windows the console's control events, with a
// console of its own for a program started from none) for WaitForStopRequest instead of
// letting them end the process. Call it before the first thread starts: on POSIX a stop
// signal taken by another thread would end the process at once, without the stop hook.
void HoldStopRequests();

// Blocks until a stop request arrives.
void WaitForStopRequest();

// Tells whoever sent the stop request that the stop hook has run, so that a system that
// ends the process after its request (a closing console window) may go ahead.
void StopDone();

// Makes standard output and error reach the console the program was started from, where
// the system does not already do so (a window program on Windows gets no console of its
// own). Output already redirected to a file or pipe stays there.
void UseParentConsole();

// Opens url in the user's default browser, without a shell in between. A failure is
// reported through report as a complete log line, possibly later and from another thread.
void OpenInBrowser(const std::string& url, std::function<void(const std::string&)> report);

}  // namespace onyx::shell::browser::sys
