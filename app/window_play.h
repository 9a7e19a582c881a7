// The window run mode of urvo-play: one or more sessions (one graph each,
// up to 16) presenting into the cells of one SDL window, all on one
// reference clock, steered from the window's keys.
//
// The SDL event loop runs on the calling (main) thread; every session
// runs on a thread of its own and its graph is steered only through its
// SessionControl, never from a streaming thread. Positions are kept here
// as one shared time: while playing, position = clock - anchor, and
// session i's graph runs at tStart = anchor + base_i, where base_i is the
// time in its recording its stream restarted at (0, or the presentation
// time of the key group its last seek landed on: the key-group map of
// demux/index.h gives the group for the time asked, and the splitter
// restarts exactly there). So pause, resume and seeks keep every cell in
// step whatever each recording's key groups.
//
// Keys: space pause/resume, left/right 10 s back/forward, up/down 1 min
// forward/back, '.' one picture forward while paused (while playing it
// pauses), f fullscreen, q or Esc quit. The title shows the file name (or
// the count of recordings) and the position.
//
// A test hook: `script` names a file of commands, one a line, carried out
// in order between events: `key NAME` pushes that key as an SDL event
// (space, left, right, up, down, period, f, q, escape); `wait-held` waits
// until every cell's graph is paused on a held picture; `wait-shown N`
// until every cell has shown N pictures; `wait-ms N`; `report` writes
// "script: position=S paused=0|1 fullscreen=0|1 title=T" and one "script: cell=I picture=N
// state=..." line per cell to stderr; `capture I FILE` writes what the
// window drew for cell I (or the whole window for `window`) as a binary
// PPM. A failed wait ends the run
// with an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session.h"
#include "app/signals.h"

namespace urvo::app {

struct WindowPlayOptions {
  bool fullscreen = false;
  std::string render_driver;  // SDL's choice when empty
  std::string script;         // the test hook's command file, when given
  bool following = false;     // the files grow: each seek maps them again
};

struct WindowCell {
  std::string recording;
  PlaybackSession *session = nullptr;  // the caller's; SetPresenter and SetControl are called here
  int width = 0, height = 0;           // of its pictures, for a failed cell's mark
};

struct WindowCellOutcome {
  std::optional<SessionResult> result;
  std::string failure;  // the reason it did not play, when it did not
};

// Whether SDL finds a display (a video driver that initialises); the
// reason in *why when not.
bool WindowDisplayPresent(std::string *why);

// Plays every cell until all have ended, the user quits or `cancel` is
// set. Throws ToolError when the window cannot be made, or the script
// fails. A recording that fails is marked in its cell (dark red), its
// reason goes to stderr at once, and the others play on.
std::vector<WindowCellOutcome> PlayInWindow(const std::vector<WindowCell> &cells, const WindowPlayOptions &options,
                                            CancelToken *cancel);

}  // namespace urvo::app
