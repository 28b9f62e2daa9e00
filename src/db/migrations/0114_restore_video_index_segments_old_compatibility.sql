-- restore video index segments old compatibility
-- The source_segment_id columns reference video_index_segments_old since version 113.
-- Recreate it as a trigger-maintained copy so those references resolve, and so that deleting
-- a segment still clears them. Foreign keys must be off (see version 113): dropping a leftover
-- copy with them on would clear every reference.
CREATE TEMP TABLE migration_114_guard (
    foreign_keys INTEGER CONSTRAINT foreign_keys_must_be_off_for_segment_rebuild CHECK (foreign_keys = 0)
);
INSERT INTO migration_114_guard (foreign_keys) SELECT foreign_keys FROM pragma_foreign_keys;
DROP TABLE migration_114_guard;
DROP TABLE IF EXISTS video_index_segments_old;
CREATE TABLE video_index_segments_old (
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
INSERT OR REPLACE INTO video_index_segments_old (
    id, video_id, start_ms, end_ms, label, source_kind, status, last_error, requested_options_json,
    indexed_options_json, progress_percent, status_phase, status_message, status_log, created_at, updated_at)
SELECT id, video_id, start_ms, end_ms, label, source_kind, status, last_error, requested_options_json,
       indexed_options_json, progress_percent, status_phase, status_message, status_log, created_at, updated_at
FROM video_index_segments;
CREATE INDEX IF NOT EXISTS idx_video_index_segments_old_video_time ON video_index_segments_old(video_id, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_video_index_segments_old_video_status ON video_index_segments_old(video_id, status, source_kind);
-- An upsert rather than INSERT OR REPLACE: replacing the copy's row would delete it first
-- and, with foreign keys on, clear the references of a segment that still exists.
CREATE TRIGGER IF NOT EXISTS trg_video_index_segments_old_sync_insert
AFTER INSERT ON video_index_segments
BEGIN
    INSERT INTO video_index_segments_old (
        id, video_id, start_ms, end_ms, label, source_kind, status, last_error, requested_options_json,
        indexed_options_json, progress_percent, status_phase, status_message, status_log, created_at, updated_at)
    VALUES (
        NEW.id, NEW.video_id, NEW.start_ms, NEW.end_ms, NEW.label, NEW.source_kind, NEW.status, NEW.last_error,
        NEW.requested_options_json, NEW.indexed_options_json, NEW.progress_percent, NEW.status_phase,
        NEW.status_message, NEW.status_log, NEW.created_at, NEW.updated_at)
    ON CONFLICT(id) DO UPDATE SET
        video_id = excluded.video_id, start_ms = excluded.start_ms, end_ms = excluded.end_ms,
        label = excluded.label, source_kind = excluded.source_kind, status = excluded.status,
        last_error = excluded.last_error, requested_options_json = excluded.requested_options_json,
        indexed_options_json = excluded.indexed_options_json, progress_percent = excluded.progress_percent,
        status_phase = excluded.status_phase, status_message = excluded.status_message,
        status_log = excluded.status_log, created_at = excluded.created_at, updated_at = excluded.updated_at;
END;
CREATE TRIGGER IF NOT EXISTS trg_video_index_segments_old_sync_update
AFTER UPDATE ON video_index_segments
BEGIN
    UPDATE video_index_segments_old SET
        video_id = NEW.video_id, start_ms = NEW.start_ms, end_ms = NEW.end_ms, label = NEW.label,
        source_kind = NEW.source_kind, status = NEW.status, last_error = NEW.last_error,
        requested_options_json = NEW.requested_options_json, indexed_options_json = NEW.indexed_options_json,
        progress_percent = NEW.progress_percent, status_phase = NEW.status_phase,
        status_message = NEW.status_message, status_log = NEW.status_log,
        created_at = NEW.created_at, updated_at = NEW.updated_at
    WHERE id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_video_index_segments_old_sync_delete
AFTER DELETE ON video_index_segments
BEGIN
    DELETE FROM video_index_segments_old WHERE id = OLD.id;
END;
