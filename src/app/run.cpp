#include "app/run.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "app/callbacks.h"
#include "app/commands/audio_commands.h"
#include "app/commands/dispatcher.h"
#include "app/setup.h"
#include "app/startup.h"
#include "app/state.h"
#include "app/tray.h"
#include "app/updater.h"
#include "app/window_icon.h"
#include "base/diag.h"
#include "base/events.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "mcp/status.h"
#include "store/config.h"
#include "platform/audio_system.h"
#include "platform/call_probe.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/url_scheme.h"
#include "recording/audio_protocol.h"

namespace sorvalen::app {
namespace {

// The version the pages see (settings footer, update checks).
constexpr const char* kAppVersion = SORVALEN_VERSION;
constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Large blocks go back to the system as soon as they are freed. By default
// glibc raises its mmap threshold after the first such free, and from then on
// the chunks that playback streams through (hundreds of kB each) stay in the
// heaps of the threads that freed them: over a long playback the web process
// grew by some 300 MB instead of 60 MB. The web processes inherit the setting
// through the environment; one the user set is left as it is.
void return_large_blocks_when_freed() {
  constexpr int kThreshold = 128 * 1024;  // glibc's own starting value, kept fixed
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
  ::setenv("MALLOC_MMAP_THRESHOLD_", std::to_string(kThreshold).c_str(), 0);
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The application's mark, on every window and on the tray.
platform::WindowIcon app_icon() { return {static_cast<int>(kWindowIconSide), default_window_icon()}; }

// The application context: the shell's settings and the embedded front-end,
// checked once (the page must be there) before any window exists.
struct ContextJob {
  platform::ShellOptions* options;
  bool ok = false;
  std::string error;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    const assets::Table& table = assets::embedded_ui();
    if (!assets::lookup(table, "/index.html")) {
      job->error = "the embedded front-end has no readable index.html";
      return nullptr;
    }
    job->options->app_version = kAppVersion;
    job->options->window_icon = app_icon();
    job->options->resources = [&table](std::string_view path) -> std::optional<platform::Resource> {
      auto asset = assets::lookup(table, path);
      if (!asset) return std::nullopt;
      return platform::Resource{std::move(asset->content_type), std::move(asset->bytes)};
    };
    job->ok = true;
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// Hand-overs that arrive before the windows exist wait here until they do.
class Handovers {
 public:
  void deliver(platform::Handover handover) {
    std::lock_guard lock(m_mutex);
    if (m_shell == nullptr) {
      m_waiting.push_back(std::move(handover));
      return;
    }
    post(std::move(handover));
  }
  void attach(platform::Shell* shell, AppState* state) {
    std::lock_guard lock(m_mutex);
    m_shell = shell;
    m_state = state;
    for (auto& h : m_waiting) post(std::move(h));
    m_waiting.clear();
  }

 private:
  void post(platform::Handover handover) {
    m_shell->post([state = m_state, handover = std::move(handover)] {
      on_second_instance(*state, handover.args, handover.cwd);
    });
  }
  std::mutex m_mutex;
  platform::Shell* m_shell = nullptr;
  AppState* m_state = nullptr;
  std::vector<platform::Handover> m_waiting;
};

std::string read_text_file(const char* path) {
  auto text = paths::read_file(path);
  return text ? *text : std::string();
}

}  // namespace

void run(int argc, char** argv) {
  return_large_blocks_when_freed();  // before any thread or child process starts
  // Children already here belong to the image an in-app update replaced.
  if (auto inherited = updater::children(); !inherited.empty())
    std::thread([inherited] { updater::reap(inherited); }).detach();
  std::vector<std::string> args(argv, argv + argc);

  // Single instance, before anything touches the data folder: a second launch
  // hands its arguments over and ends without changing a file. When the guard
  // cannot tell whether another instance runs (it does not answer, its folder
  // is not private …) the launch ends too: two instances on one library would
  // run two MCP servers and two recoveries of the same sessions.
  static std::unique_ptr<platform::Shell> shell;
  static Handovers handovers;
  platform::InstanceClaim claim;
  {
    auto claimed = platform::claim_single_instance(
        platform::default_instance_dir(), platform::Handover{args, working_folder()},
        [](platform::Handover handover) { handovers.deliver(std::move(handover)); });
    if (!claimed) {
      diag::log("sorvalen", "single instance: " + claimed.error().full() +
                                "; not starting, another instance may be running on the same library");
      exit_process(1);
    }
    if (!claimed->server) exit_process(0);
    claim = std::move(*claimed);
  }

  // 1. A legacy data folder becomes the data folder.
  migrate_legacy_folder(paths::home_dir());

  // 2. The configuration (one retry; then every default).
  static AppState state;
  state.config = config::load_at_start();

  // 4. The worker queue (its sending end goes to the recording manager, its
  // receiving end to the worker that the setup hook starts).
  state.worker_queue = std::make_shared<worker::WorkerQueue>();
  state.sessions = std::make_shared<recording::SessionManager>(state.worker_queue);

  // 8. Shared state.
  const McpSettings mcp = mcp_settings(*state.config);
  state.mcp_status = std::make_shared<mcp::McpStatusCell>(mcp.enabled, mcp.port);
  state.mcp_port = mcp.port;
  platform::set_audio_system(platform::make_system_audio_system());
  platform::set_window_list(platform::make_system_window_list());
  platform::set_input_processes(platform::make_system_input_processes());
  state.playback_route = std::make_shared<platform::PlaybackRouter>(platform::make_system_playback_server(),
      commands::configured_device(*state.config, "output_device"), getpid(), platform::system_process_info);
  state.playback_route->start();
  state.opener = platform::make_system_opener();
  state.autostart = platform::make_system_autostart();
  state.spawn = [](std::function<void()> task) { tasks::runtime().post(std::move(task)); };
  state.spawn_control = [](std::function<void()> task) { tasks::controls().post(std::move(task)); };
  state.spawn_long = [](std::function<void()> task) { tasks::long_work().post(std::move(task)); };
  (void)updater::default_settings();  // notes the executable's path before an update can replace it
  state.tray = std::make_shared<tray::TrayState>();
  // The restart into an update keeps the instance lock: no launch between the
  // two images becomes a second instance.
  state.tray->restart = [lock = claim.server->lock_descriptor()](const updater::Settings& settings,
                                                                   std::vector<std::string> image_args) {
    return updater::restart(settings.executable, std::move(image_args), {lock},
                            {std::string(platform::kInheritedLockVariable) + "=" + std::to_string(lock)});
  };
  state.tray->desktop = platform::make_system_desktop();
  state.tray->make_icon = [](std::function<void(std::string_view)> on_item)
      -> Result<std::shared_ptr<platform::Tray>> { return SV_TRY(platform::make_system_tray(app_icon(), std::move(on_item))); };
  state.refresh_tray_language = [] { tray::apply_language(state); };

  platform::ShellOptions options;
  options.commands = [](platform::CommandCall call) {
    auto reply = call.reply;
    if (!commands::command_dispatcher(state, call.name, call.args_json, std::move(call.reply))) {
      reply(tl::unexpected<std::string>(commands::not_found_text(call.name)));
    }
  };
  options.extra_schemes.emplace_back(std::string(audio_protocol::kScheme), audio_protocol::handle_request);
  options.open_external = [](const std::string& uri) {
    if (auto opened = state.opener->open_uri(uri); !opened) diag::log("sorvalen", opened.error().full());
  };
  options.updates = [](std::string_view op, std::function<void(platform::CommandReply)> reply) {
    tasks::runtime().post([op = std::string(op), reply] {
      if (op == "check") {
        auto found = tray::page_check(state);
        if (!found) return reply(tl::unexpected<std::string>(found.error().full()));
        return reply(*found ? nlohmann::json{{"version", **found}}.dump() : std::string("null"));
      }
      if (op == "install") {
        auto done = tray::page_install(state);
        return reply(done ? platform::CommandReply("null") : tl::unexpected<std::string>(done.error().full()));
      }
      // Restarts now, or once nothing records or transcribes any more.
      auto page_update = state.tray->page_update();
      auto restarted = tray::restart_after_update(state, state.tray->update_settings(),
                                                  page_update ? page_update->version : std::string());
      reply(restarted ? platform::CommandReply("null") : tl::unexpected<std::string>(restarted.error().full()));
    });
  };
  options.on_close_requested = [](std::string_view label) { return on_window_event(*shell, label); };
  options.on_ready = [args] { setup_app(state, *shell, args); };
  if (const char* probe = std::getenv("SORVALEN_PROBE_SCRIPT")) {
    options.probe_script = read_text_file(probe);
    options.probe_exit = std::getenv("SORVALEN_PROBE_EXIT") != nullptr;
  }

  // The desktop's handler of the deep-link scheme (the browser's way back
  // after the sign-in); a failure only loses that way back. Looking up the
  // desktop's handlers reads every application entry: done beside the
  // start-up, not before the main window.
  std::thread([] {
    pthread_setname_np(pthread_self(), "sorvalen-scheme");
    if (auto registered = platform::register_url_scheme_handler(account::kScheme); !registered) {
      diag::log("sorvalen", "deep link: " + registered.error().full());
    }
  }).detach();

  // 10. The application context, on a thread of its own with an 8 MiB stack.
  {
    ContextJob job{&options, false, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      diag::log("sorvalen", std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
      exit_process(1);
    }
    pthread_join(thread, nullptr);
    if (!job.ok) {
      diag::log("sorvalen", "the generated application context failed during creation: " + job.error);
      exit_process(101);
    }
  }

  // 11. The application: the main window, hidden (the floating ones follow it); events reach their pages.
  auto created = platform::create_shell(std::move(options), argc, argv);
  if (!created) {
    diag::log("sorvalen", "erro ao iniciar o sorvalen: " + created.error());
    exit_process(1);
  }
  shell = std::move(*created);
  // Callable from any thread: the sign-in completion runs as a task.
  state.show_main_window = [] { shell->post([] { show_main_window(*shell); }); };
  state.tray->shell = shell.get();
  state.tray->post = [](std::function<void()> fn) { shell->post(std::move(fn)); };
  events::set_emitter([](std::string_view name, const nlohmann::json& payload, events::Target target) {
    shell->emit(name, payload, target);
  });
  handovers.attach(shell.get(), &state);

  // 12. The event loop; its exit code is the process's.
  const int code = shell->run();
  claim.server.reset();
  exit_process(code);
}

}  // namespace sorvalen::app
