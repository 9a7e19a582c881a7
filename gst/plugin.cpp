// libgsturvo: the type finder, urvodemux and urvodec.
#include <gst/gst.h>

#include "gst/typefind.h"
#include "gst/urvodec.h"
#include "gst/urvodemux.h"

#ifndef PACKAGE
// GST_PLUGIN_DEFINE uses PACKAGE, so it needs a value before that macro; one set by the build
// wins.
#define PACKAGE "urvo"
#endif

// The first registration that fails skips the rest and fails the plugin.
static gboolean plugin_init(GstPlugin *plugin) {
  return urvo_type_find_register(plugin) && urvo_demux_register(plugin) && urvo_dec_register(plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, urvo,
                  "Video recorder recordings: type finder, demuxer and decoder", plugin_init, "1.0", "unknown", "urvo",
                  "urvo")
