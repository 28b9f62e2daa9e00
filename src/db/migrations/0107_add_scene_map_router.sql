-- add scene map router
ALTER TABLE video_visual_moment_prescans ADD COLUMN video_mode TEXT;
ALTER TABLE video_visual_moment_prescans ADD COLUMN route_kind TEXT;
ALTER TABLE video_visual_moment_prescans ADD COLUMN route_confidence REAL;
ALTER TABLE video_visual_moment_prescans ADD COLUMN motion_distribution REAL;
ALTER TABLE video_visual_moment_prescans ADD COLUMN cut_density REAL;
ALTER TABLE video_visual_moment_prescans ADD COLUMN global_variance REAL;
ALTER TABLE video_visual_moment_prescans ADD COLUMN camera_stability REAL;
CREATE TABLE IF NOT EXISTS video_scene_maps (
    video_id TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
    scene_map_version INTEGER NOT NULL DEFAULT 1,
    scene_map_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
-- Widening the kind CHECK needs a rebuild. No table references the candidates, and the old
-- table (with its indexes) is dropped before the indexes are created again.
ALTER TABLE visual_moment_candidates RENAME TO visual_moment_candidates_old;
CREATE TABLE visual_moment_candidates (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    candidate_kind TEXT NOT NULL CHECK (candidate_kind IN ('shot','moment','keeper','rare_event')),
    boundary_score REAL NOT NULL,
    keeper_score REAL NOT NULL,
    stability_score REAL NOT NULL,
    residual_motion_score REAL NOT NULL,
    blur_penalty REAL NOT NULL,
    exposure_penalty REAL NOT NULL,
    packet_surprise REAL NOT NULL,
    novelty_score REAL NOT NULL,
    source_cut_frame_index INTEGER,
    source_frame_count INTEGER NOT NULL DEFAULT 0,
    provisional INTEGER NOT NULL DEFAULT 1,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO visual_moment_candidates (
    id, video_id, start_time, end_time, candidate_kind, boundary_score, keeper_score, stability_score,
    residual_motion_score, blur_penalty, exposure_penalty, packet_surprise, novelty_score,
    source_cut_frame_index, source_frame_count, provisional, metadata_json, created_at, updated_at)
SELECT id, video_id, start_time, end_time, candidate_kind, boundary_score, keeper_score, stability_score,
       residual_motion_score, blur_penalty, exposure_penalty, packet_surprise, novelty_score,
       source_cut_frame_index, source_frame_count, provisional, metadata_json, created_at, updated_at
FROM visual_moment_candidates_old;
DROP TABLE visual_moment_candidates_old;
CREATE INDEX IF NOT EXISTS idx_visual_moment_candidates_video_start ON visual_moment_candidates(video_id, start_time);
CREATE INDEX IF NOT EXISTS idx_visual_moment_candidates_video_kind_keeper ON visual_moment_candidates(video_id, candidate_kind, keeper_score DESC);
