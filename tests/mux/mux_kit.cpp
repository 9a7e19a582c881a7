/*
 * Builds filter graphs over a recording, runs them and turns what comes out into plain vectors
 * that tests can compare. A Graph must have its splitter connected before a video sink or decoder
 * can be attached, and Run comes last, since it starts, waits and stops in one call. Recorders
 * copy samples while the graph streams, and the helpers read them back once the run is over. Files
 * written by the mux sink are checked from outside, through ffprobe and ffmpeg started as shell
 * commands. Nearly every step checks itself with gtest, so a broken setup shows up in the calling
 * test.
 */
#include "tests/mux/mux_kit.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "demux/format.h"
#include "framework/mapper.h"
#include "framework/modload.h"
#include "io/sample_picture.h"
#include "tests/common/scratch.h"
#include "tests/graph/temp_registry.h"

namespace muxkit {

namespace {

// Longer than any fixture plays, even under the sanitizers.
constexpr DWORD kCompletionTimeoutMs = 120000;

// A library that lacks the DllRegisterServer export counts as E_FAIL. The handle is closed only
// after the call, because fn points into the loaded library.
HRESULT RegisterModule(const char *path) {
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    ADD_FAILURE() << dlerror();
    return E_FAIL;
  }
  using EntryFn = HRESULT (*)();
  auto fn = reinterpret_cast<EntryFn>(dlsym(h, "DllRegisterServer"));
  HRESULT hr = fn ? fn() : E_FAIL;
  dlclose(h);
  return hr;
}

// Both modules registered in a registry of this process's own, once.
void EnsureModules() {
  // The static's initializer runs once, on the first call, and keeps the registry until the
  // process exits. The registry has to exist before the modules register, or their entries would
  // not land in it.
  static const std::unique_ptr<TempRegistry> registry = [] {
    auto r = std::make_unique<TempRegistry>();
    EXPECT_EQ(RegisterModule(URVO_OMBRIX_PATH), S_OK);
    EXPECT_EQ(RegisterModule(URVO_TAVELIN_PATH), S_OK);
    return r;
  }();
}

// The reference taken here ends up in the caller's CComPtr, and that is what keeps the raw sink or
// source pointer beside it valid.
template <class T>
void QueryFilter(T *p, IBaseFilter **ppFilter) {
  EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(ppFilter)), S_OK);
}

CComPtr<IPin> Pin(IBaseFilter *filter, const wchar_t *name) {
  CComPtr<IPin> pin;
  EXPECT_EQ(filter->FindPin(name, &pin), S_OK);
  return pin;
}

CMediaType TypeOf(const GUID &major, const GUID &subtype) {
  CMediaType mt(&major);
  mt.SetSubtype(&subtype);
  return mt;
}

// Makes one shell word of a path. A single quote cannot be escaped inside single quotes, so the
// word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace

std::string DataPath(const std::string &name) { return std::string(URVO_DATA_DIR) + "/" + name; }

std::string ScratchPath(const std::string &name) { return (urvo::test::ScratchDir() / name).string(); }

// A file that cannot be opened gives an empty vector and no test failure of its own.
Bytes FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Recorder::Recorder(std::vector<CMediaType> accepted) {
  HRESULT hr = S_OK;
  sink = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
  QueryFilter(sink, &filter);
  sink->SetAcceptedTypes(std::move(accepted));
  // The callback holds this, so the Recorder must stay where it is for as long as its sink can
  // receive samples.
  sink->SetSampleCallback([this](const SINK_SAMPLE &s) {
    Seen seen;
    seen.data.assign(s.pData, s.pData + s.lActual);
    seen.hrTime = s.hrTime, seen.start = s.tStart, seen.stop = s.tStop;
    // The bytes are already copied by now, so the lock covers just the append that Samples() could
    // race with.
    std::lock_guard<std::mutex> lock(lock_);
    samples_.push_back(std::move(seen));
    return S_OK;
  });
}

std::vector<Seen> Recorder::Samples() {
  std::lock_guard<std::mutex> lock(lock_);
  return samples_;
}

// Modules are registered first because ConnectToRegistered later looks the splitter and decoder
// up. With the default range SetByteRange is not called at all, so the source keeps its own
// default.
Graph::Graph(const std::string &recording, LONGLONG rangeBegin, LONGLONG rangeEnd) {
  EnsureModules();
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                             reinterpret_cast<void **>(&graph)),
            S_OK);
  HRESULT hr = S_OK;
  source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
  QueryFilter(source, &sourceFilter);
  std::string reason;
  EXPECT_EQ(source->LoadFile(recording, &reason), S_OK) << reason;
  if (rangeBegin != 0 || rangeEnd != CByteRange::OPEN_END) {
    EXPECT_EQ(source->SetByteRange(rangeBegin, rangeEnd, &reason), S_OK) << reason;
  }
}

Graph::~Graph() {
  // Stopping comes before the members go: audio, declared last, is destroyed first, and a graph
  // still running could deliver a sample to it.
  if (graph) graph->Stop();
}

// Fills splitter, which ConnectVideo and ConnectDecoder both need. A failed ASSERT leaves this
// function only, so a caller that must not go on wraps the call in ASSERT_NO_FATAL_FAILURE.
void Graph::ConnectSplitter() {
  ASSERT_EQ(graph->AddFilter(sourceFilter, L"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(audio.filter, L"audio sink"), S_OK);
  ASSERT_EQ(graph->ConnectToRegistered(source->GetPin(0), &splitter), S_OK) << "no splitter";
  ASSERT_EQ(graph->Connect(Pin(splitter, L"Audio Out"), audio.sink->GetPin(0)), S_OK);
}

// The result is returned unchecked so that a test can expect a refusal.
HRESULT Graph::ConnectVideo(IPin *pin) {
  CComPtr<IPin> videoOut = Pin(splitter, L"Video Out");
  return graph->Connect(videoOut, pin);
}

void Graph::ConnectDecoder(Recorder *pictures) {
  ASSERT_EQ(graph->AddFilter(pictures->filter, L"video sink"), S_OK);
  ASSERT_EQ(graph->ConnectToRegistered(Pin(splitter, L"Video Out"), &decoder), S_OK) << "no decoder";
  ASSERT_EQ(graph->Connect(Pin(decoder, L"XForm Out"), pictures->sink->GetPin(0)), S_OK);
}

LONG Graph::Run(HRESULT *pError) {
  EXPECT_EQ(graph->Run(), S_OK);
  LONG code = 0;
  EXPECT_EQ(graph->WaitForCompletion(kCompletionTimeoutMs, &code), S_OK) << "the stream did not end";
  HRESULT error = S_OK;
  // The error is read before Stop, while the graph is still in the state that ended the wait. A
  // timeout fails the test but still reaches Stop.
  EXPECT_EQ(graph->GetErrorResult(&error), S_OK);
  if (pError) *pError = error;
  EXPECT_EQ(graph->Stop(), S_OK);
  return code;
}

MuxSink::MuxSink() {
  HRESULT hr = S_OK;
  sink = static_cast<CMuxSinkFilter *>(CMuxSinkFilter::CreateInstance(nullptr, &hr));
  QueryFilter(sink, &filter);
}

std::vector<Seen> SplitterPictures(const std::string &recording, LONGLONG rangeBegin, LONGLONG rangeEnd) {
  Graph g(recording, rangeBegin, rangeEnd);
  Recorder video({TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_Urvo)});
  EXPECT_EQ(g.graph->AddFilter(video.filter, L"video sink"), S_OK);
  g.ConnectSplitter();
  EXPECT_EQ(g.ConnectVideo(video.sink->GetPin(0)), S_OK);
  EXPECT_EQ(g.Run(), EC_COMPLETE);
  return video.Samples();
}

std::vector<Bytes> DecodedPictures(const std::string &recording) {
  Graph g(recording);
  Recorder pictures({TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_YV12)});
  g.ConnectSplitter();
  g.ConnectDecoder(&pictures);
  EXPECT_EQ(g.Run(), EC_COMPLETE);
  std::vector<Bytes> out;
  // Samples() returns a copy that lives through the loop, so its buffers can be moved out.
  for (Seen &s : pictures.Samples()) out.push_back(std::move(s.data));
  return out;
}

HRESULT Export(const std::string &recording, const std::string &path, MUX_CONTAINER container, std::string *pReason,
               LONGLONG rangeBegin, LONGLONG rangeEnd) {
  Graph g(recording, rangeBegin, rangeEnd);
  MuxSink mux;
  std::string reason;
  HRESULT hr = mux.sink->SetOutputPath(path, container, &reason);
  EXPECT_EQ(hr, S_OK) << reason;
  EXPECT_EQ(g.graph->AddFilter(mux.filter, L"mux sink"), S_OK);
  g.ConnectSplitter();
  if (SUCCEEDED(hr)) hr = g.ConnectVideo(mux.sink->GetPin(0));
  if (SUCCEEDED(hr)) g.Run();
  // Asked for even when an earlier step failed, so the reason comes from the sink. The return
  // value prefers the first failed step; a run that aborts shows up here, as its event code is not
  // looked at.
  const HRESULT result = mux.sink->GetResult(&reason);
  if (pReason) *pReason = reason;
  return FAILED(hr) ? hr : result;
}

WORD PacketTypeOf(const Seen &sample) {
  SAMPLE_PICTURE picture;
  EXPECT_EQ(FindSamplePicture(sample.data.data(), LONG(sample.data.size()), &picture), S_OK);
  return picture.wPacketType;
}

std::vector<GroupAt> Groups(const std::string &recording) {
  const Bytes file = FileBytes(recording);
  std::vector<GroupAt> groups;
  // Offsets are counted from here, past the file header, so they can be passed straight to Graph
  // as range bounds.
  const BYTE *const pStream = file.data() + StreamFileHeader::kSize;
  const BYTE *const pEnd = file.data() + file.size();
  for (const BYTE *p = pStream; p < pEnd;) {
    const GroupParse parse = ParseGroup(p, pEnd);
    EXPECT_EQ(parse.nResult, PARSE_COMPLETE) << "the recording is not intact at stream byte " << (p - pStream);
    if (parse.nResult != PARSE_COMPLETE) break;
    // A group with no video packet keeps these values: 0 pictures, not key.
    GroupAt g{LONGLONG(p - pStream), 0, false};
    const BYTE *cursor = parse.group.body;
    Extent packet;
    while (NextPacket(parse.group, &cursor, &packet)) {
      const WORD type = LoadLE16(packet.head + PacketHeader::kPacketType);
      if (!IsVideoPacketType(type)) continue;
      // The post-increment lets just the first video packet decide key. A key picture followed by
      // two others gives pictures = 3 and key = true.
      if (g.pictures++ == 0) g.key = type == PACKET_KEY_PICTURE;
    }
    groups.push_back(g);
    p = parse.group.end;
  }
  return groups;
}

// Reads to the end of the output before pclose, so the command is not cut off while still writing.
// Output is appended by length, since raw video may contain zero bytes.
std::string Run(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_TRUE(pipe) << command;
  if (!pipe) return out;
  std::array<char, 1 << 16> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

nlohmann::json Probe(const std::string &path, const std::string &entries) {
  const std::string out =
      Run("ffprobe -v error -select_streams v:0 " + entries + " -of json " + Quote(path) + " 2>&1");
  // With exceptions off, bad JSON gives a discarded value. The command sends its error output into
  // the same string, so the failure message can show it.
  auto json = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << "ffprobe said: " << out;
  return json;
}

std::vector<Bytes> FfmpegPictures(const std::string &path, int width, int height, const std::string &before) {
  // The text in before stands ahead of -i, so ffmpeg applies it to the input. Passthrough keeps it
  // from repeating or dropping pictures to even out the rate, which would spoil the counts.
  const std::string raw = Run("ffmpeg -v error -nostdin -threads 1 " + before + " -i " + Quote(path) +
                              " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
  // yuv420p has a full-size luma plane and two chroma planes of a quarter each: 352 x 288 x 3 / 2
  // = 152064 bytes.
  const size_t size = size_t(width) * size_t(height) * 3 / 2;
  EXPECT_EQ(raw.size() % size, 0u) << "a partial picture";
  std::vector<Bytes> pictures;
  // A partial tail, already reported above, is left out of the result.
  for (size_t at = 0; at + size <= raw.size(); at += size)
    pictures.emplace_back(raw.begin() + long(at), raw.begin() + long(at + size));
  return pictures;
}

}  // namespace muxkit
