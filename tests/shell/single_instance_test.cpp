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
#include <fstream>
#include <iterator>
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

}  // namespace
}  // namespace sorvalen::platform
