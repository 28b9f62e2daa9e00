-- add video index segments
-- "full" (the whole video as one segment) is retired again by version 113.
CREATE TABLE IF NOT EXISTS video_index_segments (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_ms INTEGER NOT NULL CHECK (start_ms >= 0),
    end_ms INTEGER NOT NULL,
    label TEXT,
    source_kind TEXT NOT NULL CHECK (source_kind IN ('full', 'user', 'auto')),
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'queued', 'processing', 'indexed', 'failed')),
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (end_ms > start_ms)
);
CREATE INDEX IF NOT EXISTS idx_video_index_segments_video_time ON video_index_segments(video_id, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_video_index_segments_video_status ON video_index_segments(video_id, status, source_kind);
ALTER TABLE videos ADD COLUMN search_coverage TEXT;
ALTER TABLE transcriptions ADD COLUMN source_segment_id TEXT REFERENCES video_index_segments(id) ON DELETE SET NULL;
ALTER TABLE scenes ADD COLUMN source_segment_id TEXT REFERENCES video_index_segments(id) ON DELETE SET NULL;
ALTER TABLE chapters ADD COLUMN source_segment_id TEXT REFERENCES video_index_segments(id) ON DELETE SET NULL;
ALTER TABLE video_canonical_moments ADD COLUMN source_segment_id TEXT REFERENCES video_index_segments(id) ON DELETE SET NULL;
