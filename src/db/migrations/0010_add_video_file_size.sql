-- add video file size
ALTER TABLE videos ADD COLUMN file_size INTEGER;
