/*
 * Checks the updater from comparing versions to replacing the running program. check() reads the
 * feed from a scripted local service and yields an offer, and install() downloads that offer,
 * verifies its signature and signed comment, and swaps the executable. The fixture gives each test
 * a signing key, a service and a private executable, so success or failure shows in the file's
 * bytes. The restart tests work with real processes instead: they fork children to be reaped, and
 * run a test server that replaces itself once.
 */
#include "app/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_service/fake_service.h"
#include "support/temp_home.h"
#include "unit/app/minisign_fixture.h"
#include "unit/mcp/live_server.h"

namespace sorvalen::updater {
namespace {

using sorvalen::testing::FakeService;
using sorvalen::testing::ScriptedAnswer;
using sorvalen::testing::SigningKey;

// Parts compare as numbers, so 0.2.10 is above 0.2.9 although it sorts lower as text. Missing
// parts count as zero, a leading "v" is ignored, and so is a suffix: 1.2.3-beta equals 1.2.3.
TEST(UpdaterVersions, CompareNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"0.2.3", "0.2.3", 0}, {"0.2.10", "0.2.9", 1}, {"1.0", "1.0.0", 0},  {"v1.2.3", "1.2.3", 0},
               {"0.2.3", "0.3.0", -1}, {"1.2.3-beta", "1.2.3", 0}, {"10.0.0", "9.9.9", 1}};
  for (const Case& c : cases) {
    auto order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order.has_value()) << c.a << " " << c.b;
    EXPECT_EQ(*order, c.order) << c.a << " " << c.b;
  }
  // Bad input gives an error, not an order. Four parts are allowed in themselves; the last text
  // fails because 4567890123 is too large for a part, and it must not wrap to a small number.
  for (const char* bad : {"", "1..2", "one", "1.x", "1.2.3.4567890123"}) {
    EXPECT_FALSE(compare_versions(bad, "1.0").has_value()) << bad;
  }
}

TEST(UpdaterSignature, AcceptsBothFormsFromTheKeyAndNothingElse) {
  // Both keys carry the same key id but differ in their secret, so a signature by the second gets
  // past the id comparison and must fail on the cryptographic check.
  const SigningKey key, other;
  const std::string data = "the new executable";
  EXPECT_TRUE(verify_signature(data, key.signature(data, "ED"), key.public_key()).has_value());
  EXPECT_TRUE(verify_signature(data, key.signature(data, "Ed"), key.public_key()).has_value());
  // Base64-wrapped signature file too.
  EXPECT_TRUE(verify_signature(data, sorvalen::testing::b64(key.signature(data)), key.public_key()).has_value());

  struct Case {
    const char* name;
    std::string data, signature, public_key;
  } cases[] = {
      {"changed data", "the new executablE", key.signature(data), key.public_key()},
      {"another signer with the same key id", data, other.signature(data), key.public_key()},
      {"trusted comment changed", data, [&] {
         std::string s = key.signature(data);
         // Swaps 13 characters for 13 others, leaving the data's own signature intact, so only the
         // second signature, which covers the trusted comment, can catch it. Should the default
         // comment no longer contain this text, replace() would throw rather than let an unchanged
         // signature through.
         s.replace(s.find("file:sorvalen"), 13, "file:malware!");
         return s;
       }(), key.public_key()},
      {"malformed signature", data, "untrusted comment: x\nAAAA\n", key.public_key()},
      {"empty key", data, key.signature(data), ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(verify_signature(c.data, c.signature, c.public_key).has_value()) << c.name;
  }
  SigningKey foreign;
  // With another id the mismatch is seen before any cryptography is needed, and gets a message of
  // its own that names the cause.
  foreign.key_id = "ABCDEFGH";
  auto refused = verify_signature(data, foreign.signature(data), key.public_key());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the update was signed with another key");
}

// Holds the service, the key and the settings, with the executable in a folder of its own so that
// folder() can show a leftover temporary file.
class UpdaterTest : public sorvalen::testing::HomeTest {
 protected:
  UpdaterTest() {
    settings.server_url = service.url();
    settings.public_key = key.public_key();
    settings.current_version = "0.2.3";
    settings.executable = home.path() / "bin" / "sorvalen";
    std::filesystem::create_directories(settings.executable.parent_path());
    std::filesystem::copy_file("/bin/true", settings.executable);
    // The bytes to compare with after an install that must not have changed anything.
    original = read(settings.executable);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A signature whose trusted comment names the version and the file, as
  // the release signing writes it.
  std::string signed_for(const std::string& version, const std::string& package, const std::string& file = "") const {
    // For version 1.2.3 the comment holds file:sorvalen-1.2.3 and version:1.2.3, which matches the
    // package URL made by publish(). Pass a file name when the URL ends in something else.
    return key.signature(package, "ED",
                         "timestamp:1\tfile:" + (file.empty() ? "sorvalen-" + version : file) + "\tversion:" + version);
  }
  void publish(const std::string& version, const std::string& package) {
    publish(version, package, signed_for(version, package));
  }
  // Queues one feed answer and one package answer. Taking the signature as given lets a test offer
  // a package that a check accepts and an install would refuse.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    service.push(std::string(kFeedPath),
                 ScriptedAnswer::json(nlohmann::json{{"version", version},
                                                     {"url", service.url() + "/pkg/sorvalen-" + version},
                                                     {"signature", signature}}
                                          .dump()));
    ScriptedAnswer bytes;
    bytes.body = package;
    bytes.content_type = "application/octet-stream";
    service.push("/pkg/sorvalen-" + version, bytes);
  }
  // Directory order is unspecified, so comparing the result with a list is sound only while a
  // single name is expected.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(settings.executable.parent_path()))
      names.push_back(e.path().filename());
    return names;
  }

  FakeService service;
  SigningKey key;
  Settings settings;
  std::string original;
  std::shared_ptr<base::http::Transport> http = base::http::make_curl_client(10);
};

// The result has two levels: the outer one says whether the check worked, the inner one whether
// there is something newer. Being up to date is therefore a success with an empty offer, while a
// 503 is an error that names the status.
TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  publish("1.2.3", "x", key.signature("x"));
  auto found = check(settings, *http);
  ASSERT_TRUE(found.has_value()) << found.error().full();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.2.3");
  EXPECT_EQ(service.requests().at(0).path, "/v1/updates/linux-x86_64/latest.json");

  publish("0.2.3", "x", key.signature("x"));
  auto same = check(settings, *http);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());

  service.push(std::string(kFeedPath), ScriptedAnswer::json(R"({"error":"down"})", 503));
  auto failed = check(settings, *http);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().full().find("HTTP 503"), std::string::npos);
}

TEST_F(UpdaterTest, AGoodSignatureReplacesTheExecutableKeepingItsMode) {
  const std::string package = std::string("#!/bin/sh\nexit 0\n") + std::string(100000, 'x');
  publish("1.2.3", package);
  auto found = check(settings, *http);
  ASSERT_TRUE(found && *found);
  ::chmod(settings.executable.c_str(), 0751);
  // The mode was just set to 0751, unlikely for a newly written file, so finding it afterwards
  // shows that it was carried over from the old one.
  ASSERT_TRUE(install(settings, **found, *http).has_value());
  EXPECT_EQ(read(settings.executable), package);
  struct stat st {};
  ASSERT_EQ(::stat(settings.executable.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(folder(), std::vector<std::string>{"sorvalen"});  // no temporary file left
}

TEST_F(UpdaterTest, AnyFailureKeepsTheOldExecutable) {
  const std::string package = "new bytes";
  // The first two rows fail after or during the download, the others on their URL. In a URL the
  // text before "@" is user information, so a loopback address placed there says nothing about the
  // host that would be reached. Only the host itself counts, and a name that merely begins like
  // the loopback is another host.
  struct Case {
    const char* name;
    UpdateInfo info;
    std::function<void()> script;
  } cases[] = {
      {"bad signature", {"1.2.3", service.url() + "/pkg/a", key.signature("other bytes")},
       [&] {
         ScriptedAnswer a;
         a.body = package;
         service.push("/pkg/a", a);
       }},
      {"download fails", {"1.2.3", service.url() + "/pkg/b", signed_for("1.2.3", package, "b")},
       [&] { service.push("/pkg/b", ScriptedAnswer::json("{}", 500)); }},
      {"plain http outside the loopback", {"1.2.3", "http://updates.example.com/pkg", key.signature(package)}, [] {}},
      {"plain http with user information", {"1.2.3", "http://127.0.0.1:1@192.0.2.2:18432/pkg", key.signature(package)},
       [] {}},
      {"plain http, a loopback host with user information",
       {"1.2.3", "http://u@127.0.0.1:" + std::to_string(service.port()) + "/pkg/c", key.signature(package)}, [] {}},
      {"plain http to a host named like the loopback", {"1.2.3", "http://127.0.0.1.example.com/pkg", key.signature(package)},
       [] {}},
      {"another scheme", {"1.2.3", "ftp://127.0.0.1/pkg", key.signature(package)}, [] {}},
  };
  for (const Case& c : cases) {
    c.script();
    const size_t before = service.request_count();
    auto done = install(settings, c.info, *http);
    EXPECT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(read(settings.executable), original) << c.name;
    EXPECT_EQ(folder(), std::vector<std::string>{"sorvalen"}) << c.name;
    // The rows with "http" in their name must be refused by their URL alone, so the service may
    // not see a request, even where the URL leads to its own port.
    if (std::string(c.name).find("http") != std::string::npos) {
      EXPECT_EQ(service.request_count(), before);
    }
  }
}

// A validly signed package installs only as the version and file its signed
// comment names, and only when newer than the running version.
TEST_F(UpdaterTest, TheSignedCommentMustNameTheOfferedVersionAndFile) {
  const std::string old_package = "#!/bin/sh\n# 0.1.0\n";
  struct Case {
    const char* name;
    std::string offered_version, trusted;
    bool installs;
  } cases[] = {
      {"an old package offered as newer", "9.9.9", "timestamp:1\tfile:sorvalen-9.9.9\tversion:0.1.0", false},
      {"the comment names no version", "9.9.9", "timestamp:1\tfile:sorvalen-9.9.9", false},
      {"the comment names another file", "9.9.9", "timestamp:1\tfile:other\tversion:9.9.9", false},
      {"the comment names no file", "9.9.9", "timestamp:1 version:9.9.9", false},
      {"the running version", "0.2.3", "timestamp:1\tfile:sorvalen-0.2.3\tversion:0.2.3", false},
      {"an older version", "0.2.2", "timestamp:1\tfile:sorvalen-0.2.2\tversion:0.2.2", false},
      {"the same version written otherwise", "9.9.9", "timestamp:1 file:sorvalen-9.9.9 version:v9.9.9.0", true},
  };
  for (const Case& c : cases) {
    if (c.offered_version == "9.9.9") {  // newer: downloaded, then checked
      ScriptedAnswer bytes;
      bytes.body = old_package;
      // Queued only for the offers that get as far as a download. The two that are not newer are
      // refused before it, and an answer queued for them would stay behind.
      service.push("/pkg/sorvalen-9.9.9", bytes);
    }
    UpdateInfo info{c.offered_version, service.url() + "/pkg/sorvalen-" + c.offered_version,
                    key.signature(old_package, "ED", c.trusted)};
    auto done = install(settings, info, *http);
    EXPECT_EQ(done.has_value(), c.installs) << c.name << (done ? "" : ": " + done.error().full());
    // The row that installs has to stay last: it replaces the executable, and the rows before it
    // expect the original bytes.
    EXPECT_EQ(read(settings.executable), c.installs ? old_package : original) << c.name;
  }
}

TEST(UpdaterRestart, ChildrenLeftByAPreviousImageAreReaped) {
  // Children that end at once, as a replaced image's web processes do when
  // their connections close; until reaped they stay zombies. One is started
  // by another thread, which the children of the whole process include.
  std::vector<pid_t> started;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // output buffers a second time.
    if (pid == 0) ::_exit(0);
    started.push_back(pid);
  }
  pid_t by_thread = -1;
  std::thread([&by_thread] {
    by_thread = ::fork();
    if (by_thread == 0) ::_exit(0);
  }).join();
  ASSERT_GT(by_thread, 0);
  started.push_back(by_thread);
  auto found = children();
  // Looks for each started child rather than comparing whole lists, as the test process may have
  // other children.
  for (pid_t pid : started) EXPECT_NE(std::find(found.begin(), found.end(), pid), found.end()) << pid;
  reap(started);
  for (pid_t pid : started) {
    // Signal 0 sends nothing and only asks whether the process exists. It would still succeed for
    // a zombie, so ESRCH proves that the child was waited for.
    EXPECT_EQ(::kill(pid, 0), -1) << pid;  // gone, not a zombie
    EXPECT_EQ(errno, ESRCH);
  }
}

// An update's restart replaces the program in the same process while its MCP
// server serves: the new image must find the port free and serve it, holding
// no descriptor of the old image (which it would pass on to its children).
TEST(UpdaterRestart, TheNewImageServesMcpOnTheSamePort) {
  sorvalen::testing::TempHome home;
  // A port free now, as the configured one.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind() pick a free one; getsockname() then tells which. The
  // probe is closed before the server starts, so that the port is free again.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(probe);

  // The test server, through the restart: each image says what it started
  // with, then where it serves.
  const std::string program = SORVALEN_MCP_TESTSERVER;
  const std::string port_text = std::to_string(port);
  int out[2];
  // Both ends close on exec. In the child, dup2 makes standard output a copy without that flag, so
  // the server keeps the pipe there and inherits no extra descriptor from it.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "--port", port_text.c_str(), "--restart-once", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  auto lines = [&] { return std::count(text.begin(), text.end(), '\n'); };
  char buf[512];
  pollfd readable{out[0], POLLIN, 0};
  // Each of the two images prints two lines, so four mean that the second one is serving. The
  // parent has closed its write end, so a server that dies ends the loop through end of file, and
  // a silent one through the 60 second limit.
  while (lines() < 4 && ::poll(&readable, 1, 60'000) > 0) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The first image's descriptors are what this test process left open.
  const std::string url = "http://127.0.0.1:" + port_text + "/mcp";
  // Without any newline, find() gives npos and the sum wraps to 0, so the whole text is compared
  // and the check fails with it in the message.
  const std::size_t first_line = text.find('\n') + 1;
  EXPECT_TRUE(text.starts_with("descriptors: ")) << text;
  // After the first line come the first image's address, the new image's empty descriptor list and
  // the same address again, which proves both the reuse of the port and that nothing was
  // inherited.
  EXPECT_EQ(text.substr(first_line), url + "\ndescriptors: \n" + url + "\n");
  // And it answers an agent.
  if (lines() == 4) {
    EXPECT_EQ(mcp::raw_status_line(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                         "Accept: application/json, text/event-stream\r\nContent-Length: " +
                                             std::to_string(std::strlen(mcp::kInit)) + "\r\n\r\n" + mcp::kInit),
              "HTTP/1.1 200 OK");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // Collects the server so that no child is left to later tests; how it ended is not checked.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST_F(UpdaterTest, DownloadsComeUncompressedAndStopAtTheirLimit) {
  struct Case {
    std::size_t feed_bytes;
    bool too_large;
  } cases[] = {{kMaxFeedBytes, false}, {kMaxFeedBytes + 1, true}, {16 * kMaxFeedBytes, true}};
  for (const Case& c : cases) {
    // A feed of nothing but spaces is never valid, so every check fails, and the message tells
    // why: at exactly kMaxFeedBytes the body is read and then rejected as content, one byte more
    // is stopped by the limit.
    service.push(std::string(kFeedPath), ScriptedAnswer::json(std::string(c.feed_bytes, ' ')));
    auto found = check(settings, *http);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message() == "corpo da resposta passa de 65536 bytes", c.too_large)
        << c.feed_bytes << ": " << found.error().full();
  }
  // Nothing compressed is asked for: a small compressed answer cannot decode
  // to gigabytes on our side.
  const std::string package = "#!/bin/sh\n";
  publish("1.2.3", package);
  auto found = check(settings, *http);
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE(install(settings, **found, *http).has_value());
  // Goes over all requests so far, feeds and package alike; an absent header reads as the empty
  // string.
  for (const auto& request : service.requests()) EXPECT_EQ(request.header("Accept-Encoding"), "") << request.path;
}

// An empty key or server address must fail before anything is sent, which the request count of
// zero confirms.
TEST_F(UpdaterTest, NoKeyOrServerNoCheck) {
  Settings no_key = settings;
  no_key.public_key.clear();
  EXPECT_FALSE(check(no_key, *http).has_value());
  Settings no_server = settings;
  no_server.server_url.clear();
  EXPECT_FALSE(check(no_server, *http).has_value());
  EXPECT_EQ(service.request_count(), 0u);
}

}  // namespace
}  // namespace sorvalen::updater
