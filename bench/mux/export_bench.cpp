// mux_export_bench RECORDING OUT.mkv|.mp4|.mov
//
// Exports the recording's video through source, splitter and mux sink,
// with the splitter found through a private registry as the player finds
// it (the module in ../lib beside this program), and prints the pictures
// written. The output must not exist yet.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/graph.h"
#include "framework/modload.h"
#include "framework/registry.h"
#include "io/mux_sink.h"
#include "io/sink.h"
#include "io/source.h"

namespace fs = std::filesystem;

namespace {

int Fail(const std::string &why) {
  std::fprintf(stderr, "mux_export_bench: %s\n", why.c_str());
  return 1;
}

// The query adds a reference and the returned CComPtr takes it over, so the object stays alive
// while main goes on making calls through the raw pointer that IBaseFilter does not offer.
template <class T>
CComPtr<IBaseFilter> FilterOf(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return Fail("usage: mux_export_bench RECORDING OUT");
  const std::string recording = argv[1], out = argv[2];

  const char *tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp needs the six trailing X characters and overwrites
  // them in place, so from then on dir holds the real folder name.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/urvo-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return Fail("cannot make a registry folder");
  // Removes the registry folder on each later return from main. Being declared ahead of the graph
  // and the filters, it is destroyed after them. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  if (FAILED(CRegistry::Instance().Open(dir + "/registry"))) return Fail("cannot open a registry");
  // Resolved from the program's own location, not the working directory:
  // /opt/x/bin/mux_export_bench leads to /opt/x/lib/libOmbrix.so.
  const fs::path module = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" / "libOmbrix.so";
  void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return Fail(dlerror());
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
  if (!reg || FAILED(reg())) return Fail(module.string() + ": registration failed");
  dlclose(h);

  CComPtr<IGraphControl> graph;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                              reinterpret_cast<void **>(&graph))))
    return Fail("no graph");
  HRESULT hr = S_OK;
  auto *source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
  CComPtr<IBaseFilter> sourceFilter = FilterOf(source);
  auto *mux = static_cast<CMuxSinkFilter *>(CMuxSinkFilter::CreateInstance(nullptr, &hr));
  CComPtr<IBaseFilter> muxFilter = FilterOf(mux);
  auto *audio = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
  CComPtr<IBaseFilter> audioFilter = FilterOf(audio);
  std::string reason;
  if (FAILED(source->LoadFile(recording, &reason))) return Fail(reason);
  if (FAILED(mux->SetOutputPath(out, ContainerFromPath(out), &reason))) return Fail(reason);
  graph->AddFilter(sourceFilter, L"source");
  graph->AddFilter(muxFilter, L"mux sink");
  graph->AddFilter(audioFilter, L"audio");
  CComPtr<IBaseFilter> splitter;
  if (FAILED(graph->ConnectToRegistered(source->GetPin(0), &splitter))) return Fail("no splitter");
  CComPtr<IPin> video, sound;
  splitter->FindPin(L"Video Out", &video);
  splitter->FindPin(L"Audio Out", &sound);
  // Video is required, sound is not. The null test comes first so that Connect is never called
  // without a pin.
  if (!video || FAILED(graph->Connect(video, mux->GetPin(0)))) {
    mux->GetResult(&reason);
    return Fail(recording + ": " + reason);
  }
  // The result is ignored on purpose of the export: a recording without sound, or one whose sound
  // cannot be connected, still gets its video written.
  if (sound) graph->Connect(sound, audio->GetPin(0));
  LONG code = 0;
  // Run only starts the graph, so the wait is what holds main until the recording has been played
  // through. The completion code is not examined; whether the export succeeded is taken from the
  // mux sink's own result after Stop.
  if (FAILED(graph->Run()) || FAILED(graph->WaitForCompletion(INFINITE, &code))) return Fail("the run failed");
  graph->Stop();
  if (FAILED(mux->GetResult(&reason))) return Fail(recording + ": " + reason);
  std::printf("pictures: %lld\n", static_cast<long long>(mux->GetStatistics().cPictures));
  return 0;
}
