-- add repair job outbox
CREATE TABLE IF NOT EXISTS repair_job_outbox (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    schema_version INTEGER NOT NULL,
    entity_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 10,
    run_after_ts INTEGER NOT NULL,
    last_error TEXT,
    legacy_event_id INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (kind, entity_id)
);
CREATE INDEX IF NOT EXISTS idx_repair_job_outbox_state_due ON repair_job_outbox(state, run_after_ts, updated_at);
