#include "platform/played_outputs.h"

#include <algorithm>
#include <set>

namespace sorvalen::platform {

std::vector<std::string> played_outputs(const PlayedState& state, int64_t self, const ProcessLookup& lookup) {
  std::set<uint32_t> read_by_module;  // sources, among them monitors
  for (const auto& r : state.readers)
    if (r.module) read_by_module.insert(r.source);
  std::set<uint32_t> playing;
  for (const auto& s : state.streams) {
    if (s.corked || s.module) continue;
    if (s.pid && is_app_web_process(*s.pid, self, lookup)) continue;
    playing.insert(s.output);
  }
  std::vector<std::string> out;
  for (const auto& o : state.outputs)
    if (playing.contains(o.index) && !read_by_module.contains(o.monitor)) out.push_back(o.id);
  if (out.empty() && state.default_output &&
      std::any_of(state.outputs.begin(), state.outputs.end(),
                  [&](const PlayedState::Output& o) { return o.id == *state.default_output; }))
    out.push_back(*state.default_output);
  return out;
}

}  // namespace sorvalen::platform
