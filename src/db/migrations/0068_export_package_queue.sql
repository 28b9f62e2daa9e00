-- export package queue
CREATE TABLE IF NOT EXISTS export_package_jobs (
    id TEXT PRIMARY KEY,
    template_id TEXT NOT NULL,
    template_version INTEGER NOT NULL DEFAULT 1,
    template_name TEXT NOT NULL,
    source_video_id TEXT NOT NULL,
    source_file_path TEXT NOT NULL,
    source_file_name TEXT NOT NULL,
    source_display_name TEXT NOT NULL,
    destination_dir TEXT NOT NULL,
    run_folder_name TEXT NOT NULL,
    run_folder_path TEXT NOT NULL,
    collision_policy TEXT NOT NULL CHECK (collision_policy IN ('prompt', 'overwrite', 'rename', 'skip')),
    state TEXT NOT NULL CHECK (state IN ('queued', 'leased', 'running', 'paused', 'succeeded', 'failed', 'partially_failed', 'canceled')),
    progress REAL NOT NULL DEFAULT 0,
    pause_requested INTEGER NOT NULL DEFAULT 0,
    cancel_requested INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    run_after_ts INTEGER NOT NULL DEFAULT (unixepoch()),
    lease_owner TEXT,
    lease_expires_ts INTEGER,
    manifest_path TEXT,
    summary_json TEXT,
    last_error TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    started_at INTEGER,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_export_package_jobs_claim ON export_package_jobs(state, run_after_ts, created_at);
CREATE INDEX IF NOT EXISTS idx_export_package_jobs_lease ON export_package_jobs(state, lease_expires_ts);
CREATE INDEX IF NOT EXISTS idx_export_package_jobs_source_video ON export_package_jobs(source_video_id, created_at);
CREATE INDEX IF NOT EXISTS idx_export_package_jobs_created ON export_package_jobs(created_at DESC);
CREATE TABLE IF NOT EXISTS export_package_job_artifacts (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL REFERENCES export_package_jobs(id) ON DELETE CASCADE,
    artifact_id TEXT NOT NULL,
    artifact_label TEXT NOT NULL,
    artifact_type TEXT NOT NULL,
    position INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'succeeded', 'failed', 'skipped', 'canceled')),
    output_path TEXT,
    error_message TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    started_at INTEGER,
    finished_at INTEGER,
    UNIQUE (job_id, artifact_id)
);
CREATE INDEX IF NOT EXISTS idx_export_package_job_artifacts_job ON export_package_job_artifacts(job_id, position);
CREATE INDEX IF NOT EXISTS idx_export_package_job_artifacts_status ON export_package_job_artifacts(status, updated_at);
