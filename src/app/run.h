// The process's way in: starts the desktop application and runs its event loop.
#pragma once

namespace sorvalen::app {

// Never returns: the process ends inside, with the event loop's exit code (or
// 0 after handing the arguments to an instance that already runs). Call once,
// on the main thread.
[[noreturn]] void run(int argc, char** argv);

}  // namespace sorvalen::app
