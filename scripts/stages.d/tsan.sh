# Sourced by scripts/test.sh: the stress tests under ThreadSanitizer.
# Every test labelled "stress" runs; a race report fails it.
stage "thread sanitizer build (clang, TSan): stress tests"
(
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0
  build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DURVO_SANITIZE=thread
  ctest --test-dir build/tsan -L stress --output-on-failure -j "$JOBS" --no-tests=error
)
