/*
 * Runs CUrvoDemux over a recording without a filter graph: CountingDemux replaces the output side
 * with two reusable in-memory samples and keeps only group offsets and the latest stop times.
 * ReplayThroughSplitter leaves out the file header, feeds the rest through ProcessBuffer piece by
 * piece, signals the end of the stream and then copies the statistics into the SplitterReplay.
 * CountingDemux writes into that result through a plain pointer, so the result must outlive it.
 */
#include "tools/common/replay.h"

#include <algorithm>
#include <cstring>

#include "demux/demux.h"

namespace urvo::tools {

namespace {

// A sample over a byte vector that outlives every use the demultiplexer
// makes of it; references are counted but never free it.
class BufferSample final : public IMediaSample {
 public:
  // The vector gets its full size here and is not resized later, so a pointer from GetPointer
  // stays valid as long as the sample lives.
  explicit BufferSample(size_t size) : data_(size) {}

  BYTE *Data() { return data_.data(); }
  LONG Actual() const { return actual_; }
  // The length is not checked here; the caller must keep it within the constructed size, as the
  // replay loop does with std::min.
  void Fill(const uint8_t *bytes, size_t length) {
    std::memcpy(data_.data(), bytes, length);
    actual_ = LONG(length);
  }

  STDMETHODIMP QueryInterface(REFIID, void **ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs_); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs_); }
  STDMETHODIMP GetPointer(BYTE **pp) override {
    if (!pp) return E_POINTER;
    *pp = data_.data();
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override { return LONG(data_.size()); }
  STDMETHODIMP GetTime(REFERENCE_TIME *start, REFERENCE_TIME *stop) override {
    if (!timed_) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (start) *start = start_;
    if (stop) *stop = stop_;
    return S_OK;
  }
  STDMETHODIMP SetTime(REFERENCE_TIME *start, REFERENCE_TIME *stop) override {
    timed_ = start != nullptr;
    start_ = start ? *start : 0;
    stop_ = stop ? *stop : start_;
    return S_OK;
  }
  STDMETHODIMP IsSyncPoint() override { return S_OK; }
  STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
  STDMETHODIMP IsPreroll() override { return S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return actual_; }
  STDMETHODIMP SetActualDataLength(LONG length) override {
    if (length < 0 || size_t(length) > data_.size()) return VFW_E_BUFFER_OVERFLOW;
    actual_ = length;
    return S_OK;
  }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pp) override {
    if (pp) *pp = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
  STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }

 private:
  std::vector<BYTE> data_;
  LONG actual_ = 0;
  // Starts at one for the owner that holds the sample as a member or local, so balanced AddRef and
  // Release calls return it to one.
  long refs_ = 1;
  bool timed_ = false;
  REFERENCE_TIME start_ = 0, stop_ = 0;
};

class CountingDemux final : public CUrvoDemux {
 public:
  explicit CountingDemux(SplitterReplay *out) : out_(out) {
    SetDebugSink([](const char *) {});
  }

  HRESULT DeliverGroup(const Extent &group) override {
    // GroupOffset counts from the stream's first byte, so a group at stream offset 0 is recorded
    // as file offset 40.
    out_->group_offsets.push_back(size_t(GroupOffset(group)) + StreamFileHeader::kSize);
    return CUrvoDemux::DeliverGroup(group);
  }

 protected:
  HRESULT GetDeliveryBuffer(int output, IMediaSample **pp) override {
    if (!pp) return E_POINTER;
    BufferSample &sample = output == OUTPUT_VIDEO ? video_ : audio_;
    sample.AddRef();
    // The same sample serves every delivery on its output. Without this reset an untimed sample
    // would still carry the times of the one before it, and Note would count them.
    sample.SetTime(nullptr, nullptr);
    sample.SetActualDataLength(0);
    *pp = &sample;
    return S_OK;
  }
  HRESULT Deliver(int output, IMediaSample *sample) override {
    Note(sample, output == OUTPUT_VIDEO ? &out_->video_clock : &out_->audio_clock);
    return S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }

 private:
  static void Note(IMediaSample *sample, double *clock) {
    REFERENCE_TIME start = 0, stop = 0;
    // An untimed sample leaves the clock alone. Times are in 100 ns units, so a stop of 400000
    // becomes 0.04 seconds.
    if (sample->GetTime(&start, &stop) != S_OK) return;
    *clock = std::max(*clock, double(stop) / double(UNITS));
  }

  SplitterReplay *out_;
  BufferSample video_{size_t(OUTPUT_BUFFER_SIZE)}, audio_{size_t(OUTPUT_BUFFER_SIZE)};
};

}  // namespace

std::string FaultText(const GroupFault &fault) {
  char text[96];
  DescribeGroupFault(fault, text, sizeof text);
  return text;
}

SplitterReplay ReplayThroughSplitter(std::span<const uint8_t> file, const StreamFileHeader &header) {
  SplitterReplay out;
  CountingDemux demux(&out);
  demux.SetStreamHeader(header);

  size_t buffer = 0;
  BufferSample input(kSplitterBufferSize);
  // A file shorter than the header gives an empty stream, and the loop below does not run.
  const size_t stream_begin = std::min(file.size(), StreamFileHeader::kSize);
  // A 40000-byte file has 39960 stream bytes and goes in as buffers of 16384, 16384 and 7192
  // bytes.
  for (size_t at = stream_begin; at < file.size(); at += kSplitterBufferSize, ++buffer) {
    input.Fill(file.data() + at, std::min(kSplitterBufferSize, file.size() - at));
    demux.ProcessBuffer(&input);
  }
  demux.OnStreamEnd();
  out.buffers = buffer;
  demux.GetStatistics(&out.statistics);
  const DemuxStatistics &st = out.statistics;
  out.net_play = st.bNetPlay != FALSE && out.buffers > 0;
  out.pictures = st.cPictures;
  out.untimed_pictures = st.cUntimedPictures;
  out.audio_blocks = st.cAudioBlocks;
  out.silent_audio = st.cFillerBlocks;
  out.pauses = st.cPauses;
  out.paused_ms = st.msPaused;
  return out;
}

}  // namespace urvo::tools
