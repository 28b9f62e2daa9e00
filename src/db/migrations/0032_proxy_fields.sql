-- proxy fields
ALTER TABLE videos ADD COLUMN proxy_path TEXT;

ALTER TABLE videos ADD COLUMN proxy_status TEXT DEFAULT 'none';

ALTER TABLE videos ADD COLUMN proxy_size_bytes INTEGER DEFAULT 0;

ALTER TABLE videos ADD COLUMN proxy_last_accessed_at INTEGER;

ALTER TABLE videos ADD COLUMN proxy_created_at INTEGER;

ALTER TABLE sources ADD COLUMN ingest_speed_mode TEXT DEFAULT 'auto';

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  created_at INTEGER DEFAULT (unixepoch())
);

CREATE INDEX IF NOT EXISTS idx_videos_source_proxy ON videos(source_id, proxy_status);

CREATE INDEX IF NOT EXISTS idx_videos_proxy_status ON videos(proxy_status);

CREATE INDEX IF NOT EXISTS idx_videos_proxy_last_accessed ON videos(proxy_last_accessed_at);

INSERT OR IGNORE INTO app_settings (key, value, created_at) VALUES (
  'proxy_settings',
  '{"cacheMode":"auto","cachePercentage":15,"enableLruEviction":true,"autoProxyThresholdSeqRead":220,"autoProxyThresholdRandomSeek":10}',
  unixepoch()
);
