-- agent action proposals
CREATE TABLE IF NOT EXISTS agent_action_proposals (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'pending',
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    action_kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    source_query TEXT NOT NULL,
    video_context_id TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    decided_at DATETIME,
    decision_reason TEXT,
    error_message TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_action_proposals_status_created_at ON agent_action_proposals(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_action_proposals_created_at ON agent_action_proposals(created_at DESC);
