// Runs a check on every colour path this processor supports, and says
// which ones ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "colour/colour.h"

inline std::vector<ColourPath> RunnablePaths() {
  std::vector<ColourPath> paths;
  for (ColourPath p : {ColourPath::Reference, ColourPath::Sse2, ColourPath::Ssse3, ColourPath::Avx2,
                        ColourPath::Avx512})
    if (ColourPathSupported(p)) paths.push_back(p);
  return paths;
}

inline std::vector<ColourPath> FastPaths() {
  std::vector<ColourPath> paths;
  for (ColourPath p : RunnablePaths())
    if (p != ColourPath::Reference) paths.push_back(p);
  return paths;
}

// Restores the default path when a test is done with forcing one.
class PathGuard {
 public:
  PathGuard() : saved_(GetColourPath()) {}
  ~PathGuard() { SetColourPath(saved_); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  ColourPath saved_;
};

// Names, on a line of its own, every path this processor cannot run, so
// that a check left out is seen in the output rather than passed silently.
inline void PrintPathsNotRun() {
  std::vector<ColourPath> missing;
  for (ColourPath p : {ColourPath::Reference, ColourPath::Sse2, ColourPath::Ssse3, ColourPath::Avx2,
                        ColourPath::Avx512})
    if (!ColourPathSupported(p)) missing.push_back(p);
  if (missing.empty()) return;
  std::printf("[ not run  ]");
  for (ColourPath p : missing) std::printf(" %s", ColourPathName(p));
  std::printf(" (this processor cannot run %s)\n", missing.size() == 1 ? "it" : "them");
}

template <typename F>
void ForEachPath(const std::vector<ColourPath>& paths, F&& check) {
  PathGuard guard;
  std::printf("[ paths    ]");
  for (ColourPath p : paths) std::printf(" %s", ColourPathName(p));
  std::printf("\n");
  PrintPathsNotRun();
  for (ColourPath p : paths) {
    ASSERT_TRUE(SetColourPath(p)) << ColourPathName(p);
    SCOPED_TRACE(ColourPathName(p));
    check(p);
  }
}
