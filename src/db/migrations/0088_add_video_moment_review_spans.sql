-- add video moment review spans
CREATE TABLE IF NOT EXISTS video_moment_review_spans (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    span_type TEXT NOT NULL CHECK (span_type IN ('quiet','review_mark')),
    color TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('suggested','manual')),
    review_state TEXT NOT NULL CHECK (review_state IN ('unreviewed','reviewed','dismissed')),
    action TEXT CHECK (action IN ('keep','maybe','remove','shorten')),
    reason TEXT,
    confidence REAL,
    inner_start_time REAL,
    inner_end_time REAL,
    fingerprint TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (end_time > start_time),
    CHECK (inner_start_time IS NULL OR inner_end_time IS NULL OR inner_end_time > inner_start_time)
);
CREATE INDEX IF NOT EXISTS idx_video_moment_review_spans_video_time ON video_moment_review_spans(video_id, start_time, end_time);
CREATE INDEX IF NOT EXISTS idx_video_moment_review_spans_video_state ON video_moment_review_spans(video_id, review_state, updated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_video_moment_review_spans_fingerprint ON video_moment_review_spans(video_id, fingerprint) WHERE fingerprint IS NOT NULL;
