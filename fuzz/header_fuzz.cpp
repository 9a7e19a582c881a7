// Header and media type derivation over arbitrary format blocks: the
// whole input is the format block of the splitter's input type (any
// length, the header being its first 40 bytes), and the last byte, when
// there is one past the header, picks a wrong major, sub or format type.
// The output types built from it must be well formed whatever the bytes.
// The decoder then takes the splitter's video type, and the input bytes
// as a video format block of their own length.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demux/demux.h"
#include "tests/decoder/decoder_kit.h"

namespace {

[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "header fuzz: %s\n", what);
  std::abort();
}

class HeaderDemux : public CUrvoDemux {
 public:
  bool connected = false;
  using CUrvoDemux::m_Header;
  using CUrvoDemux::m_nHeight;
  using CUrvoDemux::m_nWidth;
  using CUrvoDemux::m_rtAudioBlock;

 protected:
  HRESULT GetDeliveryBuffer(int, IMediaSample **pp) override {
    *pp = nullptr;
    return E_FAIL;
  }
  HRESULT Deliver(int, IMediaSample *) override { return E_FAIL; }
  BOOL IsInputConnected() override { return connected; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  HeaderDemux demux;
  CMediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = MEDIASUBTYPE_Urvo;
  mt.formattype = FORMAT_UrvoHeader;
  const BYTE pick = size > StreamFileHeader::kSize ? data[size - 1] : 0;
  bool wrongFormat = false;
  if (pick == 0xF1) mt.majortype = MEDIATYPE_Video;
  if (pick == 0xF2) mt.subtype = MEDIATYPE_Audio;
  if (pick == 0xF3) {
    mt.formattype = FORMAT_None;
    wrongFormat = true;
  }
  // An exactly sized copy, so that reading past the block is caught.
  if (size > 0) mt.SetFormat(data, ULONG(size));

  const HRESULT hrCheck = demux.CheckInputPinMediaType(0, &mt);
  const bool acceptable = mt.majortype == MEDIATYPE_Stream && mt.subtype == MEDIASUBTYPE_Urvo;
  if ((hrCheck == S_OK) != acceptable) Die("CheckInputPinMediaType");
  if (demux.CheckInputPinMediaType(1, &mt) != E_FAIL) Die("input pin index");

  const HRESULT hrSet = demux.SetInputPinMediaType(0, &mt);
  const bool settable = !wrongFormat && size >= StreamFileHeader::kSize;
  if (settable ? hrSet != S_OK : hrSet != E_UNEXPECTED) Die("SetInputPinMediaType result");
  if (!settable) {
    if (demux.m_nWidth != 0 || demux.m_nHeight != 0) Die("a refused header changed the picture size");
  } else {
    BYTE kept[StreamFileHeader::kSize];
    demux.m_Header.Store(kept);
    if (std::memcmp(kept, data, sizeof kept) != 0) Die("header not kept unchanged");
    if (demux.m_rtAudioBlock != 400000) Die("audio block duration");
  }

  for (int pin = 0; pin < 3; ++pin) {
    for (int connected = 0; connected < 2; ++connected) {
      demux.connected = connected;
      CMediaType out;
      const HRESULT hr = demux.GetOutputPinMediaType(pin, 0, &out);
      if (pin == 2) {
        if (hr != E_FAIL) Die("output pin index");
        continue;
      }
      if (!connected) {
        if (hr != VFW_S_NO_MORE_ITEMS) Die("output type offered before the input is connected");
        continue;
      }
      if (hr != S_OK) Die("output type not offered");
      const ULONG want = pin == 0 ? 128 : 60;
      if (out.cbFormat != want || !out.pbFormat) Die("output format block size");
      BYTE kept[StreamFileHeader::kSize];
      demux.m_Header.Store(kept);
      if (std::memcmp(out.pbFormat, kept, sizeof kept) != 0) Die("output block does not begin with the header");
      if (pin == 0) {
        if (LONG(LoadLE32(out.pbFormat + 92)) != demux.m_nWidth || LONG(LoadLE32(out.pbFormat + 96)) != demux.m_nHeight)
          Die("video block picture size");
      } else {
        const WORD channels = LoadLE16(out.pbFormat + 42);
        const WORD align = LoadLE16(out.pbFormat + 52);
        if (channels != (demux.m_Header.wAudioChannels & 0xFF)) Die("audio channels");
        if (align != WORD((DWORD(demux.m_Header.wAudioBits) * channels) / 8)) Die("audio block align");
        if (LoadLE32(out.pbFormat + 48) != DWORD(align) * LoadLE32(out.pbFormat + 44)) Die("audio byte rate");
      }
      if (demux.CheckOutputPinMediaType(pin, &out) != S_OK) Die("an offered output type is refused");
      if (pin == 0) {
        deckit::DecoderPtr dec = deckit::MakeDecoder();
        const HRESULT hrDec = dec->SetMediaType(PINDIR_INPUT, &out);
        if (hrDec != S_OK && hrDec != E_UNEXPECTED && hrDec != VFW_E_TYPE_NOT_ACCEPTED) Die("decoder input type result");
        if (hrDec == S_OK && demux.m_Header.wStreamType != STREAM_AUDIO && (dec->m_nPictureWidth <= 0 || dec->m_nPictureHeight <= 0)) Die("decoder took an empty picture");
      }
      if (demux.GetOutputPinMediaType(pin, 1, &out) != VFW_S_NO_MORE_ITEMS) Die("second output type");
    }
  }
  // The bytes as the decoder's own input format block, of any length.
  CMediaType vi;
  vi.majortype = MEDIATYPE_Video;
  vi.subtype = MEDIASUBTYPE_Urvo;
  vi.formattype = FORMAT_VideoInfo;
  if (size > 0) vi.SetFormat(data, ULONG(size));
  deckit::DecoderPtr dec = deckit::MakeDecoder();
  dec->CheckInputType(&vi);
  if (dec->SetMediaType(PINDIR_INPUT, &vi) == S_OK && size < INPUT_FORMAT_SIZE) Die("decoder took a short block");
  return 0;
}
