// The damage table, decoded: each group of every video fixture and of a
// long recording made here with x264 is damaged in turn, in each way the
// structural checks see, and the stream is fed through the demultiplexer
// in the reader's buffers; the delivered groups then go through the
// decoder with the real engines. Against the undamaged run: the groups
// before the damaged one come out unchanged, and from the first key group
// after it (the fixture's own key-group map says which) every group comes
// out unchanged, in order, to the end, and decodes to exactly the
// undamaged run's pictures, the decoder having started afresh at the
// damaged group with whatever the damage let through before that key
// group. The undamaged run itself delivers every group of the map with
// all of its pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "demux/demux.h"
#include "demux/index.h"
#include "tests/common/scratch.h"
#include "tests/decoder/decoder_kit.h"
#include "tests/demux/test_demux.h"
#include "tests/engines/stream_kit.h"
#include "tests/robust/damage.h"
#include "tests/robust/fixtures.h"

namespace {

using robust::GroupDamage;

struct Stream {
  std::string name;
  StreamFileHeader header;
  Bytes bytes;
};

// Decodes the video of the groups handed to Decode, each group's
// pictures apart, in YV12 at the decoder's picture size.
class CGroupDecoder : public CUrvoDemux {
 public:
  explicit CGroupDecoder(const StreamFileHeader &header) {
    SetDebugSink([](const char *) {});
    BYTE block[StreamFileHeader::kSize];
    header.Store(block);
    CMediaType source;
    source.SetType(&MEDIATYPE_Stream);
    source.SetSubtype(&MEDIASUBTYPE_Urvo);
    source.SetFormatType(&FORMAT_UrvoHeader);
    source.SetFormat(block, sizeof block);
    m_hr = SetInputPinMediaType(0, &source);
    CMediaType video;
    if (SUCCEEDED(m_hr)) m_hr = GetOutputPinMediaType(OUTPUT_VIDEO, 0, &video);
    if (SUCCEEDED(m_hr)) m_hr = m_pDecoder->SetMediaType(PINDIR_INPUT, &video);
    if (SUCCEEDED(m_hr)) {
      m_cbPicture = LONG(m_pDecoder->m_nPictureWidth * m_pDecoder->m_nPictureHeight * 3 / 2);
      CMediaType out = deckit::OutputType(MEDIASUBTYPE_YV12, m_pDecoder->m_nPictureWidth, m_pDecoder->m_nPictureHeight);
      m_hr = m_pDecoder->SetMediaType(PINDIR_OUTPUT, &out);
    }
    DecideInputMode(FALSE);
  }
  HRESULT Setup() const { return m_hr; }

  std::vector<std::vector<Bytes>> Decode(const std::vector<Bytes> &groups) {
    std::vector<std::vector<Bytes>> out;
    for (const Bytes &g : groups) {
      m_pPictures = &out.emplace_back();
      const Extent group{g.data(), g.data() + GroupHeader::kSize, g.data() + g.size()};
      DeliverGroup(group);
    }
    return out;
  }
  int Failures() const { return m_nFailures; }

 protected:
  HRESULT GetDeliveryBuffer(int, IMediaSample **pp) override {
    m_Samples.push_back(std::make_unique<deckit::Sample>(OUTPUT_BUFFER_SIZE));
    *pp = m_Samples.back().get();
    return S_OK;
  }
  HRESULT Deliver(int nOutput, IMediaSample *p) override {
    if (nOutput != OUTPUT_VIDEO) return S_OK;
    deckit::Sample out(static_cast<size_t>(m_cbPicture));
    if (m_pDecoder->Transform(p, &out) != S_OK) {
      ++m_nFailures;
      return S_OK;
    }
    m_pPictures->emplace_back(out.data.begin(), out.data.begin() + out.actual);
    return S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }

 private:
  deckit::DecoderPtr m_pDecoder = deckit::MakeDecoder();
  HRESULT m_hr = S_OK;
  LONG m_cbPicture = 0;
  std::vector<std::unique_ptr<deckit::Sample>> m_Samples;
  std::vector<Bytes> *m_pPictures = nullptr;
  int m_nFailures = 0;
};

std::vector<Bytes> Demultiplex(const StreamFileHeader &header, const Bytes &stream) {
  TestDemux demux;
  demux.SetHeader(header);
  demux.UseFilePlay();
  demux.passGroups = false;
  demux.SetDebugSink([](const char *) {});
  for (size_t at = 0; at < stream.size(); at += 16384)
    demux.ProcessStream(stream.data() + at, LONG(std::min<size_t>(16384, stream.size() - at)));
  demux.OnStreamEnd();
  return demux.groups;
}

// 240 pictures of 176x144 H.264, an IDR picture every ten, in groups of
// five pictures (every other group a key group) with up to three audio
// blocks: 48 groups, most across reader buffers.
Stream LongRecording() {
  const std::string es = (urvo::test::ScratchDir() / "long_176x144.264").string();
  const std::string command =
      "ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 240 -c:v libx264 -bf 0 "
      "-x264-params keyint=10:min-keyint=10:scenecut=0:repeat-headers=1 -pix_fmt yuv420p -y '" + es + "'";
  if (std::system(command.c_str()) != 0) return {};
  const std::vector<Bytes> pictures = streamkit::SplitElementaryStream(es, streamkit::Codec::H264);
  Stream s{"generated_176x144", MakeHeader(STREAM_BOTH), {}};
  s.header.SetSize(176, 144);
  for (size_t first = 0; first < pictures.size(); first += 5) {
    GroupSpec g;
    const bool key = first % 10 == 0;
    g.flag = key ? 1 : 0;
    g.groupType = key ? 4097 : 4099;
    for (size_t p = first; p < std::min(first + 5, pictures.size()); ++p) {
      PacketSpec packet;
      packet.type = PACKET_VIDEO_FIRST;
      packet.payload = pictures[p];
      g.packets.push_back(packet);
    }
    for (size_t a = 0; a < (first / 5) % 4; ++a) g.packets.insert(g.packets.begin() + long(a + 1), AudioBlock(160, uint32_t(first + a)));
    Append(s.bytes, BuildGroup(g));
  }
  return s;
}

constexpr char kLong[] = "generated_176x144";

// The video fixtures and the long recording.
std::vector<std::string> StreamNames() {
  std::vector<std::string> names;
  for (const std::string &name : robust::RecordingNames()) {
    const robust::Recording r = robust::LoadRecording(name);
    if (StreamFileHeader::Load(r.header.data()).wStreamType != STREAM_AUDIO) names.push_back(name);
  }
  names.push_back(kLong);
  return names;
}

Stream LoadStream(const std::string &name) {
  if (name == kLong) return LongRecording();
  const robust::Recording r = robust::LoadRecording(name);
  return {name, StreamFileHeader::Load(r.header.data()), r.stream};
}

void CheckEveryGroupDamagedAndDecoded(const Stream &s) {
  SCOPED_TRACE(s.name);
  ASSERT_FALSE(s.bytes.empty());
  CGroupIndex index;
  ASSERT_EQ(index.Build(s.header, s.bytes.data(), LONGLONG(s.bytes.size())), S_OK);
  const std::vector<GroupIndexEntry> &groups = index.Entries();
  const std::vector<Bytes> clean = Demultiplex(s.header, s.bytes);
  ASSERT_EQ(clean.size(), groups.size()) << "the undamaged stream delivers every group";
  std::vector<std::vector<Bytes>> reference;
  {
    CGroupDecoder decoder(s.header);
    ASSERT_EQ(decoder.Setup(), S_OK);
    reference = decoder.Decode(clean);
    EXPECT_EQ(decoder.Failures(), 0);
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    ASSERT_EQ(clean[i], Bytes(s.bytes.begin() + groups[i].llOffset, s.bytes.begin() + groups[i].llOffset + groups[i].lLength));
    ASSERT_EQ(reference[i].size(), size_t(groups[i].nPictures)) << "group " << i << " of the undamaged run";
  }

  // Decoding is deterministic: a run that lets through the same groups
  // after the damage as an earlier run decodes as that one did.
  std::map<std::vector<Bytes>, std::vector<std::vector<Bytes>>> decoded;
  int runs = 0, checked = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    size_t key = i + 1;
    while (key < groups.size() && !groups[key].bKey) ++key;
    for (GroupDamage d : robust::kGroupDamages) {
      Bytes damaged;
      long shift = 0;
      if (!robust::ApplyToGroup(s.bytes, size_t(groups[i].llOffset), size_t(groups[i].lLength), d, &damaged, &shift))
        continue;
      SCOPED_TRACE(::testing::Message() << "group " << i << ", " << robust::Name(d));
      const std::vector<Bytes> got = Demultiplex(s.header, damaged);
      ++runs;
      ASSERT_GE(got.size(), i + (groups.size() - key));
      for (size_t j = 0; j < i; ++j) ASSERT_EQ(got[j], clean[j]) << "group " << j << " before the damage";
      const size_t from = got.size() - (groups.size() - key);
      for (size_t k = key; k < groups.size(); ++k) ASSERT_EQ(got[from + k - key], clean[k]) << "group " << k;

      const std::vector<Bytes> after(got.begin() + long(i), got.end());
      auto it = decoded.find(after);
      if (it == decoded.end()) {
        CGroupDecoder decoder(s.header);
        ASSERT_EQ(decoder.Setup(), S_OK);
        it = decoded.emplace(after, decoder.Decode(after)).first;
      }
      const std::vector<std::vector<Bytes>> &pictures = it->second;
      for (size_t k = key; k < groups.size(); ++k) {
        const std::vector<Bytes> &p = pictures[from - i + k - key];
        ASSERT_EQ(p.size(), reference[k].size()) << "pictures of group " << k;
        for (size_t n = 0; n < p.size(); ++n)
          ASSERT_TRUE(p[n] == reference[k][n]) << "picture " << n << " of group " << k << " decodes differently";
        ++checked;
      }
    }
  }
  EXPECT_GT(runs, int(groups.size()));
  EXPECT_GT(checked, 0);
}

class DecodedDamage : public ::testing::TestWithParam<std::string> {};

TEST_P(DecodedDamage, EveryIntactGroupFromTheNextKeyGroupOnDecodesAsUndamaged) {
  CheckEveryGroupDamagedAndDecoded(LoadStream(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodedDamage, ::testing::ValuesIn(StreamNames()),
                         [](const auto &info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace
