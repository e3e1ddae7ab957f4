// One running instance per user: a second launch hands its arguments and working
// folder to the running instance and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace sorvalen::platform {

// Carried byte for byte: a path need not be UTF-8.
struct Handover {
  std::vector<std::string> args;  // the second launch's arguments (program path first)
  std::string cwd;                // its working folder
};

// Held by the running instance; stops listening when destroyed.
class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
  // The descriptor that holds the instance lock, for a restart of this
  // process into a new image to keep open across the exec, named to the new
  // image by kInheritedLockVariable: the lock is never free between the two
  // images, and the new image's claim takes it over.
  virtual int lock_descriptor() const = 0;
};

// The environment variable that tells a restarted image which descriptor
// holds the instance lock for it ("NAME=fd").
inline constexpr const char* kInheritedLockVariable = "SORVALEN_INSTANCE_LOCK_FD";

struct InstanceClaim {
  // Set when this process is the running instance; empty when it handed its
  // arguments over to the instance that already runs.
  std::unique_ptr<InstanceServer> server;
};

// The folder of the instance socket: $XDG_RUNTIME_DIR/sorvalen, or a private
// folder under /tmp when that variable is not set.
std::filesystem::path default_instance_dir();

// Becomes the running instance (calling `on_handover` on a thread of its own for
// every later launch of the same user) or hands `mine` over to the running one.
// A process that was given the lock's descriptor by the image it replaced
// (lock_descriptor kept open across the exec, kInheritedLockVariable naming
// it) is the running instance; the variable is taken out of the environment.
[[nodiscard]] Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, const Handover& mine,
                                                          std::function<void(Handover)> on_handover);

}  // namespace sorvalen::platform
