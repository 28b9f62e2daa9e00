-- add qwen session caches
-- frame_sets and model_runs come with version 96; the table is empty until then.
CREATE TABLE IF NOT EXISTS qwen_session_caches (
    id TEXT PRIMARY KEY,
    session_scope TEXT NOT NULL,
    session_key TEXT NOT NULL,
    model_id TEXT NOT NULL,
    frame_set_id TEXT NOT NULL REFERENCES frame_sets(id) ON DELETE CASCADE,
    encoder_model_run_id TEXT REFERENCES model_runs(id) ON DELETE SET NULL,
    encoder_cache_key TEXT,
    encoder_artifact_path TEXT,
    kv_artifact_path TEXT,
    prompt_template_version TEXT,
    prefix_hash TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    invalidated_reason TEXT,
    expires_at TEXT,
    last_accessed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_qwen_session_caches_scope_key ON qwen_session_caches(session_scope, session_key);
CREATE INDEX IF NOT EXISTS idx_qwen_session_caches_frame_set_id ON qwen_session_caches(frame_set_id);
CREATE INDEX IF NOT EXISTS idx_qwen_session_caches_encoder_run_id ON qwen_session_caches(encoder_model_run_id);
CREATE INDEX IF NOT EXISTS idx_qwen_session_caches_status ON qwen_session_caches(status);
CREATE INDEX IF NOT EXISTS idx_qwen_session_caches_expires_at ON qwen_session_caches(expires_at);
