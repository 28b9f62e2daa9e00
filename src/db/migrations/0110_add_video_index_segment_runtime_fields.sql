-- add video index segment runtime fields
ALTER TABLE video_index_segments ADD COLUMN progress_percent INTEGER;
ALTER TABLE video_index_segments ADD COLUMN status_phase TEXT;
ALTER TABLE video_index_segments ADD COLUMN status_message TEXT;
ALTER TABLE video_index_segments ADD COLUMN status_log TEXT;
