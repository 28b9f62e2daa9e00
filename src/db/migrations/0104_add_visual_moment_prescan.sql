-- add visual moment prescan
CREATE TABLE IF NOT EXISTS video_visual_moment_prescans (
    video_id TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','prescanning','provisional_ready','refining','ready','failed','complete','degraded')),
    score_version INTEGER NOT NULL DEFAULT 1,
    packet_count INTEGER NOT NULL DEFAULT 0,
    cut_count INTEGER NOT NULL DEFAULT 0,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    input_hash TEXT,
    packet_summary_json TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS visual_moment_candidates (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    candidate_kind TEXT NOT NULL CHECK (candidate_kind IN ('shot','moment','keeper')),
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
CREATE INDEX IF NOT EXISTS idx_visual_moment_candidates_video_start ON visual_moment_candidates(video_id, start_time);
CREATE INDEX IF NOT EXISTS idx_visual_moment_candidates_video_kind_keeper ON visual_moment_candidates(video_id, candidate_kind, keeper_score DESC);
