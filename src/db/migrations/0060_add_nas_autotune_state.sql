-- add nas autotune state
CREATE TABLE IF NOT EXISTS nas_autotune_source_state (
  source_id TEXT NOT NULL,
  domain TEXT NOT NULL,
  state TEXT NOT NULL,
  current_concurrency INTEGER NOT NULL,
  target_concurrency INTEGER NOT NULL,
  files_per_sec REAL NOT NULL,
  prepare_latency_ms REAL NOT NULL,
  retry_rate REAL NOT NULL,
  timeout_rate REAL NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (source_id, domain)
);

CREATE INDEX IF NOT EXISTS idx_nas_autotune_source_state_domain_updated ON nas_autotune_source_state(domain, updated_at);
