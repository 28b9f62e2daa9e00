-- add video file mtime
ALTER TABLE videos ADD COLUMN file_mtime_ms INTEGER;
