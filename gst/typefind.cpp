// The type finder "urvo": a recording for any file name. MAXIMUM only when
// the header and the group behind it both hold; a header alone is only
// possible, so a stream of another format that happens to start with the
// same words is not taken from it.
#include <gst/gst.h>

#include "gst/recording_probe.h"
#include "gst/typefind.h"

namespace {

void urvo_type_find(GstTypeFind *find, gpointer) {
  gsize size = RECORDING_PROBE_SIZE;
  const guint8 *data = gst_type_find_peek(find, 0, guint(size));
  if (!data) {
    // A file shorter than the probe: look at what it has.
    const guint64 length = gst_type_find_get_length(find);
    if (length < StreamFileHeader::kSize || length >= RECORDING_PROBE_SIZE) return;
    size = gsize(length);
    data = gst_type_find_peek(find, 0, guint(size));
    if (!data) return;
  }
  switch (MatchRecording(data, size)) {
    case RECORDING_GROUP:
      gst_type_find_suggest_empty_simple(find, GST_TYPE_FIND_MAXIMUM, URVO_RECORDING_CAPS);
      break;
    case RECORDING_HEADER:
      gst_type_find_suggest_empty_simple(find, GST_TYPE_FIND_POSSIBLE, URVO_RECORDING_CAPS);
      break;
    case RECORDING_NONE:
      break;
  }
}

}  // namespace

gboolean urvo_type_find_register(GstPlugin *plugin) {
  GstCaps *caps = gst_caps_new_empty_simple(URVO_RECORDING_CAPS);
  const gboolean ok = gst_type_find_register(plugin, "urvo", GST_RANK_PRIMARY, urvo_type_find, "urvo", caps,
                                             nullptr, nullptr);
  gst_caps_unref(caps);
  return ok;
}
