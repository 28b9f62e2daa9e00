-- video optimized variants
CREATE TABLE IF NOT EXISTS video_optimized_variants (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    source TEXT NOT NULL CHECK (source IN ('proxy', 'playback')),
    profile TEXT NOT NULL CHECK (profile IN ('faster', 'balanced', 'higher_quality', 'legacy')),
    status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'ready', 'failed', 'deleted')),
    file_path TEXT UNIQUE,
    size_bytes INTEGER,
    width INTEGER,
    height INTEGER,
    fps INTEGER,
    codec TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    last_accessed_at TEXT,
    error_message TEXT
);
CREATE INDEX IF NOT EXISTS idx_video_optimized_variants_video_status ON video_optimized_variants(video_id, status);
CREATE INDEX IF NOT EXISTS idx_video_optimized_variants_video_source_default ON video_optimized_variants(video_id, source, is_default);
CREATE UNIQUE INDEX IF NOT EXISTS idx_video_optimized_variants_file_path ON video_optimized_variants(file_path);
-- Ready proxies made before this table existed become the default "legacy" proxy variant.
-- proxy_created_at holds Unix seconds when written as a number, registration text otherwise.
INSERT OR IGNORE INTO video_optimized_variants (
    id, video_id, source, profile, status, file_path, size_bytes, is_default,
    created_at, updated_at, last_accessed_at)
SELECT lower(hex(randomblob(16))), v.id, 'proxy', 'legacy', 'ready', v.proxy_path, v.proxy_size_bytes, 1,
       CASE
           WHEN v.proxy_created_at IS NULL THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
           WHEN typeof(v.proxy_created_at) = 'integer' THEN datetime(v.proxy_created_at, 'unixepoch')
           ELSE v.proxy_created_at
       END,
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM videos v
WHERE lower(COALESCE(v.proxy_status, '')) = 'ready'
  AND v.proxy_path IS NOT NULL
  AND trim(v.proxy_path) <> ''
  AND NOT EXISTS (
      SELECT 1 FROM video_optimized_variants o
      WHERE o.video_id = v.id AND o.file_path = v.proxy_path);
