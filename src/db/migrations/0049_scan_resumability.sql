-- scan resumability
CREATE TABLE IF NOT EXISTS scan_checkpoints (
  source_id TEXT PRIMARY KEY,
  source_signature TEXT NOT NULL,
  backend_signature TEXT NOT NULL,
  cursor_file_index INTEGER NOT NULL DEFAULT 0,
  cursor_path TEXT,
  total_found INTEGER NOT NULL DEFAULT 0,
  pending_retries TEXT,
  updated_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_scan_checkpoints_source_signature ON scan_checkpoints(source_signature);

CREATE TABLE IF NOT EXISTS scan_preview_cache (
  source_key TEXT NOT NULL,
  source_signature TEXT NOT NULL,
  recursive INTEGER NOT NULL DEFAULT 0,
  payload_json TEXT NOT NULL,
  created_at TEXT,
  updated_at TEXT,
  PRIMARY KEY (source_key, source_signature, recursive)
);

CREATE TABLE IF NOT EXISTS scan_content_fingerprints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  video_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  content_signature TEXT NOT NULL,
  codec_signature TEXT,
  file_mtime_ms INTEGER,
  created_at TEXT,
  UNIQUE (video_id, content_signature)
);

CREATE INDEX IF NOT EXISTS idx_scan_content_fingerprints_signature ON scan_content_fingerprints(content_signature);
