-- add ingestion job pause state
-- Rebuilt under a temporary name so that the CHECK can admit "paused".
CREATE TABLE ingestion_jobs_new (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL,
    file_path TEXT NOT NULL,
    options_json TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('queued', 'leased', 'running', 'paused', 'succeeded', 'failed', 'canceled')),
    priority INTEGER NOT NULL DEFAULT 100,
    pause_requested INTEGER NOT NULL DEFAULT 0,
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
INSERT INTO ingestion_jobs_new (
    id, video_id, file_path, options_json, state, priority, pause_requested, attempts, max_attempts,
    run_after_ts, lease_owner, lease_expires_ts, last_error, created_at, updated_at, started_at, finished_at)
SELECT id, video_id, file_path, options_json, state, priority,
       CASE WHEN state = 'paused' THEN 1 ELSE 0 END,
       attempts, max_attempts, run_after_ts, lease_owner, lease_expires_ts, last_error,
       created_at, updated_at, started_at, finished_at
FROM ingestion_jobs;
DROP TABLE ingestion_jobs;
ALTER TABLE ingestion_jobs_new RENAME TO ingestion_jobs;
CREATE INDEX IF NOT EXISTS idx_ingestion_jobs_claim ON ingestion_jobs(state, pause_requested, run_after_ts, priority, created_at);
CREATE INDEX IF NOT EXISTS idx_ingestion_jobs_lease ON ingestion_jobs(state, lease_expires_ts);
CREATE INDEX IF NOT EXISTS idx_ingestion_jobs_video ON ingestion_jobs(video_id, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ingestion_jobs_one_active_per_video ON ingestion_jobs(video_id)
    WHERE state IN ('queued', 'leased', 'running', 'paused');
