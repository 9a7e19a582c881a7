/*
 * Checks, with googletest, that recordings open or are refused with a readable reason, and that a
 * file's stream is laid out correctly in live buffers. Most tests write a synthetic recording into
 * a temporary directory, open it with CRecordingFile and compare what is read against StreamByte,
 * which recomputes the expected value from the stream position. The layout tests put CLiveLayout
 * on top of an open file, so positions there count level words as well as stream bytes. The
 * directory object is declared first in a test so that it is removed last.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "demux/endian.h"
#include "io/livelayout.h"
#include "io/recording.h"

namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/urvo-io-XXXXXX";
    const char *d = mkdtemp(pattern);
    EXPECT_NE(d, nullptr);
    dir_ = d ? d : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string &name, const std::vector<BYTE> &bytes) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

// A header followed by `stream` bytes whose values are their own index.
std::vector<BYTE> Recording(size_t stream) {
  std::vector<BYTE> bytes(StreamFileHeader::kSize + stream);
  StreamFileHeader h;
  h.dwFileCode = 0x55525641;
  h.wStreamType = 4099;
  h.Store(bytes.data());
  // The i / 256 term keeps successive blocks of 256 from repeating: byte 0 is 0 and byte 256 is 1,
  // where i * 7 alone would give 0 for both. A read from the wrong block therefore shows up.
  for (size_t i = 0; i < stream; ++i) bytes[StreamFileHeader::kSize + i] = BYTE(i * 7 + i / 256);
  return bytes;
}
// Must stay the same formula as the fill loop in Recording, since the tests use it as the expected
// value.
BYTE StreamByte(LONGLONG i) { return BYTE(i * 7 + i / 256); }

TEST(RecordingFile, BadFilesAreNamedWithTheReason) {
  TempDir temp;
  const std::string shortFile = temp.Write("short.urvo", std::vector<BYTE>(39, 1));
  const std::string empty = temp.Write("empty.urvo", {});
  struct Case {
    std::string path;
    HRESULT hr;
    const char *reason;
  };
  // The short file has 39 bytes, one less than a header, to pin the boundary; the reason quotes
  // the actual size.
  const Case cases[] = {
      {temp.dir() + "/missing.urvo", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "file not found"},
      {temp.dir(), HRESULT_FROM_WIN32(ERROR_READ_FAULT), "not a regular file"},
      {shortFile, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), "shorter than the 40-byte stream header (39 bytes)"},
      {empty, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), "shorter than the 40-byte stream header (0 bytes)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    CRecordingFile f;
    std::string reason;
    EXPECT_EQ(f.Open(c.path, &reason), c.hr);
    EXPECT_EQ(reason, c.path + ": " + c.reason);
    EXPECT_FALSE(f.IsOpen());
  }
  if (geteuid() != 0) {  // root reads anything
    const std::string locked = temp.Write("locked.urvo", Recording(10));
    // Deleting the file later needs permission on the directory, not on the file, so the cleanup
    // still works.
    chmod(locked.c_str(), 0);
    CRecordingFile f;
    std::string reason;
    EXPECT_EQ(f.Open(locked, &reason), E_ACCESSDENIED);
    EXPECT_NE(reason.find(locked), std::string::npos);
  }
}

TEST(RecordingFile, StreamStartsAfterTheHeader) {
  TempDir temp;
  CRecordingFile f;
  std::string reason;
  ASSERT_EQ(f.Open(temp.Write("a.urvo", Recording(1000)), &reason), S_OK) << reason;
  EXPECT_EQ(f.StreamLength(), 1000);
  EXPECT_EQ(f.Header().dwFileCode, 0x55525641u);
  EXPECT_EQ(f.Header().wStreamType, 4099);
  BYTE buf[8];
  LONG got = 0;
  ASSERT_EQ(f.ReadAt(0, 8, buf, &got), S_OK);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(buf[0], StreamByte(0));
  EXPECT_EQ(buf[7], StreamByte(7));
  // Only bytes 996 to 999 are left, so the count drops to 4 while the result stays S_OK; callers
  // must look at got to notice the end.
  ASSERT_EQ(f.ReadAt(996, 8, buf, &got), S_OK);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(buf[3], StreamByte(999));

  // Exactly 40 bytes is a valid recording with an empty stream, unlike the 39-byte file refused
  // above.
  CRecordingFile headerOnly;
  ASSERT_EQ(headerOnly.Open(temp.Write("h.urvo", Recording(0)), &reason), S_OK);
  EXPECT_EQ(headerOnly.StreamLength(), 0);
}

TEST(RecordingFile, OpensTheRecordedFixtures) {
  for (const char *name : {"h264_704x576.urvo", "mpeg4_352x288.urvo"}) {
    CRecordingFile f;
    std::string reason;
    ASSERT_EQ(f.Open(std::string(URVO_DATA_DIR) + "/" + name, &reason), S_OK) << reason;
    EXPECT_GT(f.StreamLength(), 0);
    BYTE start[4];
    LONG got = 0;
    ASSERT_EQ(f.ReadAt(0, 4, start, &got), S_OK);
    EXPECT_EQ(LoadLE32(start), 1u) << name << ": the stream starts with a group";
  }
}

LONG ReadLayout(CLiveLayout &live, LONGLONG pos, LONG cb, std::vector<BYTE> *out) {
  // The 0xEE fill keeps bytes that the read did not write from passing as zeros. The returned
  // count may be below cb, and S_OK is expected even then.
  out->assign(size_t(cb), 0xEE);
  LONG got = 0;
  EXPECT_EQ(live.ReadAt(pos, cb, out->data(), &got), S_OK);
  return got;
}

TEST(LiveLayout, BuffersCarryStreamBytesThenTheLevelWord) {
  TempDir temp;
  CRecordingFile f;
  std::string reason;
  const LONGLONG stream = 2 * LIVE_PAYLOAD_SIZE + 100;
  ASSERT_EQ(f.Open(temp.Write("l.urvo", Recording(size_t(stream))), &reason), S_OK);
  // The script would give 0 for buffer 0, but that buffer is expected to carry LIVE_FIRST_LEVEL;
  // the function's values show from buffer 1 on, 1000 and then 2000.
  CLiveLayout live(&f, [](LONGLONG index, LONGLONG) { return DWORD(1000 * index); });
  EXPECT_EQ(live.BufferCount(), 3);
  // The stream is 32860 bytes; three level words of 4 bytes make 32872, which is two full buffers
  // of 16384 and a last one of 104.
  EXPECT_EQ(live.TotalLength(), 2 * LIVE_BUFFER_SIZE + 104);

  std::vector<BYTE> buf;
  for (LONGLONG b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    ASSERT_EQ(ReadLayout(live, b * LIVE_BUFFER_SIZE, LIVE_BUFFER_SIZE, &buf), LIVE_BUFFER_SIZE);
    EXPECT_EQ(buf[0], StreamByte(b * LIVE_PAYLOAD_SIZE));
    EXPECT_EQ(buf[16379], StreamByte(b * LIVE_PAYLOAD_SIZE + 16379));
    EXPECT_EQ(LoadLE32(buf.data() + 16380), b == 0 ? LIVE_FIRST_LEVEL : 1000u);
  }
  // The last buffer: 100 stream bytes and its level word, 104 in all.
  ASSERT_EQ(ReadLayout(live, 2 * LIVE_BUFFER_SIZE, LIVE_BUFFER_SIZE, &buf), 104);
  EXPECT_EQ(buf[99], StreamByte(stream - 1));
  EXPECT_EQ(LoadLE32(buf.data() + 100), 2000u);

  // A read that straddles a buffer end gets the word in between.
  ASSERT_EQ(ReadLayout(live, 16378, 8, &buf), 8);
  // The 8 bytes are stream bytes 16378 and 16379, the four bytes of the level word, then stream
  // bytes 16380 and 16381 from the next buffer.
  EXPECT_EQ(buf[1], StreamByte(16379));
  EXPECT_EQ(LoadLE32(buf.data() + 2), LIVE_FIRST_LEVEL);
  EXPECT_EQ(buf[6], StreamByte(16380));

  EXPECT_EQ(live.StreamPosition(LIVE_BUFFER_SIZE), LIVE_PAYLOAD_SIZE);
  // Offset 16382 lies inside the level word of buffer 1, so the position stops at the end of that
  // buffer's payload, 32760, and does not count word bytes as stream.
  EXPECT_EQ(live.StreamPosition(LIVE_BUFFER_SIZE + 16382), 2 * LIVE_PAYLOAD_SIZE);
  EXPECT_EQ(live.StreamPosition(live.TotalLength()), stream);
}

TEST(LiveLayout, ReaderLengthCountsWholeAndLastBuffers) {
  struct Case {
    LONGLONG stream, reader;
  };
  // Each started buffer adds 4 bytes: 16381 stream bytes fill one buffer and leave 1 byte, which
  // with its own word makes 5. An empty stream has no buffer and so no word.
  const Case cases[] = {{0, 0}, {1, 5}, {16380, 16384}, {16381, 16384 + 5}, {3 * 16380, 3 * 16384}};
  for (const Case &c : cases) EXPECT_EQ(CLiveLayout::ReaderLength(c.stream), c.reader) << c.stream;
}

TEST(LiveLayout, LevelScripts) {
  struct Case {
    const char *script;
    LONGLONG count;
    std::vector<DWORD> levels;  // buffers 1 .. count-1
  };
  // A ramp reaches its end value at the last buffer: with 5 buffers, buffers 1 to 4 climb from 0
  // to 600000 in three steps of 200000. With 2 buffers only buffer 1 is scripted, and it gets the
  // end value, 20, not the start value.
  const Case cases[] = {
      {"const:60000", 4, {60000, 60000, 60000}},
      {"rise:0:600000", 5, {0, 200000, 400000, 600000}},
      {"fall:600000:0", 4, {600000, 300000, 0}},
      {"rise:10:20", 2, {20}},
      {"const:4294967295", 2, {4294967295u}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    LiveLevelFn fn;
    std::string reason;
    ASSERT_TRUE(ParseLiveLevelScript(c.script, &fn, &reason)) << reason;
    ASSERT_EQ(LONGLONG(c.levels.size()), c.count - 1);
    for (size_t i = 0; i < c.levels.size(); ++i) EXPECT_EQ(fn(LONGLONG(i) + 1, c.count), c.levels[i]) << i + 1;
  }
  // 4294967296 is one more than a DWORD holds, and is refused rather than wrapped to 0. Missing,
  // extra and non-numeric fields are refused too.
  for (const char *bad : {"", "const", "const:", "const:-1", "const:4294967296", "rise:1", "fall:a:b", "up:1:2",
                          "const:1:2"}) {
    LiveLevelFn fn;
    std::string reason;
    EXPECT_FALSE(ParseLiveLevelScript(bad, &fn, &reason)) << bad;
    EXPECT_NE(reason.find("level script"), std::string::npos);
  }
}

}  // namespace
