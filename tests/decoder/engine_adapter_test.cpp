// The engine adapter: with the real engines against ffmpeg's decode of the
// fixtures, and with a test engine that counts its calls and fails on
// request.
#include "decoder/engine_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "framework/debug.h"
#include "tests/engines/stream_kit.h"

using namespace streamkit;

namespace {

// Exposes the adapter's fields to the tests.
class TestAdapter : public CEngineAdapter {
 public:
  using CEngineAdapter::CEngineAdapter;
  using CEngineAdapter::m_cbPicture;
  using CEngineAdapter::m_hDecoder;
  using CEngineAdapter::m_nAlignedHeight;
  using CEngineAdapter::m_nDecoderType;
  using CEngineAdapter::m_nPictureCapacity;
  using CEngineAdapter::m_nPictureCount;
  using CEngineAdapter::m_nPictureHeight;
  using CEngineAdapter::m_nPictureIndex;
  using CEngineAdapter::m_nPictureWidth;
  using CEngineAdapter::m_Params;
  using CEngineAdapter::m_pEngineMemory;
  using CEngineAdapter::m_pPictures;
  int geometryChanges = 0;

 protected:
  // Stands in for a derived class reacting to a new picture size.
  // NewPictureSizeOrEngineStartsAfresh reads the counter: the first geometry brings it to 1, the
  // same geometry again leaves it there, and 352 x 288 after 176 x 144 brings it to 2.
  void OnGeometryChanged() override { ++geometryChanges; }
};

// The version lies past 0x20020309, which FieldModeFromTheHeader uses as a version of the newer
// layout, where the resolution word holds the width in its low half and the height in its high
// half.
StreamFileHeader NewerHeader(DWORD fileCode, WORD width, WORD height) {
  StreamFileHeader h;
  h.dwFileCode = fileCode;
  h.dwVersion = 0x20050101;
  h.wStreamType = STREAM_VIDEO;
  h.SetSize(width, height);
  return h;
}

// What the transform path does with one sample, up to taking its picture.
HRESULT RunSample(CEngineAdapter &a, const Bytes &sample) {
  HRESULT hr = a.ReadSampleHeader(sample.data(), LONG(sample.size()));
  if (FAILED(hr)) return hr;
  // Runs for each sample, not just the first of a group, so it has to leave a running engine
  // alone; LaterSamplesOfAGroupMakeNoEngineCall checks this by expecting a single init over
  // several groups. The header comes first because a sample it refuses must not start an engine.
  hr = a.StartEngine();
  if (FAILED(hr)) return hr;
  return S_OK;
}

// Adds the decoding step that belongs to picture 1 of a group. If the header or the engine start
// fails, the function returns before DecodeGroup and *count keeps the caller's value.
HRESULT RunFirstSample(TestAdapter &a, const Bytes &sample, LONG *count) {
  HRESULT hr = RunSample(a, sample);
  if (FAILED(hr)) return hr;
  return a.DecodeGroup(count);
}

// The current sample's picture, read through its planes into a packed
// picture of width x PictureRows (luma, Cr, Cb), as ffmpeg gives it.
Bytes ReadPicture(TestAdapter &a) {
  Yv12Planes p{};
  // Without a current picture the result is empty, which the size check in
  // EverySampleShowsItsOwnPicture turns into a failure before any pixel is compared.
  if (!a.CurrentPicture(&p)) return {};
  // PictureRows counts the rows to be delivered, not the rows decoded. A 704 x 570 picture decoded
  // at 576 lines gives 704 * 570 * 3 / 2 = 601920 bytes here, and the 6 extra lines are left out.
  const size_t w = size_t(a.m_nPictureWidth), rows = size_t(a.PictureRows()), cw = w / 2;
  Bytes out;
  out.reserve(w * rows * 3 / 2);
  // Rows are copied one at a time because the stride may exceed the width: pictures kept in an
  // engine can have padding after each row, and that must not reach the packed copy.
  for (size_t r = 0; r < rows; ++r) out.insert(out.end(), p.luma + ptrdiff_t(r) * p.lumaStride, p.luma + ptrdiff_t(r) * p.lumaStride + w);
  for (size_t r = 0; r < rows / 2; ++r) out.insert(out.end(), p.cr + ptrdiff_t(r) * p.crStride, p.cr + ptrdiff_t(r) * p.crStride + cw);
  for (size_t r = 0; r < rows / 2; ++r) out.insert(out.end(), p.cb + ptrdiff_t(r) * p.cbStride, p.cb + ptrdiff_t(r) * p.cbStride + cw);
  return out;
}

// The real engines through their expand calls only, into the adapter's
// picture buffer: the plain path the kept pictures must equal.
const EngineTable &ExpandingRealEngines() {
  // A function-local static is built once and lives until the program ends, so the adapters can
  // hold its address.
  static const EngineTable table = [] {
    EngineTable t = RealEngines();
    // Both the group decode and the picture fetch entries are cleared, for both engines.
    // KeepsPictures() is then false and the adapter has to decode through the expand calls into
    // m_pPictures.
    t.pfnPvDecodeVideoGroup = t.pfnH264DecodeVideoGroup = nullptr;
    t.pfnPvGetPicture = t.pfnH264GetPicture = nullptr;
    return t;
  }();
  return table;
}

// ---- with the real engines ------------------------------------------------

struct FixtureCase {
  const char *file;
  Codec codec;
  // For a field stream the header and the input type disagree on the height: a 704 x 288 header
  // goes with a 704 x 576 picture, while the elementary stream's own pictures have 288 lines.
  WORD headerWidth, headerHeight;  // as the stream header gives them
  LONG width, height;              // what the input type makes of them
  int streamHeight;                // of the elementary stream's pictures
  bool fieldMode;
  // Pictures per group. The last group of a file may be shorter, because the test cuts it to the
  // payloads that are left.
  size_t groupSize;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.file; }

// Each fixture with the engines keeping their pictures, and through the
// expand calls into the picture buffer.
class AdapterMatchesFfmpeg : public ::testing::TestWithParam<std::tuple<FixtureCase, bool>> {};

// Plays the whole file through one adapter, group by group, and compares each sample's picture
// with ffmpeg's. Keeping one adapter for all groups matters, since later pictures depend on the
// state the engine carries over from earlier ones.
TEST_P(AdapterMatchesFfmpeg, EverySampleShowsItsOwnPicture) {
  const FixtureCase c = std::get<0>(GetParam());
  const bool keeping = std::get<1>(GetParam());
  const std::string path = DataPath(c.file);
  const auto payloads = SplitElementaryStream(path, c.codec);
  const auto reference = ReferencePictures(path, int(c.width), c.streamHeight);
  // One payload must give one picture, because the index first + k - 1 is used for payloads and
  // reference pictures alike.
  ASSERT_EQ(payloads.size(), reference.size());

  TestAdapter a(keeping ? &RealEngines() : &ExpandingRealEngines());
  const StreamFileHeader h =
      NewerHeader(c.codec == Codec::H264 ? FILECODE_H264 : FILECODE_MPEG4, c.headerWidth, c.headerHeight);
  // The geometry has to be set before the first sample: an adapter without a picture size refuses
  // every sample header, as ReadSampleHeaderNeedsASampleWithData shows.
  ASSERT_EQ(a.SetPictureGeometry(h, c.width, c.height), S_OK);
  a.SelectDecoderType(h.dwFileCode);
  ASSERT_EQ(a.KeepsPictures(), keeping);
  ASSERT_EQ(a.IsFieldMode(), c.fieldMode);
  // Rounds up to a multiple of 16: 570 + 15 = 585, and clearing the low four bits gives 576; 300
  // becomes 304, and 576 stays as it is. In field mode the decoder works on half of that, so 576
  // gives 288.
  const LONG aligned = (c.height + 15) & ~15;
  ASSERT_EQ(a.DecodeHeight(), c.fieldMode ? aligned / 2 : aligned);
  ASSERT_EQ(a.PictureRows(), c.streamHeight);

  for (size_t first = 0; first < payloads.size(); first += c.groupSize) {
    const size_t n = std::min(c.groupSize, payloads.size() - first);
    const Bytes packets = VideoPackets(payloads, first, n);
    for (size_t k = 1; k <= n; ++k) {
      // Each sample of a group carries the same packets and differs in its picture number, which
      // counts from 1. Sample 1 decodes the whole group; samples 2 to n just select a picture, so
      // with first = 5 and k = 2 the expected picture is number 6.
      const Bytes sample = VideoSample(uint32_t(n), uint32_t(k), packets);
      if (k == 1) {
        LONG count = 0;
        ASSERT_EQ(RunFirstSample(a, sample, &count), S_OK) << "group at " << first;
        ASSERT_EQ(size_t(count), n);
      } else {
        ASSERT_EQ(RunSample(a, sample), S_OK);
      }
      const Bytes got = ReadPicture(a);
      ASSERT_EQ(got.size(), reference[first + k - 1].size());
      ASSERT_EQ(FirstDifference(got.data(), reference[first + k - 1]), "") << "picture " << first + k - 1;
      if (keeping) {
        EXPECT_EQ(a.m_pPictures, nullptr) << "kept pictures need no buffer of the adapter's";
      }
    }
  }
}

// Combine crosses the seven fixtures with both values of the flag, which makes fourteen tests.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, AdapterMatchesFfmpeg,
    ::testing::Combine(::testing::Values(
        FixtureCase{"h264_704x576.264", Codec::H264, 704, 576, 704, 576, 576, false, 5},
        // The field stream: a 704 x 288 header is a 704 x 576 picture decoded as fields.
        FixtureCase{"h264_704x288_field.264", Codec::H264, 704, 288, 704, 576, 288, true, 4},
        FixtureCase{"mpeg4_704x288_field.m4v", Codec::Mpeg4, 704, 288, 704, 576, 288, true, 5},
        FixtureCase{"mpeg4_352x288.m4v", Codec::Mpeg4, 352, 288, 352, 288, 288, false, 3},
        FixtureCase{"mpeg4_176x144.m4v", Codec::Mpeg4, 176, 144, 176, 144, 144, false, 6},
        // Decoded at 576 and 304 lines, delivered at their own.
        FixtureCase{"h264_704x570.264", Codec::H264, 704, 570, 704, 570, 570, false, 5},
        FixtureCase{"mpeg4_358x300.m4v", Codec::Mpeg4, 358, 300, 358, 300, 300, false, 4}),
        ::testing::Bool()),
    [](const auto &info) {
      // GoogleTest wants unique test names made of letters, digits and underscores. The suffix
      // separates the two runs of a file, and the loop replaces the dot, so the first fixture
      // becomes h264_704x576_264_kept.
      std::string n = std::string(std::get<0>(info.param).file) + (std::get<1>(info.param) ? "_kept" : "_expanded");
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(AdapterRealEngines, DamagedPacketShiftsNoLaterPicture) {
  const std::string path = DataPath("mpeg4_352x288.m4v");
  auto payloads = SplitElementaryStream(path, Codec::Mpeg4);
  const auto reference = ReferencePictures(path, 352, 288);
  ASSERT_GE(payloads.size(), 15u);
  // Overwrites payload 7 from its fifth byte on with a fixed pattern, so each run sees the same
  // damage; byte 4 becomes 607 mod 256 = 95. The first four bytes stay. Payload 7 is the third
  // picture of the second group, so the damage sits in the middle of a group.
  for (size_t i = 4; i < payloads[7].size(); ++i) payloads[7][i] = uint8_t(i * 151 + 3);

  TestAdapter a;
  ASSERT_EQ(a.SetPictureGeometry(NewerHeader(FILECODE_MPEG4, 352, 288), 352, 288), S_OK);
  a.SelectDecoderType(FILECODE_MPEG4);
  for (size_t first = 0; first < 15; first += 5) {
    const Bytes packets = VideoPackets(payloads, first, 5);
    for (uint32_t k = 1; k <= 5; ++k) {
      const Bytes sample = VideoSample(5, k, packets);
      LONG count = 0;
      ASSERT_EQ(k == 1 ? RunFirstSample(a, sample, &count) : RunSample(a, sample), S_OK);
      if (k == 1) {
        // The damaged group still has to report five pictures. If the bad packet yielded none, the
        // pictures after it would move up one place and be shown by the wrong samples.
        ASSERT_EQ(count, 5);
      }
      const size_t picture = first + k - 1;
      // Between the damage and the next key picture anything may show.
      if (picture < 7 || picture >= 10) {
        ASSERT_EQ(FirstDifference(ReadPicture(a).data(), reference[picture]), "") << "picture " << picture;
      } else if (picture == 7) {
        EXPECT_NE(FirstDifference(ReadPicture(a).data(), reference[picture]), "") << "the damage shows";
      }
    }
  }
}

// The inner block ends the adapter's life before the lines are read, so that the close message is
// among them. The capture is created first and outlives the adapter.
TEST(AdapterRealEngines, LogsTheLifeOfAnH264Instance) {
  CDebugCapture debug;
  const auto payloads = SplitElementaryStream(DataPath("h264_704x576.264"), Codec::H264);
  {
    TestAdapter a;
    ASSERT_EQ(a.SetPictureGeometry(NewerHeader(FILECODE_H264, 704, 576), 704, 576), S_OK);
    a.SelectDecoderType(FILECODE_H264);
    LONG count = 0;
    ASSERT_EQ(RunFirstSample(a, VideoSample(2, 1, VideoPackets(payloads, 0, 2)), &count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_NE(a.m_pEngineMemory, nullptr);
    EXPECT_EQ(a.m_Params.pEngineMemory, a.m_pEngineMemory);
    EXPECT_GT(a.m_Params.dwEngineMemorySize, 0u);
    // Garbage alone gives no picture.
    Bytes garbage;
    // The second group goes to the engine that is already running. That is why the expected log
    // has a single start line, then the failed expand, then the close.
    AppendPacket(garbage, Bytes(64, 0), 4099);
    EXPECT_EQ(RunFirstSample(a, VideoSample(1, 1, garbage), &count), E_FAIL);
  }
  const std::vector<std::string> want = {
      "VDecoder : This is h264 stream !", "VDecoder : ini h264 decoder !",
      "VDecoder : h264 expand err !", "VDecoder : close h264 decoder!"};
  EXPECT_EQ(debug.Lines(), want);
}

// ---- with a test engine ---------------------------------------------------

// Counts every call; fails or throws on request. Its "decode" writes, for
// each video packet, a picture whose every row holds a value naming the
// picture, the plane and the row, so that compaction can be checked.
struct FakeEngine {
  // The engine table holds plain function pointers, so the fake has nowhere to keep state but in
  // statics. They are shared by all tests and both fake engines, and each test that uses them has
  // to start from Reset().
  static inline int inits, quants, expands, releases, memSizes;
  static inline bool failInit, failExpand, throwExpand;
  // Expand is not handed the picture size, so it reads it through the pointer Init received. The
  // adapter rewrites that same record for each sample, which means the values seen are those of
  // the current group, and the record must stay in place while the engine lives.
  static inline EngineParams *params;
  // Just its address is used, as a handle that is not null.
  static inline int handleTag;

  static void Reset() {
    inits = quants = expands = releases = memSizes = 0;
    failInit = failExpand = throwExpand = false;
    params = nullptr;
  }
  static ENGINE_HANDLE Init(EngineParams *p) {
    // Counted before the failure is decided, so a failed start followed by a successful one gives
    // 2.
    ++inits;
    params = p;
    return failInit ? nullptr : &handleTag;
  }
  static int32_t MemSize(EngineParams *p) {
    ++memSizes;
    p->dwEngineMemorySize = 1000;
    return 1000;
  }
  static int32_t Quant(ENGINE_HANDLE, uint32_t, uint32_t, uint32_t) { return ++quants; }
  static uint8_t RowValue(uint32_t picture, int plane, uint32_t row) {
    // The sum wraps at 256: picture 2, plane 1, row 100 gives 122 + 97 + 100 = 319, stored as 63.
    // Values repeat 256 rows apart, but a plane read from the wrong picture or a few rows off,
    // such as 570 instead of 576 lines, does not match.
    return uint8_t(picture * 61 + plane * 97 + row);
  }
  // Writes one picture per complete packet and does not know how big the buffer is. The caller
  // must have made room for every packet in the group, which is what
  // GroupWithMoreVideoPacketsThanItsBufferIsRefused checks on the adapter's side.
  static uint32_t Expand(ENGINE_HANDLE, const uint8_t *data, uint32_t, uint8_t *pictures) {
    ++expands;
    if (throwExpand) throw std::runtime_error("engine fault");
    if (failExpand) return 0;
    const uint32_t w = params->dwWidth, h = params->dwDecodeHeight;
    uint32_t n = 0, off = 0;
    // A packet is a 20-byte header with the payload length at byte 16, then the payload. off never
    // passes dwVideoBytes, because it advances only after the length was checked against what is
    // left, so the unsigned subtraction cannot wrap.
    while (params->dwVideoBytes - off >= 20) {
      const uint32_t block = LoadLE32(data + off + 16);
      if (block > params->dwVideoBytes - off - 20) break;
      off += 20 + block;
      // Pictures lie end to end at the decode height, not the delivered one. At 704 x 576 each
      // takes 608256 bytes, so picture 2 starts at byte 1216512.
      uint8_t *p = pictures + size_t(n) * w * h * 3 / 2;
      for (uint32_t r = 0; r < h; ++r) std::memset(p + size_t(r) * w, RowValue(n, 0, r), w);
      // Cr comes before Cb, each half as wide and half as high as the luma plane.
      uint8_t *cr = p + size_t(w) * h, *cb = cr + size_t(w / 2) * (h / 2);
      for (uint32_t r = 0; r < h / 2; ++r) {
        std::memset(cr + size_t(r) * (w / 2), RowValue(n, 1, r), w / 2);
        std::memset(cb + size_t(r) * (w / 2), RowValue(n, 2, r), w / 2);
      }
      ++n;
    }
    return n;
  }
  static int32_t Release(ENGINE_HANDLE) { return ++releases; }
  // These three calls keep no state and touch no counter. The tests here select MPEG-4, H.264 or
  // an unknown code.
  static int32_t MsInit() { return 0; }
  static int32_t MsQuant(uint32_t, uint32_t, uint32_t) { return 0; }
  static int32_t MsExpand(const uint8_t *, uint32_t, uint8_t *) { return 0; }
};

// The entries are positional and must follow the order of EngineTable. Both engines share Init,
// Expand and Release, so the counters add up over the two; MemSize is asked for H.264 alone, which
// lets a test tell which engine was started.
const EngineTable kFake = {FakeEngine::Init,    FakeEngine::Quant,   FakeEngine::Expand,
                           FakeEngine::Release, FakeEngine::MemSize, FakeEngine::Init,
                           FakeEngine::Expand,  FakeEngine::Release, FakeEngine::MsInit,
                           FakeEngine::MsQuant, FakeEngine::MsExpand, FakeEngine::MsInit,
                           nullptr,             nullptr,             nullptr,
                           nullptr};

// n video packets of a few bytes each.
Bytes FakePackets(size_t n) {
  Bytes g;
  // Each payload is one byte longer than the one before, 10, 11, 12 and so on, so a walk that
  // assumed a fixed packet size would lose its place.
  for (size_t i = 0; i < n; ++i) AppendPacket(g, Bytes(10 + i, uint8_t(i)), 4099);
  return g;
}

class AdapterWithFakeEngine : public ::testing::Test {
 protected:
  void SetUp() override { FakeEngine::Reset(); }
  std::unique_ptr<TestAdapter> Make(DWORD fileCode, LONG w, LONG h) {
    auto a = std::make_unique<TestAdapter>(&kFake);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(a->SetPictureGeometry(NewerHeader(fileCode, WORD(w), WORD(h)), w, h), S_OK);
    a->SelectDecoderType(fileCode);
    return a;
  }
  // Runs a whole group: its first sample decodes, the others only read.
  void RunGroup(TestAdapter &a, size_t n) {
    const Bytes packets = FakePackets(n);
    LONG count = 0;
    ASSERT_EQ(RunFirstSample(a, VideoSample(uint32_t(n), 1, packets), &count), S_OK);
    ASSERT_EQ(size_t(count), n);
    // A failed ASSERT here leaves RunGroup but not the test that called it.
    for (size_t k = 2; k <= n; ++k) ASSERT_EQ(RunSample(a, VideoSample(uint32_t(n), uint32_t(k), packets)), S_OK);
  }
};

TEST_F(AdapterWithFakeEngine, LaterSamplesOfAGroupMakeNoEngineCall) {
  auto a = Make(FILECODE_MPEG4, 352, 288);
  RunGroup(*a, 5);
  EXPECT_EQ(FakeEngine::inits, 1);
  EXPECT_EQ(FakeEngine::quants, 1);
  EXPECT_EQ(FakeEngine::expands, 1);
  RunGroup(*a, 3);
  EXPECT_EQ(FakeEngine::inits, 1);
  EXPECT_EQ(FakeEngine::expands, 2);

  // Also when the first picture failed to decode: the rest show the buffer.
  FakeEngine::failExpand = true;
  const Bytes packets = FakePackets(4);
  // Starts at 7 so that the 0 expected below proves DecodeGroup wrote it on failure.
  LONG count = 7;
  EXPECT_EQ(RunFirstSample(*a, VideoSample(4, 1, packets), &count), E_FAIL);
  EXPECT_EQ(count, 0);
  // The buffer from the earlier groups holds five pictures, so numbers 2 to 4 still fit and are
  // accepted although their group was not decoded.
  for (uint32_t k = 2; k <= 4; ++k) EXPECT_EQ(RunSample(*a, VideoSample(4, k, packets)), S_OK);
  EXPECT_EQ(FakeEngine::expands, 3);
  a.reset();
  EXPECT_EQ(FakeEngine::releases, 1);
}

TEST_F(AdapterWithFakeEngine, BufferGrowsForBiggerGroupsOnly) {
  auto a = Make(FILECODE_H264, 352, 288);
  RunGroup(*a, 10);
  EXPECT_EQ(a->m_nPictureCapacity, 10);
  RunGroup(*a, 12);
  EXPECT_EQ(a->m_nPictureCapacity, 12);
  // The address is compared as well as the capacity, because a new buffer of the same size would
  // go unnoticed otherwise. The count follows the current group, 8, while the capacity stays at
  // 12.
  const BYTE *buffer = a->m_pPictures;
  RunGroup(*a, 8);
  EXPECT_EQ(a->m_nPictureCapacity, 12);
  EXPECT_EQ(a->m_pPictures, buffer);
  EXPECT_EQ(a->m_nPictureCount, 8);
}

// A 704 x 570 picture is decoded at 576 lines; its real rows are read
// where the engine wrote them, nothing is moved.
TEST_F(AdapterWithFakeEngine, A704x570PictureIsReadAtTheDecodeHeightWithoutMovingIt) {
  const LONG w = 704, h = 570;
  auto a = Make(FILECODE_MPEG4, w, h);
  EXPECT_EQ(a->m_nAlignedHeight, 576);
  EXPECT_EQ(a->m_Params.dwDecodeHeight, 0u);  // set by the first sample
  const Bytes packets = FakePackets(3);
  LONG count = 0;
  ASSERT_EQ(RunFirstSample(*a, VideoSample(3, 1, packets), &count), S_OK);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(a->m_Params.dwDecodeHeight, 576u);
  EXPECT_EQ(a->PictureRows(), h);
  // The distance between pictures is 704 * 576 * 3 / 2 = 608256 bytes. Within a picture Cr starts
  // after 405504 bytes and Cb another 352 * 288 = 101376 further on. Using 570 lines for any of
  // these would land inside the wrong plane.
  const size_t decoded = size_t(w) * 576 * 3 / 2;
  for (uint32_t i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_EQ(RunSample(*a, VideoSample(3, i + 1, packets)), S_OK);
    }
    Yv12Planes p{};
    ASSERT_TRUE(a->CurrentPicture(&p));
    EXPECT_EQ(p.luma, a->m_pPictures + i * decoded) << "picture " << i << " where the engine put it";
    EXPECT_EQ(p.cr, p.luma + size_t(w) * 576);
    EXPECT_EQ(p.cb, p.cr + size_t(w / 2) * 288);
    EXPECT_EQ(p.lumaStride, w);
    EXPECT_EQ(p.crStride, w / 2);
    // One byte per row is enough, since the fake fills a whole row with one value. For 570 lines
    // the chroma loop below covers 285 of the 288 rows decoded.
    for (uint32_t r = 0; r < uint32_t(h); ++r)
      ASSERT_EQ(p.luma[size_t(r) * w + 5], FakeEngine::RowValue(i, 0, r)) << "luma " << i << " row " << r;
    for (uint32_t r = 0; r < uint32_t(h) / 2; ++r) {
      ASSERT_EQ(p.cr[size_t(r) * (w / 2) + 1], FakeEngine::RowValue(i, 1, r)) << "Cr " << i << " row " << r;
      ASSERT_EQ(p.cb[size_t(r) * (w / 2) + 1], FakeEngine::RowValue(i, 2, r)) << "Cb " << i << " row " << r;
    }
  }
}

TEST_F(AdapterWithFakeEngine, UnknownFileCodeCallsNoEngine) {
  CDebugCapture debug;
  {
    auto a = std::make_unique<TestAdapter>(&kFake);
    ASSERT_EQ(a->SetPictureGeometry(NewerHeader(0x12345678, 352, 288), 352, 288), S_OK);
    a->SelectDecoderType(0x12345678);
    EXPECT_EQ(a->m_nDecoderType, DECODER_NONE);
    LONG count = 5;
    const Bytes sample = VideoSample(2, 1, FakePackets(2));
    // With no engine selected the group passes with S_OK and zero pictures; it is not treated as a
    // decode failure.
    ASSERT_EQ(RunFirstSample(*a, sample, &count), S_OK);
    EXPECT_EQ(count, 0);
    // Drops what selecting and starting logged, so that the one line compared below is the one
    // written when the adapter is destroyed.
    debug.Clear();
  }
  EXPECT_EQ(FakeEngine::inits + FakeEngine::expands + FakeEngine::releases + FakeEngine::memSizes, 0);
  EXPECT_EQ(debug.Lines(), std::vector<std::string>{"VDecoder : Unknow StreamType !"});
}

TEST_F(AdapterWithFakeEngine, UnknownFileCodeKeepsTheEarlierType) {
  CDebugCapture debug;
  auto a = Make(FILECODE_H264, 352, 288);
  RunGroup(*a, 2);
  // Code 7 matches no engine. The running H.264 engine and its handle must survive it, and the log
  // line is the only trace.
  a->SelectDecoderType(7);
  EXPECT_EQ(a->m_nDecoderType, DECODER_H264);
  EXPECT_NE(a->m_hDecoder, nullptr);
  EXPECT_EQ(debug.Lines().back(), "VDecoder : Unknow filecode");
}

TEST_F(AdapterWithFakeEngine, FailedStartsAreRetriedAndLeaveNoMemory) {
  for (DWORD code : {FILECODE_MPEG4, FILECODE_H264}) {
    SCOPED_TRACE(code);
    // SetUp ran once for the whole test, so the second round needs its own reset. The adapter of
    // the previous round is already gone by then, and its release is not counted in this one.
    FakeEngine::Reset();
    auto a = Make(code, 352, 288);
    FakeEngine::failInit = true;
    const Bytes sample = VideoSample(1, 1, FakePackets(1));
    EXPECT_EQ(RunSample(*a, sample), E_FAIL);
    EXPECT_EQ(a->m_hDecoder, nullptr);
    EXPECT_EQ(a->m_pEngineMemory, nullptr);
    FakeEngine::failInit = false;
    EXPECT_EQ(RunSample(*a, sample), S_OK);
    EXPECT_EQ(FakeEngine::inits, 2);
    // The H.264 engine asks for its memory size at each attempt, because the memory of the failed
    // start was freed; the MPEG-4 engine does not ask at all.
    EXPECT_EQ(FakeEngine::memSizes, code == FILECODE_H264 ? 2 : 0);
  }
}

TEST_F(AdapterWithFakeEngine, AnEngineThatThrowsFailsTheSampleOnly) {
  auto a = Make(FILECODE_H264, 352, 288);
  FakeEngine::throwExpand = true;
  LONG count = 0;
  // The exception must stop inside the adapter and come out as E_FAIL. The next group then decodes
  // on the same adapter.
  EXPECT_EQ(RunFirstSample(*a, VideoSample(2, 1, FakePackets(2)), &count), E_FAIL);
  FakeEngine::throwExpand = false;
  RunGroup(*a, 2);
}

// Samples that must fail before anything is read out of bounds. Each is
// copied to a block of exactly its length.
struct BadSample {
  const char *name;
  Bytes bytes;
  bool afterGroupOfFive;  // a buffer for 5 pictures exists already
};

void PrintTo(const BadSample &c, std::ostream *os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class AdapterBadSamples : public AdapterWithFakeEngine,
                          public ::testing::WithParamInterface<BadSample> {};

TEST_P(AdapterBadSamples, FailWithoutEngineCalls) {
  const BadSample &c = GetParam();
  auto a = Make(FILECODE_MPEG4, 176, 144);
  if (c.afterGroupOfFive) RunGroup(*a, 5);
  const int expands = FakeEngine::expands;
  const LONG index = a->m_nPictureIndex;
  // A block of zero bytes still has a non-null address, so the Empty case is refused for its
  // length and not for a null pointer.
  auto exact = std::make_unique<BYTE[]>(c.bytes.size());
  std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
  EXPECT_EQ(a->ReadSampleHeader(exact.get(), LONG(c.bytes.size())), E_FAIL);
  // A refused header must not move the index, or the adapter would go on to show another picture
  // of the previous group.
  EXPECT_EQ(a->m_nPictureIndex, index);
  EXPECT_EQ(FakeEngine::expands, expands);
}

// The header is 32 bytes, so 31 is one short. After a group of five the buffer holds five
// pictures: number 4 of 3 would fit in it and has to fail on the count, while number 7 of 8 passes
// the count and has to fail on the buffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterBadSamples,
    ::testing::Values(BadSample{"ShorterThanHeader", Bytes(31, 1), false},
                      BadSample{"Empty", Bytes{}, false},
                      BadSample{"PictureNumberZero", VideoSample(3, 0, FakePackets(3)), true},
                      BadSample{"NumberPastCount", VideoSample(3, 4, FakePackets(3)), true},
                      BadSample{"CountZero", VideoSample(0, 1, {}), true},
                      BadSample{"LaterPictureBeforeAnyBuffer", VideoSample(3, 2, FakePackets(3)), false},
                      BadSample{"NumberPastBuffer", VideoSample(8, 7, FakePackets(8)), true},
                      BadSample{"AbsurdCount", VideoSample(100000, 1, FakePackets(1)), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AdapterWithFakeEngine, ReadSampleHeaderNeedsASampleWithData) {
  auto a = Make(FILECODE_MPEG4, 176, 144);
  EXPECT_EQ(a->ReadSampleHeader(static_cast<IMediaSample *>(nullptr)), E_FAIL);
  EXPECT_EQ(a->ReadSampleHeader(nullptr, 100), E_FAIL);
  // Before any input type there is no picture size to decode into.
  TestAdapter fresh(&kFake);
  const Bytes sample = VideoSample(1, 1, FakePackets(1));
  EXPECT_EQ(fresh.ReadSampleHeader(sample.data(), LONG(sample.size())), E_FAIL);
}

// Just enough of a media sample for the adapter, which reads its pointer,
// size and actual data length.
class BytesSample : public IMediaSample {
 public:
  // The data length is given apart from the bytes, so a test can claim less or more than the
  // buffer really holds.
  BytesSample(Bytes bytes, LONG actual, bool pointerFails = false)
      : m_bytes(std::move(bytes)), m_actual(actual), m_pointerFails(pointerFails) {}
  STDMETHODIMP QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  // No lifetime is counted; the samples are locals of the test and outlive the calls made on them.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetPointer(BYTE **pp) override {
    *pp = m_pointerFails ? nullptr : m_bytes.data();
    return m_pointerFails ? E_FAIL : S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override { return LONG(m_bytes.size()); }
  STDMETHODIMP GetTime(REFERENCE_TIME *, REFERENCE_TIME *) override { return E_NOTIMPL; }
  STDMETHODIMP SetTime(REFERENCE_TIME *, REFERENCE_TIME *) override { return E_NOTIMPL; }
  STDMETHODIMP IsSyncPoint() override { return S_OK; }
  STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP IsPreroll() override { return S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return m_actual; }
  STDMETHODIMP SetActualDataLength(LONG) override { return E_NOTIMPL; }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **) override { return S_FALSE; }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }

 private:
  Bytes m_bytes;
  LONG m_actual;
  bool m_pointerFails;
};

TEST_F(AdapterWithFakeEngine, ReadsTheMediaSampleUpToItsDataLength) {
  auto a = Make(FILECODE_MPEG4, 176, 144);
  Bytes sample = VideoSample(2, 1, FakePackets(2));
  const LONG length = LONG(sample.size());
  sample.resize(sample.size() + 100, 0xEE);  // room beyond the data is not the group's
  BytesSample good(sample, length);
  ASSERT_EQ(a->ReadSampleHeader(&good), S_OK);
  EXPECT_EQ(a->m_Params.dwVideoBytes, DWORD(length - 32));

  // A data length beyond the buffer is held to the buffer.
  BytesSample overlong(sample, length + 5000);
  ASSERT_EQ(a->ReadSampleHeader(&overlong), S_OK);
  EXPECT_EQ(a->m_Params.dwVideoBytes, DWORD(sample.size() - 32));

  BytesSample noPointer(sample, length, true);
  EXPECT_EQ(a->ReadSampleHeader(&noPointer), E_FAIL);
  // One byte less than the 32-byte header. The buffer itself is long enough, so the reported data
  // length must decide.
  BytesSample shortData(sample, 31);
  EXPECT_EQ(a->ReadSampleHeader(&shortData), E_FAIL);
}

TEST_F(AdapterWithFakeEngine, GroupWithMoreVideoPacketsThanItsBufferIsRefused) {
  auto a = Make(FILECODE_MPEG4, 176, 144);
  LONG count = 0;
  // The header announces two pictures and three packets follow. The engine would write a third
  // picture past a buffer made for two, so the group has to be refused before expand is called.
  EXPECT_EQ(RunFirstSample(*a, VideoSample(2, 1, FakePackets(3)), &count), E_FAIL);
  EXPECT_EQ(FakeEngine::expands, 0);
}

TEST_F(AdapterWithFakeEngine, SampleHeaderFillsTheRecord) {
  auto a = Make(FILECODE_MPEG4, 176, 144);
  Bytes sample = VideoSample(2, 1, FakePackets(2));
  StoreLE32(sample.data() + 8, 0xABCD1234);  // group type: only the low half is passed
  StoreLE32(sample.data() + 28, 9);
  ASSERT_EQ(a->ReadSampleHeader(sample.data(), LONG(sample.size())), S_OK);
  const EngineParams &p = a->m_Params;
  EXPECT_EQ(p.dwQuantValue1, 4u);
  EXPECT_EQ(p.dwQuantValue2, 5u);
  EXPECT_EQ(p.dwQuantValue3, 6u);
  EXPECT_EQ(p.dwFramesPerSecond, 25u);
  EXPECT_EQ(p.dwOne, 1u);
  EXPECT_EQ(p.dwWidth, 176u);
  EXPECT_EQ(p.dwDecodeHeight, 144u);
  EXPECT_EQ(p.dwVideoBytes, sample.size() - 32);
  EXPECT_EQ(p.dwGroupType, 0x1234u);
  // The record points into the caller's sample and holds no copy, so the sample's bytes must stay
  // valid until the group has been decoded.
  EXPECT_EQ(p.pVideoData, sample.data() + 32);
  EXPECT_EQ(p.dwMarker, 9u);
  EXPECT_EQ(p.pOutputBuffer, nullptr);
  // ORing the words gives zero only if each of them is zero.
  EXPECT_EQ(p.dwWord0[0] | p.dwWord0[1] | p.dwWord0[2] | p.dwWord6[0] | p.dwWord6[1] | p.dwWord9, 0u);
}

TEST_F(AdapterWithFakeEngine, NewPictureSizeOrEngineStartsAfresh) {
  auto a = Make(FILECODE_MPEG4, 176, 144);
  RunGroup(*a, 4);
  // The same type again keeps everything.
  ASSERT_EQ(a->SetPictureGeometry(NewerHeader(FILECODE_MPEG4, 176, 144), 176, 144), S_OK);
  a->SelectDecoderType(FILECODE_MPEG4);
  EXPECT_NE(a->m_hDecoder, nullptr);
  EXPECT_EQ(a->m_nPictureCapacity, 4);
  EXPECT_EQ(a->geometryChanges, 1);  // the first geometry only

  // A bigger picture: the engine and the buffer go.
  ASSERT_EQ(a->SetPictureGeometry(NewerHeader(FILECODE_MPEG4, 352, 288), 352, 288), S_OK);
  EXPECT_EQ(a->m_hDecoder, nullptr);
  EXPECT_EQ(a->m_pPictures, nullptr);
  // Without a buffer the capacity is -1, not 0. With the buffer gone, picture 2 of 4 is refused
  // below until a first sample has decoded a group at the new size.
  EXPECT_EQ(a->m_nPictureCapacity, -1);
  EXPECT_EQ(FakeEngine::releases, 1);
  EXPECT_EQ(a->geometryChanges, 2);
  // Later pictures of a group whose first was decoded at the old size are refused.
  EXPECT_EQ(RunSample(*a, VideoSample(4, 2, FakePackets(4))), E_FAIL);
  RunGroup(*a, 2);
  EXPECT_EQ(FakeEngine::inits, 2);
  EXPECT_EQ(a->m_Params.dwWidth, 352u);

  // Another engine: released with its own release call.
  a->SelectDecoderType(FILECODE_H264);
  EXPECT_EQ(FakeEngine::releases, 2);
  EXPECT_EQ(a->m_hDecoder, nullptr);
  EXPECT_EQ(a->m_nPictureCapacity, -1);
  RunGroup(*a, 2);
  // Counts the H.264 start alone; the two MPEG-4 starts before it asked for no memory size.
  EXPECT_EQ(FakeEngine::memSizes, 1);
}

TEST(AdapterGeometry, RefusesSizesItCannotHold) {
  struct Size { LONG w, h; };
  TestAdapter a(&kFake);
  const StreamFileHeader h = NewerHeader(FILECODE_MPEG4, 352, 288);
  ASSERT_EQ(a.SetPictureGeometry(h, 352, 288), S_OK);
  // Covers zero, negative and odd sizes, and 4098, the first even size past the 4096 limit. The
  // last one is even and positive, but 0x7FFFFFFE * 2 * 3 / 2 is 6442450938, which does not fit in
  // 32 bits.
  for (Size s : {Size{0, 288}, Size{352, 0}, Size{-352, 288}, Size{352, -288}, Size{353, 288},
                 Size{352, 287}, Size{4098, 288}, Size{352, 4098}, Size{65534, 65534},
                 Size{0x7FFFFFFE, 2}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    EXPECT_EQ(a.SetPictureGeometry(h, s.w, s.h), E_UNEXPECTED);
    // A refused size leaves the earlier geometry whole, including the picture size of 352 * 288 *
    // 3 / 2 = 152064 bytes.
    EXPECT_EQ(a.m_nPictureWidth, 352);
    EXPECT_EQ(a.m_nPictureHeight, 288);
    EXPECT_EQ(a.m_cbPicture, 352u * 288 * 3 / 2);
  }
  // A field of 571 / 2 lines cannot be halved into whole chroma rows.
  EXPECT_EQ(a.SetPictureGeometry(NewerHeader(FILECODE_MPEG4, 704, 288), 704, 570), E_UNEXPECTED);
  EXPECT_FALSE(a.IsFieldMode());
  // The largest size accepted, 25165824 bytes a picture. The 704 x 570 below passes as well, since
  // this header does not ask for fields.
  EXPECT_EQ(a.SetPictureGeometry(h, 4096, 4096), S_OK);
  EXPECT_EQ(a.m_cbPicture, 4096u * 4096 * 3 / 2);
  EXPECT_EQ(a.SetPictureGeometry(h, 704, 570), S_OK);
  EXPECT_EQ(a.m_nAlignedHeight, 576);
}

TEST(AdapterGeometry, FieldModeFromTheHeader) {
  struct Case { DWORD version; DWORD resolution; bool field; };
  // Neighbouring version numbers on either side of the change in layout, so the test pins the
  // exact boundary.
  const DWORD newer = 0x20020309, older = 0x20020308;
  auto size = [](DWORD w, DWORD h) { return w | (h << 16); };
  // The same word means different things on each side: 4100 gives fields under the older version
  // but not under the newer, and 704 x 288 the other way round. The 352 x 288 case shows that 288
  // lines alone do not make a field stream.
  for (Case c : {Case{newer, size(704, 288), true}, Case{newer, size(704, 240), true},
                 Case{newer, size(704, 576), false}, Case{newer, size(352, 288), false},
                 Case{newer, 4100, false}, Case{older, 4100, true}, Case{older, 4099, false},
                 Case{older, size(704, 288), false}}) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.resolution));
    StreamFileHeader h;
    h.dwVersion = c.version;
    h.dwResolution = c.resolution;
    TestAdapter a(&kFake);
    // The input type is the same for each case, so any difference in the mode and the heights
    // comes from the header. Fields halve 576 to 288.
    ASSERT_EQ(a.SetPictureGeometry(h, 704, 576), S_OK);
    EXPECT_EQ(a.IsFieldMode(), c.field);
    EXPECT_EQ(a.DecodeHeight(), c.field ? 288 : 576);
    EXPECT_EQ(a.PictureRows(), c.field ? 288 : 576);
  }
}

TEST(AdapterDebugLines, EachEngineLogsItsStartDecodeFailureAndRelease) {
  struct Case { DWORD code; const char *select, *ini, *err, *close; };
  for (Case c : {Case{FILECODE_MPEG4, "VDecoder : This is mp4 stream !", "VDecoder : ini mp4 decoder !",
                      "VDecoder : mp4 expand err !", "VDecoder : close mp4 decoder!"},
                 Case{FILECODE_H264, "VDecoder : This is h264 stream !", "VDecoder : ini h264 decoder !",
                      "VDecoder : h264 expand err !", "VDecoder : close h264 decoder!"}}) {
    FakeEngine::Reset();
    CDebugCapture debug;
    {
      TestAdapter a(&kFake);
      ASSERT_EQ(a.SetPictureGeometry(NewerHeader(c.code, 176, 144), 176, 144), S_OK);
      a.SelectDecoderType(c.code);
      FakeEngine::failExpand = true;
      LONG count = 0;
      EXPECT_EQ(RunFirstSample(a, VideoSample(1, 1, FakePackets(1)), &count), E_FAIL);
    }
    // The whole log is compared, so an extra or misplaced line fails too. The parentheses keep the
    // macro from splitting the braced list at its commas.
    EXPECT_EQ(debug.Lines(), (std::vector<std::string>{c.select, c.ini, c.err, c.close}));
  }
}

}  // namespace
