-- add assistant subagent runs
ALTER TABLE assistant_runs ADD COLUMN generation TEXT NOT NULL DEFAULT 'legacy_v1';
ALTER TABLE assistant_runs ADD COLUMN manager_summary TEXT;
CREATE TABLE IF NOT EXISTS assistant_worker_runs (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES assistant_runs(id) ON DELETE CASCADE,
    worker_index INTEGER NOT NULL,
    worker_kind TEXT NOT NULL,
    goal TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'running',
    tool_schema_key TEXT NOT NULL,
    model_id TEXT,
    summary TEXT,
    error_message TEXT,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    completed_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_assistant_worker_runs_run_index ON assistant_worker_runs(run_id, worker_index);
CREATE INDEX IF NOT EXISTS idx_assistant_worker_runs_run_kind ON assistant_worker_runs(run_id, worker_kind);
CREATE TABLE IF NOT EXISTS assistant_worker_steps (
    id TEXT PRIMARY KEY,
    worker_run_id TEXT NOT NULL REFERENCES assistant_worker_runs(id) ON DELETE CASCADE,
    step_index INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'running',
    label TEXT NOT NULL,
    tool_name TEXT,
    summary TEXT,
    proposal_ids_json TEXT NOT NULL DEFAULT '[]',
    artifact_ids_json TEXT NOT NULL DEFAULT '[]',
    artifacts_json TEXT NOT NULL DEFAULT '[]',
    error_message TEXT,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_assistant_worker_steps_worker ON assistant_worker_steps(worker_run_id, step_index ASC);
CREATE TABLE IF NOT EXISTS assistant_worker_handoffs (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES assistant_runs(id) ON DELETE CASCADE,
    handoff_index INTEGER NOT NULL,
    from_worker_kind TEXT NOT NULL,
    to_worker_kind TEXT NOT NULL,
    reason TEXT NOT NULL,
    artifact_ids_json TEXT NOT NULL DEFAULT '[]',
    summary TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_assistant_worker_handoffs_run ON assistant_worker_handoffs(run_id, handoff_index ASC);
UPDATE assistant_runs SET generation = 'legacy_v1'
WHERE generation IS NULL OR trim(generation) = '';
