-- add memory units
CREATE TABLE IF NOT EXISTS memory_units (
    id TEXT PRIMARY KEY,
    unit_key TEXT NOT NULL UNIQUE,
    source_kind TEXT NOT NULL CHECK (source_kind IN ('moment', 'topic', 'highlight')),
    source_id TEXT NOT NULL,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    title TEXT,
    summary TEXT NOT NULL DEFAULT '',
    transcript_excerpt TEXT,
    tags_json TEXT NOT NULL DEFAULT '[]',
    confidence REAL NOT NULL DEFAULT 0.0,
    score REAL NOT NULL DEFAULT 0.0,
    canonical_text TEXT NOT NULL DEFAULT '',
    speakers_json TEXT NOT NULL DEFAULT '[]',
    generated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_memory_units_video_time ON memory_units(video_id, start_time);
CREATE INDEX IF NOT EXISTS idx_memory_units_score ON memory_units(score DESC, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_units_source ON memory_units(source_kind, source_id);
CREATE INDEX IF NOT EXISTS idx_memory_units_updated ON memory_units(updated_at DESC);
