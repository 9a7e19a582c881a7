// The fixtures with bytes flipped, cut, duplicated and swapped at many
// places, fed through the demultiplexer in reader-sized buffers with
// every sample checked against its group. Compared with a scan of the
// undamaged stream: every group before the damage comes out unchanged,
// nothing comes out that is made of undamaged bytes but is not one of
// the stream's groups, and once delivery has resumed after the damage no
// further group is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/demux/test_demux.h"
#include "tests/robust/damage.h"
#include "tests/robust/fixtures.h"
#include "tests/robust/group_check.h"

namespace {

using robust::Bytes;

class CheckedDemux : public TestDemux {
 public:
  CheckedDemux() : checker([this](const std::string &what) { faults.push_back(what); }) {}
  robust::GroupChecker checker;
  std::vector<std::string> faults;
  size_t buffer = 0;               // index of the input buffer being processed
  std::vector<size_t> deliveredIn;  // per delivered group

  HRESULT DeliverGroup(const Extent &group) override {
    deliveredIn.push_back(buffer);
    checker.BeginGroup(group.head, group.end, m_bCheatAudio);
    return TestDemux::DeliverGroup(group);
  }

 protected:
  HRESULT Deliver(int output, IMediaSample *p) override {
    auto *s = static_cast<TestSample *>(p);
    checker.OnSample(output, s->data.data(), s->actual, s->timed, s->start, s->stop, s->sync, s->preroll,
                     s->discontinuity);
    return S_OK;
  }
  HRESULT GetDeliveryBuffer(int output, IMediaSample **pp) override {
    m_pool[output] = std::make_unique<TestSample>(size_t(OUTPUT_BUFFER_SIZE));
    m_pool[output]->refs = 2;
    *pp = m_pool[output].get();
    return S_OK;
  }

 private:
  std::unique_ptr<TestSample> m_pool[2];
};

constexpr size_t kBuffer = 16384;

std::vector<Bytes> Demultiplex(const Bytes &header, const Bytes &stream, std::vector<std::string> *faults,
                               std::vector<size_t> *deliveredIn = nullptr) {
  CheckedDemux demux;
  CMediaType mt;
  robust::MakeInputType(header, &mt);
  EXPECT_EQ(S_OK, demux.SetInputPinMediaType(0, &mt));
  demux.UseFilePlay();
  for (size_t at = 0; at < stream.size(); at += kBuffer) {
    demux.buffer = at / kBuffer;
    const size_t n = std::min(kBuffer, stream.size() - at);
    TestSample sample(stream.data() + at, n);
    EXPECT_EQ(S_OK, demux.ProcessBuffer(&sample));
  }
  if (faults) *faults = demux.faults;
  if (deliveredIn) *deliveredIn = demux.deliveredIn;
  return demux.groups;
}

using robust::Apply;
using robust::Damage;

class DamageCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(DamageCorpus, UntouchedGroupsComeThroughAroundTheDamage) {
  const robust::Recording rec = robust::LoadRecording(GetParam());
  ASSERT_GT(rec.stream.size(), 4096u);
  std::vector<std::string> faults;
  const std::vector<Bytes> reference = Demultiplex(rec.header, rec.stream, &faults);
  ASSERT_FALSE(reference.empty());
  // Where each reference group lies in the undamaged stream.
  std::vector<size_t> refStart;
  {
    size_t from = 0;
    for (const Bytes &g : reference) {
      auto it = std::search(rec.stream.begin() + from, rec.stream.end(), g.begin(), g.end());
      ASSERT_NE(it, rec.stream.end());
      refStart.push_back(size_t(it - rec.stream.begin()));
      from = refStart.back() + g.size();
    }
  }

  int runs = 0;
  for (Damage d : {Damage::Flip, Damage::Cut, Damage::Duplicate, Damage::Swap}) {
    for (size_t at = 7; at + 64 < rec.stream.size(); at += rec.stream.size() / 23 + 1) {
      for (size_t len : {size_t(1), size_t(37), size_t(1500)}) {
        if (d == Damage::Flip && len != 1) continue;
        size_t damageEnd = 0, damagedEnd = 0;
        const Bytes damaged = Apply(rec.stream, d, at, len, &damageEnd, &damagedEnd);
        SCOPED_TRACE(::testing::Message() << "damage " << int(d) << " at " << at << " length " << len);
        std::vector<size_t> deliveredIn;
        const std::vector<Bytes> got = Demultiplex(rec.header, damaged, &faults, &deliveredIn);
        ++runs;
        EXPECT_TRUE(faults.empty()) << faults.front();
        // Groups wholly before the damage come out first, unchanged.
        size_t before = 0;
        while (before < reference.size() && refStart[before] + reference[before].size() <= at) ++before;
        ASSERT_GE(got.size(), before);
        for (size_t i = 0; i < before; ++i) ASSERT_EQ(got[i], reference[i]) << "group " << i << " before the damage";
        // After the damage: the rest of the buffer that holds its end may
        // be dropped. Once a group of the stream comes through in a later
        // buffer, every later untouched group follows it in order.
        const size_t damageBuffer = damagedEnd / kBuffer;
        size_t firstAfter = before;
        while (firstAfter < reference.size() && refStart[firstAfter] < damageEnd) ++firstAfter;
        std::map<Bytes, size_t> index;
        for (size_t i = firstAfter; i < reference.size(); ++i) index.emplace(reference[i], i);
        size_t expect = 0;
        bool resumed = false;
        for (size_t i = before; i < got.size(); ++i) {
          auto it = index.find(got[i]);
          if (it == index.end()) {
            // A group that is not one of the stream's: it must contain
            // damaged bytes, so it cannot come after delivery resumed
            // (the untouched bytes after that point are all groups).
            EXPECT_FALSE(resumed) << "a group that is not in the stream, after delivery resumed";
            continue;
          }
          // A duplicated stretch may repeat a whole group.
          if (d == Damage::Duplicate && it->second < expect) continue;
          if (resumed) {
            EXPECT_EQ(it->second, expect) << "an untouched group was lost after delivery resumed";
          }
          if (deliveredIn[i] > damageBuffer) resumed = true;
          expect = it->second + 1;
        }
        if (resumed) {
          EXPECT_EQ(expect, reference.size()) << "the last groups were lost";
        }
      }
    }
  }
  EXPECT_GT(runs, 50);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamageCorpus, ::testing::ValuesIn(robust::RecordingNames()),
                         [](const auto &info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace
