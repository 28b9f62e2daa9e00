-- workspace collaboration primitives
CREATE TABLE IF NOT EXISTS workspace_write_lease (
    singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
    lease_token TEXT NOT NULL,
    owner_device_id TEXT NOT NULL,
    owner_instance_id TEXT NOT NULL,
    owner_label TEXT NOT NULL,
    generation INTEGER NOT NULL,
    acquired_at_ms INTEGER NOT NULL,
    heartbeat_at_ms INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL,
    heartbeat_counter INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS workspace_collaboration_audit (
    id TEXT PRIMARY KEY,
    occurred_at_ms INTEGER NOT NULL,
    actor_device_id TEXT NOT NULL,
    actor_label TEXT NOT NULL,
    action TEXT NOT NULL,
    command_name TEXT,
    target_json TEXT,
    outcome TEXT NOT NULL,
    error_code TEXT,
    details_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_workspace_collaboration_audit_occurred_at ON workspace_collaboration_audit(occurred_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_workspace_collaboration_audit_action ON workspace_collaboration_audit(action, occurred_at_ms DESC);
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('workspace_collaboration_mode', 'solo');
