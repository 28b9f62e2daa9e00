/*
 * Packs a scene list into a zstd-compressed JSON text and reads it back. Going out, each scene is
 * turned into JSON and fed to the compressor piece by piece; coming in, the text is inflated whole
 * and then parsed. Both directions count uncompressed bytes against a limit given by the caller,
 * so a small input cannot grow without bound. Failures come back as errors, and no partial result
 * is handed out.
 */
#include "storage/scene_storage.h"

#include <cmath>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <zstd.h>

#include "base/json/reader.h"

namespace zarvo::storage {
namespace {

constexpr const char* kSerializeFailed = "Failed to serialize scenes";
constexpr const char* kCompressFailed = "Failed to compress scenes";
constexpr const char* kDecompressFailed = "Failed to decompress/deserialize scenes";

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Expects a code for which ZSTD_isError is true; other return values are byte counts or hints.
Error zstd_error(size_t code) { return Error(ZSTD_getErrorName(code), ErrorKind::kIo); }

Error too_long(std::uint64_t max_text_bytes) {
  return Error(fmt::format("scene list text is longer than {} bytes", max_text_bytes), ErrorKind::kInvalidInput);
}

// Streams JSON pieces into one zstd frame; the JSON text never exists whole.
class FrameWriter {
 public:
  // The level is set before any data goes in, so it holds for the whole frame.
  static Result<FrameWriter> create(std::uint64_t max_text_bytes) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
    if (!ctx) return make_error("zstd compressor could not be created", ErrorKind::kIo);
    size_t rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel,
                                       kSceneListCompressionLevel);
    if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
    return FrameWriter(std::move(ctx), max_text_bytes);
  }

  // Counts the piece before compressing it, so the one that crosses the limit never reaches the
  // frame. Reaching the limit exactly is allowed: with a limit of 10, pieces of 6 and 4 bytes pass
  // and one more byte fails. After an error the frame is unfinished and has to be dropped.
  Status write(std::string_view piece) {
    written_ += piece.size();
    if (written_ > max_text_bytes_) return std::unexpected(too_long(max_text_bytes_));
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    // One call may take only part of the piece, since it has a single chunk of output room; zstd
    // moves in.pos forward by what it took.
    while (in.pos < in.size) {
      size_t rc = drain(&in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
    }
    return ok();
  }

  // Ends the frame. zstd returns how much it still has to flush, so only 0 means the frame is
  // complete. The output is moved out, so this is the last call on a writer.
  Result<std::vector<uint8_t>> finish() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      size_t remaining = drain(&in, ZSTD_e_end);
      if (ZSTD_isError(remaining)) return std::unexpected(zstd_error(remaining));
      if (remaining == 0) return std::move(out_);
    }
  }

 private:
  FrameWriter(std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx, std::uint64_t max_text_bytes)
      : ctx_(std::move(ctx)), max_text_bytes_(max_text_bytes) {}

  // Grows the output by one chunk, lets zstd write into the new tail, then cuts it back to what
  // was written: 100 bytes held and 30 produced leave 130. The pointer is taken after the resize,
  // which may move the buffer.
  size_t drain(ZSTD_inBuffer* in, ZSTD_EndDirective mode) {
    const size_t chunk = ZSTD_CStreamOutSize();
    size_t start = out_.size();
    out_.resize(start + chunk);
    ZSTD_outBuffer out{out_.data() + start, chunk, 0};
    size_t rc = ZSTD_compressStream2(ctx_.get(), &out, in, mode);
    out_.resize(start + out.pos);
    return rc;
  }

  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx_;
  std::uint64_t max_text_bytes_;
  // Bytes of JSON text taken in, not of compressed output.
  std::uint64_t written_ = 0;
  std::vector<uint8_t> out_;
};

// A required time written as null could never be read back: refuse it here
// rather than store a list that no reader accepts.
Status check_times(const Scene& scene) {
  if (!std::isfinite(scene.start_time)) {
    return make_errorf(ErrorKind::kInvalidInput, "scene {} has a non-finite startTime", scene.id);
  }
  if (!std::isfinite(scene.end_time)) {
    return make_errorf(ErrorKind::kInvalidInput, "scene {} has a non-finite endTime", scene.id);
  }
  return ok();
}

// Writes the outer object by hand so that only one scene's text is in memory at a time. Two scenes
// A and B with version 1 give {"scenes":[A,B],"version":1}; the keys and their order match what
// scene_list_from_json reads.
Status write_list(FrameWriter& frame, const CompressedSceneList& list) {
  ZARVO_TRY(frame.write("{\"scenes\":["));
  for (size_t i = 0; i < list.scenes.size(); ++i) {
    // Earlier scenes may already be in the frame when this fails; the caller then discards the
    // writer with everything in it.
    ZARVO_TRY(check_times(list.scenes[i]));
    if (i) ZARVO_TRY(frame.write(","));
    ZARVO_TRY(frame.write(scene_to_json(list.scenes[i])));
  }
  return frame.write(fmt::format("],\"version\":{}}}", list.version));
}

Result<std::string> inflate(std::span<const uint8_t> bytes, std::uint64_t max_text_bytes) {
  // A first frame that declares a larger content fails before any work.
  const unsigned long long declared = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  // The two special values are very large unsigned numbers and would look like oversized content
  // if not excluded. With either one, the decoder and the running count below decide.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > max_text_bytes) {
    return std::unexpected(too_long(max_text_bytes));
  }
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return make_error("zstd decompressor could not be created", ErrorKind::kIo);
  std::string text;
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  // Every chunk is counted before it is kept, so no more than the cap (and
  // one chunk) is ever held, whatever the frames declare or omit.
  auto keep = [&](const ZSTD_outBuffer& out) -> Status {
    if (text.size() + out.pos > max_text_bytes) return std::unexpected(too_long(max_text_bytes));
    text.append(chunk.data(), out.pos);
    return ok();
  };
  size_t pending = 0;  // non-zero while a frame is unfinished
  while (in.pos < in.size) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    // Returns 0 once a frame is fully decoded and flushed; if input remains, the next call starts
    // another frame, whose text is appended to the same string.
    pending = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(pending)) return std::unexpected(zstd_error(pending));
    ZARVO_TRY(keep(out));
  }
  // Flush what the decoder still holds for the last frame.
  while (pending != 0) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    pending = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(pending)) return std::unexpected(zstd_error(pending));
    ZARVO_TRY(keep(out));
    // All input is used up by now, so a call that yields nothing while the frame is still open
    // means the data was cut short. Stopping here avoids asking again for bytes that cannot come.
    if (out.pos == 0 && pending != 0) return make_error("incomplete zstd frame", ErrorKind::kParse);
  }
  return text;
}

Result<CompressedSceneList> scene_list_from_json(std::string_view text) {
  return json::read_record<CompressedSceneList>(
      text, "CompressedSceneList", [](json::ObjectReader& r, CompressedSceneList& list) {
        r.field("scenes", list.scenes);
        r.field("version", list.version);
      });
}

}  // namespace

// The context on an error tells the stage: anything that fails while scenes are being written, the
// size limit included, reads as a serialize failure, and only ending the frame reads as a compress
// failure.
Result<std::vector<uint8_t>> CompressedSceneList::compress(std::uint64_t max_text_bytes) const {
  ZARVO_ASSIGN_OR_RETURN(FrameWriter frame, FrameWriter::create(max_text_bytes));
  if (auto written = write_list(frame, *this); !written) {
    return std::unexpected(std::move(written.error()).with_context(kSerializeFailed));
  }
  return with_context(frame.finish(), kCompressFailed);
}

// The limit applies to the inflated text, so it must be no smaller than the text that was packed:
// a list of 5 MB of JSON is refused under a limit of 4 MB, however small its compressed form.
Result<CompressedSceneList> CompressedSceneList::decompress(std::span<const uint8_t> bytes,
                                                            std::uint64_t max_text_bytes) {
  auto text = inflate(bytes, max_text_bytes);
  if (!text) return std::unexpected(std::move(text.error()).with_context(kDecompressFailed));
  return with_context(scene_list_from_json(*text), kDecompressFailed);
}

}  // namespace zarvo::storage
