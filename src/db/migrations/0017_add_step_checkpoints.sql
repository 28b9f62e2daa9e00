-- add step checkpoints
CREATE TABLE IF NOT EXISTS ingestion_step_checkpoints (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  step_name TEXT NOT NULL,
  status TEXT NOT NULL,
  progress REAL DEFAULT 0.0,
  step_outputs TEXT,
  error_message TEXT,
  started_at DATETIME,
  completed_at DATETIME,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (video_id, step_name)
);

CREATE INDEX IF NOT EXISTS idx_ingestion_step_checkpoints_video_id ON ingestion_step_checkpoints(video_id);

CREATE INDEX IF NOT EXISTS idx_ingestion_step_checkpoints_status ON ingestion_step_checkpoints(video_id, status);
