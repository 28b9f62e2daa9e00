-- add search queries
CREATE TABLE IF NOT EXISTS search_queries (
  id TEXT PRIMARY KEY,
  query TEXT NOT NULL,
  normalized_query TEXT NOT NULL,
  video_id TEXT,
  success_count INTEGER NOT NULL DEFAULT 1,
  last_used_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_search_queries_normalized_query ON search_queries(normalized_query);

CREATE INDEX IF NOT EXISTS idx_search_queries_last_used_at ON search_queries(last_used_at DESC);

CREATE INDEX IF NOT EXISTS idx_search_queries_video_last_used_at ON search_queries(video_id, last_used_at DESC);

-- Library-wide searches (no video) share one row per normalised query.
CREATE UNIQUE INDEX IF NOT EXISTS idx_search_queries_unique_key ON search_queries(normalized_query, COALESCE(video_id, ''));
