-- add repair jobs
CREATE TABLE IF NOT EXISTS repair_jobs (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    schema_version INTEGER NOT NULL,
    entity_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 5,
    run_after_ts INTEGER NOT NULL,
    lease_owner TEXT,
    lease_expires_ts INTEGER,
    last_error TEXT,
    legacy_event_id INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    UNIQUE (kind, entity_id)
);
CREATE INDEX IF NOT EXISTS idx_repair_jobs_state_due ON repair_jobs(state, run_after_ts, updated_at);
CREATE INDEX IF NOT EXISTS idx_repair_jobs_lease ON repair_jobs(state, lease_expires_ts);
CREATE UNIQUE INDEX IF NOT EXISTS idx_repair_jobs_legacy_event_id ON repair_jobs(legacy_event_id) WHERE legacy_event_id IS NOT NULL;
