-- add collection videos junction table
CREATE TABLE IF NOT EXISTS collection_videos (
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  added_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (collection_id, video_id)
);

CREATE INDEX idx_collection_videos_collection_id ON collection_videos(collection_id);

CREATE INDEX idx_collection_videos_video_id ON collection_videos(video_id);
