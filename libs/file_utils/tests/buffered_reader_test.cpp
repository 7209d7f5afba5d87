#include "file_utils/file.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A zero-length read (an empty entry's payload, whose vector owns no
// storage) delivers nothing and leaves the reader where it was, whether or
// not the buffer holds data.
TEST(BufferedReader, AnEmptyReadDeliversNothingAndKeepsThePosition) {
  const auto path =
      std::filesystem::temp_directory_path() / ("buffered_reader_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(path, std::ios::binary);
    out.write("abcdefgh", 8);
  }
  auto file = file_utils::File::open_read(path);
  ASSERT_TRUE(file.has_value());
  file_utils::BufferedReader reader(std::move(*file));
  std::vector<std::uint8_t> nothing;
  for (const std::uint64_t expected_position : {0u, 3u}) {
    auto empty = reader.read_full(std::span<std::uint8_t>(nothing));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(reader.position(), expected_position);
    std::array<std::uint8_t, 3> three{};
    auto got = reader.read_full(three);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 3u); // "abc", then "def" from the buffer
  }
  std::filesystem::remove(path);
}

} // namespace
