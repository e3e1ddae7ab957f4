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
};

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
[[nodiscard]] Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, const Handover& mine,
                                                          std::function<void(Handover)> on_handover);

}  // namespace sorvalen::platform
