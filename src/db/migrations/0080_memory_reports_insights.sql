-- memory reports insights
CREATE TABLE IF NOT EXISTS memory_video_index_state (
    video_id TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
    last_indexed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_source_updated_at TEXT,
    units_written INTEGER NOT NULL DEFAULT 0,
    insights_written INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'ok',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_memory_video_index_state_updated ON memory_video_index_state(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_video_index_state_status ON memory_video_index_state(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS memory_insights (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    unit_id TEXT NOT NULL REFERENCES memory_units(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('decision', 'action_item', 'risk', 'follow_up')),
    text TEXT NOT NULL,
    owner TEXT,
    due_hint TEXT,
    confidence REAL NOT NULL DEFAULT 0.0,
    source_kind TEXT NOT NULL CHECK (source_kind IN ('moment', 'topic', 'highlight')),
    source_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_memory_insights_video_kind ON memory_insights(video_id, kind, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_insights_confidence ON memory_insights(confidence DESC, updated_at DESC);
CREATE TABLE IF NOT EXISTS memory_reports (
    id TEXT PRIMARY KEY,
    title TEXT,
    prompt TEXT NOT NULL DEFAULT '',
    scope_json TEXT NOT NULL DEFAULT '{}',
    query TEXT,
    source_kinds_json TEXT NOT NULL DEFAULT '[]',
    report_markdown TEXT NOT NULL DEFAULT '',
    answer_text TEXT NOT NULL DEFAULT '',
    total_units INTEGER NOT NULL DEFAULT 0,
    average_score REAL NOT NULL DEFAULT 0.0,
    source_mix_json TEXT NOT NULL DEFAULT '{}',
    top_tags_json TEXT NOT NULL DEFAULT '[]',
    source_unit_ids_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_memory_reports_created ON memory_reports(created_at DESC);
