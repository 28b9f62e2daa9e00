-- add topic sections
CREATE TABLE IF NOT EXISTS topic_sections (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  start_time REAL NOT NULL,
  end_time REAL NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  keywords_json TEXT NOT NULL,
  section_text TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 0.0,
  speaker_ids_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_topic_sections_video_start ON topic_sections(video_id, start_time);

CREATE INDEX IF NOT EXISTS idx_topic_sections_video_confidence ON topic_sections(video_id, confidence DESC);

ALTER TABLE montage_candidates ADD COLUMN source_topic_section_id TEXT;
