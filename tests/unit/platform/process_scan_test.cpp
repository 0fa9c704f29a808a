// Reading a process's /proc file while processes come and go: a file whose read fails (as it does
// with ESRCH when its process ends between the open and the read) reads as nothing, never as an
// exception that would end the scan of every process.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace {

TEST(ProcessFile, AFileWhoseReadFailsReadsAsNothing) {
  EXPECT_NE(halvora::platform::read_proc_file("/proc/self/stat").find(") "), std::string::npos);
  EXPECT_EQ(halvora::platform::read_proc_file("/proc/0/stat"), "");
  // A directory opens and then fails its read, as the file of a process that just ended does. A
  // stream's read throws there.
  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(halvora::platform::read_proc_file(dir), "");
  EXPECT_ANY_THROW({
    std::ifstream f(dir);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  });
}

}  // namespace
