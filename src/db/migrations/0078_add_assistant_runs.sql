-- add assistant runs
CREATE TABLE IF NOT EXISTS assistant_runs (
    id TEXT PRIMARY KEY,
    scope_kind TEXT NOT NULL,
    scope_id TEXT,
    request_id TEXT NOT NULL,
    route_kind TEXT NOT NULL DEFAULT 'tool_loop',
    approval_scope TEXT NOT NULL DEFAULT 'step',
    status TEXT NOT NULL DEFAULT 'running',
    chat_model_id TEXT,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_assistant_runs_scope ON assistant_runs(scope_kind, scope_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_assistant_runs_status ON assistant_runs(status, started_at DESC);
CREATE TABLE IF NOT EXISTS assistant_run_steps (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES assistant_runs(id) ON DELETE CASCADE,
    step_index INTEGER NOT NULL,
    worker_kind TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'running',
    label TEXT NOT NULL,
    tool_name TEXT,
    summary TEXT,
    proposal_id TEXT,
    error_message TEXT,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_assistant_run_steps_run ON assistant_run_steps(run_id, step_index ASC);
CREATE INDEX IF NOT EXISTS idx_assistant_run_steps_proposal ON assistant_run_steps(proposal_id);
CREATE TABLE IF NOT EXISTS assistant_run_proposals (
    run_id TEXT NOT NULL REFERENCES assistant_runs(id) ON DELETE CASCADE,
    proposal_id TEXT NOT NULL REFERENCES agent_action_proposals(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (run_id, proposal_id)
);
CREATE INDEX IF NOT EXISTS idx_assistant_run_proposals_proposal ON assistant_run_proposals(proposal_id);
