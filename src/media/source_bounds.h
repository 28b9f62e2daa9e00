// The bounds every decode of a source file runs under, in process and in the
// ffmpeg and ffprobe children that read it: the largest picture
// (kMaxPicturePixels), decoder threads chosen from the picture size, and the
// address space a child may map. One owner, so that the thumbnail, the
// probes, the scene candidates, the frame sets and the proxy encode cannot
// drift apart; and one reading of how such a child failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process/command.h"

namespace zarvo::media {

// The address space of a tool child that decodes a source: a backstop
// behind the decoder's picture bound, far above what a bounded 8K decode
// beside x264 maps (one 8192 x 8192 picture is 96 MiB; references, frame
// threads and the encoder's lookahead stay below 3 GiB), far below what a
// hostile stream would take.
inline constexpr std::uint64_t kToolAddressSpace = std::uint64_t{8} << 30;

// The input options that bound a child's decoder, to be placed before its
// "-i": "-max_pixels" with kMaxPicturePixels, and "-threads" with
// `decoder_threads` when that is above 0.
std::vector<std::string> source_decode_arguments(int decoder_threads);

// Sets kToolAddressSpace on `command`.
void bound_tool_child(platform::process::Command& command);

// The source's header read in process before a child decodes it: a path
// that is no regular file (a FIFO would keep the child waiting until its
// time limit), a file that does not open in time, or pictures past the
// bound are refused with their cause ("<lead>: not a regular file", kinds
// kInvalidInput and kTimeout). Otherwise the decoder threads for its
// pictures (decoder_threads_for); a container the in-process read does not
// know is left to the child, with the threads of an unknown size. A Motion
// JPEG stream's first picture is read for the size its own header states,
// which the container's need not match.
Result<int> admit_source(std::string_view path, std::string_view lead);

// What ended a failed decoding child, from its standard error, leading with
// the cause rather than the decoder's complaints that follow it: "out of
// memory (...)" when an allocation failed, else "pictures of WxH are larger
// than the 8192x8192 ..." when the picture bound refused them; none when the
// text shows neither.
std::optional<std::string> decode_failure_cause(std::string_view stderr_text);

// Whether `message` holds a cause decode_failure_cause gave: a run again
// (without sound, say) would meet the same bound.
bool names_decode_bound(std::string_view message);

}  // namespace zarvo::media
