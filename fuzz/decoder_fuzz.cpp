// The decoder's transform path with the real engines. The input is a
// mode byte, a 40-byte stream header and then either a multiplexed
// stream (run through the demultiplexer, whose video samples go to
// Transform as the splitter would send them) or raw video samples, each
// behind a 16-bit length, with arbitrary headers and packets.
//
//   mode bits 0-2: output subtype YV12, UYVY, RGB32, RGB24, RGB565, the
//                  null type, or a type the decoder does not know
//   mode bit 3: top-down RGB (negative biHeight)
//   mode bit 4: an output row 64 pixels longer than the picture
//   mode bit 5: an output buffer one byte short of the negotiated size
//   mode bit 6: raw samples instead of a stream
//   mode bit 7: every third output sample carries an attached YV12 type
// Whatever the bytes, Transform must return without touching memory it
// does not own; a failed sample is allowed, a crash is not.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "demux/demux.h"
#include "tests/decoder/decoder_kit.h"

using namespace deckit;

namespace {

[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "decoder fuzz: %s\n", what);
  std::abort();
}

// Largest output buffer worth fuzzing: bigger pictures only cost time.
constexpr DWORD kMaxOutput = 704 * 576 * 4;

class Chain : public CUrvoDemux {
 public:
  Chain(TestDecoder *dec, BYTE mode, CMediaType *attach) : m_pDec(dec), m_mode(mode), m_pAttach(attach) {}
  void Feed(const Bytes &in) {
    Sample s(in);
    if (FAILED(m_pDec->Transform(&s, Out()))) ++m_nFailed;
  }
  long m_nFailed = 0;
  Sample *m_pOut = nullptr;

 protected:
  HRESULT GetDeliveryBuffer(int n, IMediaSample **pp) override {
    m_samples[n] = std::make_unique<Sample>(n == 0 ? OUTPUT_BUFFER_SIZE : 4096);
    *pp = m_samples[n].get();
    return S_OK;
  }
  HRESULT Deliver(int n, IMediaSample *p) override {
    if (n == 0) {
      auto *s = static_cast<Sample *>(p);
      Feed(Bytes(s->data.begin(), s->data.begin() + s->actual));
    }
    return S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }

 private:
  Sample *Out() {
    if ((m_mode & 0x80) && ++m_nOut % 3 == 0) m_pOut->Attach(*m_pAttach);
    return m_pOut;
  }
  TestDecoder *m_pDec;
  BYTE m_mode;
  CMediaType *m_pAttach;
  long m_nOut = 0;
  std::unique_ptr<Sample> m_samples[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kHead = 1 + StreamFileHeader::kSize;
  if (size < kHead) return 0;
  const BYTE mode = data[0];

  // The video type as the splitter derives it from the header.
  DecoderPtr dec = MakeDecoder();
  Chain chain(dec.get(), mode, nullptr);
  CMediaType in;
  in.majortype = MEDIATYPE_Stream;
  in.subtype = MEDIASUBTYPE_Urvo;
  in.formattype = FORMAT_UrvoHeader;
  in.SetFormat(data + 1, StreamFileHeader::kSize);
  if (chain.SetInputPinMediaType(0, &in) != S_OK) Die("header refused by the splitter");
  CMediaType video;
  if (chain.GetOutputPinMediaType(0, 0, &video) != S_OK) Die("no video type");
  if (dec->SetMediaType(PINDIR_INPUT, &video) != S_OK) return 0;  // refused: nothing to transform
  if (dec->m_cbRGB32 == 0 || dec->m_cbRGB32 > kMaxOutput) return 0;

  static const GUID *const subtypes[] = {&MEDIASUBTYPE_YV12,  &MEDIASUBTYPE_UYVY,      &MEDIASUBTYPE_RGB32,
                                         &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB565,    &MEDIASUBTYPE_Urvo_Null,
                                         &MEDIASUBTYPE_Urvo,  &MEDIASUBTYPE_Urvo};
  const LONG w = dec->m_nPictureWidth, h = dec->m_nPictureHeight;
  const LONG biWidth = w + ((mode & 0x10) ? 64 : 0);
  CMediaType out = OutputType(*subtypes[mode & 7], biWidth, (mode & 0x08) ? -h : h);
  if (dec->m_wStreamType != STREAM_AUDIO && dec->SetMediaType(PINDIR_OUTPUT, &out) != S_OK) return 0;
  CMediaType attach = OutputType(MEDIASUBTYPE_YV12, w, h);
  Chain run(dec.get(), mode, &attach);
  if (run.SetInputPinMediaType(0, &in) != S_OK) Die("header refused by the splitter");

  // Negotiated at the largest picture size; a short buffer tests the
  // size checks.
  Sample outSample(dec->m_cbRGB32 - ((mode & 0x20) ? 1 : 0));
  run.m_pOut = &outSample;

  const uint8_t *p = data + kHead;
  const uint8_t *const end = data + size;
  if (mode & 0x40) {
    while (end - p >= 2) {
      size_t n = LoadLE16(p);
      p += 2;
      n = std::min(n, size_t(end - p));
      run.Feed(Bytes(p, p + n));
      p += n;
    }
  } else {
    run.ProcessStream(p, LONG(end - p));
  }
  return 0;
}
