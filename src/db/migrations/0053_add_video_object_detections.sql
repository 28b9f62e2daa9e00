-- add video object detections
CREATE TABLE IF NOT EXISTS video_object_detections (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL,
  label TEXT NOT NULL,
  confidence REAL NOT NULL,
  start_time REAL,
  end_time REAL,
  source TEXT NOT NULL DEFAULT 'object_detector',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_video_object_detections_video_label ON video_object_detections(video_id, label);

CREATE INDEX IF NOT EXISTS idx_video_object_detections_label_confidence ON video_object_detections(label, confidence);

CREATE INDEX IF NOT EXISTS idx_video_object_detections_video_start_time ON video_object_detections(video_id, start_time);
