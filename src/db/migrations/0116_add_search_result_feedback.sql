-- add search result feedback
CREATE TABLE IF NOT EXISTS search_result_feedback (
    id TEXT PRIMARY KEY NOT NULL,
    query TEXT NOT NULL,
    normalized_query TEXT NOT NULL,
    result_key TEXT NOT NULL,
    video_id TEXT NOT NULL,
    source_id TEXT,
    timestamp_ms INTEGER NOT NULL,
    value TEXT NOT NULL CHECK (value IN ('good', 'bad', 'more_like_this')),
    content_type TEXT,
    match_source_detail TEXT,
    created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_search_result_feedback_query ON search_result_feedback(normalized_query, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_search_result_feedback_result ON search_result_feedback(result_key, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_search_result_feedback_video_timestamp ON search_result_feedback(video_id, timestamp_ms, created_at_ms DESC);
