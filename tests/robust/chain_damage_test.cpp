// The damage corpus through the whole chain: each video fixture, damaged
// at many places, is written out and played by source, splitter, decoder
// and sinks in a graph. Every run must complete. A group the damage left
// alone must come out with exactly the pictures the undamaged run gave
// it, unless the reader handed it over in the same 16384-byte read as
// damaged bytes (that read's rest may be dropped), or it comes after the
// damage but before the first group that passes the first-group rule
// (groups are held back until one does, and the pictures before a key
// group depend on pictures that were lost).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>

#include "decoder/xvid_decoder.h"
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

constexpr size_t kRead = 16384;
constexpr DWORD kCompletionMs = 60000;

template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

// Logs every group it delivers, bytes and all. Its pauses only pace the
// stream and change nothing that is delivered, so they are skipped: a
// run over damage would otherwise wait 200 ms for each bad group.
class CGroupRecorder : public CUrvoSplitter {
 public:
  CGroupRecorder(EventLog *pLog, HRESULT *phr) : CUrvoSplitter(nullptr, phr), m_pLog(pLog) {}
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

// The first-group rule, from the stream header's stream type.
bool IsKeyGroup(WORD streamType, const Bytes &group) {
  const BYTE flag = group[12];
  const DWORD type = LoadLE32(group.data() + 24);
  switch (streamType) {
    case 4097: return type == 4097 || type == 4098;
    case 4098: return flag != 0;
    case 4099: return flag != 0 ? type == 4097 : (type == 4097 || type == 4098);
    default: return false;
  }
}

class ChainDamage : public ::testing::TestWithParam<std::string> {};

TEST_P(ChainDamage, UntouchedGroupsDecodeAsInTheUndamagedRun) {
  const Recording rec = LoadRecording(GetParam());
  ASSERT_GT(rec.stream.size(), 4096u);
  const WORD streamType = StreamFileHeader::Load(rec.header.data()).wStreamType;
  const long objectsBefore = CBaseObject::ObjectsActive();
  Watchdog dog(std::chrono::seconds(1200), "chain damage " + GetParam());
  const std::string path = (urvo::test::ScratchDir() / ("chain_damage_" + GetParam())).string();
  auto write = [&](const Bytes &stream) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(rec.header.data()), std::streamsize(rec.header.size()));
    out.write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
  };

  write(rec.stream);
  const std::vector<Delivered> reference = Play(path);
  ASSERT_GT(reference.size(), 3u);
  // Where each reference group lies in the undamaged stream.
  std::vector<size_t> refStart;
  size_t pictures = 0;
  for (const Delivered &d : reference) {
    const size_t from = refStart.empty() ? 0 : refStart.back() + reference[refStart.size() - 1].group.size();
    auto it = std::search(rec.stream.begin() + from, rec.stream.end(), d.group.begin(), d.group.end());
    ASSERT_NE(it, rec.stream.end());
    refStart.push_back(size_t(it - rec.stream.begin()));
    pictures += d.pictures.size();
  }
  ASSERT_GT(pictures, reference.size());

  int runs = 0, resumable = 0, resumed = 0;
  size_t checked = 0;
  for (Damage d : {Damage::Flip, Damage::Cut, Damage::Duplicate, Damage::Swap}) {
    for (size_t at = 7; at + 64 < rec.stream.size(); at += rec.stream.size() / 13 + 1) {
      for (size_t len : {size_t(1), size_t(37), size_t(1500)}) {
        if (d == Damage::Flip && len != 1) continue;
        size_t damageEnd = 0, damagedEnd = 0;
        const Bytes damaged = Apply(rec.stream, d, at, len, &damageEnd, &damagedEnd);
        SCOPED_TRACE(::testing::Message() << "damage " << int(d) << " at " << at << " length " << len);
        write(damaged);
        const std::vector<Delivered> got = Play(path);
        ++runs;

        // Groups wholly in reads before the damage come out first, with
        // the undamaged run's pictures.
        const size_t damageRead = at / kRead;
        size_t before = 0;
        while (before < reference.size() && (refStart[before] + reference[before].group.size() - 1) / kRead < damageRead)
          ++before;
        ASSERT_GE(got.size(), before);
        for (size_t i = 0; i < before; ++i) {
          ASSERT_TRUE(got[i].group == reference[i].group) << "group " << i << " before the damage";
          EXPECT_TRUE(got[i].pictures == reference[i].pictures) << "group " << i << " before the damage decodes differently";
          ++checked;
        }
        // Delivery resumes with a key group of the stream in a read after
        // the damage's last; from there on every group comes, in order,
        // with the undamaged run's pictures. (Which group that is depends
        // on more than the damage: a read that starts in the tail of a
        // lost group may find a false start code there, and the rest of
        // that read is dropped. The demultiplexer's own corpus test pins
        // that down.)
        const size_t lastDamagedRead = (std::max(damagedEnd, at + 1) - 1) / kRead;
        const size_t shift = damagedEnd - damageEnd;  // modulo: a cut moves the rest back
        if (lastDamagedRead + 1 < (damaged.size() + kRead - 1) / kRead) ++resumable;
        std::map<Bytes, size_t> index;
        for (size_t i = 0; i < reference.size(); ++i)
          if (refStart[i] >= damageEnd) index.emplace(reference[i].group, i);
        size_t k = before;
        for (; k < got.size(); ++k) {
          auto it = index.find(got[k].group);
          if (it == index.end()) continue;
          const size_t i = it->second;
          if ((refStart[i] + shift) / kRead > lastDamagedRead && IsKeyGroup(streamType, reference[i].group)) break;
        }
        if (k == got.size()) continue;
        ++resumed;
        const size_t from = index[got[k].group];
        ASSERT_EQ(got.size() - k, reference.size() - from) << "groups lost or added after delivery resumed at group "
                                                           << from;
        for (size_t m = 0; k + m < got.size(); ++m) {
          ASSERT_TRUE(got[k + m].group == reference[from + m].group) << "group " << from + m << " after the damage";
          EXPECT_TRUE(got[k + m].pictures == reference[from + m].pictures)
              << "group " << from + m << " after the damage gave " << got[k + m].pictures.size()
              << " pictures, not the undamaged run's " << reference[from + m].pictures.size() << " or not the same";
          ++checked;
        }
      }
    }
  }
  std::filesystem::remove(path);
  EXPECT_GT(runs, 30);
  EXPECT_GT(resumable, 0);
  EXPECT_GE(resumed, resumable / 4) << "delivery seldom resumed in the reads after the damage";
  EXPECT_GT(checked, size_t(runs)) << "too few groups were compared";
  EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore) << "objects left behind";
}

// The recordings with video that span more than one read: in a single
// read every group shares the read with the damage.
std::vector<std::string> VideoRecordings() {
  std::vector<std::string> names;
  for (const std::string &n : RecordingNames()) {
    const Recording rec = LoadRecording(n);
    if (rec.header.empty() || rec.stream.size() <= kRead) continue;
    if (StreamFileHeader::Load(rec.header.data()).wStreamType != 4098) names.push_back(n);
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ChainDamage, ::testing::ValuesIn(VideoRecordings()),
                         [](const auto &info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace
}  // namespace robust
