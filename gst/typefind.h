// The type finder and the caps it gives a recording, which urvodemux's
// sink pad takes.
#pragma once

#include <gst/gst.h>

#define URVO_RECORDING_CAPS "video/x-urvo-recording"

gboolean urvo_type_find_register(GstPlugin *plugin);
