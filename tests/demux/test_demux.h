// The demultiplexer with a recording sink: samples are handed out from
// memory, every delivery is snapshotted, pauses are counted instead of
// slept, and every group that reaches DeliverGroup is kept.
#pragma once

#include <memory>
#include <vector>

#include "demux/demux.h"
#include "tests/demux/stream_builder.h"
#include "tests/demux/test_sample.h"

struct Delivered {
  int output;
  std::vector<BYTE> bytes;  // the actual data
  bool timed;
  REFERENCE_TIME start, stop;
  BOOL sync, preroll, discontinuity;
};

class TestDemux : public CUrvoDemux, public IDemuxPacing {
 public:
  TestDemux() { SetPacingPolicy(this); }

  // The state a test sets up or looks at directly.
  using CUrvoDemux::m_bCheatAudio;
  using CUrvoDemux::m_bCheckType;
  using CUrvoDemux::m_bFirstBuffer;
  using CUrvoDemux::m_bManyAudio;
  using CUrvoDemux::m_bNetPlay;
  using CUrvoDemux::m_bSynced;
  using CUrvoDemux::m_Header;
  using CUrvoDemux::m_nAudioFormat;
  using CUrvoDemux::m_nBufferFill;
  using CUrvoDemux::m_nBufferSize;
  using CUrvoDemux::m_nHeight;
  using CUrvoDemux::m_nNetLevel;
  using CUrvoDemux::m_nStartTail;
  using CUrvoDemux::m_nWidth;
  using CUrvoDemux::m_pBuffer;
  using CUrvoDemux::m_rtAudio;
  using CUrvoDemux::m_rtAudioBlock;
  using CUrvoDemux::m_rtVideo;

  // Per output (0 video, 1 audio).
  LONG sampleSize[2] = {OUTPUT_BUFFER_SIZE, OUTPUT_BUFFER_SIZE};
  int buffersLeft[2] = {-1, -1};  // -1: no limit
  HRESULT pointerResult[2] = {S_OK, S_OK};
  HRESULT deliverResult[2] = {S_OK, S_OK};
  bool inputConnected = true;
  bool passGroups = true;  // false: only record groups, make no samples

  std::vector<DWORD> pauses;
  std::vector<Delivered> delivered;
  std::vector<std::unique_ptr<TestSample>> obtained;
  std::vector<Bytes> groups;
  std::vector<const BYTE *> groupHeads;
  std::vector<LONGLONG> groupOffsets;      // in the stream, as the core reports them
  std::vector<size_t> groupFirstDelivery;  // index into delivered when the group began

  HRESULT DeliverGroup(const Extent &group) override {
    groups.emplace_back(group.head, group.end);
    groupHeads.push_back(group.head);
    groupOffsets.push_back(GroupOffset(group));
    groupFirstDelivery.push_back(delivered.size());
    return passGroups ? CUrvoDemux::DeliverGroup(group) : S_OK;
  }

  std::vector<Delivered> Outputs(int output) const {
    std::vector<Delivered> out;
    for (const Delivered &d : delivered)
      if (d.output == output) out.push_back(d);
    return out;
  }
  // Each sample handed out was given back exactly once.
  bool AllReleasedOnce() const {
    for (const auto &s : obtained)
      if (s->refs != 1) return false;
    return true;
  }
  // File play without a first-buffer decision.
  void UseFilePlay() {
    m_bFirstBuffer = FALSE;
    m_bNetPlay = FALSE;
  }
  void UseNetPlay(DWORD level) {
    m_bFirstBuffer = FALSE;
    m_bNetPlay = TRUE;
    m_nNetLevel = level;
  }
  void SetHeader(const StreamFileHeader &hdr) {
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_Urvo;
    mt.formattype = FORMAT_UrvoHeader;
    BYTE block[StreamFileHeader::kSize];
    hdr.Store(block);
    mt.SetFormat(block, sizeof block);
    SetInputPinMediaType(0, &mt);
  }
  void Feed(const Bytes &bytes) { ProcessStream(bytes.data(), LONG(bytes.size())); }
  HRESULT FeedSample(const Bytes &bytes) {
    TestSample sample(bytes.data(), bytes.size());
    return ProcessBuffer(&sample);
  }

  DemuxStatistics Statistics() const {
    DemuxStatistics st;
    GetStatistics(&st);
    return st;
  }
  // The pacing policy: pauses are recorded, never slept.
  void Pause(DemuxPause, DWORD ms) override { pauses.push_back(ms); }

 protected:
  HRESULT GetDeliveryBuffer(int output, IMediaSample **pp) override {
    *pp = nullptr;
    if (buffersLeft[output] == 0) return VFW_E_NOT_COMMITTED;
    if (buffersLeft[output] > 0) --buffersLeft[output];
    auto sample = std::make_unique<TestSample>(size_t(sampleSize[output]));
    sample->pointerResult = pointerResult[output];
    sample->refs = 2;  // ours and the caller's
    *pp = sample.get();
    obtained.push_back(std::move(sample));
    return S_OK;
  }
  HRESULT Deliver(int output, IMediaSample *p) override {
    auto *s = static_cast<TestSample *>(p);
    delivered.push_back({output, Bytes(s->data.begin(), s->data.begin() + s->actual), s->timed, s->start,
                         s->stop, s->sync, s->preroll, s->discontinuity});
    return deliverResult[output];
  }
  BOOL IsInputConnected() override { return inputConnected; }
};
