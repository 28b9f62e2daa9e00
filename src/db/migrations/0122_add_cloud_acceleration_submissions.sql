-- add cloud acceleration submissions
CREATE TABLE IF NOT EXISTS cloud_acceleration_submissions (
    id TEXT PRIMARY KEY,
    estimate_id TEXT,
    account_status TEXT NOT NULL,
    provider TEXT NOT NULL DEFAULT 'zarvo_cloud',
    state TEXT NOT NULL CHECK (state IN ('preparing', 'staging', 'submitted', 'running', 'completed', 'failed', 'canceled', 'unavailable')),
    queued_job_count INTEGER NOT NULL DEFAULT 0,
    estimated_credits_cents INTEGER,
    actual_credits_cents INTEGER,
    currency TEXT NOT NULL DEFAULT 'USD',
    control_plane_submission_id TEXT,
    staging_manifest_json TEXT NOT NULL,
    request_json TEXT NOT NULL,
    response_json TEXT,
    last_error TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS idx_cloud_acceleration_submissions_state ON cloud_acceleration_submissions(state, updated_at);
CREATE TABLE IF NOT EXISTS cloud_acceleration_jobs (
    id TEXT PRIMARY KEY,
    submission_id TEXT NOT NULL REFERENCES cloud_acceleration_submissions(id) ON DELETE CASCADE,
    job_id TEXT NOT NULL,
    video_id TEXT NOT NULL,
    file_path TEXT NOT NULL,
    source_fingerprint TEXT NOT NULL,
    source_size_bytes INTEGER NOT NULL,
    spec_json TEXT NOT NULL,
    staging_state TEXT NOT NULL CHECK (staging_state IN ('planned', 'staged', 'submitted', 'processing', 'result_ready', 'imported', 'failed', 'canceled')),
    remote_work_id TEXT,
    result_bundle_url TEXT,
    result_bundle_sha256 TEXT,
    lease_owner TEXT NOT NULL,
    error_message TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_cloud_acceleration_jobs_job ON cloud_acceleration_jobs(job_id);
CREATE INDEX IF NOT EXISTS idx_cloud_acceleration_jobs_submission ON cloud_acceleration_jobs(submission_id, staging_state);
CREATE TABLE IF NOT EXISTS cloud_acceleration_ledger (
    id TEXT PRIMARY KEY,
    submission_id TEXT NOT NULL REFERENCES cloud_acceleration_submissions(id) ON DELETE CASCADE,
    job_id TEXT,
    entry_kind TEXT NOT NULL CHECK (entry_kind IN ('estimate', 'reserve', 'charge', 'refund', 'adjustment')),
    credits_cents INTEGER NOT NULL,
    currency TEXT NOT NULL DEFAULT 'USD',
    description TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS idx_cloud_acceleration_ledger_submission ON cloud_acceleration_ledger(submission_id, created_at);
CREATE TABLE IF NOT EXISTS cloud_acceleration_events (
    id TEXT PRIMARY KEY,
    submission_id TEXT,
    job_id TEXT,
    event_kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS idx_cloud_acceleration_events_submission ON cloud_acceleration_events(submission_id, created_at);
