-- add video speech activity spans
CREATE TABLE IF NOT EXISTS video_speech_activity_spans (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('speech', 'silence')),
    confidence REAL,
    source TEXT NOT NULL DEFAULT 'ingestion',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_video_speech_activity_spans_video_time ON video_speech_activity_spans(video_id, start_time, end_time);
CREATE INDEX IF NOT EXISTS idx_video_speech_activity_spans_video_kind ON video_speech_activity_spans(video_id, kind, start_time);
