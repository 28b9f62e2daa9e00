-- add video rare events
CREATE TABLE IF NOT EXISTS video_rare_event_summaries (
    video_id TEXT PRIMARY KEY NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    scan_mode TEXT NOT NULL,
    event_count INTEGER NOT NULL DEFAULT 0,
    animal_like_count INTEGER NOT NULL DEFAULT 0,
    person_like_count INTEGER NOT NULL DEFAULT 0,
    generic_motion_count INTEGER NOT NULL DEFAULT 0,
    last_updated_at TEXT
);
CREATE TABLE IF NOT EXISTS video_rare_events (
    id TEXT PRIMARY KEY NOT NULL,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    peak_time REAL NOT NULL,
    event_kind TEXT NOT NULL,
    reason TEXT NOT NULL,
    event_score REAL NOT NULL,
    motion_score REAL NOT NULL,
    novelty_score REAL NOT NULL,
    stability_penalty REAL NOT NULL DEFAULT 0,
    objectness_score REAL,
    semantic_hint TEXT,
    thumbnail_path TEXT,
    crop_path TEXT,
    review_state TEXT NOT NULL DEFAULT 'unreviewed',
    source TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_score ON video_rare_events(video_id, event_score DESC);
CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_peak ON video_rare_events(video_id, peak_time);
CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_review ON video_rare_events(video_id, review_state);
