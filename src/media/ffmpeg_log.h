// FFmpeg's own messages (a filter's per-frame notes, a decoder's warnings)
// go through our logging layer rather than straight to stderr, where they
// would interleave with a program's console lines.
#pragma once

namespace zarvo::media {

// Installs, once per process, the FFmpeg log callback that forwards each
// complete line under the visual pipeline's target: FFmpeg's errors as
// errors, warnings as warnings, its informational notes (scdet's per-cut
// lines among them) as debug and anything chattier as trace. Safe to call
// from any thread and any number of times; FFmpeg may call the callback from
// its own threads, so partial lines are kept per thread until they end.
void route_ffmpeg_log();

}  // namespace zarvo::media
