// The damage corpus through the whole chain: each video fixture, damaged
// at many places (a byte changed, bytes cut, bytes copied in, two runs of
// bytes swapped), is written out and played by source, splitter, decoder
// and sinks in a graph. Every run completes, and every run resumes: the
// groups wholly before the damage come out first with the undamaged run's
// pictures, and from the first key group of the fixture's own map (the
// splitter's demultiplexer over the undamaged stream) that lies wholly
// after the damage, every group comes out, in order, to the end, with
// exactly the undamaged run's pictures. Between the two, groups may wait
// for that key group or be damaged ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>

#include "decoder/xvid_decoder.h"
#include "demux/index.h"
#include "framework/graph.h"
#include "framework/modload.h"
#include "io/source.h"
#include "tests/common/scratch.h"
#include "tests/robust/chain_kit.h"
#include "tests/robust/damage.h"
#include "tests/robust/fixtures.h"
#include "tests/robust/watchdog.h"

namespace robust {
namespace {

constexpr DWORD kCompletionMs = 60000;

template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

// Logs every group it delivers, bytes and all. Its pauses only pace the
// stream and change nothing that is delivered, so they are turned off: a
// run over damage would otherwise wait 200 ms for each bad group.
class CGroupRecorder : public CUrvoSplitter {
 public:
  CGroupRecorder(EventLog *pLog, HRESULT *phr) : CUrvoSplitter(nullptr, phr), m_pLog(pLog) { SetPacing(FALSE); }
  HRESULT DeliverGroup(const Extent &group) override {
    Event e{};
    e.kind = Event::Group;
    e.data.assign(group.head, group.end);
    m_pLog->Add(std::move(e));
    return CUrvoSplitter::DeliverGroup(group);
  }

 private:
  EventLog *m_pLog;
};

struct Delivered {
  Bytes group;
  std::vector<Bytes> pictures;
};

// Plays a recording file through the chain to its end.
std::vector<Delivered> Play(const std::string &path) {
  EventLog log;
  std::vector<Delivered> out;
  {
    CComPtr<IGraphControl> graph;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                               reinterpret_cast<void **>(&graph)),
              S_OK);
    HRESULT hr = S_OK;
    auto *source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
    std::string reason;
    EXPECT_EQ(source->LoadFile(path, &reason), S_OK) << reason;
    auto *splitter = new CGroupRecorder(&log, &hr);
    auto *decoder = new CXvidDecoder(nullptr, &hr);
    auto *video = new CFaultSink(0, &log, MEDIATYPE_Video, &hr);
    CMediaType yv12(&MEDIATYPE_Video);
    yv12.SetSubtype(&MEDIASUBTYPE_YV12);
    video->Prefer(yv12);
    video->KeepData(true);
    auto *audio = new CFaultSink(1, &log, MEDIATYPE_Audio, &hr);
    EXPECT_EQ(hr, S_OK);
    const std::vector<CComPtr<IBaseFilter>> held = {AsFilter(source), AsFilter(splitter), AsFilter(decoder),
                                                   AsFilter(video), AsFilter(audio)};
    const wchar_t *names[] = {L"source", L"splitter", L"decoder", L"video", L"audio"};
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(graph->AddFilter(held[i], names[i]), S_OK);
    EXPECT_EQ(graph->ConnectDirect(source->GetPin(0), splitter->GetPin(0), nullptr), S_OK);
    EXPECT_EQ(graph->ConnectDirect(splitter->GetPin(1), decoder->GetPin(0), nullptr), S_OK);
    EXPECT_EQ(graph->ConnectDirect(decoder->GetPin(1), video->GetPin(0), nullptr), S_OK);
    EXPECT_EQ(graph->ConnectDirect(splitter->GetPin(2), audio->GetPin(0), nullptr), S_OK);
    EXPECT_EQ(graph->Run(), S_OK);
    LONG code = 0;
    EXPECT_EQ(graph->WaitForCompletion(kCompletionMs, &code), S_OK) << "the graph did not complete";
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(graph->Stop(), S_OK);
    for (const auto &f : held) graph->RemoveFilter(f);
  }
  // Pictures are made on the reader thread inside DeliverGroup, so each
  // follows its own group in the log.
  for (Event &e : log.Events()) {
    if (e.kind == Event::Group) out.push_back({std::move(e.data), {}});
    if (e.kind == Event::Received && e.output == 0 && !out.empty()) out.back().pictures.push_back(std::move(e.data));
  }
  return out;
}

class ChainDamage : public ::testing::TestWithParam<std::string> {};

TEST_P(ChainDamage, UntouchedGroupsDecodeAsInTheUndamagedRun) {
  const Recording rec = LoadRecording(GetParam());
  ASSERT_GT(rec.stream.size(), 4096u);
  const StreamFileHeader header = StreamFileHeader::Load(rec.header.data());
  const long objectsBefore = CBaseObject::ObjectsActive();
  Watchdog dog(std::chrono::seconds(1200), "chain damage " + GetParam());
  const std::string path = (urvo::test::ScratchDir() / ("chain_damage_" + GetParam())).string();
  auto write = [&](const Bytes &stream) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(rec.header.data()), std::streamsize(rec.header.size()));
    out.write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
  };

  // The fixture's own groups: where each lies and which can start delivery.
  CGroupIndex index;
  ASSERT_EQ(index.Build(header, rec.stream.data(), LONGLONG(rec.stream.size())), S_OK);
  const std::vector<GroupIndexEntry> &groups = index.Entries();
  write(rec.stream);
  const std::vector<Delivered> reference = Play(path);
  ASSERT_EQ(reference.size(), groups.size()) << "the undamaged run delivers every group";
  size_t pictures = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto *head = rec.stream.data() + groups[i].llOffset;
    ASSERT_TRUE(reference[i].group == Bytes(head, head + groups[i].lLength)) << "group " << i;
    pictures += reference[i].pictures.size();
  }
  ASSERT_GT(pictures, reference.size());

  int runs = 0;
  size_t checked = 0;
  for (Damage d : {Damage::Flip, Damage::Cut, Damage::Duplicate, Damage::Swap}) {
    for (size_t at = 7; at + 64 < rec.stream.size(); at += rec.stream.size() / 13 + 1) {
      for (size_t len : {size_t(1), size_t(37), size_t(1500)}) {
        if (d == Damage::Flip && len != 1) continue;
        size_t damageEnd = 0, damagedEnd = 0;
        const Bytes damaged = Apply(rec.stream, d, at, len, &damageEnd, &damagedEnd);
        // Inserted bytes are a copy of what follows them: the groups from
        // the damage's start on are intact after the copy.
        if (d == Damage::Duplicate) damageEnd = at;
        SCOPED_TRACE(::testing::Message() << "damage " << int(d) << " at " << at << " length " << len);
        write(damaged);
        const std::vector<Delivered> got = Play(path);
        ++runs;
        [&] {

        // The groups wholly before the damage come out first, with the
        // undamaged run's pictures.
        size_t before = 0;
        while (before < groups.size() && size_t(groups[before].llOffset + groups[before].lLength) <= at) ++before;
        ASSERT_GE(got.size(), before);
        for (size_t i = 0; i < before; ++i) {
          ASSERT_TRUE(got[i].group == reference[i].group) << "group " << i << " before the damage";
          EXPECT_TRUE(got[i].pictures == reference[i].pictures) << "group " << i << " before the damage decodes differently";
          ++checked;
        }
        // From the first key group the damage left whole, every group
        // comes, in order, to the end, with the undamaged run's pictures.
        size_t key = before;
        while (key < groups.size() && (size_t(groups[key].llOffset) < damageEnd || !groups[key].bKey)) ++key;
        const size_t after = groups.size() - key;
        ASSERT_GE(got.size(), before + after) << "groups lost from key group " << key << " on";
        for (size_t m = 0; m < after; ++m) {
          const Delivered &g = got[got.size() - after + m];
          ASSERT_TRUE(g.group == reference[key + m].group)
              << "group " << key + m << " after the damage (from key group " << key << ")";
          EXPECT_TRUE(g.pictures == reference[key + m].pictures)
              << "group " << key + m << " after the damage gave " << g.pictures.size()
              << " pictures, not the undamaged run's " << reference[key + m].pictures.size() << " or not the same";
          ++checked;
        }
        }();
      }
    }
  }
  std::filesystem::remove(path);
  EXPECT_GT(runs, 30);
  EXPECT_GT(checked, size_t(runs)) << "too few groups were compared";
  EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore) << "objects left behind";
}

// The recordings with video that span more than one reader buffer.
std::vector<std::string> VideoRecordings() {
  std::vector<std::string> names;
  for (const std::string &n : RecordingNames()) {
    const Recording rec = LoadRecording(n);
    if (rec.header.empty() || rec.stream.size() <= 16384) continue;
    if (StreamFileHeader::Load(rec.header.data()).wStreamType != 4098) names.push_back(n);
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ChainDamage, ::testing::ValuesIn(VideoRecordings()),
                         [](const auto &info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace
}  // namespace robust
