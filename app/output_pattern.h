// Output names for a batch: one pattern per output, filled in for each
// recording.
//
//   {stem}   the recording's file name without its last extension
//            (rec/cam1.urvo: cam1; rec/a.b.urvo: a.b)
//   {name}   the recording's file name with its extension (cam1.urvo)
//   {dir}    the recording's folder as it was given (rec; "." for a bare
//            name), so '{dir}/{stem}.mkv' writes beside each recording
//   {index}  the recording's place in the batch, counted from 1, padded
//            with zeros to the width of the batch's size (01 to 64 in a
//            batch of 64, so the names sort in batch order)
//   {{ }}    a literal brace
//
// A '{' that starts none of these is refused, so a typo cannot turn into
// one file for every recording.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace urvo::app {

// Whether `text` holds a placeholder (a pattern, not a plain name).
bool HasPlaceholder(const std::string &text);

// Throws UsageError naming `what` (the option) for an unknown
// placeholder or an unclosed brace.
void CheckPattern(const std::string &what, const std::string &pattern);

// `index` counts from 1; `count` is the batch's size (for the padding).
std::string ExpandPattern(const std::string &pattern, const std::string &recording, size_t index, size_t count);

}  // namespace urvo::app
