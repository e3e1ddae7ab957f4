/*
 * Answers the player's and the settings page's questions about recorded audio and sound devices.
 * Listing devices and computing peaks are submitted to the blocking pool, and `wait_for` holds the
 * calling task until the job ends and turns an exception from it into failure text. Argument
 * checks come before any path is built or job submitted. The peaks reply is assembled as text by
 * hand, while the other replies go through the JSON helpers.
 */
#include "app/commands/audio_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>

#include "base/paths.h"
#include "base/tasks.h"
#include "base/texts.h"
#include "capture/devices.h"
#include "capture/peaks.h"
#include "recording/audio_protocol.h"
#include "store/recordings.h"

namespace sorvalen::commands {
namespace {

constexpr std::uint32_t kMinBins = 50;
constexpr std::uint32_t kMaxBins = 5000;
constexpr std::uint32_t kDefaultBins = 1500;

Outcome not_found(std::string_view channel, std::string_view id) {
  const std::string c(channel), i(id);
  return tl::unexpected<std::string>(std::string(texts::pick("Áudio '" + c + "' da sessão '" + i + "' não encontrado.",
                                                             "Audio '" + c + "' for session '" + i + "' not found.")));
}

// The result of a job on the pool for blocking work, or the failure's description.
template <class T>
tl::expected<T, std::string> wait_for(std::future<T> job) {
  // `get` rethrows here whatever the job threw on its pool thread, so a failing job ends as a
  // reply and not as an exception in the command.
  try {
    return job.get();
  } catch (const std::exception& e) {
    return tl::unexpected<std::string>(e.what());
  } catch (...) {
    return tl::unexpected<std::string>("blocking job failed");
  }
}

json::Value device_value(const config::Config& config, std::string_view key) {
  auto device = configured_device(config, key);
  return device ? json::Value(*device) : json::Value(nullptr);
}

json::Ordered device_list(const std::vector<AudioDevice>& devices) {
  json::Ordered list = json::Ordered::array();
  for (const AudioDevice& d : devices) {
    json::Ordered entry = json::Ordered::object();
    entry["name"] = d.name;
    entry["is_default"] = d.is_default;
    list.push_back(std::move(entry));
  }
  return list;
}

void append_float(std::string& out, float value) {
  // JSON has no form for NaN or infinity, so such a peak becomes null and the array keeps its
  // length.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The longest shortest-form float takes about 15 characters, so the conversion always fits and
  // `ec` needs no test.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);  // shortest round trip of the float
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  // Keeps whole numbers recognisable as floats: 1 is written as 1.0, while 0.5 and 1e-05 already
  // hold a point or an exponent and stay as they are.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

std::optional<std::string> configured_device(const config::Config& config, std::string_view key) {
  auto device = config.get("audio", key);
  // A value of another type or an empty string counts as no choice, the same as a missing key.
  if (!device || !device->is_string() || device->get<std::string>().empty()) return std::nullopt;
  return device->get<std::string>();
}

std::string peaks_json(const std::vector<float>& peaks, double duration_s) {
  // Written by hand because a JSON number is held as a double: the float 0.1 would come out as
  // 0.10000000149011612 in place of 0.1, making a reply of thousands of peaks much longer.
  std::string out = R"({"peaks":[)";
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (i > 0) out += ',';
    append_float(out, peaks[i]);
  }
  out += R"(],"duration":)";
  out += json::compact(json::Value(duration_s));
  out += '}';
  return out;
}

Outcome audio_url(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto channel = args.string("channel");
  if (!channel) return reply_message(channel.error());
  const auto file = session::channel_audio_path(*id, *channel);
  if (!file) return not_found(*channel, *id);
  // The address names the file found now: a playback copy made later never
  // changes the bytes behind it. Ids from sync or packages may hold
  // characters with a meaning in an address.
  const std::string kind = file->extension() == ".mp3" ? "mp3" : "wav";
  // `kind` follows the extension of the file that was found; whatever is not .mp3 is addressed as
  // wav.
  return reply_json(json::Value(audio_protocol::audio_address(*id, *channel, kind)));
}

Outcome audio_devices(app::AppState& state, const Args&) {
  // Blocks this task until the pool has listed the devices; the configured choices are read only
  // afterwards, so they reflect the configuration at the time of the answer.
  auto lists = wait_for(tasks::blocking().submit([] { return list_audio_devices(); }));
  if (!lists) return tl::unexpected<std::string>(lists.error());
  json::Ordered result = json::Ordered::object();
  result["inputs"] = device_list(lists->inputs);
  result["outputs"] = device_list(lists->outputs);
  result["input"] = device_value(*state.config, "input_device");
  result["output"] = device_value(*state.config, "output_device");
  // The route may be unset, which reads as playback not being routed.
  result["output_routed"] = state.playback_route && state.playback_route->routing();
  return reply_json(result);
}

Outcome audio_peaks(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto channel = args.string("channel");
  if (!channel) return reply_message(channel.error());
  auto bins = args.optional_u64("bins");
  if (!bins) return reply_message(bins.error());
  // Every argument is decoded before the body starts.
  if (*bins && **bins > UINT32_MAX) {
    // Without this refusal the narrowing below would wrap: 4294967296 would become 0 and then be
    // raised to 50 bins. The message goes through `wrap` to read like any other argument error.
    return reply_message(args.wrap("bins", "invalid value: integer `" + std::to_string(**bins) +
                                               "`, expected u32"));
  }
  // The channel becomes part of a file name below, so only these two exact spellings get past this
  // point.
  if (*channel != "voce" && *channel != "outros") {
    return tl::unexpected<std::string>(
        std::string(texts::pick("Canal inválido: '" + *channel + "'.", "Invalid channel: '" + *channel + "'.")));
  }
  // A given count is pulled into range rather than refused: 10 gives 50, 9000 gives 5000, and an
  // absent one gives 1500.
  const std::uint32_t count =
      *bins ? std::clamp(static_cast<std::uint32_t>(**bins), kMinBins, kMaxBins) : kDefaultBins;
  // The id names files (the WAV and its peaks cache beside it) only under the store's rule.
  if (!paths::is_session_id(*id)) return not_found(*channel, *id);
  const std::filesystem::path wav = paths::recordings_dir() / (*id + "_" + *channel + ".wav");
  struct stat st {};
  // Tested before the job is submitted, so a missing WAV gets the same not-found text as a
  // malformed id and not an error from the computation.
  if (::stat(wav.c_str(), &st) != 0) return not_found(*channel, *id);
  // The path and the count are captured by value, so the job holds no reference to this call's
  // locals.
  auto peaks = wait_for(tasks::blocking().submit([wav, count] { return compute_audio_peaks(wav, count); }));
  // Two layers of failure: the outer one is an exception caught by `wait_for`, the inner one an
  // error that the computation returned.
  if (!peaks) return tl::unexpected<std::string>(peaks.error());
  if (!*peaks) return tl::unexpected<std::string>(peaks->error().message());
  return std::string(peaks_json((*peaks)->peaks, (*peaks)->duration_s));
}

}  // namespace sorvalen::commands
