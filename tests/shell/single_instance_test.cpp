#include "platform/single_instance.h"

#include "app/updater.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

namespace sorvalen::platform {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sorvalen-inst-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  fs::path dir() const { return m_root / "run"; }

  // Waits for the hand-overs the running instance received.
  std::vector<Handover> wait_for(size_t count) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_received.size() >= count; });
    return m_received;
  }
  std::function<void(Handover)> receiver() {
    return [this](Handover h) {
      std::lock_guard lock(m_mutex);
      m_received.push_back(std::move(h));
      m_cv.notify_all();
    };
  }

  fs::path m_root;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Handover> m_received;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverArgumentsAndFolder) {
  auto first = claim_single_instance(dir(), Handover{{"sorvalen"}, "/"}, receiver());
  ASSERT_TRUE(first.has_value()) << first.error().full();
  ASSERT_NE(first->server, nullptr);

  const Handover mine{{"sorvalen", "reunião.sorv", "--x"}, "/home/u/docs"};
  auto second = claim_single_instance(dir(), mine, receiver());
  ASSERT_TRUE(second.has_value()) << second.error().full();
  EXPECT_EQ(second->server, nullptr);  // handed over: this launch ends

  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cwd, "/home/u/docs");
  EXPECT_EQ(got[0].args, mine.args);

  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Arguments are paths and addresses, not text: every byte arrives as it was
// given, and a package file whose name is not UTF-8 opens by what arrived.
TEST_F(SingleInstanceTest, ArgumentsArriveByteForByte) {
  const fs::path folder = m_root / "re\xff\xfeuni\xc3";  // the launch's working folder, not UTF-8 either
  fs::create_directories(folder);
  const std::string name = "ata \xff\xfe.sorv";
  std::ofstream(folder / name, std::ios::binary) << "PK-package";

  auto first = claim_single_instance(dir(), Handover{{"sorvalen"}, "/"}, receiver());
  ASSERT_TRUE(first.has_value()) << first.error().full();
  const Handover mine{{"/usr/bin/sorvalen", (folder / name).string(), "sorvalen://auth?code=\xff&state=s", name,
                       "", "two\nlines\r\n", std::string("\x01\x7f\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", 12),
                       std::string(70000, '\xfe')},
                      folder.string()};
  auto second = claim_single_instance(dir(), mine, receiver());
  ASSERT_TRUE(second.has_value()) << second.error().full();
  ASSERT_EQ(second->server, nullptr);
  // A launch without any argument (an empty working folder too) arrives as such.
  const Handover bare{{}, ""};
  ASSERT_TRUE(claim_single_instance(dir(), bare, receiver()).has_value());

  auto got = wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cwd, mine.cwd);
  EXPECT_EQ(got[0].args, mine.args);
  EXPECT_EQ(got[1].cwd, "");
  EXPECT_EQ(got[1].args, bare.args);
  // By its absolute path, and by its relative one in the folder that came along.
  for (const fs::path& path : {fs::path(got[0].args[1]), fs::path(got[0].cwd) / got[0].args[3]}) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "PK-package") << path;
  }
}

TEST_F(SingleInstanceTest, AfterTheInstanceEndsTheNextLaunchRuns) {
  {
    auto first = claim_single_instance(dir(), Handover{{"a"}, "/"}, receiver());
    ASSERT_TRUE(first.has_value());
    ASSERT_NE(first->server, nullptr);
  }
  // The stale socket file of an instance that died is no obstacle either.
  auto again = claim_single_instance(dir(), Handover{{"b"}, "/"}, receiver());
  ASSERT_TRUE(again.has_value()) << again.error().full();
  EXPECT_NE(again->server, nullptr);
}

// A raw client's message (its 4-byte length announced as given) gets no
// acknowledgement unless it is a well-formed hand-over within the cap.
TEST_F(SingleInstanceTest, MalformedOrOversizedHandOverIsRefused) {
  auto first = claim_single_instance(dir(), Handover{{"a"}, "/"}, receiver());
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->server, nullptr);

  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"more than the cap announced", "\x10\0\0\0"s},  // 256 MiB
      {"no field at all", "\0\0\0\0"s},
      {"a field longer than the message", "\0\0\0\x05\0\0\0\x09/"s},
      {"a field's length cut short", "\0\0\0\x07\0\0\0\x01/\0\0"s},
  };
  const std::string path = (dir() / "instance.sock").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, c.message.data(), c.message.size()), static_cast<ssize_t>(c.message.size()));
    char ack = 0;
    EXPECT_LE(::read(fd, &ack, 1), 0);  // closed without an answer
    ::close(fd);
  }

  // The instance still serves well-formed hand-overs afterwards.
  auto second = claim_single_instance(dir(), Handover{{"b", "x.sorv"}, "/tmp"}, receiver());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->server, nullptr);
  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"b", "x.sorv"}));
}

TEST_F(SingleInstanceTest, FolderOpenToOthersIsRefused) {
  fs::create_directories(dir());
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto claim = claim_single_instance(dir(), Handover{{"a"}, "/"}, receiver());
  ASSERT_FALSE(claim.has_value());
  EXPECT_NE(claim.error().full().find("not private"), std::string::npos);
}

// An update restarts the app by replacing its program in the same process.
// The instance lock is held across that exec: a launch while the new image
// starts hands over instead of becoming a second instance, and the new image
// takes the lock over. The images are this test program run again (the stage
// in the environment), talking to the test through two pipes.
constexpr const char* kRestartStage = "SORVALEN_TEST_RESTART_STAGE";

// True when the lock in `dir` can be taken now by a launch.
bool lock_free(const fs::path& dir) {
  const int fd = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

char read_byte(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '?';
}

// One image of the restarted app (runs only when started by the test below).
TEST(SingleInstanceRestart, Image) {
  const char* stage = std::getenv(kRestartStage);
  if (stage == nullptr) GTEST_SKIP() << "an image of the restart test, started by it";
  const fs::path dir = std::getenv("SORVALEN_TEST_RESTART_DIR");
  const int go = std::atoi(std::getenv("SORVALEN_TEST_RESTART_GO"));
  const int told = std::atoi(std::getenv("SORVALEN_TEST_RESTART_TOLD"));
  auto say = [told](char c) { ASSERT_EQ(::write(told, &c, 1), 1); };
  if (std::string_view(stage) == "first") {
    auto claimed = claim_single_instance(dir, Handover{{"first"}, "/"}, [](Handover) {});
    ASSERT_TRUE(claimed && claimed->server);
    ::setenv(kRestartStage, "second", 1);
    say('f');
    const int lock = claimed->server->lock_descriptor();
    auto restarted = updater::restart("/proc/self/exe", {"image", "--gtest_filter=SingleInstanceRestart.Image"},
                                      {lock, go, told},
                                      {std::string(kInheritedLockVariable) + "=" + std::to_string(lock)});
    FAIL() << restarted.error().full();
  }
  say('e');  // the new image runs, before it claims
  ASSERT_EQ(read_byte(go), 'g');
  auto claimed = claim_single_instance(dir, Handover{{"second"}, "/"}, [](Handover) {});
  say(claimed && claimed->server ? 'c' : 'x');
  ASSERT_EQ(read_byte(go), 'g');
}

TEST_F(SingleInstanceTest, TheLockIsHeldAcrossAnUpdatesRestart) {
  int go[2], told[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(told), 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kRestartStage) + "=first");
  env_text.push_back("SORVALEN_TEST_RESTART_DIR=" + dir().string());
  env_text.push_back("SORVALEN_TEST_RESTART_GO=" + std::to_string(go[0]));
  env_text.push_back("SORVALEN_TEST_RESTART_TOLD=" + std::to_string(told[1]));
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = "/proc/self/exe", filter = "--gtest_filter=SingleInstanceRestart.Image";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
  ::close(go[0]);
  ::close(told[1]);
  struct Reap {
    pid_t pid;
    int go, told;
    ~Reap() {
      (void)::write(go, "gg", 2);
      ::close(go);
      ::close(told);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{pid, go[1], told[0]};

  ASSERT_EQ(read_byte(told[0]), 'f') << "the first image did not become the instance";
  ASSERT_EQ(read_byte(told[0]), 'e') << "the restart did not start the new image";
  EXPECT_FALSE(lock_free(dir())) << "the lock was free between the two images";
  // A launch now hands over (it waits for the new image to listen) …
  std::thread launch_later([&] { EXPECT_EQ(::write(go[1], "g", 1), 1); });
  auto launch = claim_single_instance(dir(), Handover{{"third"}, "/"}, receiver());
  launch_later.join();
  ASSERT_TRUE(launch.has_value()) << launch.error().full();
  EXPECT_EQ(launch->server, nullptr) << "a launch between the images became a second instance";
  // … and the new image took the lock over.
  EXPECT_EQ(read_byte(told[0]), 'c');
  EXPECT_FALSE(lock_free(dir()));
}

}  // namespace
}  // namespace sorvalen::platform
