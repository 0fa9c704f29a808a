/*
 * Checks reading files under a size limit and creating directories for the owner alone, against
 * real entries in a temporary folder. Each test builds the files, links or folders it needs there,
 * calls the function and compares the exact error text, error code or permission bits. Reads that
 * could block go through a fixture helper that runs them on a second thread and can release them.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/temp_folder.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  halvora::test::TempFolder folder_{"halvora-files"};

  // Reads on another thread, so that a read that blocks fails the test instead of hanging it.
  Result<std::string> read_or_unblock(const fs::path& path) {
    std::packaged_task<Result<std::string>()> task([path] { return read_file_limited(path, 1024); });
    auto answer = task.get_future();
    std::thread reader(std::move(task));
    // The limit is only reached when the read hangs; a normal read or error ends the wait at once.
    const bool done = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!done) {
      // Give the blocked reader its writer, then report the fault.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening the write end lets a reader stuck on the fifo go on, and closing it gives that
      // reader end of file. O_NONBLOCK makes the open fail instead of hanging when nobody is
      // reading.
      if (fd >= 0) ::close(fd);
    }
    // The thread must be joined before its object is destroyed, or the program would terminate.
    reader.join();
    EXPECT_TRUE(done) << path << " blocked the read";
    return answer.get();
  }

  // Initialised from folder_, so it must stay declared below it: members are set up in declaration
  // order.
  const fs::path& dir = folder_.path();
};

TEST_F(FilesTest, OnlyRegularFilesAreRead) {
  const auto fifo = dir / "fifo";
  // The fifo has no writer, so an ordinary blocking open for reading would wait here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sock = dir / "sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, so the temporary path has to fit in it for the socket to
  // appear at sock.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto link_to_device = dir / "zero";
  // The link is judged by its target: a device that never reaches end of file.
  fs::create_symlink("/dev/zero", link_to_device);
  std::ofstream(dir / "plain") << "hello";

  struct Case {
    fs::path path;
    const char* error;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {link_to_device, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {sock, "No such device or address"},  // a socket cannot be opened at all
      {dir, "Is a directory"},
      {dir / "absent", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = read_or_unblock(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  ::close(s);
  auto plain = read_or_unblock(dir / "plain");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "hello");
}

TEST_F(FilesTest, SizeLimitIsCheckedBeforeReading) {
  // One byte over the limit is refused, while exactly 1024 bytes still pass.
  std::ofstream(dir / "big") << std::string(1025, 'x');
  std::ofstream(dir / "fits") << std::string(1024, 'x');
  EXPECT_EQ(read_file_limited(dir / "big", 1024).error(), "file is larger than 1024 bytes");
  EXPECT_EQ(read_file_limited(dir / "fits", 1024)->size(), 1024u);
  EXPECT_EQ(read_utf8_file(dir / "fits", 1024)->size(), 1024u);
  // In UTF-8 the byte e9 opens a three-byte sequence, but the file ends right after it.
  std::ofstream(dir / "latin1") << "caf\xe9";
  EXPECT_EQ(read_utf8_file(dir / "latin1", 1024).error(), "stream did not contain valid UTF-8");
}

TEST_F(FilesTest, PrivateDirectoriesAreTheOwnersAlone) {
  // The umask belongs to the whole process, so the old value is kept and put back below.
  const auto mask = ::umask(0);  // even a permissive umask gives no more than 0700
  const auto deep = dir / "a" / "b" / "c";
  EXPECT_FALSE(create_private_directories(deep));
  // Every level that was created is checked, not just the last one.
  for (const auto& p : {dir / "a", dir / "a" / "b", deep})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  // Folders that exist keep their mode; a second call is no error.
  fs::create_directory(dir / "shared");
  // This is mode 0750, which differs from 0700, so any tightening of an existing parent would
  // show.
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(create_private_directories(dir / "shared" / "x"));
  EXPECT_EQ(fs::status(dir / "shared").permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(create_private_directories(deep));
  ::umask(mask);
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(create_private_directories(dir / "file" / "below"), std::errc::not_a_directory);
  // A path that exists but is a file counts as an error, unlike an existing folder.
  EXPECT_EQ(create_private_directories(dir / "file"), std::errc::not_a_directory);
}

}  // namespace
}  // namespace halvora
