-- add highlight tags
ALTER TABLE highlights ADD COLUMN tags TEXT;
