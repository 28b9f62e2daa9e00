-- remove full video index segment source kind
-- This rebuild must run with foreign keys off (the migration runner's setting):
--  * the rename moves the table aside and SQLite rewrites the source_segment_id references
--    of transcriptions, scenes, chapters and video_canonical_moments to follow it;
--  * dropping the moved table then leaves those values alone, whereas with foreign keys on
--    the drop would delete its rows first and ON DELETE SET NULL would clear every reference.
-- Version 114 recreates video_index_segments_old so that the references resolve again.
-- The guard stops the migration (rolled back, nothing lost) if foreign keys are on.
CREATE TEMP TABLE migration_113_guard (
    foreign_keys INTEGER CONSTRAINT foreign_keys_must_be_off_for_segment_rebuild CHECK (foreign_keys = 0)
);
INSERT INTO migration_113_guard (foreign_keys) SELECT foreign_keys FROM pragma_foreign_keys;
DROP TABLE migration_113_guard;
ALTER TABLE video_index_segments RENAME TO video_index_segments_old;
CREATE TABLE video_index_segments (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_ms INTEGER NOT NULL CHECK (start_ms >= 0),
    end_ms INTEGER NOT NULL,
    label TEXT,
    source_kind TEXT NOT NULL CHECK (source_kind IN ('user', 'auto')),
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'queued', 'processing', 'indexed', 'failed')),
    last_error TEXT,
    requested_options_json TEXT,
    indexed_options_json TEXT,
    progress_percent INTEGER,
    status_phase TEXT,
    status_message TEXT,
    status_log TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (end_ms > start_ms)
);
INSERT INTO video_index_segments (
    id, video_id, start_ms, end_ms, label, source_kind, status, last_error, requested_options_json,
    indexed_options_json, progress_percent, status_phase, status_message, status_log, created_at, updated_at)
SELECT id, video_id, start_ms, end_ms, label,
       CASE WHEN source_kind = 'full' THEN 'user' ELSE source_kind END,
       status, last_error, requested_options_json, indexed_options_json, progress_percent,
       status_phase, status_message, status_log, created_at, updated_at
FROM video_index_segments_old;
DROP TABLE video_index_segments_old;
CREATE INDEX IF NOT EXISTS idx_video_index_segments_video_time ON video_index_segments(video_id, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_video_index_segments_video_status ON video_index_segments(video_id, status, source_kind);
