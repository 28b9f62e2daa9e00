-- add observability events
-- Every statement is guarded: the start-up repair replays this migration on databases
-- that already have the table.
CREATE TABLE IF NOT EXISTS observability_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    occurred_at_ms INTEGER NOT NULL,
    category TEXT NOT NULL,
    severity TEXT NOT NULL,
    event_type TEXT NOT NULL,
    source_id TEXT,
    video_id TEXT,
    message TEXT NOT NULL,
    details_json TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS idx_observability_events_occurred_at ON observability_events(occurred_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_observability_events_event_type_occurred ON observability_events(event_type, occurred_at_ms DESC);
