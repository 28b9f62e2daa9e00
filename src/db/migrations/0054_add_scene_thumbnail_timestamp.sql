-- add scene thumbnail timestamp
ALTER TABLE scenes ADD COLUMN thumbnail_timestamp REAL;

CREATE INDEX IF NOT EXISTS idx_scenes_video_id_start_time ON scenes(video_id, start_time);
