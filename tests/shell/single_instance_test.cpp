#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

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

  const Handover mine{{"sorvalen", "reunião.sorv", "--x", std::string("bad\xff")}, "/home/u/docs"};
  auto second = claim_single_instance(dir(), mine, receiver());
  ASSERT_TRUE(second.has_value()) << second.error().full();
  EXPECT_EQ(second->server, nullptr);  // handed over: this launch ends

  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cwd, "/home/u/docs");
  ASSERT_EQ(got[0].args.size(), 4u);
  EXPECT_EQ(got[0].args[1], "reunião.sorv");
  EXPECT_EQ(got[0].args[3], "bad\xEF\xBF\xBD");  // bytes that are not UTF-8 arrive as U+FFFD

  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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

TEST_F(SingleInstanceTest, OversizedHandOverIsRefused) {
  auto first = claim_single_instance(dir(), Handover{{"a"}, "/"}, receiver());
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->server, nullptr);

  // A raw client announcing more than the cap gets no acknowledgement.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir() / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const unsigned char header[4] = {0x10, 0, 0, 0};  // 256 MiB
  ASSERT_EQ(::write(fd, header, 4), 4);
  char ack = 0;
  EXPECT_LE(::read(fd, &ack, 1), 0);  // closed without an answer
  ::close(fd);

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

}  // namespace
}  // namespace sorvalen::platform
