// The file source narrowed to a byte range of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "io/source.h"

namespace {

const std::string kFixture = std::string(URVO_DATA_DIR) + "/h264_704x576.urvo";

std::vector<BYTE> StreamBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<BYTE> file(std::istreambuf_iterator<char>(in), {});
  return std::vector<BYTE>(file.begin() + StreamFileHeader::kSize, file.end());
}

struct RangedSource {
  CComPtr<IBaseFilter> filter;
  CUrvoSourceFilter *source = nullptr;
  CComPtr<IAsyncReader> reader;
  CComPtr<IMediaSeeking> seeking;

  explicit RangedSource(bool live = false) {
    HRESULT hr = S_OK;
    CUnknown *obj = CUrvoSourceFilter::CreateInstance(nullptr, &hr);
    source = static_cast<CUrvoSourceFilter *>(obj);
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&filter));
    std::string reason;
    if (live) {
      EXPECT_EQ(source->LoadLive(kFixture, [](LONGLONG, LONGLONG) { return DWORD(204800); }, &reason), S_OK);
    } else {
      EXPECT_EQ(source->LoadFile(kFixture, &reason), S_OK) << reason;
    }
  }
  // The pin is asked for its interfaces only once the range is set: that
  // is the order a player follows.
  void Open() {
    IPin *pin = source->GetPin(0);
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader)), S_OK);
    ASSERT_EQ(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)), S_OK);
  }
};

struct RangeCase {
  const char *name;
  LONGLONG begin, end;  // end may be OPEN_END
};

class ByteRange : public ::testing::TestWithParam<RangeCase> {};

// Reader byte 0 is stream byte begin; every read, the length and the
// duration are the range's, and a read that runs past its end is short.
TEST_P(ByteRange, ServesExactlyTheRange) {
  const RangeCase c = GetParam();
  const std::vector<BYTE> stream = StreamBytes(kFixture);
  // An end past the stream's is the stream's.
  const LONGLONG end = c.end == CByteRange::OPEN_END ? LONGLONG(stream.size()) : std::min(c.end, LONGLONG(stream.size()));
  const LONGLONG length = end - c.begin;
  RangedSource s;
  std::string reason;
  ASSERT_EQ(s.source->SetByteRange(c.begin, c.end, &reason), S_OK) << reason;
  ASSERT_NO_FATAL_FAILURE(s.Open());
  EXPECT_EQ(s.source->RangeBegin(), c.begin);

  LONGLONG total = 0, available = 0, duration = 0;
  ASSERT_EQ(s.reader->Length(&total, &available), S_OK);
  EXPECT_EQ(total, length);
  EXPECT_EQ(available, length);
  ASSERT_EQ(s.seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, length * UNITS);

  std::vector<BYTE> got(static_cast<size_t>(length));
  if (length > 0) {
    ASSERT_EQ(s.reader->SyncRead(0, LONG(length), got.data()), S_OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + c.begin));
  }
  // A read that starts inside and runs past the end stops at the end.
  if (length > 8) {
    std::vector<BYTE> tail(64, 0xEE);
    EXPECT_EQ(s.reader->SyncRead(length - 8, 64, tail.data()), S_FALSE);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 8, stream.begin() + end - 8));
    EXPECT_EQ(tail[8], 0xEE) << "nothing past the range's end is served";
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, ByteRange,
                         ::testing::Values(RangeCase{"middle", 8576, 20000}, RangeCase{"to_the_end", 8576, CByteRange::OPEN_END},
                                           RangeCase{"from_the_start", 0, 4096}, RangeCase{"empty", 100, 100},
                                           RangeCase{"end_past_the_stream", 30000, 1 << 30}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ByteRangeRefusals, NameTheFileAndWhy) {
  const LONGLONG length = LONGLONG(StreamBytes(kFixture).size());
  struct Bad {
    LONGLONG begin, end;
    const char *says;
  };
  for (const Bad &b : {Bad{length + 1, CByteRange::OPEN_END, "past the end of the stream"},
                       Bad{-4, 100, "past the end of the stream"}, Bad{1000, 999, "before it begins"}}) {
    RangedSource s;
    std::string reason;
    EXPECT_EQ(s.source->SetByteRange(b.begin, b.end, &reason), E_INVALIDARG) << b.begin << ".." << b.end;
    EXPECT_NE(reason.find(kFixture), std::string::npos) << reason;
    EXPECT_NE(reason.find(b.says), std::string::npos) << reason;
    // A refused range leaves the whole stream served.
    ASSERT_NO_FATAL_FAILURE(s.Open());
    LONGLONG total = 0, available = 0;
    ASSERT_EQ(s.reader->Length(&total, &available), S_OK);
    EXPECT_EQ(total, length);
  }
  HRESULT hr = S_OK;
  CUnknown *obj = CUrvoSourceFilter::CreateInstance(nullptr, &hr);
  obj->NonDelegatingAddRef();
  std::string reason;
  EXPECT_EQ(static_cast<CUrvoSourceFilter *>(obj)->SetByteRange(0, 10, &reason), E_UNEXPECTED);
  obj->NonDelegatingRelease();
}

// In net play the range is what the live buffers carry: buffer 0 starts
// with stream byte begin, and the reader's length is the range's in
// buffers.
TEST(ByteRangeLive, TheLiveBuffersCarryTheRange) {
  const std::vector<BYTE> stream = StreamBytes(kFixture);
  constexpr LONGLONG kBegin = 8576, kEnd = 8576 + LIVE_PAYLOAD_SIZE + 100;
  RangedSource s(true);
  std::string reason;
  ASSERT_EQ(s.source->SetByteRange(kBegin, kEnd, &reason), S_OK) << reason;
  ASSERT_NO_FATAL_FAILURE(s.Open());
  LONGLONG total = 0, available = 0;
  ASSERT_EQ(s.reader->Length(&total, &available), S_OK);
  EXPECT_EQ(total, CLiveLayout::ReaderLength(kEnd - kBegin));
  std::vector<BYTE> buffer(LIVE_BUFFER_SIZE * 2);
  EXPECT_EQ(s.reader->SyncRead(0, LONG(total), buffer.data()), S_OK);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + LIVE_PAYLOAD_SIZE, stream.begin() + kBegin));
  EXPECT_TRUE(std::equal(buffer.begin() + LIVE_BUFFER_SIZE, buffer.begin() + LIVE_BUFFER_SIZE + 100,
                         stream.begin() + kBegin + LIVE_PAYLOAD_SIZE));
}

}  // namespace
