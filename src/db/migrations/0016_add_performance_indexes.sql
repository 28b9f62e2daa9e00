-- add performance indexes
CREATE INDEX IF NOT EXISTS idx_videos_file_path ON videos(file_path);

CREATE INDEX IF NOT EXISTS idx_videos_created_at ON videos(created_at);

CREATE INDEX IF NOT EXISTS idx_videos_status ON videos(status);

CREATE INDEX IF NOT EXISTS idx_scenes_video_id_start_time ON scenes(video_id, start_time);

CREATE INDEX IF NOT EXISTS idx_highlights_video_id_start_time ON highlights(video_id, start_time);

CREATE INDEX IF NOT EXISTS idx_transcriptions_video_id_start_time ON transcriptions(video_id, start_time);

CREATE INDEX IF NOT EXISTS idx_face_appearances_video_id_face_id ON face_appearances(video_id, face_id);

CREATE INDEX IF NOT EXISTS idx_face_appearances_face_id ON face_appearances(face_id);

CREATE INDEX IF NOT EXISTS idx_face_appearances_video_id_timestamp ON face_appearances(video_id, timestamp);
