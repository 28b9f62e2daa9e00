-- add frame sets
CREATE TABLE IF NOT EXISTS frame_sets (
    id TEXT PRIMARY KEY,
    video_id TEXT REFERENCES videos(id) ON DELETE SET NULL,
    video_path TEXT NOT NULL,
    source_fingerprint TEXT NOT NULL,
    segment_start_ms INTEGER,
    segment_end_ms INTEGER,
    sampling_profile TEXT NOT NULL,
    pixel_profile TEXT NOT NULL,
    resize_width INTEGER,
    resize_height INTEGER,
    decoder_version TEXT NOT NULL,
    frame_count INTEGER NOT NULL DEFAULT 0,
    manifest_path TEXT NOT NULL,
    cache_key TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_frame_sets_cache_key ON frame_sets(cache_key);
CREATE INDEX IF NOT EXISTS idx_frame_sets_video_id ON frame_sets(video_id);
CREATE TABLE IF NOT EXISTS model_runs (
    id TEXT PRIMARY KEY,
    frame_set_id TEXT NOT NULL REFERENCES frame_sets(id) ON DELETE CASCADE,
    run_kind TEXT NOT NULL,
    model_id TEXT NOT NULL,
    processor_hash TEXT,
    prompt_hash TEXT,
    input_cache_key TEXT NOT NULL,
    artifact_path TEXT,
    result_json TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_model_runs_frame_set_id ON model_runs(frame_set_id);
CREATE INDEX IF NOT EXISTS idx_model_runs_run_kind ON model_runs(run_kind);
