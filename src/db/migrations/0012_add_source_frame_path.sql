-- add source frame path
ALTER TABLE face_appearances ADD COLUMN source_frame_path TEXT;
