-- convert chapters to point markers
CREATE TABLE chapters_point_markers (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  timestamp REAL NOT NULL,
  title TEXT NOT NULL,
  notes TEXT,
  color TEXT DEFAULT 'blue',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO chapters_point_markers (id, video_id, timestamp, title, notes, created_at)
SELECT id, video_id, start_time, title, summary, created_at FROM chapters;

DROP TABLE chapters;

ALTER TABLE chapters_point_markers RENAME TO chapters;

CREATE INDEX IF NOT EXISTS idx_chapters_video_id ON chapters(video_id);

CREATE INDEX IF NOT EXISTS idx_chapters_timestamp ON chapters(video_id, timestamp);
