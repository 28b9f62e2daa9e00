-- add video cast
CREATE TABLE IF NOT EXISTS video_cast (
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES faces(id) ON DELETE CASCADE,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (video_id, person_id)
);

CREATE INDEX IF NOT EXISTS idx_video_cast_video_id ON video_cast(video_id);

CREATE INDEX IF NOT EXISTS idx_video_cast_person_id ON video_cast(person_id);
