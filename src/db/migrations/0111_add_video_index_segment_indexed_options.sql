-- add video index segment indexed options
ALTER TABLE video_index_segments ADD COLUMN indexed_options_json TEXT;
