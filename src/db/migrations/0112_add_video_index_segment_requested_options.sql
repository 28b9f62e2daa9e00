-- add video index segment requested options
ALTER TABLE video_index_segments ADD COLUMN requested_options_json TEXT;
