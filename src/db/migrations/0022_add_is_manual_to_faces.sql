-- add is manual to faces
ALTER TABLE face_appearances ADD COLUMN is_manual BOOLEAN DEFAULT 0;
