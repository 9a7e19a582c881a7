// Mistrava: linked for completeness, never selected by any stream. It has
// no decoder behind it, so every call reports failure and touches nothing.
#include "engines/engines.h"

extern "C" {

int32_t MsInitVideoDecoder(void) { return 0; }
int32_t MsSetQuantValue(uint32_t, uint32_t, uint32_t) { return 0; }
int32_t MsExpandVideoGroup(const uint8_t *, uint32_t, uint8_t *) { return 0; }
int32_t MsReleaseVideoDecoder(void) { return 0; }

}  // extern "C"
