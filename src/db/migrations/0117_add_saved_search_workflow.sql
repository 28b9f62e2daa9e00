-- add saved search workflow
ALTER TABLE search_result_feedback ADD COLUMN top_evidence_kind TEXT;
ALTER TABLE search_result_feedback ADD COLUMN evidence_count INTEGER;
CREATE TABLE IF NOT EXISTS saved_search_results (
    result_key TEXT PRIMARY KEY,
    video_id TEXT NOT NULL,
    source_id TEXT,
    file_name TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    snippet TEXT NOT NULL,
    score REAL NOT NULL,
    content_type TEXT,
    match_source_detail TEXT,
    saved_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_saved_search_results_saved_at ON saved_search_results(saved_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_saved_search_results_video_timestamp ON saved_search_results(video_id, timestamp_ms);
CREATE TABLE IF NOT EXISTS saved_search_sets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    query TEXT NOT NULL,
    search_mode TEXT NOT NULL,
    search_sources_json TEXT NOT NULL,
    results_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_saved_search_sets_created_at ON saved_search_sets(created_at_ms DESC);
