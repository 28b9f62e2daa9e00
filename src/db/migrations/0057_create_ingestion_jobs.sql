-- create ingestion jobs
CREATE TABLE IF NOT EXISTS ingestion_jobs (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  options_json TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('queued', 'leased', 'running', 'succeeded', 'failed', 'canceled')),
  priority INTEGER NOT NULL DEFAULT 100,
  attempts INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 5,
  run_after_ts INTEGER NOT NULL DEFAULT (unixepoch()),
  lease_owner TEXT,
  lease_expires_ts INTEGER,
  last_error TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  started_at INTEGER,
  finished_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_ingestion_jobs_claim ON ingestion_jobs(state, run_after_ts, priority, created_at);

CREATE INDEX IF NOT EXISTS idx_ingestion_jobs_lease ON ingestion_jobs(state, lease_expires_ts);

CREATE INDEX IF NOT EXISTS idx_ingestion_jobs_video ON ingestion_jobs(video_id, created_at);

CREATE UNIQUE INDEX IF NOT EXISTS idx_ingestion_jobs_one_active_per_video ON ingestion_jobs(video_id)
WHERE state IN ('queued', 'leased', 'running');
