// The only file that includes cpp-httplib: it moves bytes, headers and
// sessions' streams between sockets and the transport (transport.h).
#include "mcp/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/diag.h"
#include "mcp/transport.h"

namespace sorvalen::mcp {
namespace {

// Listener threads: enough for several agents at once; event streams take at
// most TransportLimits::max_streams of them.
constexpr std::size_t kListenerThreads = 16;

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

HttpRequest to_request(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.path = req.path;
  out.host = header(req, "Host");
  out.origin = header(req, "Origin");
  out.accept = header(req, "Accept");
  out.content_type = header(req, "Content-Type");
  out.session_id = header(req, "Mcp-Session-Id");
  out.protocol_version = header(req, "MCP-Protocol-Version");
  return out;
}

void write_reply(HttpReply reply, httplib::Response& res) {
  res.status = reply.status;
  for (auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.stream) {
    auto stream = reply.stream;
    res.set_chunked_content_provider(
        reply.content_type,
        [stream](std::size_t, httplib::DataSink& sink) {
          auto chunk = stream->next();
          if (!chunk) {
            sink.done();
            return true;
          }
          if (!sink.write(chunk->data(), chunk->size())) {
            stream->close();
            return false;
          }
          return true;
        },
        [stream](bool) { stream->close(); });
  } else if (!reply.content_type.empty()) {
    res.set_content(reply.body, reply.content_type);
  }
}

void socket_options(socket_t sock) {
  // Address reuse for quick restarts, but never SO_REUSEPORT: a second
  // instance must fail to bind instead of sharing the port.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void configure(httplib::Server& svr, Transport& transport) {
  svr.new_task_queue = [] { return new httplib::ThreadPool(kListenerThreads); };
  svr.set_socket_options(socket_options);
  svr.set_payload_max_length(kMaxBodyBytes);

  // Everything but a POST to the endpoint is answered before any body is read.
  svr.set_pre_routing_handler([&transport](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request = to_request(req);
    if (request.method == "POST" && Transport::is_endpoint_path(request.path)) {
      if (auto refusal = transport.refuse(request)) {
        res.set_header("Connection", "close");
        write_reply(std::move(*refusal), res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    HttpReply reply = transport.handle(request);
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      res.set_header("Connection", "close");  // a body we do not read
    write_reply(std::move(reply), res);
    return httplib::Server::HandlerResponse::Handled;
  });

  svr.Post(R"(/mcp(/.*)?)", [&transport](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& read) {
    HttpRequest request = to_request(req);
    bool too_large = false;
    bool ok = read([&](const char* data, std::size_t size) {
      if (request.body.size() + size > kMaxBodyBytes) {
        too_large = true;
        return false;
      }
      request.body.append(data, size);
      return true;
    });
    if (too_large || res.status == 413) {
      res.set_header("Connection", "close");
      write_reply(Transport::payload_too_large(), res);
      return;
    }
    if (!ok) {
      res.status = 400;
      res.set_content("Bad Request: unreadable body", "text/plain; charset=utf-8");
      return;
    }
    write_reply(transport.handle(request), res);
  });

  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "exceção desconhecida";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    diag::log("mcp", "erro ao atender requisição: " + what);
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

void report_failure(const AppHandle& app, const Error& error) {
  diag::log("mcp", error.full());
  if (app.status) app.status->set_failed(error.message());
}

}  // namespace

Error open_error(std::string_view address, std::string_view system_error) {
  return Error("não consegui abrir " + std::string(address) + ": " + std::string(system_error));
}

void serve(AppHandle app, std::uint16_t port, std::stop_token stop) {
  try {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Transport transport(app);
    httplib::Server svr;
    configure(svr, transport);

    errno = 0;
    int bound = port == 0 ? svr.bind_to_any_port("127.0.0.1") : (svr.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
      int code = errno;
      report_failure(app, open_error(address, code != 0 ? std::strerror(code) : "falha ao abrir o socket"));
      return;
    }
    const std::string url = endpoint_url(static_cast<std::uint16_t>(bound));
    if (app.status) app.status->set_running(url);
    diag::log("mcp", "ouvindo em " + url);

    // A stop request ends the listener; it may come before listening began.
    std::atomic<bool> stopping{false};
    std::atomic<bool> listen_done{false};
    const auto serving_thread = std::this_thread::get_id();
    std::stop_callback on_stop(stop, [&] {
      stopping = true;
      transport.shutdown();
      if (std::this_thread::get_id() == serving_thread) return;
      while (!listen_done) {
        svr.stop();
        std::this_thread::yield();
      }
    });
    if (!stopping) svr.listen_after_bind();
    listen_done = true;
    if (stopping) return;
    report_failure(app, Error("o servidor HTTP do MCP parou de atender"));
  } catch (const std::exception& e) {
    report_failure(app, Error(std::string("servidor MCP: ") + e.what()));
  } catch (...) {
    report_failure(app, Error("servidor MCP: exceção desconhecida"));
  }
}

}  // namespace sorvalen::mcp
