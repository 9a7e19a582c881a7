# Sourced by scripts/test.sh: every fuzz target for a bounded time under
# AddressSanitizer and UndefinedBehaviorSanitizer; any finding fails.
stage "fuzz targets (clang, libFuzzer, ASan + UBSan)"
bash "$ROOT/scripts/fuzz.sh" 45
