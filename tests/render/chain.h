// Whole graphs for the renderer tests: the recorded-file source, the
// splitter, the decoder and either the video renderer or a sink that keeps
// every decoded picture, and the reference the window's pixels are held
// to (the decoded YV12 picture through the project's own RGB32 routine).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <SDL2/SDL.h>

#include "colour/colour.h"
#include "decoder/xvid_decoder.h"
#include "demux/records.h"
#include "framework/graph.h"
#include "io/renderer.h"
#include "io/sink.h"
#include "io/source.h"
#include "splitter/splitter.h"

namespace rendertest {

using Bytes = std::vector<uint8_t>;

inline std::string DataPath(const std::string &name) { return std::string(URVO_DATA_DIR) + "/" + name; }

template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

// The frame rate code of the recording's first group.
inline DWORD FirstFrameRateCode(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  Bytes head(StreamFileHeader::kSize + GroupHeader::kSize);
  in.read(reinterpret_cast<char *>(head.data()), std::streamsize(head.size()));
  return GroupHeader::Load(head.data() + StreamFileHeader::kSize).dwFrameRateCode;
}

// source -> splitter -> decoder -> `video` (its pin "In"), audio -> a sink.
class Chain {
 public:
  Chain(const std::string &recording, IBaseFilter *video) {
    HRESULT hr = S_OK;
    CUnknown *g = CFilterGraph::CreateInstance(nullptr, &hr);
    g->NonDelegatingQueryInterface(IID_IGraphControl, reinterpret_cast<void **>(&graph));
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void **>(&media));
    source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
    sourceFilter = AsFilter(source);
    std::string reason;
    EXPECT_EQ(source->LoadFile(recording, &reason), S_OK) << reason;
    splitter = AsFilter(static_cast<CUrvoSplitter *>(CUrvoSplitter::CreateInstance(nullptr, &hr)));
    decoder = AsFilter(static_cast<CXvidDecoder *>(CXvidDecoder::CreateInstance(nullptr, &hr)));
    audio = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
    audioFilter = AsFilter(audio);
    EXPECT_EQ(graph->AddFilter(sourceFilter, L"source"), S_OK);
    EXPECT_EQ(graph->AddFilter(splitter, L"splitter"), S_OK);
    EXPECT_EQ(graph->AddFilter(decoder, L"decoder"), S_OK);
    EXPECT_EQ(graph->AddFilter(video, L"video"), S_OK);
    EXPECT_EQ(graph->AddFilter(audioFilter, L"audio"), S_OK);
    EXPECT_EQ(graph->Connect(Pin(sourceFilter, L"Output"), Pin(splitter, L"Split In")), S_OK);
    EXPECT_EQ(graph->Connect(Pin(splitter, L"Video Out"), Pin(decoder, L"XForm In")), S_OK);
    EXPECT_EQ(graph->Connect(Pin(decoder, L"XForm Out"), Pin(video, L"In")), S_OK);
    EXPECT_EQ(graph->Connect(Pin(splitter, L"Audio Out"), Pin(audioFilter, L"In")), S_OK);
  }
  ~Chain() {
    if (graph) graph->Stop();
  }
  static CComPtr<IPin> Pin(IBaseFilter *f, const wchar_t *name) {
    CComPtr<IPin> pin;
    EXPECT_EQ(f->FindPin(name, &pin), S_OK);
    return pin;
  }
  bool Done(DWORD ms) {
    LONG code = 0;
    return graph->WaitForCompletion(ms, &code) == S_OK;
  }

  CComPtr<IGraphControl> graph;
  CComPtr<IMediaFilter> media;
  CUrvoSourceFilter *source;
  CComPtr<IBaseFilter> sourceFilter, splitter, decoder, audioFilter;
  CSinkFilter *audio;
};

// Every picture the decoder delivers for a recording, in order, as YV12
// or UYVY.
inline std::vector<Bytes> DecodedPictures(const std::string &recording, LONG *pWidth, LONG *pHeight,
                                          const GUID &subtype = MEDIASUBTYPE_YV12) {
  HRESULT hr = S_OK;
  auto *sink = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
  auto sinkFilter = AsFilter(sink);
  CMediaType wanted(&MEDIATYPE_Video);
  wanted.SetSubtype(&subtype);
  sink->SetAcceptedTypes({wanted});
  std::mutex lock;
  std::vector<Bytes> pictures;
  sink->SetSampleCallback([&](const SINK_SAMPLE &s) {
    std::lock_guard g(lock);
    pictures.emplace_back(s.pData, s.pData + s.lActual);
    return S_OK;
  });
  {
    Chain chain(recording, sinkFilter);
    const CMediaType mt = sink->ConnectedType();
    const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(mt.Format());
    *pWidth = vih->bmiHeader.biWidth;
    *pHeight = std::abs(vih->bmiHeader.biHeight);
    EXPECT_EQ(chain.media->SetSyncSource(nullptr), S_OK);  // as fast as it decodes
    EXPECT_EQ(chain.graph->Run(), S_OK);
    EXPECT_TRUE(chain.Done(120000)) << "the reference run did not end";
    chain.graph->Stop();
  }
  sink->SetSampleCallback(nullptr);
  std::lock_guard g(lock);
  return pictures;
}

// A YV12 picture (Y, then Cr, then Cb) as RGB: B, G, R, 0 per pixel, top
// row first, through the decoder's own reference conversion.
inline Bytes DisplayReference(const Bytes &yv12, LONG w, LONG h) {
  const uint8_t *y = yv12.data();
  const uint8_t *cr = y + size_t(w) * size_t(h);
  const uint8_t *cb = cr + size_t(w / 2) * size_t(h / 2);
  Bytes bottomUp(size_t(w) * size_t(h) * 4);
  ConvertYV12ToRGB32(y, cb, cr, bottomUp.data(), w * 4, w, h);
  Bytes topDown(bottomUp.size());
  for (LONG r = 0; r < h; ++r)
    std::memcpy(topDown.data() + size_t(r) * size_t(w) * 4, bottomUp.data() + size_t(h - 1 - r) * size_t(w) * 4,
                size_t(w) * 4);
  return topDown;
}

// The same picture as SDL's own conversion shows it (BT.601, studio
// range), in the window's capture layout: what a window on SDL's software
// renderer must show exactly.
inline Bytes SdlReference(const Bytes &picture, const GUID &subtype, LONG w, LONG h) {
  Bytes argb(size_t(w) * size_t(h) * 4);
  SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
  const bool yv12 = subtype == MEDIASUBTYPE_YV12;
  EXPECT_EQ(SDL_ConvertPixels(w, h, yv12 ? SDL_PIXELFORMAT_YV12 : SDL_PIXELFORMAT_UYVY, picture.data(),
                              yv12 ? w : 2 * w, SDL_PIXELFORMAT_ARGB8888, argb.data(), w * 4),
            0)
      << SDL_GetError();
  return argb;
}

// The largest difference of the B, G and R channels between two BGRx
// pictures of the same size, and where it is.
struct Difference {
  int largest = 0;
  size_t pixel = 0;
  double mean = 0;  // over every channel compared
};
inline Difference Compare(const Bytes &a, const Bytes &b) {
  Difference d;
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) {
      const int diff = std::abs(int(a[i + c]) - int(b[i + c]));
      sum += diff;
      ++n;
      if (diff > d.largest) {
        d.largest = diff;
        d.pixel = i / 4;
      }
    }
  d.mean = n ? sum / double(n) : 0;
  return d;
}

}  // namespace rendertest
