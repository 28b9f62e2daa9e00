-- compress scenes
CREATE TABLE IF NOT EXISTS video_scene_data (
  video_id TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
  compressed_scenes BLOB,
  scene_count INTEGER DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

DROP TABLE IF EXISTS scenes_fts;

CREATE VIRTUAL TABLE IF NOT EXISTS scenes_fts USING fts5(
  video_id UNINDEXED,
  start_time UNINDEXED,
  vision_description,
  summary
);
