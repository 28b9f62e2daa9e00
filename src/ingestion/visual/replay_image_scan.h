// The replay image scan: when a run reuses the scenes an earlier run stored,
// every image the library already holds for the video (scene, highlight,
// video and candidate thumbnails, earlier face source frames) is fed to the
// face stage instead of decoding the video. Thumbnails still stored inside
// the database are moved to the thumbnail store on the way, and every
// reference to them across the library is rewritten.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "ingestion/visual/pipeline_records.h"
#include "ingestion/visual/pipeline_stages.h"

namespace zarvo::ingestion::visual {

inline constexpr std::string_view kZarvoThumbnailPrefix = "zarvo://thumbnail/";

// Reference -> time in seconds; a later source naming the same image wins.
using ReplayImageSet = std::map<std::string, double, std::less<>>;

// Every image the database holds for the video; failed reads add nothing.
ReplayImageSet collect_replay_images(db::DbPool& pool, std::string_view video_id);

// Moves one stored thumbnail to the store (through `store`) and points every
// listed column at the new file; the new path, none when there is nothing
// to move, or the store's error.
Result<std::optional<std::string>> lazy_migrate_zarvo_thumbnail_id(const JpegStore& store, db::DbPool& pool,
                                                                   std::string_view reference);

// Progress of image i of n (from 1): truncated percentage, at most 99.
std::uint8_t replay_scan_progress(std::size_t i, std::size_t n);

struct ReplayScanIo {
  StageReporting reporting;  // no status and no migration without an application
  db::DbPool pool;
  CancelFlag abort_flag;
  std::optional<concurrency::BoundedChannel<PipelineFaceResult>::Sender> face_input;
  std::shared_ptr<PipelineSafetyManager> safety;
  bool faces_enabled = false;
  JpegStore store;
};

// Always succeeds; stops early only on the abort flag.
void run_replay_image_scan(ReplayScanIo io);

}  // namespace zarvo::ingestion::visual
