#include "platform/played_outputs.h"

#include <algorithm>
#include <set>

namespace sorvalen::platform {
namespace {

using Output = PlayedState::Output;
using Stream = PlayedState::Stream;
using Ties = PlayedState::Ties;

// Whether the server ties two streams together: one module, one link group.
bool tied_by_server(const Ties& a, const Ties& b) {
  return (a.module && a.module == b.module) || (a.link_group && a.link_group == b.link_group);
}

}  // namespace

std::vector<RecordedOutput> recorded_outputs(const PlayedState& state) {
  std::set<uint32_t> read_by_module;  // sources, among them monitors
  for (const auto& r : state.readers)
    if (r.ties.module) read_by_module.insert(r.source);
  std::set<uint32_t> recorded;  // outputs, by index
  for (const auto& o : state.outputs)
    if (!read_by_module.contains(o.monitor)) recorded.insert(o.index);
  auto elsewhere = [&recorded](const Output& o, const Stream& s) {
    return s.output != o.index && recorded.contains(s.output);
  };
  // A stream the server shows carrying the output's sound: made with it, or
  // with a reader of its monitor.
  auto copies = [&state](const Output& o, const Stream& s) {
    if (tied_by_server(Ties{o.module, std::nullopt, o.link_group}, s.ties)) return true;
    return std::any_of(state.readers.begin(), state.readers.end(), [&](const PlayedState::Reader& r) {
      return r.source == o.monitor && tied_by_server(r.ties, s.ties);
    });
  };
  // The recorded outputs the server shows the output's sound reaching.
  auto destinations = [&](const Output& o) {
    std::set<uint32_t> out;
    for (const Stream& s : state.streams)
      if (elsewhere(o, s) && copies(o, s)) out.insert(s.output);
    return out;
  };
  // Outputs that play only copies of sounds another kept output plays too;
  // the later of two is left out, so the first is kept.
  std::set<uint32_t> copies_only;
  for (auto d = state.outputs.rbegin(); d != state.outputs.rend(); ++d) {
    if (!recorded.contains(d->index)) continue;
    bool plays = false;
    bool only_copies = true;
    for (const Stream& s : state.streams) {
      if (s.output != d->index) continue;
      plays = true;
      only_copies = std::any_of(state.outputs.begin(), state.outputs.end(), [&](const Output& o) {
        if (o.index == d->index || !copies(o, s)) return false;
        const std::set<uint32_t> to = destinations(o);
        return std::any_of(to.begin(), to.end(),
                           [&](uint32_t other) { return other != d->index && !copies_only.contains(other); });
      });
      if (!only_copies) break;
    }
    if (plays && only_copies) copies_only.insert(d->index);
  }
  std::vector<RecordedOutput> out;
  for (const auto& o : state.outputs) {
    if (!recorded.contains(o.index)) continue;
    RecordedOutput r{o.id, destinations(o).empty() && !copies_only.contains(o.index)};
    // A program that records its monitor and plays on another recorded output.
    auto may_carry = [&](const Stream& s) {
      return elsewhere(o, s) && s.ties.client &&
             std::any_of(state.readers.begin(), state.readers.end(), [&](const PlayedState::Reader& reader) {
               return reader.source == o.monitor && reader.ties.client == s.ties.client;
             });
    };
    for (const auto& d : state.outputs)
      if (r.mixed && std::any_of(state.streams.begin(), state.streams.end(),
                                 [&](const Stream& s) { return s.output == d.index && may_carry(s); }))
        r.heard_in.push_back(d.id);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace sorvalen::platform
