#include "platform/played_outputs.h"

#include <algorithm>
#include <set>

namespace sorvalen::platform {
namespace {

// Whether two streams belong to one module, one program or one link group.
bool tied(const PlayedState::Ties& a, const PlayedState::Ties& b) {
  return (a.module && a.module == b.module) || (a.client && a.client == b.client) ||
         (a.link_group && a.link_group == b.link_group);
}

}  // namespace

std::vector<RecordedOutput> recorded_outputs(const PlayedState& state) {
  std::set<uint32_t> read_by_module;  // sources, among them monitors
  for (const auto& r : state.readers)
    if (r.ties.module) read_by_module.insert(r.source);
  std::set<uint32_t> recorded;  // outputs, by index
  for (const auto& o : state.outputs)
    if (!read_by_module.contains(o.monitor)) recorded.insert(o.index);
  // A stream that carries the output's sound: made with it, or with a reader of its monitor.
  auto carries = [&state](const PlayedState::Output& o, const PlayedState::Stream& s) {
    if (tied(PlayedState::Ties{o.module, std::nullopt, o.link_group}, s.ties)) return true;
    return std::any_of(state.readers.begin(), state.readers.end(), [&](const PlayedState::Reader& r) {
      return r.source == o.monitor && tied(r.ties, s.ties);
    });
  };
  auto passes_on = [&](const PlayedState::Output& o) {
    return std::any_of(state.streams.begin(), state.streams.end(), [&](const PlayedState::Stream& s) {
      return s.output != o.index && recorded.contains(s.output) && carries(o, s);
    });
  };
  std::vector<RecordedOutput> out;
  for (const auto& o : state.outputs)
    if (recorded.contains(o.index)) out.push_back(RecordedOutput{o.id, !passes_on(o)});
  return out;
}

}  // namespace sorvalen::platform
