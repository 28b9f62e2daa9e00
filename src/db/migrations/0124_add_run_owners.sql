-- add run owners
-- The process running each video's ingestion, and the process behind each
-- queue lease owner id, as "pid/start ticks/boot id/host": a start-up can
-- then tell a live run of another process from one a dead process left,
-- without trusting a lock that a network share may not carry.
CREATE TABLE IF NOT EXISTS video_run_owners (
    video_id TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
    process TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS queue_lease_processes (
    lease_owner TEXT PRIMARY KEY,
    process TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
