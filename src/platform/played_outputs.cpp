#include "platform/played_outputs.h"

#include <algorithm>
#include <set>

namespace sorvalen::platform {

std::vector<RecordedOutput> recorded_outputs(const PlayedState& state) {
  std::set<uint32_t> read_by_module;  // sources, among them monitors
  for (const auto& r : state.readers)
    if (r.module) read_by_module.insert(r.source);
  auto passes_on = [&state](const PlayedState::Output& o) {
    return o.module && std::any_of(state.streams.begin(), state.streams.end(), [&o](const PlayedState::Stream& s) {
             return s.module == o.module && s.output != o.index;
           });
  };
  std::vector<RecordedOutput> out;
  for (const auto& o : state.outputs)
    if (!read_by_module.contains(o.monitor)) out.push_back(RecordedOutput{o.id, !passes_on(o)});
  return out;
}

}  // namespace sorvalen::platform
