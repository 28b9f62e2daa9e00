-- recorded at normalization
ALTER TABLE videos ADD COLUMN recorded_at TEXT;

ALTER TABLE videos ADD COLUMN recorded_at_source TEXT NOT NULL DEFAULT 'unknown';

ALTER TABLE videos ADD COLUMN recorded_at_confidence REAL NOT NULL DEFAULT 0.0;

CREATE INDEX IF NOT EXISTS idx_videos_recorded_at ON videos(recorded_at);
