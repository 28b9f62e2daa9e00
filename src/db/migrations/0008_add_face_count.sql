-- add face count
ALTER TABLE videos ADD COLUMN face_count INTEGER DEFAULT 0;
