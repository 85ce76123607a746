// The byte block items are read into: it grows like a vector and hands its block to the host.
#include "tq/core/item_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Text(const tq::ItemBytes& b) { return std::string(b.begin(), b.end()); }

TEST(ItemBytes, GrowsThroughEveryFillAndKeepsTheBytes) {
  tq::ItemBytes b;
  EXPECT_TRUE(b.empty());
  const std::vector<uint8_t> piece(5000, 'v');
  const char* text = "text";
  b.insert(b.end(), piece.begin(), piece.end());       // from a vector
  b.insert(b.end(), text, text + 4);                     // from raw bytes
  b.push_back('!');
  b.resize(b.size() + 3, '-');                           // filled with the value
  b.resize(b.size() + 2);                                // filled with zeros
  ASSERT_EQ(b.size(), 5000u + 4 + 1 + 3 + 2);
  EXPECT_EQ(Text(b).substr(0, 5000), std::string(5000, 'v'));
  EXPECT_EQ(Text(b).substr(5000), std::string("text!---") + std::string(2, '\0'));
  b.resize(4);  // shrinking keeps the front
  EXPECT_EQ(Text(b), "vvvv");
  const size_t held = b.capacity();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), held) << "the block is kept for the next read";
}

TEST(ItemBytes, ReleaseHandsOverAFreeableBlockAndMovesTransferIt) {
  tq::ItemBytes b;
  b.reserve(1 << 20);
  const char* text = "page";
  b.insert(b.end(), text, text + 4);
  b.shrink_to_fit();
  EXPECT_EQ(Text(b), "page");
  tq::ItemBytes moved(std::move(b));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  EXPECT_EQ(b.data(), nullptr);
  tq::ItemBytes assigned;
  assigned.push_back('x');
  assigned = std::move(moved);
  EXPECT_EQ(Text(assigned), "page");
  uint8_t* block = assigned.release();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 4), "page");
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(assigned.data(), nullptr);
  std::free(block);  // the host's release; the sanitizer checks it is the one block
  EXPECT_EQ(tq::ItemBytes().release(), nullptr);
}

}  // namespace
