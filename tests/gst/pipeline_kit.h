// Pipelines for the plugin's tests: the environment that points
// GStreamer at the built plugin and a registry of the test's own, runs to
// the end with the bus messages kept, and urvo-play's outputs to compare
// against.
#pragma once

#include <gst/gst.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/scratch.h"
#include "tests/gst/gst_kit.h"

namespace gsttest {

// Before gst_init: the plugin from the build, a registry in the scratch
// folder, no forked registry scanner that would outlive a failing test.
inline void PrepareGstEnvironment() {
  const std::string registry = (urvo::test::ScratchDir() / "gst-registry.bin").string();
  setenv("GST_REGISTRY", registry.c_str(), 1);
  setenv("GST_PLUGIN_PATH", URVO_GST_PLUGIN_DIR, 1);
  setenv("GST_REGISTRY_FORK", "no", 1);
}

struct RunResult {
  bool eos = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

inline std::string MessageText(GstMessage *message) {
  GError *error = nullptr;
  gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    gst_message_parse_error(message, &error, &debug);
  else
    gst_message_parse_warning(message, &error, &debug);
  std::string text = error ? error->message : "";
  g_clear_error(&error);
  g_free(debug);
  return text;
}

// Plays a pipeline to EOS or the first error (30 s at most).
inline RunResult RunToEnd(GstElement *pipeline) {
  RunResult result;
  GstBus *bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (;;) {
    GstMessage *m = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
    if (!m) {
      result.errors.push_back("timed out");
      break;
    }
    const GstMessageType type = GST_MESSAGE_TYPE(m);
    if (type == GST_MESSAGE_WARNING) {
      result.warnings.push_back(MessageText(m));
      gst_message_unref(m);
      continue;
    }
    if (type == GST_MESSAGE_EOS) result.eos = true;
    if (type == GST_MESSAGE_ERROR) result.errors.push_back(MessageText(m));
    gst_message_unref(m);
    break;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  return result;
}

inline RunResult RunLaunch(const std::string &description) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    RunResult r;
    r.errors.push_back(std::string("cannot build: ") + (error ? error->message : "?"));
    g_clear_error(&error);
    return r;
  }
  g_clear_error(&error);
  RunResult r = RunToEnd(pipeline);
  gst_object_unref(pipeline);
  return r;
}

inline std::string Scratch(const std::string &name) { return (urvo::test::ScratchDir() / name).string(); }

// Runs a command line; its standard output, or throws.
inline std::string Capture(const std::string &command, int *status = nullptr) {
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

// urvo-play's output for a recording with these arguments, made once.
inline const Bytes &PlayerOutput(const std::string &recording, const std::string &args) {
  static std::map<std::string, Bytes> cache;
  const std::string key = recording + "|" + args;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const std::string out = Scratch("play-" + std::to_string(cache.size()) + ".out");
  int status = 0;
  const std::string log = Capture(std::string(URVO_PLAY_PATH) + " -q " + DataPath(recording) + " " + args + " " + out, &status);
  if (status != 0) throw std::runtime_error("urvo-play failed: " + log);
  return cache[key] = ReadFile(out);
}

}  // namespace gsttest
