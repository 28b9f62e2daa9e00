-- curation duplicate relink geo
ALTER TABLE videos ADD COLUMN curation_state TEXT NOT NULL DEFAULT 'keep';
CREATE INDEX IF NOT EXISTS idx_videos_curation_state ON videos(curation_state);
CREATE TABLE IF NOT EXISTS duplicate_ignore_rules (
    id TEXT PRIMARY KEY NOT NULL,
    left_video_id TEXT NOT NULL,
    right_video_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (left_video_id, right_video_id)
);
CREATE TABLE IF NOT EXISTS duplicate_candidates (
    id TEXT PRIMARY KEY NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    mode TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.0,
    existing_video_id TEXT NOT NULL,
    candidate_video_id TEXT NOT NULL,
    reason_json TEXT,
    action_taken TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    resolved_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_duplicate_candidates_pair_mode ON duplicate_candidates(existing_video_id, candidate_video_id, mode);
CREATE INDEX IF NOT EXISTS idx_duplicate_candidates_status_mode ON duplicate_candidates(status, mode, updated_at DESC);
CREATE TABLE IF NOT EXISTS source_relink_audit (
    id TEXT PRIMARY KEY NOT NULL,
    source_id TEXT NOT NULL,
    old_root TEXT NOT NULL,
    new_root TEXT NOT NULL,
    updated_videos_count INTEGER NOT NULL DEFAULT 0,
    missing_after_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_source_relink_audit_source ON source_relink_audit(source_id, created_at DESC);
CREATE TABLE IF NOT EXISTS video_geolocations (
    video_id TEXT PRIMARY KEY NOT NULL,
    latitude REAL NOT NULL,
    longitude REAL NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.0,
    source TEXT NOT NULL,
    source_details_json TEXT,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_video_geolocations_lat_lng ON video_geolocations(latitude, longitude);
