#include "localtools/exec/head_tail_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvor::localtools::exec {
namespace {

std::string Pattern(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i + seed) % 26);
  return s;
}

TEST(HeadTailBufferTest, EmptyStreamRendersEmpty) {
  headTailBuffer b(1024);
  auto r = b.Render();
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.total, 0);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(b.SpillBytes(), "");
}

TEST(HeadTailBufferTest, BudgetSplitsIntoQuarterHeadAndTail) {
  headTailBuffer small(1024);
  EXPECT_EQ(small.headLimit(), 256u);
  EXPECT_EQ(small.tailLimit(), 768u);
  headTailBuffer def(65536);
  EXPECT_EQ(def.headLimit(), 16384u);
  EXPECT_EQ(def.tailLimit(), 49152u);
}

// Streams up to head+tail bytes render whole, however they were chunked.
TEST(HeadTailBufferTest, StreamsWithinBudgetRenderWhole) {
  struct Case {
    size_t size;
    size_t chunk;
  };
  for (Case c : {Case{10, 3}, Case{256, 256}, Case{257, 1}, Case{1000, 7}, Case{1024, 1024}, Case{1024, 100}}) {
    headTailBuffer b(1024);
    std::string data = Pattern(c.size);
    for (size_t at = 0; at < data.size(); at += c.chunk) b.Write(std::string_view(data).substr(at, c.chunk));
    auto r = b.Render();
    EXPECT_EQ(r.text, data) << "size " << c.size << " chunk " << c.chunk;
    EXPECT_EQ(r.total, static_cast<int64_t>(c.size));
    EXPECT_FALSE(r.truncated) << "size " << c.size;
    EXPECT_EQ(b.SpillBytes(), "") << "size " << c.size;
  }
}

TEST(HeadTailBufferTest, OneByteOverBudgetShowsMarkerWithCountOne) {
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{1025}}) {
    headTailBuffer b(1024);
    std::string data = Pattern(1025);
    for (size_t at = 0; at < data.size(); at += chunk) b.Write(std::string_view(data).substr(at, chunk));
    auto r = b.Render();
    std::string want = data.substr(0, 256) + "\n... [truncated 1 bytes from middle] ...\n" + data.substr(1025 - 768);
    EXPECT_EQ(r.text, want) << "chunk " << chunk;
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.total, 1025);
    EXPECT_EQ(b.SpillBytes(), data) << "chunk " << chunk;
  }
}

TEST(HeadTailBufferTest, SingleWriteLargerThanBudgetKeepsFirstAndLastBytes) {
  headTailBuffer b(1024);
  std::string data = Pattern(5000, 3);
  EXPECT_EQ(b.Write(data), 5000u);
  auto r = b.Render();
  EXPECT_EQ(r.text, data.substr(0, 256) + "\n... [truncated 3976 bytes from middle] ...\n" + data.substr(5000 - 768));
}

TEST(HeadTailBufferTest, TailCutInsideCharacterDropsContinuationBytesAndCountsThem) {
  headTailBuffer b(1024);
  // 256 bytes of head, then enough "é" (C3 A9) that the ring starts on A9.
  std::string head = Pattern(256);
  std::string body;
  for (int i = 0; i < 600; i++) body += "\xC3\xA9";
  b.Write(head);
  b.Write(body);  // 1200 bytes after the head; the ring holds the last 768
  std::string ring = body.substr(body.size() - 768);
  ASSERT_EQ(static_cast<unsigned char>(ring[0]), 0xC3u);  // even cut: starts on a lead byte
  b.Write("x");                                           // shifts by one: the ring now starts on A9
  auto r = b.Render();
  std::string all = head + body + "x";
  std::string shown_tail = all.substr(all.size() - 767);  // without the leading A9
  int64_t hidden = static_cast<int64_t>(all.size()) - 256 - 767;
  EXPECT_EQ(r.text, head + "\n... [truncated " + std::to_string(hidden) + " bytes from middle] ...\n" + shown_tail);
  EXPECT_EQ(static_cast<unsigned char>(shown_tail[0]), 0xC3u);
}

TEST(HeadTailBufferTest, InvalidHeadLosesLeadingContinuationBytesOnly) {
  headTailBuffer b(1024);
  std::string data = "\xA9\xA9" + Pattern(2000);
  b.Write(data);
  auto r = b.Render();
  // The head's own trimming is not counted as hidden.
  EXPECT_EQ(r.text, data.substr(2, 254) + "\n... [truncated 978 bytes from middle] ...\n" + data.substr(2002 - 768));
}

// A head that the budget ends inside a character shows without that
// character's first bytes, which count as hidden: the head never ends in a
// broken sequence, whatever the character's width and the cut.
TEST(HeadTailBufferTest, HeadCutInsideCharacterEndsBeforeIt) {
  struct Case {
    std::string lead;  // the stream's first bytes, before the padding
    std::string rune;  // the character the head's end falls in
    size_t in_head;    // how many of its bytes the head holds
  };
  const std::string two = "\xC3\xA9", three = "\xE2\x82\xAC", four = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"", two, 1},  {"", two, 2},  {"", three, 1}, {"", three, 2},     {"", three, 3},   {"", four, 1},
      {"", four, 2}, {"", four, 3}, {"", four, 4},  {"\xA9", three, 2}, {"\xA9", two, 2}, {"\xC3", four, 3},
  };
  for (const Case& c : cases) {
    headTailBuffer b(1024);
    const size_t pad = 256 - c.lead.size() - c.in_head;
    const std::string stream = c.lead + Pattern(pad) + c.rune + Pattern(2000, 5);
    b.Write(stream);
    const bool cut = c.in_head < c.rune.size();
    // A head that does not start on a character loses its first bytes too,
    // uncounted.
    const size_t lead_dropped = c.lead.size() == 1 && (static_cast<unsigned char>(c.lead[0]) & 0xC0) == 0x80 ? 1 : 0;
    const std::string head = stream.substr(lead_dropped, 256 - lead_dropped - (cut ? c.in_head : 0));
    const int64_t hidden = static_cast<int64_t>(stream.size()) - (256 - (cut ? c.in_head : 0)) - 768;
    auto r = b.Render();
    const std::string name = "width " + std::to_string(c.rune.size()) + ", " + std::to_string(c.in_head) +
                             " in the head, lead " + std::to_string(c.lead.size());
    EXPECT_EQ(r.text, head + "\n... [truncated " + std::to_string(hidden) + " bytes from middle] ...\n" +
                          stream.substr(stream.size() - 768))
        << name;
    EXPECT_EQ(r.tail_from, static_cast<int64_t>(stream.size()) - 768) << name;
    EXPECT_TRUE(r.truncated) << name;
  }
}

TEST(HeadTailBufferTest, SpillKeepsFirstFourMebibytes) {
  headTailBuffer b(65536);
  std::string chunk = Pattern(1 << 20);
  for (int i = 0; i < 10; i++) b.Write(chunk);
  std::string spill = b.SpillBytes();
  ASSERT_EQ(spill.size(), kSpillLimit);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(spill.compare(static_cast<size_t>(i) << 20, 1 << 20, chunk), 0) << "MiB " << i;
  }
  EXPECT_EQ(b.Render().total, 10 << 20);
}

}  // namespace
}  // namespace kelvor::localtools::exec
