// The engines through their C functions, against ffmpeg's own decode of
// the fixture streams.
#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "demux/endian.h"
#include "engines/engines.h"
#include "tests/engines/stream_kit.h"

using namespace streamkit;

namespace {

// One engine instance with its record, through either engine's functions.
class Engine {
 public:
  // The init calls receive the address of m_params and later calls pass only the handle, yet the
  // group length still travels through m_params. The engine therefore reads the record at that
  // address for its whole life, and an Engine must not be copied or moved once constructed.
  Engine(Codec codec, uint32_t width, uint32_t height) : m_codec(codec) {
    std::memset(&m_params, 0, sizeof m_params);
    m_params.dwOne = 1;
    m_params.dwWidth = width;
    m_params.dwDecodeHeight = height;
    if (codec == Codec::H264) {
      // The size call reads the dimensions set above and writes dwEngineMemorySize, so it has to
      // come before the allocation, and the allocation before the init call.
      H264GetDecoderMemSize(&m_params);
      m_memory.resize(m_params.dwEngineMemorySize);
      m_params.pEngineMemory = m_memory.data();
      m_handle = H264InitVideoDecoder(&m_params);
    } else {
      m_handle = PvInitVideoDecoder(&m_params);
    }
  }
  // The handle is null when init refused the record, and then there is nothing to release. The
  // body runs before m_memory is destroyed, which matters because the H264 handle points into that
  // memory.
  ~Engine() {
    if (!m_handle) return;
    if (m_codec == Codec::H264)
      H264ReleaseVideoDecoder(m_handle);
    else
      PvReleaseVideoDecoder(m_handle);
  }
  bool Ok() const { return m_handle != nullptr; }

  // Returns the number of pictures, 0 on failure. The call itself takes no length, so the record
  // must carry the size of this group before each call. The buffer needs room for one picture per
  // video packet, as even a packet that decodes to nothing fills a slot.
  uint32_t Expand(const Bytes &packets, uint8_t *pictures) {
    m_params.dwVideoBytes = uint32_t(packets.size());
    m_params.pVideoData = packets.data();
    if (m_codec == Codec::H264) return H264ExpandVideoGroup(m_handle, packets.data(), 1, pictures);
    PvSetQuantValue(m_handle, 4, 5, 6);
    return PvExpandVideoGroup(m_handle, packets.data(), 1, pictures);
  }
  // The same group decoded and kept in the instance.
  uint32_t Decode(const Bytes &packets) {
    // Same preparation as in Expand. The results stay in the engine and are fetched by index
    // through Picture until the next group replaces them.
    m_params.dwVideoBytes = uint32_t(packets.size());
    m_params.pVideoData = packets.data();
    if (m_codec == Codec::H264) return H264DecodeVideoGroup(m_handle, packets.data(), 1);
    PvSetQuantValue(m_handle, 4, 5, 6);
    return PvDecodeVideoGroup(m_handle, packets.data(), 1);
  }
  // Index counts the video packets of the last decoded group from 0. A rows value of 0 asks for
  // the whole decode height. The C functions report success as exactly 1.
  bool Picture(uint32_t index, uint32_t rows, EnginePicture *picture) {
    return (m_codec == Codec::H264 ? H264GetPicture(m_handle, index, rows, picture)
                                   : PvGetPicture(m_handle, index, rows, picture)) == 1;
  }
  // Writable on purpose: a test can change the record after init and see how the running instance
  // reacts.
  EngineParams &Params() { return m_params; }

 private:
  Codec m_codec;
  EngineParams m_params;
  // Used by H264 only and left empty for Mpeg4. It must not be resized after init, since that
  // could move the control state the handle points to.
  Bytes m_memory;
  ENGINE_HANDLE m_handle = nullptr;
};

// A picture buffer with guard bytes behind it, so that a write past the
// pictures an expand call may fill shows up even without a sanitizer.
class GuardedPictures {
 public:
  static constexpr size_t kGuard = 4096;
  static constexpr uint8_t kCanary = 0xA5;
  // The picture area is filled with the canary as well as the guard, so the check can begin at any
  // picture and not just behind the last one.
  GuardedPictures(size_t pictures, size_t cbPicture)
      : m_cb(cbPicture), m_bytes(pictures * cbPicture + kGuard, kCanary) {}
  uint8_t *Picture(size_t k) { return m_bytes.data() + k * m_cb; }
  // Checks everything from picture number written to the end of the buffer. With 4 pictures of
  // 176x144 (38016 bytes each) and written = 2, bytes 76032 to 156159 must still be canaries.
  // GuardIntact(0) thus means that nothing at all was written.
  bool GuardIntact(size_t written) const {
    for (size_t i = written * m_cb; i < m_bytes.size(); ++i)
      if (m_bytes[i] != kCanary) return false;
    return true;
  }

 private:
  size_t m_cb;
  Bytes m_bytes;
};

// The size here is both that of the stream and that of the engine's record, so these cases involve
// neither cropping nor filling.
struct FixtureCase {
  const char *file;
  Codec codec;
  int width, height;
  size_t groupSize;
};

// GoogleTest finds this by argument-dependent lookup and shows the file name in failure messages
// instead of the raw bytes of the struct. It has to stay in the namespace of its type.
void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.file; }

class EngineMatchesFfmpeg : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(EngineMatchesFfmpeg, EveryPictureOfEveryGroup) {
  const FixtureCase c = GetParam();
  const std::string path = DataPath(c.file);
  const auto payloads = SplitElementaryStream(path, c.codec);
  const auto reference = ReferencePictures(path, c.width, c.height);
  // An empty reference would let the loop below pass without comparing anything. The next check
  // pins down one payload per picture, which is what allows a single index for both lists.
  ASSERT_FALSE(reference.empty());
  ASSERT_EQ(payloads.size(), reference.size());

  // One instance decodes the whole stream, because pictures may be predicted from pictures of an
  // earlier group. A new engine per group would fail wherever a group starts between key pictures.
  Engine engine(c.codec, c.width, c.height);
  ASSERT_TRUE(engine.Ok());
  const size_t cb = PictureBytes(c.width, c.height);
  // With groups of 3 and a key picture every 10, the group starting at 9 holds pictures 9, 10 and
  // 11, so the key picture falls in its middle. The last group may be shorter, hence the minimum
  // below.
  for (size_t first = 0; first < payloads.size(); first += c.groupSize) {
    const size_t count = std::min(c.groupSize, payloads.size() - first);
    GuardedPictures pictures(count, cb);
    ASSERT_EQ(engine.Expand(VideoPackets(payloads, first, count), pictures.Picture(0)), count)
        << "group at " << first;
    ASSERT_TRUE(pictures.GuardIntact(count));
    for (size_t k = 0; k < count; ++k)
      ASSERT_EQ(FirstDifference(pictures.Picture(k), reference[first + k]), "")
          << "picture " << first + k;
  }
}

// Group sizes that do and do not line up with the key pictures (every 10).
INSTANTIATE_TEST_SUITE_P(
    Fixtures, EngineMatchesFfmpeg,
    ::testing::Values(FixtureCase{"h264_704x576.264", Codec::H264, 704, 576, 5},
                      FixtureCase{"h264_704x288_field.264", Codec::H264, 704, 288, 3},
                      FixtureCase{"mpeg4_352x288.m4v", Codec::Mpeg4, 352, 288, 4},
                      FixtureCase{"mpeg4_352x240.m4v", Codec::Mpeg4, 352, 240, 10},
                      FixtureCase{"mpeg4_176x144.m4v", Codec::Mpeg4, 176, 144, 7},
                      FixtureCase{"mpeg4_704x288_field.m4v", Codec::Mpeg4, 704, 288, 5},
                      // Heights that are not a multiple of 16.
                      FixtureCase{"h264_704x570.264", Codec::H264, 704, 570, 5},
                      FixtureCase{"mpeg4_358x300.m4v", Codec::Mpeg4, 358, 300, 4}),
    [](const auto &info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so
      // "h264_704x576.264" becomes "h264_704x576_264".
      std::string n = info.param.file;
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The first rows of a kept picture's planes, laid out as the expand call
// lays out a whole picture of width x decodeHeight: luma rows, Cr rows,
// Cb rows, each of them at its own place.
Bytes ReadPlanes(const EnginePicture &p, int width, int decodeHeight, int rows) {
  // Rows that are not read keep the filler 0x5A. Both sides of a comparison pass through this
  // function, so those rows match and only the requested ones decide the result.
  Bytes out(PictureBytes(width, decodeHeight), 0x5A);
  const int cw = width / 2;
  // The stride is applied as a signed offset from the first row, so it need not equal the width
  // and may be 0, in which case one stored row serves for every row.
  for (int r = 0; r < rows; ++r) std::memcpy(&out[size_t(r) * width], p.pLuma + ptrdiff_t(r) * p.nLumaStride, width);
  // For 704x576 the luma takes 405504 bytes, so Cr starts there and Cb starts 352 * 288 = 101376
  // bytes later, at 506880. The offsets use the decode height even when fewer rows are read.
  uint8_t *cr = out.data() + size_t(width) * decodeHeight, *cb = cr + size_t(cw) * (decodeHeight / 2);
  // Chroma has half the rows: 570 luma rows go with 285 rows in each chroma plane.
  for (int r = 0; r < rows / 2; ++r) {
    std::memcpy(cr + size_t(r) * cw, p.pCr + ptrdiff_t(r) * p.nCrStride, cw);
    std::memcpy(cb + size_t(r) * cw, p.pCb + ptrdiff_t(r) * p.nCbStride, cw);
  }
  return out;
}

// The same rows of a packed picture, the rest as ReadPlanes leaves it.
Bytes FirstRows(const uint8_t *picture, int width, int decodeHeight, int rows) {
  // Describes the packed buffer as a kept picture whose strides equal its plane widths, so that
  // ReadPlanes can do the copying for both sides.
  const EnginePicture p{picture, picture + size_t(width) * decodeHeight,
                        picture + size_t(width) * decodeHeight + size_t(width / 2) * (decodeHeight / 2), width,
                        width / 2, width / 2};
  return ReadPlanes(p, width, decodeHeight, rows);
}

// Pictures kept in the instance give, in place, exactly the bytes the
// expand call copies out: over the real rows of a height that is not a
// multiple of 16, and over the whole decode height (black below the
// picture, as the expand call writes it).
struct KeptCase {
  const char *file;
  Codec codec;
  // The height given to the engine is decodeHeight, which can exceed the picture's own: 576 for a
  // picture of 570 rows. A rows value of 0 stands for the whole decode height.
  int width, decodeHeight, rows;
  size_t groupSize;
};
void PrintTo(const KeptCase &c, std::ostream *os) { *os << c.file << " rows " << c.rows; }

class KeptPictures : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptPictures, MatchWhatTheExpandCallWrites) {
  const KeptCase c = GetParam();
  const auto payloads = SplitElementaryStream(DataPath(c.file), c.codec);
  ASSERT_FALSE(payloads.empty());
  // Two instances are needed because each call advances the decoder. Expanding and then keeping
  // the same group in one instance would decode it twice, the second time from a different state.
  Engine expanding(c.codec, c.width, c.decodeHeight), keeping(c.codec, c.width, c.decodeHeight);
  ASSERT_TRUE(expanding.Ok() && keeping.Ok());
  const size_t cb = PictureBytes(c.width, c.decodeHeight);
  for (size_t first = 0; first < payloads.size(); first += c.groupSize) {
    const size_t n = std::min(c.groupSize, payloads.size() - first);
    const Bytes packets = VideoPackets(payloads, first, n);
    GuardedPictures pictures(n, cb);
    ASSERT_EQ(expanding.Expand(packets, pictures.Picture(0)), n);
    ASSERT_EQ(keeping.Decode(packets), n);
    for (size_t k = 0; k < n; ++k) {
      EnginePicture p{};
      ASSERT_TRUE(keeping.Picture(uint32_t(k), uint32_t(c.rows), &p)) << "picture " << first + k;
      // The request above passes 0 on unchanged to test the engine's own reading of it, while the
      // comparison needs the actual row count.
      const int rows = c.rows == 0 ? c.decodeHeight : c.rows;
      ASSERT_TRUE(ReadPlanes(p, c.width, c.decodeHeight, rows) ==
                  FirstRows(pictures.Picture(k), c.width, c.decodeHeight, rows))
          << "picture " << first + k;
    }
    // The group has slots 0 to n - 1, so index n must be refused. After a shorter last group this
    // also shows that slots of the longer group before it are no longer handed out.
    EnginePicture none{};
    EXPECT_FALSE(keeping.Picture(uint32_t(n), 0, &none));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, KeptPictures,
    ::testing::Values(KeptCase{"h264_704x576.264", Codec::H264, 704, 576, 576, 5},
                      KeptCase{"h264_704x570.264", Codec::H264, 704, 576, 570, 5},
                      KeptCase{"h264_704x570.264", Codec::H264, 704, 576, 0, 4},
                      KeptCase{"mpeg4_358x300.m4v", Codec::Mpeg4, 358, 304, 300, 4},
                      KeptCase{"mpeg4_358x300.m4v", Codec::Mpeg4, 358, 304, 304, 6},
                      KeptCase{"mpeg4_176x144.m4v", Codec::Mpeg4, 192, 160, 0, 3},
                      KeptCase{"mpeg4_704x288_field.m4v", Codec::Mpeg4, 704, 288, 288, 5}),
    [](const auto &info) {
      // The row count is part of the name because one file appears in several cases, and
      // GoogleTest requires unique names within a suite.
      std::string n = std::string(info.param.file) + "_" + std::to_string(info.param.rows);
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace

namespace {

// The stream is split on first use and then shared by the tests, which only read it. The returned
// reference stays valid until the program ends.
const std::vector<Bytes> &Small() {
  static const auto p = SplitElementaryStream(DataPath("mpeg4_176x144.m4v"), Codec::Mpeg4);
  return p;
}
const std::vector<Bytes> &SmallReference() {
  static const auto r = ReferencePictures(DataPath("mpeg4_176x144.m4v"), 176, 144);
  return r;
}

// How a group's bytes are laid out, and how many pictures must come out.
struct WalkCase {
  const char *name;
  // A function rather than finished bytes, so the fixture file is opened when the test runs and
  // not while the cases are being registered.
  std::function<Bytes(const std::vector<Bytes> &)> build;
  // bytes cut from the end of the group when setting word 13
  size_t cut;
  // Serves as the expected return value and as the number of pictures compared. In each case the
  // packets that decode are the first ones of the stream, so slot k must equal reference picture
  // k.
  uint32_t expected;
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class PacketWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(PacketWalk, DecodesOnlyWholeVideoPacketsWithinTheGroup) {
  const WalkCase c = GetParam();
  Engine engine(Codec::Mpeg4, 176, 144);
  ASSERT_TRUE(engine.Ok());
  const Bytes group = c.build(Small());
  const size_t cb = PictureBytes(176, 144);
  // There is room for 4 pictures although no case expects more than 3. One picture too many would
  // land inside the buffer and fail the guard check.
  GuardedPictures pictures(4, cb);
  // Only the declared length may be read: a copy ending there lets the
  // sanitizer catch a read beyond it.
  Bytes exact(group.begin(), group.end() - ptrdiff_t(c.cut));
  EXPECT_EQ(engine.Expand(exact, pictures.Picture(0)), c.expected);
  EXPECT_TRUE(pictures.GuardIntact(c.expected));
  for (uint32_t k = 0; k < c.expected; ++k)
    EXPECT_EQ(FirstDifference(pictures.Picture(k), SmallReference()[k]), "") << "picture " << k;
}

Bytes WithHugeBlock(const std::vector<Bytes> &p) {
  Bytes g = VideoPackets(p, 0, 2);
  // Taken before the third packet is appended, so it is the offset of that packet's header, whose
  // size field is overwritten below.
  const size_t at = g.size();
  AppendPacket(g, p[2], 4099);
  // The value is close to 2^32, so a bounds check that adds it to a 32-bit offset would wrap: 16 +
  // 0xFFFFFFF0 gives 0. The packet must be rejected and the two before it still decoded.
  StoreLE32(g.data() + at + 16, 0xFFFFFFF0u);  // claims far more than the group holds
  return g;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketWalk,
    ::testing::Values(
        WalkCase{"AudioSkipped",
                 [](const std::vector<Bytes> &p) {
                   // Packets of type 4097 and 4098 must be stepped over without taking a slot,
                   // while 4099, 4100 and 4101 each give a picture. The three pictures must come
                   // out adjacent despite the audio between them.
                   Bytes g;
                   AppendPacket(g, Bytes(160, 0x0F), 4097);
                   AppendPacket(g, p[0], 4099);
                   AppendPacket(g, Bytes(80, 0x0F), 4098);
                   AppendPacket(g, p[1], 4100);
                   AppendPacket(g, p[2], 4101);
                   return g;
                 },
                 0, 3},
        WalkCase{"LengthEndsInsideHeader", [](const std::vector<Bytes> &p) {
                   Bytes g = VideoPackets(p, 0, 2);
                   AppendPacket(g, p[2], 4099);
                   // Removes the third payload and the last 8 bytes of its header, so the group
                   // ends before that header is complete. The first two pictures are unaffected.
                   g.resize(g.size() - p[2].size() - 8);
                   return g;
                 }, 0, 2},
        WalkCase{"LengthEndsInsidePayload", [](const std::vector<Bytes> &p) { return VideoPackets(p, 0, 3); },
                 1, 2},
        WalkCase{"BlockSizeRunsPastEnd", WithHugeBlock, 0, 2},
        WalkCase{"UnknownTypeEndsGroup",
                 [](const std::vector<Bytes> &p) {
                   // The walk stops at type 7 instead of skipping it: the packet after it is
                   // intact, yet only the first picture may come out.
                   Bytes g = VideoPackets(p, 0, 1);
                   AppendPacket(g, p[1], 7);
                   AppendPacket(g, p[2], 4099);
                   return g;
                 },
                 0, 1},
        WalkCase{"NothingToDecode", [](const std::vector<Bytes> &) { return Bytes(19, 0); }, 0, 0},
        WalkCase{"OnlyAudio",
                 [](const std::vector<Bytes> &) {
                   Bytes g;
                   AppendPacket(g, Bytes(160, 0x0F), 4097);
                   return g;
                 },
                 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Damage inside one group must not move any later picture off its index.
enum class Damage { Garbage, Empty, Truncated };

class DamagedPacket : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedPacket, KeepsSlotsAlignedAndRecoversAtTheNextKeyPicture) {
  const auto payloads = SplitElementaryStream(DataPath("h264_704x576.264"), Codec::H264);
  const auto reference = ReferencePictures(DataPath("h264_704x576.264"), 704, 576);
  // The test uses three groups of five: pictures 0 to 4 intact, 5 to 9 with one damaged packet,
  // and 10 to 14 intact again.
  ASSERT_GE(payloads.size(), 15u);
  Engine engine(Codec::H264, 704, 576);
  ASSERT_TRUE(engine.Ok());
  const size_t cb = PictureBytes(704, 576);

  GuardedPictures pictures(5, cb);
  ASSERT_EQ(engine.Expand(VideoPackets(payloads, 0, 5), pictures.Picture(0)), 5u);

  std::vector<Bytes> damaged(payloads.begin() + 5, payloads.begin() + 10);
  // The third packet of the group, which is picture 7 of the stream. The damage is done to a copy,
  // so payloads stays intact.
  Bytes &hit = damaged[2];
  switch (GetParam()) {
    case Damage::Garbage:
      // The first four bytes are kept and the rest follows a fixed pattern, which makes every run
      // see the same damage.
      for (size_t i = 4; i < hit.size(); ++i) hit[i] = uint8_t(i * 131 + 7);
      break;
    case Damage::Empty:
      hit.clear();
      break;
    case Damage::Truncated:
      hit.resize(hit.size() / 3);
      break;
  }
  // The count stays 5: a damaged packet still uses its slot, otherwise pictures 8 and 9 would move
  // one index down.
  ASSERT_EQ(engine.Expand(VideoPackets(damaged, 0, 5), pictures.Picture(0)), 5u);
  EXPECT_TRUE(pictures.GuardIntact(5));
  EXPECT_EQ(FirstDifference(pictures.Picture(0), reference[5]), "");
  EXPECT_EQ(FirstDifference(pictures.Picture(1), reference[6]), "");
  // Only an empty packet has a predictable result. What a decoder makes of garbage or a cut packet
  // is left open, and so are slots 3 and 4, which may be predicted from the damaged picture.
  if (GetParam() == Damage::Empty) {
    // Nothing came out of the packet: its slot repeats the previous picture.
    EXPECT_EQ(FirstDifference(pictures.Picture(2), reference[6]), "");
  }

  // Picture 10 is a key picture and depends on nothing before it, so from here on the output must
  // be exact again.
  ASSERT_EQ(engine.Expand(VideoPackets(payloads, 10, 5), pictures.Picture(0)), 5u);
  for (size_t k = 0; k < 5; ++k)
    EXPECT_EQ(FirstDifference(pictures.Picture(k), reference[10 + k]), "") << "picture " << 10 + k;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedPacket,
                         ::testing::Values(Damage::Garbage, Damage::Empty, Damage::Truncated));

TEST(EngineSlots, NoPictureYetGivesGreyAndLaterPicturesKeepTheirIndex) {
  Engine engine(Codec::Mpeg4, 176, 144);
  ASSERT_TRUE(engine.Ok());
  // The empty packet comes first, when there is no earlier picture its slot could repeat.
  std::vector<Bytes> group = {Bytes{}, Small()[0], Small()[1]};
  const size_t cb = PictureBytes(176, 144);
  GuardedPictures pictures(3, cb);
  ASSERT_EQ(engine.Expand(VideoPackets(group, 0, 3), pictures.Picture(0)), 3u);
  // The value 128 in luma as well as chroma is mid-grey, which tells this slot apart from the
  // black fill, where luma is 16.
  EXPECT_EQ(FirstDifference(pictures.Picture(0), Bytes(cb, 128)), "");
  EXPECT_EQ(FirstDifference(pictures.Picture(1), SmallReference()[0]), "");
  EXPECT_EQ(FirstDifference(pictures.Picture(2), SmallReference()[1]), "");
}

// A slot before any picture is grey, given without a grey picture behind
// it; a group that fails keeps its slots as the expand call writes them;
// a new group replaces the old one's.
TEST(EngineSlots, KeptSlotsOfGreyFailedAndReplacedGroups) {
  Engine engine(Codec::Mpeg4, 176, 144);
  ASSERT_TRUE(engine.Ok());
  const size_t cb = PictureBytes(176, 144);
  ASSERT_EQ(engine.Decode(VideoPackets(std::vector<Bytes>{Bytes{}, Small()[0]}, 0, 2)), 2u);
  EnginePicture p{};
  ASSERT_TRUE(engine.Picture(0, 0, &p));
  // With stride 0 a single grey row stands for the whole plane, and ReadPlanes must still see a
  // full grey picture.
  EXPECT_EQ(p.nLumaStride, 0);
  EXPECT_TRUE(ReadPlanes(p, 176, 144, 144) == Bytes(cb, 128));
  ASSERT_TRUE(engine.Picture(1, 0, &p));
  EXPECT_TRUE(ReadPlanes(p, 176, 144, 144) == SmallReference()[0]);

  // Nothing decodes: no picture is reported, but both slots show the last one.
  EXPECT_EQ(engine.Decode(VideoPackets(std::vector<Bytes>{Bytes{}, Bytes{}}, 0, 2)), 0u);
  // A return of 0 does not empty the slots. A group reports its full packet count as soon as one
  // packet decodes, and 0 only when none does, but its slots can be fetched either way.
  for (uint32_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(engine.Picture(k, 0, &p));
    EXPECT_TRUE(ReadPlanes(p, 176, 144, 144) == SmallReference()[0]) << k;
  }
  // Picture 1 is not a key picture, so an exact match also shows that the failed group left the
  // decoder able to continue from picture 0. With only one packet in this group, slot 1 must be
  // gone.
  ASSERT_EQ(engine.Decode(VideoPackets(Small(), 1, 1)), 1u);
  ASSERT_TRUE(engine.Picture(0, 0, &p));
  EXPECT_TRUE(ReadPlanes(p, 176, 144, 144) == SmallReference()[1]);
  EXPECT_FALSE(engine.Picture(1, 0, &p));
  EXPECT_EQ(PvGetPicture(nullptr, 0, 0, &p), 0);
  EXPECT_EQ(PvDecodeVideoGroup(nullptr, VideoPackets(Small(), 0, 1).data(), 1), 0u);
}

TEST(EngineSlots, GroupWhereNoPacketGivesAPictureFails) {
  Engine engine(Codec::H264, 704, 576);
  ASSERT_TRUE(engine.Ok());
  std::vector<Bytes> group = {Bytes(300, 0x00), Bytes{}};
  GuardedPictures pictures(2, PictureBytes(704, 576));
  EXPECT_EQ(engine.Expand(VideoPackets(group, 0, 2), pictures.Picture(0)), 0u);
  // Only the bytes behind both slots are checked, because a failed group may still have its slots
  // written.
  EXPECT_TRUE(pictures.GuardIntact(2));
}

// The record's size differs from the stream's: the overlap is copied and
// the rest is black.
TEST(EngineGeometry, CopiesTheOverlapAndFillsTheRestBlack) {
  const int sw = 176, sh = 144;
  const Bytes &ref = SmallReference()[0];
  // The first size is larger than the stream in both directions and tests the fill; the second is
  // smaller and tests the cropping.
  for (auto [w, h] : {std::pair{192, 160}, std::pair{160, 128}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Engine engine(Codec::Mpeg4, uint32_t(w), uint32_t(h));
    ASSERT_TRUE(engine.Ok());
    const size_t cb = PictureBytes(w, h);
    GuardedPictures pictures(1, cb);
    ASSERT_EQ(engine.Expand(VideoPackets(Small(), 0, 1), pictures.Picture(0)), 1u);
    ASSERT_TRUE(pictures.GuardIntact(1));
    const uint8_t *out = pictures.Picture(0);
    // The offsets dst and src locate the plane in the output and in the reference; dw, dh and sw,
    // sh are its sizes there. Black is luma 16 with both chroma planes at 128.
    struct Plane { size_t dst, src; int dw, dh, sw, sh; uint8_t fill; };
    const Plane planes[] = {
        {0, 0, w, h, sw, sh, 16},
        {size_t(w) * h, size_t(sw) * sh, w / 2, h / 2, sw / 2, sh / 2, 128},
        {size_t(w) * h * 5 / 4, size_t(sw) * sh * 5 / 4, w / 2, h / 2, sw / 2, sh / 2, 128},
    };
    for (const Plane &p : planes) {
      for (int y = 0; y < p.dh; ++y)
        for (int x = 0; x < p.dw; ++x) {
          // The overlap is anchored at the top left. At 192x160, luma column 176 is the first to
          // expect 16, while at 160x128 each sample comes from the reference, whose rows are still
          // 176 bytes apart.
          const uint8_t want = (x < p.sw && y < p.sh) ? ref[p.src + size_t(y) * p.sw + x] : p.fill;
          ASSERT_EQ(out[p.dst + size_t(y) * p.dw + x], want) << "plane at " << p.dst << " x " << x << " y " << y;
        }
    }
  }
}

TEST(EngineInit, RefusesRecordsItCannotDecodeInto) {
  // Each pair breaks one rule: a zero dimension, one that is too large, or an odd one. The values
  // 4098 and 5000 are even, so they can be refused only for their size.
  for (auto [w, h] : {std::pair{0u, 288u}, std::pair{352u, 0u}, std::pair{4098u, 288u},
                      std::pair{352u, 5000u}, std::pair{353u, 288u}, std::pair{352u, 287u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    EXPECT_FALSE(Engine(Codec::Mpeg4, w, h).Ok());
    EXPECT_FALSE(Engine(Codec::H264, w, h).Ok());
  }
  EXPECT_EQ(PvInitVideoDecoder(nullptr), nullptr);
  EXPECT_EQ(H264InitVideoDecoder(nullptr), nullptr);
  EXPECT_EQ(H264GetDecoderMemSize(nullptr), 0);
}

TEST(EngineInit, SorrelinNeedsTheWorkingMemoryItAskedFor) {
  EngineParams params{};
  params.dwWidth = 704;
  params.dwDecodeHeight = 576;
  H264GetDecoderMemSize(&params);
  ASSERT_GT(params.dwEngineMemorySize, 0u);
  // One spare byte lets the memory start at offset 1 and still have the full size asked for.
  Bytes memory(params.dwEngineMemorySize + 1);
  EXPECT_EQ(H264InitVideoDecoder(&params), nullptr) << "no memory given";
  params.pEngineMemory = memory.data() + 1;  // unaligned start is fine
  // The buffer itself is unchanged; only the declared size is one short, and that alone must make
  // init fail. It is restored below for the call that has to succeed.
  params.dwEngineMemorySize -= 1;
  EXPECT_EQ(H264InitVideoDecoder(&params), nullptr) << "too little memory";
  params.dwEngineMemorySize += 1;
  ENGINE_HANDLE h = H264InitVideoDecoder(&params);
  ASSERT_NE(h, nullptr);
  const uint8_t *mem = memory.data();
  EXPECT_TRUE(static_cast<const uint8_t *>(h) >= mem && static_cast<const uint8_t *>(h) < mem + memory.size())
      << "the control state lives in the given memory";
  EXPECT_EQ(H264ReleaseVideoDecoder(h), 1);
}

// The filter keeps Sorrelin's working memory after the release call, so a
// handle into it can come back: it must be refused, not run or destroyed
// a second time (which would free the instance's decoder twice).
TEST(EngineInit, AReleasedSorrelinHandleIsRefused) {
  EngineParams params{};
  params.dwWidth = 176;
  params.dwDecodeHeight = 144;
  H264GetDecoderMemSize(&params);
  // This memory outlives the release call, so the stale handle still points to readable bytes and
  // the engine can recognise it as released.
  Bytes memory(params.dwEngineMemorySize);
  params.pEngineMemory = memory.data();
  ENGINE_HANDLE h = H264InitVideoDecoder(&params);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(H264ReleaseVideoDecoder(h), 1);
  GuardedPictures pictures(1, PictureBytes(176, 144));
  const Bytes group = VideoPackets(Small(), 0, 1);
  // A valid length and buffer leave the released handle as the reason for the refusal.
  params.dwVideoBytes = uint32_t(group.size());
  EXPECT_EQ(H264ExpandVideoGroup(h, group.data(), 1, pictures.Picture(0)), 0u);
  EXPECT_TRUE(pictures.GuardIntact(0));
  EXPECT_EQ(H264ReleaseVideoDecoder(h), 0);
}

TEST(EngineCalls, BadArgumentsFailWithoutTouchingAnything) {
  Engine engine(Codec::Mpeg4, 176, 144);
  ASSERT_TRUE(engine.Ok());
  const Bytes group = VideoPackets(Small(), 0, 1);
  GuardedPictures pictures(1, PictureBytes(176, 144));
  EXPECT_EQ(PvExpandVideoGroup(nullptr, group.data(), 1, pictures.Picture(0)), 0u);
  EXPECT_EQ(H264ExpandVideoGroup(nullptr, group.data(), 1, pictures.Picture(0)), 0u);
  engine.Params().dwVideoBytes = uint32_t(group.size());
  // The record grew after the instance was sized: the caller's buffer may be too small.
  engine.Params().dwWidth = 352;
  EXPECT_EQ(engine.Expand(group, pictures.Picture(0)), 0u);
  EXPECT_TRUE(pictures.GuardIntact(0));
  // Restored so that the missing output buffer is the only thing wrong with the next call.
  engine.Params().dwWidth = 176;
  EXPECT_EQ(engine.Expand(group, nullptr), 0u);
  EXPECT_EQ(PvSetQuantValue(nullptr, 1, 2, 3), 0);
  EXPECT_EQ(PvReleaseVideoDecoder(nullptr), 0);
  EXPECT_EQ(H264ReleaseVideoDecoder(nullptr), 0);
}

TEST(Mistrava, EveryCallFailsCleanly) {
  // The same byte is passed as input and output, so one check shows that the failing call wrote
  // nothing.
  uint8_t byte = 0x5A;
  EXPECT_EQ(MsInitVideoDecoder(), 0);
  EXPECT_EQ(MsSetQuantValue(1, 2, 3), 0);
  EXPECT_EQ(MsExpandVideoGroup(&byte, 1, &byte), 0);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(MsReleaseVideoDecoder(), 0);
}

TEST(EngineParamsLayout, WordsKeepTheirOrderWithPointerWidthAddresses) {
  // The first 14 words fill 56 bytes, a multiple of 8, so pEngineMemory follows without padding
  // for either pointer width.
  EXPECT_EQ(offsetof(EngineParams, dwQuantValue1), 3 * 4u);
  EXPECT_EQ(offsetof(EngineParams, dwQuantValue3), 5 * 4u);
  EXPECT_EQ(offsetof(EngineParams, dwFramesPerSecond), 8 * 4u);
  EXPECT_EQ(offsetof(EngineParams, dwOne), 10 * 4u);
  EXPECT_EQ(offsetof(EngineParams, dwWidth), 11 * 4u);
  EXPECT_EQ(offsetof(EngineParams, dwDecodeHeight), 12 * 4u);
  EXPECT_EQ(offsetof(EngineParams, dwVideoBytes), 13 * 4u);
  EXPECT_EQ(offsetof(EngineParams, pEngineMemory), 14 * 4u);
  const size_t p = sizeof(void *);
  EXPECT_EQ(offsetof(EngineParams, dwEngineMemorySize), 56 + p);
  EXPECT_EQ(offsetof(EngineParams, dwGroupType), 60 + p);
  EXPECT_EQ(offsetof(EngineParams, pVideoData), 64 + p);
  EXPECT_EQ(offsetof(EngineParams, pOutputBuffer), 64 + 2 * p);
  EXPECT_EQ(offsetof(EngineParams, dwMarker), 64 + 3 * p);
  // With 8-byte pointers dwMarker sits at 88 and ends at 92, and alignment rounds the size up to
  // 96. With 4-byte pointers it sits at 76 and the record ends at 80 without padding.
  EXPECT_EQ(sizeof(EngineParams), p == 8 ? 96u : 80u);
}

}  // namespace
